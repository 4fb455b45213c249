/*
 * Runs the workspace file operations against real temporary directories and compares both the
 * exact error texts and what is left on disk. The tree fixture pairs a workspace with a second
 * directory outside it and links from one to the other, so that each refusal can be followed by a
 * check that the outside file survived. The list fixture guards the environment variables that
 * decide the reported home directory. Paths are passed with extra slashes and dots in places,
 * because results and errors are expected in cleaned form.
 */
#include "binary/qvworker/tool/QvFileOps.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(QvFileOps, PathInRootAndEntryNames)
{
    EXPECT_TRUE(QvFileOps::pathInRoot("/ws", "/ws"));
    EXPECT_TRUE(QvFileOps::pathInRoot("/ws", "/ws/a"));
    // A shared text prefix is not enough: after "/ws" the path must end or go on with a slash.
    // Case counts, and an empty root or path never matches.
    EXPECT_FALSE(QvFileOps::pathInRoot("/ws", "/wsx"));
    EXPECT_FALSE(QvFileOps::pathInRoot("/ws", "/WS/a"));
    EXPECT_FALSE(QvFileOps::pathInRoot("/ws", ""));
    EXPECT_FALSE(QvFileOps::pathInRoot("", "/ws"));
    EXPECT_FALSE(QvFileOps::pathInRoot("", ""));
    // "..." is an ordinary name; among names made of dots only "." and ".." are special.
    // Backslashes are refused here, although a listing shows existing entries that contain them.
    for (const char* name : {"a", "a.b", "...", " x"})
        EXPECT_TRUE(QvFileOps::validEntryName(name)) << name;
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "/"})
        EXPECT_FALSE(QvFileOps::validEntryName(name)) << name;
}

TEST(QvFileOps, ReadFileCapsTheContentAndReportsTheWholeSize)
{
    QvTestTempDir dir;
    ASSERT_TRUE(dir.save("big.txt", std::string(3145728, 'x')));
    std::string content, error;
    int64_t size = -1, mtime = -1;
    bool truncated = false;
    // A limit of 0 selects the built-in cap: of 3145728 bytes, 1048576 are returned, while size
    // still gives the whole length and truncated tells the two apart.
    ASSERT_TRUE(QvFileOps::readFile(dir / "big.txt", 0, content, size, mtime, truncated, error)) << error;
    EXPECT_EQ(content.size(), 1048576u);
    EXPECT_EQ(size, 3145728);
    EXPECT_TRUE(truncated);
    EXPECT_EQ(mtime, QvFileInfo(dir / "big.txt").lastModified());
    EXPECT_TRUE(error.empty());

    ASSERT_TRUE(dir.save("small.txt", "hello"));
    // The limit of 100 is above the 5 bytes present, so the content is complete and the flag set
    // by the previous read must be cleared.
    ASSERT_TRUE(QvFileOps::readFile(dir.path() + "//./small.txt", 100, content, size, mtime, truncated, error));
    EXPECT_EQ(content, "hello");
    EXPECT_EQ(size, 5);
    EXPECT_FALSE(truncated);

    // A directory counts as a missing file, and the message shows the path without its trailing
    // slash. The outputs still hold "hello" and 5 from the read before, so this also shows that a
    // failure resets them.
    EXPECT_FALSE(QvFileOps::readFile(dir.path() + "/", 0, content, size, mtime, truncated, error));
    EXPECT_EQ(error, "文件不存在: " + dir.path());
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(QvFileOps::readFile(dir / "missing", 0, content, size, mtime, truncated, error));
    // The / operator binds tighter than +, so the expected text is the prefix followed by the
    // joined path.
    EXPECT_EQ(error, "文件不存在: " + dir / "missing");
    EXPECT_FALSE(QvFileOps::readFile("", 0, content, size, mtime, truncated, error));
    EXPECT_EQ(error, "文件不存在: ");

    // A FIFO without a writer must not hold the thread.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(QvFileOps::readFile(dir / "fifo", 0, content, size, mtime, truncated, error)) << error;
    EXPECT_TRUE(content.empty());
}

