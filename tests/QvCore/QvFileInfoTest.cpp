/*
 * Checks path handling and file information: normalising a path, splitting it into parts,
 * recording the state of an entry, and deciding whether a path lies inside a root directory. Paths
 * are treated in two ways: weaklyCanonicalPath is tested on names that need not exist, while
 * resolvedPath and isInsideRoot must also follow real links on disk. Paths that start with ":/"
 * are looked up in a process-wide resource registry instead of the file system.
 */
#include "QvCore/QvFileInfo.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvResources.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// A ".." that would climb above the root is dropped, so "/../x" gives "/x". A bare "/" becomes the
// empty string, while ":/" keeps its slash. A relative path keeps its first component whatever
// follows: "a/.." stays "a", and "x/y/../../z" gives "x/z".
TEST(QvFileInfo, WeaklyCanonicalPathTable)
{
    const struct
    {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b//c/", "/a/b/c"},
        {"a\\b\\..\\c", "a/c"},
        {"/../x", "/x"},
        {"/", ""},
        {"/..", ""},
        {"", ""},
        {"a/..", "a"},
        {"a/../b", "a/b"},
        {"x/y/../../z", "x/z"},
        {"../x/../y", "../y"},
        {"./a", "./a"},
        {"a///b", "a/b"},
        {"/a/.../.x", "/a/.../.x"},
        {":/web/../img/a.png", ":/img/a.png"},
        {":/", ":/"},
        {":/..", ":/"},
        {":/a//b/./c/", ":/a/b/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvFileInfo::weaklyCanonicalPath(c.in), c.out) << c.in;
}

// The last dot divides base and suffix: "archive.tar.gz" gives "archive.tar" and "gz", and
// ".bashrc" has an empty base. A trailing slash means an empty file name, with the whole text
// returned as the path. For a file directly under the root, path() is "/" on disk but ":" for a
// resource.
TEST(QvFileInfo, NameParts)
{
    const struct
    {
        const char* path;
        const char* fileName;
        const char* dir;
        const char* base;
        const char* suffix;
    } cases[] = {
        {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar", "gz"},
        {"/home/u/.bashrc", ".bashrc", "/home/u", "", "bashrc"},
        {"README", "README", ".", "README", ""},
        {"name.", "name.", ".", "name", ""},
        {"/a/b.c/d", "d", "/a/b.c", "d", ""},
        {"/file.txt", "file.txt", "/", "file", "txt"},
        {"a/b/", "", "a/b/", "", ""},
        {"a\\b.txt", "b.txt", "a", "b", "txt"},
        {":/index.html", "index.html", ":", "index", "html"},
        {":/web/index.html", "index.html", ":/web", "index", "html"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        QvFileInfo info;
        stdoutOf([&] { info.setFile(c.path); }); // resource paths miss the registry here
        EXPECT_EQ(info.fileName(), c.fileName) << c.path;
        EXPECT_EQ(info.path(), c.dir) << c.path;
        EXPECT_EQ(info.baseName(), c.base) << c.path;
        EXPECT_EQ(info.suffix(), c.suffix) << c.path;
    }
}

TEST(QvFileInfo, SnapshotsOfDiskEntries)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "f", "hello");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    QvFileInfo file(dir / "f");
    EXPECT_TRUE(file.exists());
    EXPECT_TRUE(file.isFile());
    EXPECT_FALSE(file.isDir());
    EXPECT_EQ(file.size(), 5);
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    // The time is in milliseconds with the rest cut off, not rounded: 2 s and 345678901 ns give
    // 2345.
    EXPECT_EQ(file.lastModified(), int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
    qvTestWriteFile(dir / "f", "changed later");
    EXPECT_EQ(file.size(), 5); // a snapshot, never refreshed

    // Links are followed by default, so a link to a directory counts as a directory and a link to
    // nothing does not exist.
    EXPECT_TRUE(QvFileInfo(dir / "linkdir").isDir());
    EXPECT_FALSE(QvFileInfo(dir / "dangling").exists());
    QvFileInfo fifo(dir / "fifo");
    // An entry can exist and be neither file nor directory, so a false isDir() does not imply a
    // regular file.
    EXPECT_TRUE(fifo.exists());
    EXPECT_FALSE(fifo.isFile());
    EXPECT_FALSE(fifo.isDir());
}

TEST(QvFileInfo, SizesBeyondFourGiB)
{
    // Sparse files: the sizes are real to stat() but take no disk space.
    QvTestTempDir dir;
    // The sizes are chosen so that a cut to 32 bits would show twice: 5 GiB would become 1 GiB,
    // which is the wrong size and would also sort before the 1.5 GiB file.
    ASSERT_EQ(
        std::system(("truncate -s 5G '" + dir / "five" + "' && truncate -s 1536M '" + dir / "small" + "'").c_str()), 0);
    const int64_t gib = int64_t(1) << 30;
    EXPECT_EQ(QvFileInfo(dir / "five").size(), 5 * gib);
    std::vector<int64_t> listed;
    for (const QvFileInfo& info : QvDir(dir.path()).entryInfoList(QvDir::FilterFiles, QvDir::SortSize))
        listed.push_back(info.size());
    EXPECT_EQ(listed, (std::vector<int64_t>{gib + gib / 2, 5 * gib}));
}

TEST(QvFileInfo, ResourcesLookLikeReadOnlyFiles)
{
    static const unsigned char body[] = "abc";
    // The length 3 leaves out the terminating zero of the literal, and 777 comes back unchanged as
    // the modification time.
    QvResources::instance()->add(":/fitest/a.txt", body, 3, 777);
    QvFileInfo info(":/fitest/a.txt");
    EXPECT_TRUE(info.isResource());
    EXPECT_TRUE(info.exists());
    EXPECT_TRUE(info.isFile());
    EXPECT_FALSE(info.isDir());
    EXPECT_EQ(info.size(), 3);
    EXPECT_EQ(info.lastModified(), 777);
    // Reusing the object for a disk path must clear what the resource left behind.
    info.setFile("/");
    EXPECT_FALSE(info.isResource());
    EXPECT_TRUE(info.isDir());
    stdoutOf([] { EXPECT_FALSE(QvFileInfo::exists(":/fitest/missing")); });
}

TEST(QvFileInfo, InsideRootResolvesLinks)
{
    QvTestTempDir dir;
    const std::string root = dir / "root";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/escape").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (root + "/inner").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "outside/new").c_str(), (root + "/dangling").c_str()), 0);
    // A link to itself can never be resolved, so the table expects it to count as outside.
    ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
    ASSERT_EQ(::symlink(root.c_str(), (dir / "rootlink").c_str()), 0);

    const struct
    {
        std::string path;
        bool inside;
    } cases[] = {
        {root, true},
        {root + "/sub/file", true},
        {root + "/not/yet/made", true},
        {root + "/inner/x", true},
        {root + "/sub/../sub/x", true},
        {root + "/../outside", false},
        {root + "/escape", false},
        {root + "/escape/file", false},
        {root + "/dangling", false}, // a write would follow the link out of the root
        {root + "/inner/../escape/x", false},
        {root + "/loop", false},
        {root + "x", false}, // a sibling that shares the prefix
        // Climbing out of a missing directory lands where links count again; lexically (as
        // QvDir::mkpath reads it) this is root/escape/x.
        {root + "/nothere/../escape/x", false},
        {root + "/nothere/../sub/new", true},
        {dir / "rootlink/sub", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QvFileInfo::isInsideRoot(c.path, root), c.inside) << c.path;
    // The root is resolved as well as the path, so a root named through a link still contains its
    // own entries.
    EXPECT_TRUE(QvFileInfo::isInsideRoot(root + "/sub", dir / "rootlink"));
    // The link "inner" is replaced by its target and "." disappears, although the last component
    // "f" does not exist.
    EXPECT_EQ(QvFileInfo::resolvedPath(root + "/inner/./f"), root + "/sub/f");
    EXPECT_TRUE(QvFileInfo::isInsideRoot(":/web/a/../b", ":/web"));
    // The ".." turns this into ":/webx/a", which shares the prefix ":/web" but not the whole
    // component, so it is outside.
    EXPECT_FALSE(QvFileInfo::isInsideRoot(":/web/../webx/a", ":/web"));
    EXPECT_FALSE(QvFileInfo::isInsideRoot("/etc/passwd", ":/"));
}

TEST(QvFileInfo, ResolvedPathOfRelativePaths)
{
    QvTestTempDir dir;
    // With a null buffer glibc allocates the result, which the test has to free. The working
    // directory belongs to the whole process and must be restored for later tests; the checks in
    // between use EXPECT, so a failed one still reaches the chdir back.
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    // The path of the temporary directory may itself contain links, so the expected values are
    // built from its resolved form.
    const std::string real = QvFileInfo::resolvedPath(dir.path());
    EXPECT_EQ(QvFileInfo::resolvedPath("a/b/../c"), real + "/a/c");
    EXPECT_EQ(QvFileInfo::resolvedPath("."), real);
    EXPECT_EQ(QvFileInfo::resolvedPath("/"), "/");
    EXPECT_EQ(QvFileInfo::resolvedPath("/.."), "/");
    ASSERT_EQ(::chdir(cwd), 0);
    ::free(cwd);
}
