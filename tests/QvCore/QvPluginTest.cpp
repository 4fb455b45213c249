/*
 * Loads small test libraries through the plugin manager and checks what each of them did, in which
 * order, and whether it is still mapped afterwards. The fixture names a log file in an environment
 * variable; the libraries append their steps to it, and steps() reads and empties it. A load runs
 * create and then init, an unload runs uninit and destroy before the library is closed. Failed
 * loads must undo whatever they had begun and leave a reason in errorString().
 */
#include "QvCore/QvPlugin.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

const std::string PluginDir = std::string(QV_TEST_BINARY_DIR) + "/plugins";

std::string pluginPath(const std::string& variant) { return PluginDir + "/qvtestplugin_" + variant + ".so"; }

// Whether the library is mapped into this process.
bool isMapped(const std::string& variant)
{
    // Linux lists the file behind a mapping here, so a search for the file name is enough.
    return qvTestReadFile("/proc/self/maps").find("qvtestplugin_" + variant + ".so") != std::string::npos;
}

class QvPluginTest : public ::testing::Test
{
protected:
    // Must be set before a test loads its first library, as the log is how the libraries report
    // back.
    void SetUp() override { setenv("QV_TEST_PLUGIN_LOG", m_dir.file("log").c_str(), 1); }
    void TearDown() override { unsetenv("QV_TEST_PLUGIN_LOG"); }

    // The steps the plugin libraries noted since the last call.
    std::string steps()
    {
        std::string log = m_dir.load("log");
        // Emptied after reading, so that the next call returns new steps only.
        m_dir.save("log", "");
        return log;
    }

    QvTestTempDir m_dir;
};

} // namespace

TEST_F(QvPluginTest, LoadsInitialisesAndHandsThePluginBackToItsLibrary)
{
    QvPluginManager manager;
    QvPlugin* plugin = manager.load(pluginPath("good"));
    ASSERT_NE(plugin, nullptr) << manager.errorString();
    EXPECT_EQ(manager.errorString(), "");
    EXPECT_EQ(plugin->name(), "good");
    EXPECT_EQ(manager.plugins(), std::vector<QvPlugin*>{plugin});
    EXPECT_EQ(steps(), "good:create\ngood:init\n");
    EXPECT_TRUE(isMapped("good"));

    manager.unload(plugin);
    // The library destroys the plugin itself, and all three steps need its code, so they must come
    // before it is unmapped.
    EXPECT_EQ(steps(), "good:uninit\ngood:destroy\ngood:deleted\n");
    EXPECT_TRUE(manager.plugins().empty());
    EXPECT_FALSE(isMapped("good"));
}

TEST_F(QvPluginTest, EveryFailedLoadSaysWhyAndClosesTheLibraryAgain)
{
    struct Case
    {
        std::string variant;
        std::string error;
        std::string steps;
    };
    // The steps show how far a load got: without a destroy entry point, create is not even called,
    // while a failed init is followed by destroy but not by uninit.
    const Case cases[] = {
        {"nodestroy", "plugin entrypoint missing: QvPluginCreate / QvPluginDestroy", ""},
        {"nullcreate", "QvPluginCreate returned null", "nullcreate:create\n"},
        // The plugin goes back to its library without uninit().
        {"initfails", "plugin init failed: initfails",
            "initfails:create\ninitfails:init\ninitfails:destroy\ninitfails:deleted\n"},
    };
    // One manager serves all the cases, so a reason left over from the case before would show.
    QvPluginManager manager;
    for (const Case& c : cases) {
        EXPECT_EQ(manager.load(pluginPath(c.variant)), nullptr) << c.variant;
        EXPECT_EQ(manager.errorString(), c.error);
        EXPECT_EQ(steps(), c.steps);
        EXPECT_FALSE(isMapped(c.variant)) << c.variant;
        EXPECT_TRUE(manager.plugins().empty());
    }
    EXPECT_EQ(manager.load(m_dir.file("missing.so")), nullptr);
    // rfind with position 0 tests for a prefix; the rest of the text comes from the loader.
    EXPECT_EQ(manager.errorString().rfind("dlopen failed: ", 0), 0u);
    EXPECT_NE(manager.errorString().find("missing.so"), std::string::npos);

    EXPECT_NE(manager.load(pluginPath("good")), nullptr);
    // A successful load clears the reason of the failure before it.
    EXPECT_EQ(manager.errorString(), "");
}

