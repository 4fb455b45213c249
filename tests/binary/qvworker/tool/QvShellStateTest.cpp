/*
 * Checks the state a QvShell object carries: variables, arrays, working directory, positional
 * parameters and the environment handed to children. The tests work on the object directly,
 * storing through storeVar or the public fields and reading back through varValue and varIsSet, so
 * no command line is interpreted. Each test builds its own shell, but the process environment is
 * shared, so a variable set with setenv is removed again. The last test takes its expected values
 * from a real bash through bashLookup.
 */
#include "binary/qvworker/tool/QvShell.h"
#include "tests/QvCore/TestOracle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Expands word inside double quotes in a real bash, so a parameter such as "b c" is not split.
// With params a and "b c", setup IFS=, and word $* the result is <a,b c>; the brackets make an
// empty value visible.
std::string bashLookup(const std::vector<std::string>& params, const char* ifsSetup, const char* word)
{
    std::string script = std::string(ifsSetup) + "; printf '<%s>' \"" + word + "\"";
    // The first argument after a -c script becomes $0, so qv_shell fills that place and params
    // start at $1.
    std::string cmd = "LC_ALL=C bash --norc -c " + qvTestShellQuote(script) + " qv_shell";
    for (const std::string& p : params)
        cmd += " " + qvTestShellQuote(p);
    return QvTestOracle::run(cmd);
}

} // namespace

TEST(QvShellState, FreshShell)
{
    QvShell sh;
    EXPECT_EQ(sh.vars["BASH_VERSION"], "5.2.0(1)-release");
    EXPECT_EQ(sh.vars["PWD"], sh.cwd);
    EXPECT_EQ(sh.policy.cwd, sh.cwd);
    EXPECT_EQ(sh.varValue("LINENO"), "1");
    // Must come before the operator[] below, which would create a missing entry and hide its
    // absence.
    ASSERT_TRUE(sh.arrays.count("FUNCNAME"));
    EXPECT_TRUE(sh.arrays["FUNCNAME"].empty());
    EXPECT_EQ(sh.varValue("?"), "0");
    EXPECT_EQ(sh.varValue("0"), "qv_shell");
}

TEST(QvShellState, NormalizeAndAbsolute)
{
    // A ".." that would climb above "/" is dropped, but a relative path keeps it: in a/../../b the
    // first ".." cancels a and the second stays, giving ../b.
    const std::vector<std::pair<std::string, std::string>> cases = {{"/a/./b/../c/", "/a/c"}, {"a/../../b", "../b"},
        {"/../x", "/x"}, {"", "."}, {"\\x\\y", "/x/y"}, {"/", "/"}, {".", "."}, {"../..", "../.."},
        {"/a/b/../../..", "/"}};
    for (const auto& [in, want] : cases)
        EXPECT_EQ(QvShell::normalizePath(in), want) << in;
    QvShell sh;
    for (const char* base : {"/w", "/w/"}) {
        sh.cwd = base;
        EXPECT_EQ(sh.absolutePath("sub/../x"), "/w/x") << base;
        EXPECT_EQ(sh.absolutePath("\\y"), "/w/y") << base;
    }
    // Without a working directory a relative path is normalized but stays relative, and an empty
    // one stays empty instead of becoming "." as in normalizePath.
    sh.cwd.clear();
    EXPECT_EQ(sh.absolutePath(""), "");
    EXPECT_EQ(sh.absolutePath("a/./b"), "a/b");
}

TEST(QvShellState, SetCwd)
{
    QvShell sh;
    ASSERT_TRUE(sh.setCwd("/tmp"));
    // Erased so that the next call shows that changing to the current directory does not write
    // OLDPWD.
    sh.vars.erase("OLDPWD");
    ASSERT_TRUE(sh.setCwd("/tmp"));
    EXPECT_EQ(sh.vars["PWD"], "/tmp");
    EXPECT_FALSE(sh.vars.count("OLDPWD"));
    ASSERT_TRUE(sh.setCwd(""));
    EXPECT_EQ(sh.cwd, "/tmp");
    std::string err;
    // A failed change must leave both cwd and policy.cwd as they were.
    EXPECT_FALSE(sh.setCwd("/etc/hostname", &err));
    EXPECT_EQ(err, "不是目录: /etc/hostname");
    EXPECT_EQ(sh.cwd, "/tmp");
    EXPECT_EQ(sh.policy.cwd, "/tmp");
    ASSERT_TRUE(sh.setCwd(".."));
    EXPECT_EQ(sh.cwd, "/");
    EXPECT_EQ(sh.policy.cwd, "/");
    EXPECT_EQ(sh.vars["OLDPWD"], "/tmp");
}

