/*
 * Keeps a mutex-guarded map from tool name to factory for the whole process; registering and
 * unregistering change it, and creation looks a factory up under the lock but runs it afterwards.
 */
#include "binary/qvworker/QvCliExtraTool.h"

#include "QvCore/QvMutex.h"

#include <map>

namespace {

struct Registry
{
    QvMutex mutex;
    std::map<std::string, QvCliExtraToolFactory> factories;
};

Registry& registry()
{
    // Built on the first call, so a static initializer in another source file can register a tool
    // without depending on initialization order.
    static Registry instance;
    return instance;
}

} // namespace

void qvRegisterCliExtraTool(const std::string& name, const QvCliExtraToolFactory& factory)
{
    if (name.empty() || !factory)
        return;
    Registry& r = registry();
    QvMutexLocker lock(&r.mutex);
    r.factories[name] = factory;
}

void qvUnregisterCliExtraTool(const std::string& name)
{
    Registry& r = registry();
    QvMutexLocker lock(&r.mutex);
    r.factories.erase(name);
}

QvAgentTool* qvCreateCliExtraTool(const std::string& name, QvObject* parent)
{
    Registry& r = registry();
    QvMutexLocker lock(&r.mutex);
    auto it = r.factories.find(name);
    if (it == r.factories.end())
        return nullptr;
    // A copy, called outside the lock: a factory may take long or register tools itself.
    const QvCliExtraToolFactory factory = it->second;
    lock.unlock();
    return factory(parent);
}