TEST_F(QvPluginTest, RelativePathsAreFoundInThePluginFolderOnly)
{
    QvPluginManager manager;
    manager.setPluginDir(PluginDir);
    QvPlugin* plugin = manager.load("qvtestplugin_good.so");
    ASSERT_NE(plugin, nullptr) << manager.errorString();
    EXPECT_EQ(plugin->name(), "good");

    // The loader would find the C library by its bare name; the manager looks in its folder.
    manager.setPluginDir(m_dir.path());
    EXPECT_EQ(manager.resolvePath("libc.so.6"), m_dir.file("libc.so.6"));
    EXPECT_EQ(manager.load("libc.so.6"), nullptr);
    EXPECT_EQ(manager.errorString().rfind("dlopen failed: ", 0), 0u);
    EXPECT_EQ(manager.resolvePath("/abs/x.so"), "/abs/x.so");

    // A library just above the folder: "../" that leaves the folder is refused before dlopen.
    ASSERT_EQ(m_dir.shell("mkdir -p plugins/sub && cp '" + pluginPath("good") + "' outside.so && cp '"
                  + pluginPath("good") + "' plugins/inside.so"),
        0);
    manager.setPluginDir(m_dir.file("plugins"));
    // Discards the steps of the library loaded earlier, so that the empty log checked after the
    // loop proves that no refused library ran.
    steps();
    // Three spellings of one escape: "sub/../../outside.so" climbs out just as "../outside.so"
    // does. By contrast "sub/../inside.so" comes back to the folder itself and is accepted below.
    for (const char* path : {"../outside.so", "sub/../../outside.so", "./../outside.so"}) {
        EXPECT_EQ(manager.load(path), nullptr) << path;
        EXPECT_EQ(manager.errorString(), std::string("plugin path outside the plugin folder: ") + path);
    }
    EXPECT_EQ(steps(), "");
    ASSERT_NE(manager.load("sub/../inside.so"), nullptr) << manager.errorString();
}

TEST_F(QvPluginTest, UnloadingTheMiddleOfThreeKeepsTheOthersInOrder)
{
    {
        QvPluginManager manager;
        QvPlugin* a = manager.load(pluginPath("good"));
        QvPlugin* b = manager.load(pluginPath("good"));
        QvPlugin* c = manager.load(pluginPath("good"));
        ASSERT_TRUE(a && b && c);
        // Loading one library three times yields separate plugin objects.
        EXPECT_NE(a, b);
        steps();

        int notOurs = 0;
        // The address of an int stands for a plugin this manager does not hold. It must be ignored
        // by comparing pointers, as there is no plugin object behind it to call.
        manager.unload(reinterpret_cast<QvPlugin*>(&notOurs));
        manager.unload(nullptr);
        EXPECT_EQ(manager.plugins().size(), 3u);

        manager.unload(b);
        EXPECT_EQ(manager.plugins(), (std::vector<QvPlugin*>{a, c}));
        EXPECT_EQ(steps(), "good:uninit\ngood:destroy\ngood:deleted\n");
        // The library stays while the other two live; their objects still answer.
        EXPECT_TRUE(isMapped("good"));
        EXPECT_EQ(a->name() + c->name(), "goodgood");
    }
    // Leaving the block destroyed the manager, which unloaded the two remaining plugins one after
    // the other, each with its full sequence of steps.
    EXPECT_EQ(steps(), "good:uninit\ngood:destroy\ngood:deleted\ngood:uninit\ngood:destroy\ngood:deleted\n");
    EXPECT_FALSE(isMapped("good"));
}
