/*
 * Keeps one process-wide list of start and stop routines, filled by registerModule() and walked by
 * init() and deinit().
 */
#include "QvCore/QvDriver.h"

#include "QvCore/QvPlatform.h"

#include <algorithm>

namespace {

struct ModuleRoutines
{
    int order;
    QvDriver::Routine start;
    QvDriver::Routine stop;
};

// Built on first use: registrations run from static initialisers of other files.
std::vector<ModuleRoutines>& registeredModules()
{
    static std::vector<ModuleRoutines> modules;
    return modules;
}

} // namespace

void QvDriver::registerModule(int order, Routine start, Routine stop)
{
    std::vector<ModuleRoutines>& modules = registeredModules();
    // Equal orders keep registration order: adding 20 to 10, 20, 30 places it just before 30.
    auto at = std::upper_bound(
        modules.begin(), modules.end(), order, [](int o, const ModuleRoutines& m) { return o < m.order; });
    modules.insert(at, ModuleRoutines{order, start, stop});
}

void QvDriver::init()
{
    // A start routine must not register modules, as inserting can invalidate this iteration.
    for (const ModuleRoutines& m : registeredModules())
        if (m.start)
            m.start();
}

void QvDriver::deinit()
{
    for (const ModuleRoutines& m : registeredModules())
        if (m.stop)
            m.stop();
    QvPlatform::setInstance(nullptr);
}