TEST(QvShellState, SpecialAssignments)
{
    QvShell sh;
    sh.storeVar("SECONDS", "100");
    const long long s = std::stoll(sh.varValue("SECONDS"));
    // The counter runs on from the assigned value, so one second is allowed for a tick between
    // store and read.
    EXPECT_GE(s, 100);
    EXPECT_LE(s, 101);
    sh.storeVar("SECONDS", "junk");
    EXPECT_LE(std::stoll(sh.varValue("SECONDS")), 1);

    // A negative offset that crosses a second boundary still shows six digits.
    sh.storeVar("EPOCHREALTIME", "-1.5");
    const std::string rt = sh.varValue("EPOCHREALTIME");
    const size_t dot = rt.find('.');
    ASSERT_NE(dot, std::string::npos) << rt;
    EXPECT_EQ(rt.size() - dot - 1, 6u) << rt;
    EXPECT_EQ(rt[0], '-') << rt;
    sh.storeVar("EPOCHREALTIME", "1e300");
    EXPECT_FALSE(sh.varValue("EPOCHREALTIME").empty());

    sh.storeVar("EPOCHSECONDS", "5");
    // Without the assignment this would be the current epoch time, far above 6.
    EXPECT_LE(std::stoll(sh.varValue("EPOCHSECONDS")), 6);

    const std::string pid = sh.varValue("BASHPID");
    sh.storeVar("BASHPID", "1");
    sh.storeVar("FUNCNAME", "f");
    EXPECT_EQ(sh.varValue("BASHPID"), pid);
    EXPECT_FALSE(sh.vars.count("FUNCNAME"));
    sh.storeVar("BASH_ARGV0", "x");
    EXPECT_EQ(sh.varValue("0"), "x");
}

TEST(QvShellState, ResetKeepsBaseLayer)
{
    QvShell sh;
    sh.addExportedEnv("KEEP", "1");
    sh.addExportedEnv("", "ignored");
    sh.storeVar("GONE", "1");
    sh.optErrexit = true;
    sh.optPipefail = true;
    sh.posixMode = true;
    sh.integerVars.insert("n");
    sh.debugTrap = "echo trap";
    sh.funcStack = {"outer", "inner"};
    sh.syncFuncName();
    // funcStack has the outermost function first; FUNCNAME reverses it and ends with main.
    EXPECT_EQ(sh.arrays["FUNCNAME"], (std::vector<std::string>{"inner", "outer", "main"}));
    sh.lastStatus = 3;
    sh.resetState("/tmp");
    EXPECT_FALSE(sh.vars.count("GONE"));
    EXPECT_EQ(sh.vars["KEEP"], "1");
    EXPECT_TRUE(sh.exportedVars.count("KEEP"));
    EXPECT_FALSE(sh.vars.count(""));
    // Options, attributes and traps do not reach the next run.
    EXPECT_FALSE(sh.optErrexit);
    EXPECT_FALSE(sh.optPipefail);
    EXPECT_FALSE(sh.posixMode);
    EXPECT_TRUE(sh.integerVars.empty());
    EXPECT_EQ(sh.debugTrap, "");
    // After a reset the entry is absent, while a new shell holds an empty one.
    EXPECT_FALSE(sh.arrays.count("FUNCNAME"));
    EXPECT_EQ(sh.lastStatus, 0);
    EXPECT_EQ(sh.cwd, "/tmp");
    sh.resetState("/no/such/dir");
    EXPECT_EQ(sh.cwd, "/tmp");
}

