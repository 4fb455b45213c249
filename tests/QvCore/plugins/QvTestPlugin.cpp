// A plugin library for the plugin manager's tests, built in one variant per kind of fault
// (QV_TEST_PLUGIN_VARIANT). Every step appends "<variant>:<step>" to the file that
// QV_TEST_PLUGIN_LOG names, so a test sees what ran, in order, even after the library is gone.
#include "QvCore/QvPlugin.h"

#include <cstdio>
#include <cstdlib>

#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

// The variants, numbered as tests/CMakeLists.txt builds them (macros, for the #if below).
#define QV_VARIANT_INIT_FAILS 1
#define QV_VARIANT_NULL_CREATE 2
#define QV_VARIANT_NO_DESTROY 3

namespace {

const char* const VariantName = QV_STR(QV_TEST_PLUGIN_NAME);

void note(const char* step)
{
    const char* path = std::getenv("QV_TEST_PLUGIN_LOG");
    if (std::FILE* f = path ? std::fopen(path, "a") : nullptr) {
        std::fprintf(f, "%s:%s\n", VariantName, step);
        std::fclose(f);
    }
}

class TestPlugin : public QvPlugin
{
public:
    ~TestPlugin() override { note("deleted"); }
    std::string name() const override { return VariantName; }
    bool init() override
    {
        note("init");
        return QV_TEST_PLUGIN_VARIANT != QV_VARIANT_INIT_FAILS;
    }
    void uninit() override { note("uninit"); }
};

} // namespace

extern "C" __attribute__((visibility("default"))) QvPlugin* QvPluginCreate()
{
    note("create");
    if (QV_TEST_PLUGIN_VARIANT == QV_VARIANT_NULL_CREATE)
        return nullptr;
    return new TestPlugin;
}

#if QV_TEST_PLUGIN_VARIANT != QV_VARIANT_NO_DESTROY
extern "C" __attribute__((visibility("default"))) void QvPluginDestroy(QvPlugin* plugin)
{
    note("destroy");
    delete plugin;
}
#endif
