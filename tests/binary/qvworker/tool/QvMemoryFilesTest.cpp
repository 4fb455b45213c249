/*
 * Checks the storage layer of the agent's memory: one global file and one file per day under a
 * memory directory, read back within a byte limit and replaced whole on each write. The fixture
 * points the files at a directory inside a temporary one and leaves the default name and limit in
 * force unless a test calls setup again. Tests write through writeAll and read through readMemory
 * or readRaw, so path rules, truncation and replacement are seen on real files. The last test
 * lowers a limit of the whole process and has to put it back.
 */
#include "binary/qvworker/tool/QvMemoryFiles.h"

#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

class QvMemoryFilesTest : public testing::Test
{
protected:
    void SetUp() override { files.setup(dir.path() + "/mem", "", 0); }

    // Numbered lines, each ended by a line feed, so that a cut in the middle of one can be seen.
    std::string lines(int count, const std::string& prefix)
    {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += prefix + std::to_string(i) + "\n";
        return text;
    }

    QvTestTempDir dir{"memory"};
    QvMemoryFiles files;
};

TEST_F(QvMemoryFilesTest, SetupNamesTheFilesInsideTheMemoryDirectory)
{
    EXPECT_EQ(files.memoryDir, dir.path() + "/mem");
    EXPECT_EQ(files.globalFile, dir.path() + "/mem/.agent_memory.md");
    EXPECT_EQ(files.maxBytes, 8192);
    EXPECT_EQ(files.dailyFile("2026-03-01"), dir.path() + "/mem/daily/2026-03-01.md");
    EXPECT_EQ(files.fileOf(QvMemoryFiles::Daily, "2026-03-01"), files.dailyFile("2026-03-01"));
    // The date plays no part for the global file.
    EXPECT_EQ(files.fileOf(QvMemoryFiles::Global, "2026-03-01"), files.globalFile);
    QvMemoryFiles other;
    // An explicit global file is normalised and may lie outside the daily tree, and a negative
    // limit falls back to 8192 just as zero does.
    other.setup("/m//x/", "/m/x/./sub/../notes.md", -5);
    EXPECT_EQ(other.memoryDir, "/m//x/") << "kept as given";
    EXPECT_EQ(other.globalFile, "/m/x/notes.md");
    EXPECT_EQ(other.maxBytes, 8192);
    other.setup("/m", "", 100);
    EXPECT_EQ(other.maxBytes, 100);
}

TEST_F(QvMemoryFilesTest, RawReadDropsTheByteOrderMark)
{
    // The old content must be gone even when the read fails, so a caller never mistakes it for the
    // file's text.
    std::string content = "stale";
    EXPECT_FALSE(QvMemoryFiles::readRaw(dir.file("missing.md"), content));
    EXPECT_EQ(content, "");
    EXPECT_FALSE(QvMemoryFiles::readRaw("", content));
    EXPECT_FALSE(QvMemoryFiles::readRaw(dir.path(), content)) << "a directory";
    dir.save("bom.md", "\xEF\xBB\xBF- entry\n");
    ASSERT_TRUE(QvMemoryFiles::readRaw(dir.file("bom.md"), content));
    EXPECT_EQ(content, "- entry\n");
    dir.save("only-bom.md", "\xEF\xBB\xBF");
    ASSERT_TRUE(QvMemoryFiles::readRaw(dir.file("only-bom.md"), content));
    EXPECT_EQ(content, "");
    dir.save("empty.md", "");
    // An empty file counts as read, unlike a missing one.
    EXPECT_TRUE(QvMemoryFiles::readRaw(dir.file("empty.md"), content));
}