TEST(QvFileOps, SizesBeyondThirtyTwoBitsStayWhole)
{
    QvTestTempDir dir;
    // truncate sets the length without writing data, so the files take hardly any space.
    // 4294967297 is 2^32 + 1 and would shrink to 1 in 32 bits, which is below the limit of 16 and
    // would make the file look complete. 3221225472 would turn negative as a signed 32-bit number.
    ASSERT_EQ(dir.shell("truncate -s 3G three && truncate -s 4294967297 four"), 0);
    std::string content, error;
    int64_t size = 0, mtime = 0;
    bool truncated = false;
    ASSERT_TRUE(QvFileOps::readFile(dir / "three", 16, content, size, mtime, truncated, error)) << error;
    // Holes in a sparse file read as zero bytes.
    EXPECT_EQ(content, std::string(16, '\0'));
    EXPECT_EQ(size, 3221225472);
    EXPECT_TRUE(truncated) << "a 3 GiB file is not complete after 16 bytes";
    ASSERT_TRUE(QvFileOps::readFile(dir / "four", 16, content, size, mtime, truncated, error)) << error;
    EXPECT_EQ(size, 4294967297);
    EXPECT_TRUE(truncated);

    const Json::Value listing = QvFileOps::list(dir.path(), "", error);
    ASSERT_EQ(listing["files"].size(), 2u);
    // Entries are sorted by name, so "four" comes before "three" although it was made second.
    EXPECT_EQ(listing["files"][0]["name"], "four");
    EXPECT_EQ(listing["files"][0]["size"].asInt64(), 4294967297);
    EXPECT_EQ(listing["files"][1]["size"].asInt64(), 3221225472);
}

// A workspace with a file, a tree, and links that lead out of it.
class QvFileOpsTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(ws.save("a.txt", "a"));
        ASSERT_EQ(ws.shell("mkdir -p tree/sub && echo x > tree/sub/x"), 0);
        ASSERT_TRUE(outside.save("keep.txt", "keep"));
        // The directory link tests paths that leave the workspace halfway; the file link tests an
        // entry that is itself a link.
        ASSERT_EQ(::symlink(outside.path().c_str(), root("out").c_str()), 0);
        ASSERT_EQ(::symlink(outside.file("keep.txt").c_str(), root("keep-link").c_str()), 0);
    }
    // Without a name it gives the bare workspace path, with no trailing slash, as the error texts
    // show it.
    std::string root(const std::string& name = "") const { return name.empty() ? ws.path() : ws / name; }

    QvTestTempDir ws;
    QvTestTempDir outside;
    // Shared by all calls of a test and not reset between them, so a test that cares about
    // leftovers stores a marker first.
    std::string error, newPath;
};