TEST(QvShellState, ChildEnv)
{
    QvShell sh;
    sh.commandEnv["FOO"] = "1";
    sh.commandEnv["ONCE"] = "x";
    sh.addExportedEnv("FOO", "2");
    sh.storeVar("PLAIN", "p");
    // Kept in a local because childEnv empties commandEnv: ONCE reaches one child only. For FOO
    // the exported 2 wins over the 1 in commandEnv.
    std::map<std::string, std::string> env = sh.childEnv();
    EXPECT_EQ(env["FOO"], "2");
    EXPECT_EQ(env["ONCE"], "x");
    EXPECT_FALSE(env.count("PLAIN"));
    EXPECT_TRUE(sh.commandEnv.empty());
    EXPECT_FALSE(sh.childEnv().count("ONCE"));
}

// Secrets in the server's environment are not readable from a command line.
TEST(QvShellState, ServerSecretsStayHidden)
{
    ::setenv("QV_TEST_SECRET_TOKEN", "s3cret", 1);
    QvShell sh;
    EXPECT_EQ(sh.varValue("QV_TEST_SECRET_TOKEN"), "");
    EXPECT_FALSE(sh.varIsSet("QV_TEST_SECRET_TOKEN"));
    EXPECT_EQ(sh.envVar("QV_TEST_SECRET_TOKEN"), "");
    EXPECT_FALSE(sh.childEnv().count("QV_TEST_SECRET_TOKEN"));
    ::unsetenv("QV_TEST_SECRET_TOKEN");
    EXPECT_EQ(sh.varValue("PATH"), std::getenv("PATH"));
}

TEST(QvShellLookup, PositionalAndSpecial)
{
    QvShell sh;
    sh.positional = {"qv_shell"};
    // Element 0 is $0, so the count is the size less one.
    EXPECT_EQ(sh.varValue("#"), "0");
    EXPECT_EQ(sh.varValue("1"), "");
    EXPECT_EQ(sh.varValue("@"), "");
    EXPECT_TRUE(sh.varIsSet("1"));
    EXPECT_EQ(sh.varValue("!"), "");
    sh.lastBackgroundPid = 42;
    EXPECT_EQ(sh.varValue("!"), "42");
    EXPECT_FALSE(sh.varIsSet(""));
    for (const char* name : {"!", "#", "$", "*", "-", "?", "@"})
        EXPECT_TRUE(sh.varIsSet(name)) << name;

    for (int i = 1; i <= 10; ++i)
        sh.positional.push_back("p" + std::to_string(i));
    EXPECT_EQ(sh.varValue("9"), "p9");
    // The tenth parameter exists, but the two-digit name does not reach it.
    EXPECT_EQ(sh.varValue("10"), "");

    sh.storeVar("EMPTY", "");
    EXPECT_TRUE(sh.varIsSet("EMPTY"));
    ::setenv("LANGUAGE", "", 1);
    // An empty value inherited from the environment counts as unset, unlike the stored EMPTY
    // above.
    EXPECT_FALSE(sh.varIsSet("LANGUAGE"));
    ::unsetenv("LANGUAGE");

    sh.arrays["a"] = {"x", "y"};
    EXPECT_EQ(sh.varValue("a"), "x");
    sh.arrays["e"] = {};
    EXPECT_TRUE(sh.varIsSet("e"));
    EXPECT_EQ(sh.varValue("e"), "");
}

// "$*" joined against bash with IFS unset, set to "," and set to the empty string.
TEST(QvShellLookup, StarJoinMatchesBash)
{
    const std::vector<std::string> params = {"a", "b c"};
    struct Case
    {
        const char* setup;
        // Tells an unset IFS, which joins with a space, from an empty one, which joins with
        // nothing: "a b c" against "ab c".
        bool set;
        const char* ifs;
    };
    // In ":-" only the first character joins, giving "a:b c".
    for (const Case& c :
        {Case{"unset IFS", false, ""}, Case{"IFS=,", true, ","}, Case{"IFS=", true, ""}, Case{"IFS=:-", true, ":-"}}) {
        QvShell sh;
        sh.positional = {"qv_shell"};
        sh.positional.insert(sh.positional.end(), params.begin(), params.end());
        if (c.set)
            sh.storeVar("IFS", c.ifs);
        for (const char* p : {"*", "#", "1", "2", "3", "0"}) {
            const std::string word = std::string("$") + p;
            EXPECT_EQ("<" + sh.varValue(p) + ">", bashLookup(params, c.setup, word.c_str())) << c.setup << " " << word;
        }
    }
}