TEST_F(QvMemoryFilesTest, BoundedReadKeepsTheNewestLines)
{
    files.setup(dir.path() + "/mem", "", 100);
    int size = -1;
    bool truncated = true;
    // A missing file reads as empty text of size 0, not as an error.
    EXPECT_EQ(files.readMemory(QvMemoryFiles::Global, "", &size, &truncated), "");
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(truncated);

    std::string error;
    // Exactly the limit once the trailing line breaks are gone.
    const std::string exact = std::string(49, 'a') + "\n" + std::string(50, 'b');
    ASSERT_TRUE(QvMemoryFiles::writeAll(files.globalFile, exact + "\n\n\r\n", error)) << error;
    EXPECT_EQ(files.readMemory(QvMemoryFiles::Global, "", &size, &truncated), exact);
    EXPECT_EQ(size, 100);
    EXPECT_FALSE(truncated);

    // 101 bytes against a limit of 100: the last 100 begin inside the line of a's, and that
    // partial line is dropped up to its line feed, which leaves the 50 b's under the note.
    ASSERT_TRUE(QvMemoryFiles::writeAll(files.globalFile, "x" + exact, error));
    const std::string note = "(更早的内容已省略: 共 101 字节, 上限 100 字节。旧内容还在 " + files.globalFile
        + " 里, 可以用 read_file 分段看; 如果不再有用, 用 memory replace 把它精简掉)\n";
    EXPECT_EQ(files.readMemory(QvMemoryFiles::Global, "", &size, &truncated), note + std::string(50, 'b'));
    EXPECT_EQ(size, 101);
    EXPECT_TRUE(truncated);
    // Both out parameters are optional.
    EXPECT_EQ(files.readMemory(QvMemoryFiles::Global, "", nullptr, nullptr), note + std::string(50, 'b'));

    // A tail that begins at a line start loses that whole line too; one without a line feed stays.
    ASSERT_TRUE(
        QvMemoryFiles::writeAll(files.globalFile, "old\n" + std::string(49, 'c') + "\n" + std::string(50, 'd'), error));
    // The file has 104 bytes here, so its last 100 start exactly at the first c. The note's length
    // is the same as before, because 104 and 101 have equally many digits.
    EXPECT_EQ(files.readMemory(QvMemoryFiles::Global, "", &size, &truncated).substr(note.size()), std::string(50, 'd'));
    ASSERT_TRUE(QvMemoryFiles::writeAll(files.globalFile, std::string(300, 'e'), error));
    const std::string whole = files.readMemory(QvMemoryFiles::Global, "", &size, &truncated);
    EXPECT_EQ(whole.substr(whole.find('\n') + 1), std::string(100, 'e'));
}

TEST_F(QvMemoryFilesTest, LargeDailyFileReportsItsSizeAndTheLimit)
{
    const std::string path = files.dailyFile("2026-03-01");
    std::string text = lines(2000, "progress line ");
    text.resize(20000);
    std::string error;
    ASSERT_TRUE(QvMemoryFiles::writeAll(path, text + "\n", error)) << error;
    // The first write creates the missing daily directory.
    EXPECT_TRUE(QvFileInfo(dir.path() + "/mem/daily").isDir());
    int size = 0;
    bool truncated = false;
    const std::string out = files.readMemory(QvMemoryFiles::Daily, "2026-03-01", &size, &truncated);
    // The line feed added on writing is trimmed before the size is taken.
    EXPECT_EQ(size, 20000);
    EXPECT_TRUE(truncated);
    const std::string note = "(更早的内容已省略: 共 20000 字节, 上限 8192 字节。旧内容还在 " + path + " 里";
    EXPECT_EQ(out.substr(0, note.size()), note);
    const std::string tail = out.substr(out.find('\n') + 1);
    EXPECT_LE(tail.size(), 8192u);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(tail.substr(0, 14), "progress line ") << "begins at a line start";
}

TEST_F(QvMemoryFilesTest, WriteReplacesTheFileWhole)
{
    std::string error;
    ASSERT_TRUE(QvMemoryFiles::writeAll(files.globalFile, "first version, rather long\n", error));
    struct stat before = {};
    ASSERT_EQ(::stat(files.globalFile.c_str(), &before), 0);
    ASSERT_TRUE(QvMemoryFiles::writeAll(files.globalFile, "second\n", error));
    EXPECT_EQ(qvTestReadFile(files.globalFile), "second\n");
    struct stat after = {};
    ASSERT_EQ(::stat(files.globalFile.c_str(), &after), 0);
    // The old file still exists while the new one is written, so the two cannot share an inode
    // number.
    EXPECT_NE(before.st_ino, after.st_ino) << "written beside it and renamed over it";

    dir.save("plain", "a file where a directory should be");
    // "plain" is a file, so no directory can be made below it, and the error names the directory
    // that failed.
    EXPECT_FALSE(QvMemoryFiles::writeAll(dir.file("plain/sub/x.md"), "x", error));
    EXPECT_EQ(error, "创建记忆文件所在目录失败: " + dir.file("plain/sub"));
}

// A write the disk refuses halfway (here the file size limit) leaves the old memory as it was.
TEST_F(QvMemoryFilesTest, FailedWriteKeepsTheOldFile)
{
    // 4390 bytes, well above the 1000 allowed further down, so the second write has to break off.
    const std::string old = lines(300, "conclusion ");
    std::string error;
    ASSERT_TRUE(QvMemoryFiles::writeAll(files.globalFile, old, error));
    rlimit saved = {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that the
    // code can report.
    const sighandler_t previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Lowering the soft limit alone leaves the hard one in place, so the process may raise it
    // again afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored, since the limit holds for every
    // file this process writes.
    const bool written = QvMemoryFiles::writeAll(files.globalFile, old + "- [12:00] one more\n", error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_NE(error.find(files.globalFile), std::string::npos) << error;
    EXPECT_EQ(qvTestReadFile(files.globalFile), old);
    EXPECT_EQ(QvDir(dir.path() + "/mem").entryList(QvDir::FilterFiles, QvDir::SortName),
        std::vector<std::string>{".agent_memory.md"})
        << "no temporary file left behind";
}

} // namespace
