/*
 * Exercises QvDir on real directories: path handling, listing with filters, sorting and limits,
 * and making, removing and copying trees. Most tests build a small tree in a QvTestTempDir using
 * plain system calls, run one operation, and then inspect the disk independently of it. Symbolic
 * links, dangling links and fifos are included on purpose, because listing, removal and copying
 * each treat them differently from plain files. Paths that start with ":/" are served from the
 * QvResources singleton instead of the disk.
 */
#include "QvCore/QvDir.h"

#include "QvCore/QvResources.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A failed ASSERT leaves only this helper; it marks the test as failed, but the caller carries on.
void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

void setMtime(const std::string& path, time_t seconds)
{
    // The first entry is the access time and the second the modification time. Both are set in
    // whole seconds, while lastModified reports milliseconds.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool isLink(const std::string& path)
{
    // lstat looks at the link itself, so a link whose target is gone still counts as one.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string linkText(const std::string& path)
{
    char buf[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. Anything
    // that is not a readable link gives an empty string.
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// Runs fn with the working directory set to dir.
template <typename Fn>
void inDirectory(const std::string& dir, Fn fn)
{
    // The working directory belongs to the whole process. An ASSERT failing inside fn returns from
    // fn only, so the old directory is still restored.
    const std::string saved = QvDir::currentPath();
    ASSERT_TRUE(QvDir::setCurrentPath(dir));
    fn();
    ASSERT_TRUE(QvDir::setCurrentPath(saved));
}

} // namespace

TEST(QvDir, PathNormalisationAndNames)
{
    EXPECT_EQ(QvDir("a//b\\c").path(), "a/b/c");
    // The trailing slash is kept, and the name is whatever follows the last slash, here nothing.
    EXPECT_EQ(QvDir("x/").path(), "x/");
    EXPECT_EQ(QvDir("x/").name(), "");
    EXPECT_EQ(QvDir("/a/b").name(), "b");
    EXPECT_TRUE(QvDir::isAbsolutePath("/a"));
    // Resource paths count as absolute although they do not begin with a slash.
    EXPECT_TRUE(QvDir::isAbsolutePath(":/web"));
    EXPECT_FALSE(QvDir::isAbsolutePath("a"));
    EXPECT_FALSE(QvDir::isAbsolutePath(""));
    EXPECT_EQ(QvDir("/a").absoluteFilePath("b"), "/a/b");
    EXPECT_EQ(QvDir("/a").absoluteFilePath("/c"), "/c");
    EXPECT_EQ(QvDir("/a").absoluteFilePath(""), "/a");
    EXPECT_EQ(QvDir("rel").absolutePath(), QvDir::currentPath() + "/rel");
    EXPECT_FALSE(QvDir::setCurrentPath(""));
}

TEST(QvDir, CdUp)
{
    // Each row gives a start path, the expected result of cdUp and the path afterwards. A trailing
    // slash is not a level of its own, so "/a/b/" goes to "/a". Where there is nothing to go up
    // to, the call returns false and the path stays as it was.
    const struct
    {
        const char* from;
        bool ok;
        const char* to;
    } cases[] = {
        {"/a/b/", true, "/a"},
        {"/a", true, "/"},
        {"a/b", true, "a"},
        {"a", false, "a"},
        {"/", false, "/"},
        {":/web", true, ":/"},
    };
    for (const auto& c : cases) {
        QvDir dir(c.from);
        EXPECT_EQ(dir.cdUp(), c.ok) << c.from;
        EXPECT_EQ(dir.path(), c.to) << c.from;
    }
}

TEST(QvDir, ListingFiltersAndSorting)
{
    QvTestTempDir tmp;
    qvTestWriteFile(tmp / "b.txt", "1234");
    qvTestWriteFile(tmp / "a.txt", "12");
    qvTestWriteFile(tmp / ".hidden", "123456");
    makeDir(tmp / "sub");
    ASSERT_EQ(::symlink("sub", (tmp / "linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("gone", (tmp / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // Sizes (2, 4 and 6 bytes), times and names each put the three files in a different order, so
    // a listing sorted by the wrong key cannot pass.
    setMtime(tmp / "b.txt", 1000);
    setMtime(tmp / ".hidden", 2000);
    setMtime(tmp / "a.txt", 3000);

    QvDir dir(tmp.path());
    using Names = std::vector<std::string>;
    EXPECT_EQ(dir.entryList(QvDir::FilterFiles, QvDir::SortName), (Names{".hidden", "a.txt", "b.txt"}));
    // A link to a directory is listed as a directory. The dangling link and the fifo appear under
    // neither files nor directories.
    EXPECT_EQ(dir.entryList(QvDir::FilterDirs, QvDir::SortName), (Names{".", "..", "linkdir", "sub"}));
    // Here 6 gives directories without the dot entries, and 5 in the following calls gives files.
    EXPECT_EQ(dir.entryList(6, QvDir::SortName), (Names{"linkdir", "sub"}));
    EXPECT_EQ(dir.entryList(5, QvDir::SortSize), (Names{"a.txt", "b.txt", ".hidden"}));
    EXPECT_EQ(dir.entryList(5, QvDir::SortSize | QvDir::SortReversed), (Names{".hidden", "b.txt", "a.txt"}));
    EXPECT_EQ(dir.entryList(5, QvDir::SortTime), (Names{"b.txt", ".hidden", "a.txt"}));
    // With both keys given the name decides; by size alone .hidden would come last.
    EXPECT_EQ(dir.entryList(5, QvDir::SortName | QvDir::SortSize), (Names{".hidden", "a.txt", "b.txt"}));
    // Without a sort key the order is whatever the file system returns, so the two listings are
    // compared with each other instead of a fixed list.
    Names unsorted = dir.entryList(7, 0);
    Names reversed = dir.entryList(7, QvDir::SortReversed);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(unsorted, reversed);

    // Patterns ignore case: "*.TXT" finds both .txt files.
    EXPECT_EQ(dir.entryList({"*.TXT"}, 5, QvDir::SortName), (Names{"a.txt", "b.txt"}));
    EXPECT_EQ(dir.entryList({""}, 5, QvDir::SortName), (Names{".hidden", "a.txt", "b.txt"}));
    EXPECT_EQ(dir.entryList({"?.txt", ".h*"}, 5, QvDir::SortName), (Names{".hidden", "a.txt", "b.txt"}));
    EXPECT_EQ(dir.entryInfoList(5, QvDir::SortName)[1].filePath(), tmp / "a.txt");
    EXPECT_TRUE(QvDir(tmp / "missing").entryList(7, 0).empty());
    // rfind with position 0 matches only at the start, so each path is expected to begin with two
    // slashes: the directory "/" is joined to the name by another one.
    for (const QvFileInfo& info : QvDir("/").entryInfoList(6, 0))
        EXPECT_EQ(info.filePath().rfind("//", 0), 0u);
}

// Listings in name order learn the kind of plain files and directories from the directory itself
// and describe only what they return; every filter must still give what a stat of each entry gives.
TEST(QvDir, ListingsInNameOrderAgreeWithAStatOfEachEntry)
{
    QvTestTempDir tmp;
    qvTestWriteFile(tmp / "b.txt", "1234");
    qvTestWriteFile(tmp / "a.txt", "12");
    makeDir(tmp / "sub");
    ASSERT_EQ(::symlink("sub", (tmp / "linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", (tmp / "linkfile").c_str()), 0);
    ASSERT_EQ(::symlink("gone", (tmp / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    setMtime(tmp / "a.txt", 3000);
    // Must stay in byte order, since the expected lists take their order from it and are compared
    // with name-sorted listings.
    const std::vector<std::string> all = {
        ".", "..", "a.txt", "b.txt", "dangling", "fifo", "linkdir", "linkfile", "sub"};
    QvDir dir(tmp.path());
    // Runs through all 32 combinations of five filter bits, including 0, where nothing is selected
    // and both lists must be empty.
    for (int filters = 0; filters < 32; ++filters) {
        // The reference has to treat links as the listing does, or linkdir and linkfile would be
        // classed differently on the two sides.
        const QvFileInfo::LinkMode mode =
            (filters & QvDir::FilterNoFollowLinks) ? QvFileInfo::NoFollowLinks : QvFileInfo::FollowLinks;
        std::vector<std::string> expected;
        for (const std::string& name : all) {
            const QvFileInfo info(tmp / name, mode);
            if ((filters & QvDir::FilterNoDots) && (name == "." || name == ".."))
                continue;
            if (((filters & QvDir::FilterFiles) && info.isFile()) || ((filters & QvDir::FilterDirs) && info.isDir())
                || ((filters & QvDir::FilterSymLinks) && info.isSymLink()))
                expected.push_back(name);
        }
        EXPECT_EQ(dir.entryList(filters, QvDir::SortName), expected) << filters;
        const std::vector<QvFileInfo> infos = dir.entryInfoList(filters, QvDir::SortName);
        // Stops the test on a length mismatch, so expected[i] below stays in range.
        ASSERT_EQ(infos.size(), expected.size()) << filters;
        for (size_t i = 0; i < infos.size(); ++i) {
            const QvFileInfo info(tmp / expected[i], mode);
            EXPECT_EQ(infos[i].filePath(), info.filePath());
            EXPECT_EQ(infos[i].isFile(), info.isFile()) << expected[i];
            EXPECT_EQ(infos[i].isDir(), info.isDir()) << expected[i];
            EXPECT_EQ(infos[i].isSymLink(), info.isSymLink()) << expected[i];
            // Size and time cannot be learned from a directory entry's name and kind, so they show
            // that the returned infos are filled in properly.
            EXPECT_EQ(infos[i].size(), info.size()) << expected[i];
            EXPECT_EQ(infos[i].lastModified(), info.lastModified()) << expected[i];
        }
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(dir.entryList(filters, QvDir::SortName | QvDir::SortReversed), expected) << filters;
    }

    // At most so many files, the first in the order asked for; every directory stays.
    const int files = QvDir::FilterFiles | QvDir::FilterNoDots;
    const std::vector<QvFileInfo> first = dir.entryInfoList(files, QvDir::SortName, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].fileName(), "a.txt");
    EXPECT_EQ(first[0].size(), 2);
    EXPECT_EQ(first[0].lastModified(), 3000000);
    EXPECT_EQ(first[1].fileName(), "b.txt");
    const std::vector<QvFileInfo> last = dir.entryInfoList(files, QvDir::SortName | QvDir::SortReversed, 1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].fileName(), "linkfile");
    // The link is followed, so this is the size of a.txt, not the length of the link text.
    EXPECT_EQ(last[0].size(), 2);
    const std::vector<QvFileInfo> biggest = dir.entryInfoList(files, QvDir::SortSize | QvDir::SortReversed, 1);
    ASSERT_EQ(biggest.size(), 1u);
    EXPECT_EQ(biggest[0].fileName(), "b.txt");
    EXPECT_TRUE(dir.entryInfoList(files, QvDir::SortName, 0).empty());
    std::vector<std::string> mixed;
    // The limit counts files only: of a.txt, b.txt and linkfile just the first stays, while both
    // directories remain.
    for (const QvFileInfo& info : dir.entryInfoList(files | QvDir::FilterDirs, QvDir::SortName, 1))
        mixed.push_back(info.fileName());
    EXPECT_EQ(mixed, (std::vector<std::string>{"a.txt", "linkdir", "sub"}));
}

// A cut-short listing picks its files without ordering those it drops: whatever the cut, it must
// be the full listing in the order asked for, less the files past the cut.
TEST(QvDir, CutShortListingsAreTheFullOrderLessTheFilesPastTheCut)
{
    QvTestTempDir tmp;
    std::vector<std::string> names;
    // Every twelfth name is a directory, giving 20 directories and 220 files. 7919 shares no
    // factor with 240, so each number from 0 to 239 occurs once; they come as 0, 239, 238 and so
    // on, which keeps creation order away from name order.
    for (int i = 0; i < 240; ++i)
        names.push_back((i % 12 == 0 ? "d" : "f") + std::to_string((i * 7919) % 240));
    for (const std::string& name : names) {
        if (name[0] == 'd')
            makeDir(tmp / name);
        else
            qvTestWriteFile(tmp / name, name);
    }
    const int filters = QvDir::FilterFiles | QvDir::FilterDirs | QvDir::FilterNoDots;
    for (const int sort : {int(QvDir::SortName), QvDir::SortName | QvDir::SortReversed}) {
        std::vector<std::string> ordered = names;
        // Plain string order, as in the listing: "f10" sorts before "f2".
        std::sort(ordered.begin(), ordered.end());
        if (sort & QvDir::SortReversed)
            std::reverse(ordered.begin(), ordered.end());
        // With 220 files, the cuts cover none, one, some, all but one, exactly all, and more than
        // there are.
        for (const size_t cut : {size_t(0), size_t(1), size_t(57), size_t(219), size_t(220), size_t(500)}) {
            std::vector<std::string> expected;
            size_t files = 0;
            for (const std::string& name : ordered) {
                // The counter moves only for files, because a directory satisfies the first half
                // of the condition and the second is then not evaluated.
                if (name[0] == 'd' || files++ < cut)
                    expected.push_back(name);
            }
            std::vector<std::string> got;
            for (const QvFileInfo& info : QvDir(tmp.path()).entryInfoList(filters, sort, cut)) {
                got.push_back(info.fileName());
                EXPECT_EQ(info.isDir(), info.fileName()[0] == 'd') << info.fileName();
            }
            EXPECT_EQ(got, expected) << "sort " << sort << ", cut " << cut;
        }
    }
}

TEST(QvDir, ResourceDirectories)
{
    static const unsigned char bytes[] = "x";
    QvResources* res = QvResources::instance();
    res->add(":/dtweb/a.js", bytes, 1, 0);
    res->add(":/dtweb/img/b.png", bytes, 1, 0);
    // Shares its leading text with ":/dtweb" but lies in another directory, so the listing below
    // must not contain it.
    res->add(":/dtwebx/c", bytes, 1, 0);
    EXPECT_TRUE(QvDir(":/dtweb").exists());
    EXPECT_TRUE(QvDir(":/dtweb/").exists());
    // A resource directory exists only where its name ends at a slash in some entry; ":/dtwe" is
    // merely the beginning of one.
    EXPECT_FALSE(QvDir(":/dtwe").exists());
    // Only direct files are listed: img/b.png lies deeper, and img itself is not reported even
    // when directories are asked for.
    EXPECT_EQ(QvDir(":/dtweb").entryList(7, 0), std::vector<std::string>{"a.js"});
    EXPECT_TRUE(QvDir(":/dtweb").entryList(QvDir::FilterDirs, 0).empty());
}

TEST(QvDir, MakeAndRemove)
{
    QvTestTempDir tmp;
    QvDir dir(tmp.path());
    EXPECT_TRUE(dir.mkpath("x/y/z"));
    EXPECT_TRUE(QvFileInfo(tmp / "x/y/z").isDir());
    // mkpath accepts a directory that is already there, whereas mkdir reports failure for one.
    EXPECT_TRUE(dir.mkpath("x/y"));
    EXPECT_TRUE(dir.exists("x/./y"));
    EXPECT_FALSE(dir.mkdir("x"));
    EXPECT_TRUE(dir.mkdir("x/w"));
    EXPECT_TRUE(QvDir(tmp / "fresh").mkpath(""));
    EXPECT_TRUE(QvFileInfo(tmp / "fresh").isDir());
    EXPECT_TRUE(QvDir("/").mkpath(""));
    qvTestWriteFile(tmp / "file", "");
    EXPECT_TRUE(QvDir(tmp / "file").exists());
    // A plain file blocks mkpath both as a parent and as the final part.
    EXPECT_FALSE(dir.mkpath("file/below"));
    EXPECT_FALSE(dir.mkpath("file"));
    // rmdir takes empty directories only, and x still holds y and w.
    EXPECT_FALSE(dir.rmdir("x"));
    EXPECT_TRUE(dir.rmdir("x/w"));
    EXPECT_TRUE(dir.remove("file"));
    EXPECT_FALSE(dir.exists("file"));
}

TEST(QvDir, RemoveRecursivelyNeverFollowsLinks)
{
    QvTestTempDir tmp;
    makeDir(tmp / "outside");
    qvTestWriteFile(tmp / "outside/keep", "precious");
    makeDir(tmp / "tree");
    makeDir(tmp / "tree/a");
    makeDir(tmp / "tree/a/b");
    qvTestWriteFile(tmp / "tree/a/b/f", "x");
    qvTestWriteFile(tmp / "tree/.dot", "x");
    // The target is absolute, so a removal that entered this link would really delete
    // outside/keep.
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "tree/a/to_outside").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside/keep").c_str(), (tmp / "tree/to_file").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (tmp / "tree/dangling").c_str()), 0);

    EXPECT_TRUE(QvDir(tmp / "tree").removeRecursively());
    EXPECT_FALSE(QvFileInfo(tmp / "tree").exists());
    EXPECT_EQ(qvTestReadFile(tmp / "outside/keep"), "precious");

    // A tree reached through a link is refused rather than emptied through it.
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "linked").c_str()), 0);
    EXPECT_FALSE(QvDir(tmp / "linked").removeRecursively());
    EXPECT_EQ(qvTestReadFile(tmp / "outside/keep"), "precious");

    // Entries of other kinds stay, and so does their directory.
    makeDir(tmp / "withfifo");
    ASSERT_EQ(::mkfifo((tmp / "withfifo/p").c_str(), 0600), 0);
    qvTestWriteFile(tmp / "withfifo/f", "x");
    // The fifo is left in place, so its directory cannot be removed and the call returns false.
    EXPECT_FALSE(QvDir(tmp / "withfifo").removeRecursively());
    EXPECT_TRUE(QvFileInfo(tmp / "withfifo/p").exists());
}

TEST(QvDir, RemoveRecursivelyOfARelativePath)
{
    QvTestTempDir tmp;
    makeDir(tmp / "rel");
    qvTestWriteFile(tmp / "rel/f", "x");
    // The relative path is resolved while tmp is the working directory; the check afterwards uses
    // the full path, as the old directory is back by then.
    inDirectory(tmp.path(), [] { EXPECT_TRUE(QvDir("rel").removeRecursively()); });
    EXPECT_FALSE(QvFileInfo(tmp / "rel").exists());
}

TEST(QvDir, CopyRecursivelyKeepsLinksInsideAndSkipsLinksOut)
{
    QvTestTempDir tmp;
    makeDir(tmp / "outside");
    qvTestWriteFile(tmp / "outside/secret", "secret");
    makeDir(tmp / "src");
    makeDir(tmp / "src/sub");
    qvTestWriteFile(tmp / "src/sub/f", "content");
    qvTestWriteFile(tmp / "src/top", "top");
    // These two links have relative targets inside src and are recreated with the same text. The
    // next two lead out of src and are left out, without making the copy fail.
    ASSERT_EQ(::symlink("sub/f", (tmp / "src/rel_link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (tmp / "src/dir_link").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside/secret").c_str(), (tmp / "src/out_file").c_str()), 0);
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "src/out_dir").c_str()), 0);

    // Starts with a leftover text to show that a successful copy clears it.
    std::string error = "stale";
    ASSERT_TRUE(QvDir::copyRecursively(tmp / "src", tmp / "dst/", false, &error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(qvTestReadFile(tmp / "dst/sub/f"), "content");
    EXPECT_EQ(qvTestReadFile(tmp / "dst/top"), "top");
    EXPECT_TRUE(isLink(tmp / "dst/rel_link"));
    EXPECT_EQ(linkText(tmp / "dst/rel_link"), "sub/f");
    EXPECT_TRUE(isLink(tmp / "dst/dir_link"));
    EXPECT_FALSE(QvFileInfo(tmp / "dst/out_file").exists());
    // isLink is asked as well, because it would also notice a link that had been copied but leads
    // nowhere.
    EXPECT_FALSE(isLink(tmp / "dst/out_file"));
    EXPECT_FALSE(QvFileInfo(tmp / "dst/out_dir").exists());

    // The files are already there from the first copy, so without force it is refused; with force
    // it succeeds, and the link still has its text afterwards.
    EXPECT_FALSE(QvDir::copyRecursively(tmp / "src", tmp / "dst", false, &error));
    // Only the beginning is compared, which leaves open which existing file is reported first.
    EXPECT_EQ(error.rfind("目标文件已存在(force=false): ", 0), 0u) << error;
    EXPECT_TRUE(QvDir::copyRecursively(tmp / "src", tmp / "dst", true, &error)) << error;
    EXPECT_EQ(linkText(tmp / "dst/rel_link"), "sub/f");
}

TEST(QvDir, CopyRecursivelyErrors)
{
    QvTestTempDir tmp;
    makeDir(tmp / "src");
    qvTestWriteFile(tmp / "src/f", "x");
    qvTestWriteFile(tmp / "plain", "x");
    // Rows cover a source that is a file, a destination below a file, a destination inside the
    // source, and the source itself, which counts as inside too. Without the last two checks a
    // copy could keep meeting its own output.
    const struct
    {
        std::string from, to, error;
    } cases[] = {
        {tmp / "plain", tmp / "d1", "源不是目录: " + (tmp / "plain")},
        {tmp / "src", tmp / "plain/d", "无法创建目录: " + (tmp / "plain/d")},
        {tmp / "src", tmp / "src/inner", "目标位于源目录之内: " + (tmp / "src/inner")},
        {tmp / "src", tmp / "src", "目标位于源目录之内: " + (tmp / "src")},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(QvDir::copyRecursively(c.from, c.to, false, &error)) << c.to;
        EXPECT_EQ(error, c.error);
    }
    // The refusal must come before anything is created.
    EXPECT_FALSE(QvFileInfo(tmp / "src/inner").exists());
}

TEST(QvDir, CopyRecursivelyIntoARelativeDestination)
{
    QvTestTempDir tmp;
    makeDir(tmp / "src");
    makeDir(tmp / "work");
    // Shows three things at once: the destination is resolved against the working directory, the
    // missing parent "made" is created, and a null error pointer is accepted.
    inDirectory(tmp / "work", [&] { EXPECT_TRUE(QvDir::copyRecursively(tmp / "src", "made/here", false, nullptr)); });
    EXPECT_TRUE(QvFileInfo(tmp / "work/made/here").isDir());
}
