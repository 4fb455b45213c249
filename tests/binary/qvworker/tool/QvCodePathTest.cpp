/*
 * Pins down how tool paths are cleaned, confined to a workspace root and listed. The tables cover
 * the lexical steps first, normalizing and then the containment test, and after them the resolver,
 * which also follows links on disk. Listing a directory reports the same escape error as the
 * resolver. Tests that need real files build them in temporary directories.
 */
#include "binary/qvworker/tool/QvCodeTools.h"

#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QvCodePath, NormalizeTable)
{
    struct Case
    {
        std::string input;
        std::string result;
        // True when a ".." had no earlier component left to remove.
        bool escaped;
    };
    // In "a/../.." the first ".." removes "a" and the second finds nothing, so the result is empty
    // and escaped is set. A rooted path stays at "/" in that case but is still flagged. One
    // character before a colon counts as a drive even if it is a digit, and its case is kept.
    const Case cases[] = {
        {"", "", false},
        {"/", "/", false},
        {"\\", "/", false},
        {"a/b/", "a/b", false},
        {"./a//b/.", "a/b", false},
        {"..", "", true},
        {"a/../..", "", true},
        {"/..", "/", true},
        {"/a/./b/../c", "/a/c", false},
        {"C:", "C:/", false},
        {"c:\\Users\\..\\x", "c:/x", false},
        {"\\\\host\\share", "/host/share", false},
        {"1:x", "1:/x", false},
        {"a/../b/..", "", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a function that never writes the flag
        // fails every row.
        bool escaped = !c.escaped;
        EXPECT_EQ(codeNormalizePath(c.input, &escaped), c.result) << c.input;
        EXPECT_EQ(escaped, c.escaped) << c.input;
        EXPECT_EQ(codeNormalizePath(c.input), c.result) << c.input;
    }
}

TEST(QvCodePath, IsSubPathTable)
{
    struct Case
    {
        std::string path;
        std::string root;
        bool inside;
    };
    // A match must end at a component boundary, so "/wsx" is outside "/ws" despite the shared
    // prefix. Case matters, and an empty root accepts any path in the table.
    const Case cases[] = {
        {"/ws", "/ws", true},
        {"/ws/a", "/ws", true},
        {"/wsx", "/ws", false},
        {"/WS/a", "/ws", false},
        {"/", "/ws", false},
        {"/anything", "", true},
        {"", "", true},
        {"/etc", "/", false},
        {"/", "/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeIsSubPath(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(QvCodePath, ResolveTable)
{
    struct Case
    {
        std::string root;
        std::string path;
        bool ok;
        std::string out; // resolved path or error text
    };
    // Relative paths are joined to the root, absolute ones are taken as they are and then checked.
    // Climbing out with ".." has its own error text, and both texts quote the path as it was
    // passed in. The root is normalized too: "./" becomes empty and so counts as not configured.
    const Case cases[] = {
        {"/ws/", "", true, "/ws"},
        {"/ws", "a/../b", true, "/ws/b"},
        {"/ws", "/ws/a", true, "/ws/a"},
        {"/ws", "/etc/passwd", false, "路径越界，只允许访问工作区内的文件: /etc/passwd (工作区: /ws)"},
        {"/ws", "/wsx/a", false, "路径越界，只允许访问工作区内的文件: /wsx/a (工作区: /ws)"},
        {"/ws", "../x", false, "路径越界，不能超出工作区根目录: ../x"},
        {"/ws", "a/../../x", false, "路径越界，不能超出工作区根目录: a/../../x"},
        {"", "x", false, "工作区未配置"},
        {"./", "x", false, "工作区未配置"},
    };
    for (const Case& c : cases) {
        // Sentinels for the check below that success leaves error alone and failure leaves
        // resolved alone.
        std::string resolved = "untouched";
        std::string error = "untouched";
        EXPECT_EQ(codeResolvePath(c.root, c.path, resolved, error), c.ok) << c.root << " + " << c.path;
        EXPECT_EQ(c.ok ? resolved : error, c.out) << c.root << " + " << c.path;
        EXPECT_EQ(c.ok ? error : resolved, "untouched") << c.root << " + " << c.path;
    }
}

TEST(QvCodePath, ResolveAgainstDriveRoot)
{
    // A drive root that does not exist here resolves lexically below the working directory.
    std::string resolved;
    std::string error;
    ASSERT_TRUE(codeResolvePath("C:/", "x", resolved, error)) << error;
    // The root already ends in a slash, so the join must not add another.
    EXPECT_EQ(resolved, "C:/x");
}

// A link inside the workspace that leads out is refused although the path is lexically inside.
TEST(QvCodePath, ResolveRefusesLinksLeadingOut)
{
    QvTestTempDir outside;
    outside.save("secret.txt", "x");
    QvTestTempDir ws;
    // Makes three links: r to the file system root, out to the other temporary directory, and
    // inner to sub, which stays inside.
    ASSERT_EQ(ws.shell("mkdir -p sub && ln -s / r && ln -s '" + outside.path() + "' out && ln -s sub inner"), 0);
    const std::string refused = "路径越界，只允许访问工作区内的文件: ";
    struct Case
    {
        std::string path;
        bool ok;
    };
    // "out/not/yet/made" does not exist, yet it is refused because the part that does exist leads
    // outside. Missing files below inside directories are accepted, so a path can be resolved
    // before its file is created.
    const Case cases[] = {
        {"r/etc/x", false},
        {"r/etc/passwd", false},
        {"r", false},
        {"out/secret.txt", false},
        {"out/not/yet/made", false},
        {"inner/new.txt", true},
        {"sub/deep/new.txt", true},
        {"missing/file", true},
    };
    for (const Case& c : cases) {
        std::string resolved;
        std::string error;
        EXPECT_EQ(codeResolvePath(ws.path(), c.path, resolved, error), c.ok) << c.path;
        // An accepted path keeps its link name: "inner/new.txt" is not rewritten to "sub/new.txt".
        if (c.ok)
            EXPECT_EQ(resolved, ws.path() + "/" + c.path);
        else
            EXPECT_EQ(error, refused + c.path + " (工作区: " + ws.path() + ")");
    }
}

TEST(QvCodePath, ListDir)
{
    QvTestTempDir ws;
    ws.save("b.txt", "b");
    ASSERT_EQ(ws.shell("mkdir a"), 0);
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(codeListDir(ws.path(), "", names, error)) << error;
    // Directories carry a trailing slash, which tells them apart from files.
    EXPECT_EQ(names, (std::vector<std::string>{"a/", "b.txt"}));

    // A failed listing must leave the caller's earlier names in place.
    names = {"kept"};
    EXPECT_FALSE(codeListDir(ws.path(), "nope", names, error));
    EXPECT_EQ(error, "目录不存在: nope");
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
    EXPECT_FALSE(codeListDir(ws.path() + "/nope", "", names, error));
    // An empty path is shown as "." in the error.
    EXPECT_EQ(error, "目录不存在: .");
    EXPECT_FALSE(codeListDir(ws.path(), "../x", names, error));
    EXPECT_EQ(error, "路径越界，不能超出工作区根目录: ../x");
}

TEST(QvCodePath, BashPathHooks)
{
    EXPECT_TRUE(codeLooksLikeBashPath("/"));
    EXPECT_TRUE(codeLooksLikeBashPath("/c/x"));
    EXPECT_FALSE(codeLooksLikeBashPath(""));
    EXPECT_FALSE(codeLooksLikeBashPath("c/x"));
    EXPECT_FALSE(codeLooksLikeBashPath("/:x"));
    // The path comes back unchanged even though its "/c" prefix is in the list passed along.
    EXPECT_EQ(codeBashPathToWindows("/c/x", {"/c"}), "/c/x");
}

} // namespace