TEST_F(QvFileOpsTree, RemoveRefusesBeforeTouchingAnything)
{
    const std::string bounds = "只能删工作区内的东西\n工作区: " + root();
    struct Case
    {
        std::string root, path, error;
    };
    // The rows out of bounds differ in how they leave: a plain outside path, a sibling that merely
    // shares the prefix, a parent directory that is a link, and "tree/../..", which cleans to the
    // directory above the workspace. "/." cleans to the root itself, which is inside but has its
    // own refusal.
    const Case cases[] = {
        {"", root("a.txt"), "缺少 root / path"},
        {root(), "", "缺少 root / path"},
        {root(), outside.file("keep.txt"), bounds},
        {root(), root() + "x/a.txt", bounds},
        {root(), root("out/keep.txt"), bounds},
        {root(), root("tree/../.."), bounds},
        {root() + "/", root() + "/.", "不能删除工作区根目录"},
        {root(), root("missing"), "不存在: " + root("missing")},
    };
    for (const Case& c : cases) {
        error = "stale";
        EXPECT_FALSE(QvFileOps::remove(c.root, c.path, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    // Besides the messages, the disk must show that the refused paths were left alone, above all
    // the file behind the link.
    EXPECT_EQ(outside.load("keep.txt"), "keep");
    EXPECT_TRUE(QvFileInfo::exists(root("a.txt")));
}

TEST_F(QvFileOpsTree, RemoveDeletesFilesTreesAndLinksThemselves)
{
    EXPECT_TRUE(QvFileOps::remove(root(), root("a.txt"), error)) << error;
    EXPECT_FALSE(QvFileInfo::exists(root("a.txt")));
    EXPECT_TRUE(QvFileOps::remove(root(), root("tree"), error)) << error;
    EXPECT_FALSE(QvFileInfo::exists(root("tree")));
    // The links go, what they point to stays.
    EXPECT_TRUE(QvFileOps::remove(root(), root("out"), error)) << error;
    EXPECT_TRUE(QvFileOps::remove(root(), root("keep-link"), error)) << error;
    // Looks at the entry itself. Following the link would answer for the target instead.
    EXPECT_FALSE(QvFileInfo(root("out"), QvFileInfo::NoFollowLinks).exists());
    EXPECT_EQ(outside.load("keep.txt"), "keep");
    // A dangling link exists as an entry and can be removed.
    ASSERT_EQ(::symlink("/nowhere/at/all", root("dangling").c_str()), 0);
    EXPECT_TRUE(QvFileOps::remove(root(), root("dangling"), error)) << error;
    // A plain exists() would be false here even with the link still in place, because its target
    // is missing.
    EXPECT_FALSE(QvFileInfo(root("dangling"), QvFileInfo::NoFollowLinks).exists());
}

TEST_F(QvFileOpsTree, RenameChecksInOrderAndMovesInPlace)
{
    const std::string bounds = "只能改工作区内的东西\n工作区: " + root();
    const std::string badName = "名字不能带路径分隔符, 也不能是 . 或 ..";
    struct Case
    {
        std::string root, path, name, error;
    };
    // The new name is a single entry name, so a rename cannot move anything to another directory.
    // The paths obey the same bounds as in remove, and a taken name is reported by the name alone,
    // not by its full path.
    const Case cases[] = {
        {root(), root("a.txt"), "", "缺少 root / path / name"},
        {"", root("a.txt"), "b", "缺少 root / path / name"},
        {root(), outside.file("keep.txt"), "b", bounds},
        {root(), root("out/keep.txt"), "b", bounds},
        {root(), root(), "b", "不能重命名工作区根目录"},
        {root(), root("a.txt"), "x/b", badName},
        {root(), root("a.txt"), "x\\b", badName},
        {root(), root("a.txt"), "..", badName},
        {root(), root("missing"), "b", "不存在: " + root("missing")},
        {root(), root("a.txt"), "tree", "已存在: tree"},
    };
    for (const Case& c : cases) {
        // A failed rename must empty the output, so a caller cannot take an earlier path for the
        // new one.
        newPath = "stale";
        EXPECT_FALSE(QvFileOps::renamePath(c.root, c.path, c.name, newPath, error)) << c.path << " " << c.name;
        EXPECT_EQ(error, c.error) << c.path << " " << c.name;
        EXPECT_TRUE(newPath.empty());
    }

    // The target exists, but it is the entry itself, so this is a success and not a name
    // collision.
    EXPECT_TRUE(QvFileOps::renamePath(root(), root("a.txt"), "a.txt", newPath, error)) << error;
    EXPECT_EQ(newPath, root("a.txt"));
    EXPECT_TRUE(QvFileOps::renamePath(root(), root("a.txt"), "b.txt", newPath, error)) << error;
    EXPECT_EQ(newPath, root("b.txt"));
    EXPECT_EQ(ws.load("b.txt"), "a");
    EXPECT_TRUE(QvFileOps::renamePath(root(), root("tree"), "forest", newPath, error)) << error;
    // The directory moves with its contents. The newline comes from echo in SetUp.
    EXPECT_EQ(ws.load("forest/sub/x"), "x\n");
    // Renaming a link renames the link, not its target.
    EXPECT_TRUE(QvFileOps::renamePath(root(), root("keep-link"), "moved", newPath, error)) << error;
    EXPECT_TRUE(QvFileInfo(root("moved"), QvFileInfo::NoFollowLinks).isSymLink());
    EXPECT_EQ(outside.load("keep.txt"), "keep");
}

TEST_F(QvFileOpsTree, CreateMakesEmptyFilesAndDirectoriesOnlyWhereNothingIs)
{
    const std::string badName = "名字不能带路径分隔符, 也不能是 . 或 ..";
    struct Case
    {
        std::string root, dir, name, error;
    };
    // The bounds message names the target as the caller wrote it: for the link "out" it shows the
    // link's path, not where it leads. A regular file given as the parent directory counts as a
    // missing directory, and a link takes up its name like any other entry.
    const Case cases[] = {
        {root(), root(), "", "缺少 root / dir / name"},
        {root(), "", "x", "缺少 root / dir / name"},
        {root(), root(), "a/b", badName},
        {root(), root(), ".", badName},
        {root(), outside.path(), "x", "只能在工作区内新建\n工作区: " + root() + "\n目标: " + outside.path()},
        {root(), root("out"), "x", "只能在工作区内新建\n工作区: " + root() + "\n目标: " + root("out")},
        {root(), root("missing"), "x", "目录不存在: " + root("missing")},
        {root(), root("a.txt"), "x", "目录不存在: " + root("a.txt")},
        {root(), root(), "tree", "已存在: tree"},
        {root(), root(), "a.txt", "已存在: a.txt"},
        {root(), root(), "keep-link", "已存在: keep-link"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(QvFileOps::create(c.root, c.dir, c.name, false, newPath, error)) << c.dir << " " << c.name;
        EXPECT_EQ(error, c.error) << c.dir << " " << c.name;
    }
    // An existing directory is a collision too; asking for one that is already there is not
    // treated as done.
    EXPECT_FALSE(QvFileOps::create(root(), root(), "tree", true, newPath, error));
    EXPECT_EQ(error, "已存在: tree");
    EXPECT_EQ(ws.load("a.txt"), "a") << "an existing file is never overwritten";
    // Two rows aimed "x" at the outside directory, once directly and once through the link;
    // neither may have made it.
    EXPECT_FALSE(QvFileInfo::exists(outside.file("x")));

    // Root and directory are cleaned before they are compared and joined, so the reported path has
    // neither the extra slash nor the dot.
    EXPECT_TRUE(QvFileOps::create(root() + "/", root("tree/."), "new.txt", false, newPath, error)) << error;
    EXPECT_EQ(newPath, root("tree/new.txt"));
    EXPECT_TRUE(QvFileInfo(newPath).isFile());
    EXPECT_EQ(QvFileInfo(newPath).size(), 0);
    EXPECT_TRUE(QvFileOps::create(root(), root(), "made", true, newPath, error)) << error;
    EXPECT_EQ(newPath, root("made"));
    EXPECT_TRUE(QvFileInfo(newPath).isDir());
}

class QvFileOpsList : public ::testing::Test
{
protected:
    // The environment belongs to the whole process, so both variables are saved before a test
    // changes them. The optional keeps "not set" apart from "set to an empty string".
    void SetUp() override
    {
        for (const char* name : {"USERPROFILE", "HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override
    {
        // A variable that was not set is removed again, since setting it to an empty string would
        // leave later tests a different environment.
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    std::string error;
};

TEST_F(QvFileOpsList, ListsDirectoriesAndFilesSortedByBytes)
{
    QvTestTempDir dir;
    // The single quotes keep the backslashes from the shell, and printf adds no newline, so a.txt
    // has exactly 5 bytes. In byte order capitals come first: B (66) before b (98), and Z (90)
    // before a (97).
    ASSERT_EQ(dir.shell("mkdir b B 'c\\d' && printf 12345 > a.txt && touch Z.txt 'x\\y'"), 0);
    ::unsetenv("USERPROFILE");
    ::setenv("HOME", "/home//u/", 1);
    // The second argument is only a fallback for an empty path, so "/ignored" must have no effect.
    const Json::Value listing = QvFileOps::list(dir.path() + "/", "/ignored", error);
    ASSERT_TRUE(listing.isObject()) << error;
    EXPECT_EQ(listing["path"], dir.path());
    EXPECT_EQ(listing["parent"], dir.path().substr(0, dir.path().rfind('/')));
    ASSERT_EQ(listing["dirs"].size(), 3u);
    EXPECT_EQ(listing["dirs"][0]["name"], "B");
    EXPECT_EQ(listing["dirs"][1]["path"], dir / "b");
    // A backslash is part of a name on this system, not a separator.
    EXPECT_EQ(listing["dirs"][2]["name"], "c\\d");
    EXPECT_EQ(listing["dirs"][2]["path"], dir / "c\\d");
    ASSERT_EQ(listing["files"].size(), 3u);
    EXPECT_EQ(listing["files"][0]["name"], "Z.txt");
    EXPECT_EQ(listing["files"][1]["path"], dir / "a.txt");
    EXPECT_EQ(listing["files"][1]["size"].asInt64(), 5);
    EXPECT_EQ(listing["files"][1]["mtime"].asInt64(), QvFileInfo(dir / "a.txt").lastModified());
    EXPECT_EQ(listing["files"][2]["name"], "x\\y");
    EXPECT_EQ(listing["files"][2]["path"], dir / "x\\y");
    Json::Value slash(Json::arrayValue);
    slash.append("/");
    EXPECT_EQ(listing["drives"], slash);
    EXPECT_EQ(listing["home"], "/home/u");

    ::setenv("USERPROFILE", "/profile", 1);
    // USERPROFILE wins while HOME is set as well.
    EXPECT_EQ(QvFileOps::list(dir.path(), "", error)["home"], "/profile");
    ::unsetenv("USERPROFILE");
    ::unsetenv("HOME");
    // With neither variable set the key is left out, so callers must test for it and not expect an
    // empty string.
    EXPECT_FALSE(QvFileOps::list(dir.path(), "", error).isMember("home"));
}

TEST_F(QvFileOpsList, ChoosesTheDirectoryAndItsParent)
{
    QvTestTempDir dir;
    // The working directory is shared by the whole process. It is put back right after the one
    // call that needs it, before any check on the result.
    const std::string cwd = QvDir::currentPath();
    ASSERT_TRUE(QvDir::setCurrentPath(dir.path()));
    const Json::Value current = QvFileOps::list("", "", error);
    ASSERT_TRUE(QvDir::setCurrentPath(cwd));
    EXPECT_EQ(current["path"], dir.path());
    EXPECT_EQ(QvFileOps::list("", dir.path(), error)["path"], dir.path());

    const Json::Value top = QvFileOps::list("/", "", error);
    EXPECT_EQ(top["path"], "/");
    // An empty parent marks the top. "/usr" below still has "/" as its parent, although cutting
    // the path before its last slash would leave nothing.
    EXPECT_EQ(top["parent"], "");
    ASSERT_GT(top["dirs"].size(), 0u);
    EXPECT_EQ(top["dirs"][0]["path"].asString().substr(0, 2), "//");
    EXPECT_EQ(QvFileOps::list("/usr/lib", "", error)["parent"], "/usr");
    EXPECT_EQ(QvFileOps::list("/usr", "", error)["parent"], "/");

    error.clear();
    // A failure gives a null value with the error text, unlike an empty directory, which would
    // still be an object.
    EXPECT_TRUE(QvFileOps::list(dir / "missing/", "", error).isNull());
    EXPECT_EQ(error, "目录不存在: " + dir / "missing");
}

TEST_F(QvFileOpsList, StopsAddingFilesAfterThreeThousand)
{
    QvTestTempDir dir;
    // seq -w pads the names to four digits, so byte order equals number order and the file at
    // index 2999 is "3000". The directory zz sorts after all the files and must still be listed:
    // reaching the cap stops files from being added but does not end the walk.
    ASSERT_EQ(dir.shell("mkdir d && cd d && seq -w 1 3005 | xargs touch && mkdir zz"), 0);
    const Json::Value listing = QvFileOps::list(dir / "d", "", error);
    ASSERT_EQ(listing["files"].size(), 3000u);
    EXPECT_EQ(listing["files"][2999]["name"], "3000");
    EXPECT_EQ(listing["dirs"].size(), 1u);
}

} // namespace
