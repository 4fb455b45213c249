/*
 * Exercises QvFile on its two kinds of source, files on disk and resources under ":/", which are
 * read-only. The two differ in places: a resource seek is clamped to the data, while the end of a
 * disk file is noticed only after a read runs into it. Failures show in return values, and some
 * also print a message, which the tests capture and search. The static copy and rename calls
 * report through an error string instead. Each test that needs the ten-byte resource registers it
 * itself, so it can also run alone.
 */
#include "QvCore/QvFile.h"

#include "QvCore/QvResources.h"
#include "QvCore/QvTextStream.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The array holds 11 bytes with the terminating zero; only the 10 digits are registered.
const unsigned char TenBytes[] = "0123456789";

void registerTenBytes() { QvResources::instance()->add(":/ftest/ten", TenBytes, 10, 0); }

} // namespace

TEST(QvFile, SecondOpenIsRefusedAndFirstStaysUsable)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "a", "abc");
    registerTenBytes();
    QvFile file;
    ASSERT_TRUE(file.open(dir / "a", "rb"));
    const std::string out = stdoutOf([&] {
        // An open object refuses both a disk file and a resource. The refusal must leave the first
        // stream and its position alone, which the full readAll below confirms.
        EXPECT_FALSE(file.open(dir / "a", "rb"));
        EXPECT_FALSE(file.open(":/ftest/ten", "rb"));
    });
    EXPECT_NE(out.find("allready open"), std::string::npos) << out;
    EXPECT_EQ(str_fromUtf8(file.readAll()), "abc");
}

TEST(QvFile, DescriptorsAreCloseOnExec)
{
    QvTestTempDir dir;
    for (const char* mode : {"rb", "wb", "ab", "rt", "wt", "r+"}) {
        qvTestWriteFile(dir / "c", "x");
        QvFile file;
        ASSERT_TRUE(file.open(dir / "c", mode)) << mode;
        int fd = -1;
        // The test finds the descriptor from outside, by looking for the entry in /proc/self/fd
        // that links to the file. Numbers that are not open make readlink return -1 and are passed
        // over.
        for (int i = 0; i < 1024 && fd < 0; ++i) {
            char link[4096];
            const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(i)).c_str(), link, sizeof link);
            // readlink writes no terminating zero, so the string is built from the returned
            // length.
            if (n > 0 && std::string(link, size_t(n)) == dir / "c")
                fd = i;
        }
        ASSERT_GE(fd, 0) << mode;
        // Without this flag a program started through exec would inherit the open file.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << mode;
    }
}

TEST(QvFile, ResourcesAreReadOnly)
{
    registerTenBytes();
    for (const char* mode : {"wb", "ab", "rw"}) {
        QvFile file;
        const std::string out = stdoutOf([&] { EXPECT_FALSE(file.open(":/ftest/ten", mode)); });
        EXPECT_NE(out.find("QvFile::open failed: resource path"), std::string::npos) << out;
        EXPECT_NE(out.find("not allowed"), std::string::npos) << out;
    }
    QvFile file;
    // "r+" is accepted on a resource although it allows writing, so the refusal comes only at
    // write(), which reports 0 bytes.
    ASSERT_TRUE(file.open(":/ftest/ten", "r+"));
    const std::string out = stdoutOf([&] { EXPECT_EQ(file.write("x", 1), 0); });
    EXPECT_NE(out.find("QvFile::write failed: resource is read-only"), std::string::npos) << out;
}

TEST(QvFile, ResourceSeekClampsAndReads)
{
    registerTenBytes();
    QvFile file;
    ASSERT_TRUE(file.open(":/ftest/ten", "rb"));
    EXPECT_EQ(file.size(), 10);
    // Positions are clamped to 0 through 10, the size of the data: -5 becomes 0 and 50 becomes 10.
    file.seek(-5);
    EXPECT_EQ(file.tell(), 0);
    file.seek(50);
    EXPECT_EQ(file.tell(), 10);
    EXPECT_TRUE(file.atEnd());
    // The second argument takes the values of SEEK_CUR (1) and SEEK_END (2). From 10, three
    // forward stays at 10; four back from the end gives 6.
    file.seek(3, 1);
    EXPECT_EQ(file.tell(), 10);
    file.seek(-4, 2);
    EXPECT_EQ(file.tell(), 6);
    // An unknown origin leaves the position where it was.
    file.seek(2, 7);
    EXPECT_EQ(file.tell(), 6);
    char buf[100];
    // Only the 4 bytes from position 6 to the end are left, so the read is short; the next one
    // returns 0.
    EXPECT_EQ(file.read(buf, 100), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(file.read(buf, 100), 0);
    file.seek(0);
    EXPECT_EQ(str_fromUtf8(file.readAll()), "0123456789");
}

TEST(QvFile, DiskEndIsSeenOnlyAfterAReadMeetsIt)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "f", "abcd");
    qvTestWriteFile(dir / "empty", "");
    QvFile file;
    ASSERT_TRUE(file.open(dir / "f", "rb"));
    EXPECT_EQ(file.size(), 4);
    EXPECT_EQ(file.read(4).size(), 4);
    // Reading exactly the 4 bytes present does not meet the end; only the next read does. A loop
    // that tests atEnd() must therefore expect one last empty read.
    EXPECT_FALSE(file.atEnd());
    EXPECT_TRUE(file.read(1).isEmpty());
    EXPECT_TRUE(file.atEnd());
    EXPECT_TRUE(file.read(0).isEmpty());
    file.close();
    ASSERT_TRUE(file.open(dir / "empty", "rb"));
    EXPECT_TRUE(file.readAll().isEmpty());
}

TEST(QvFile, AReadErrorEndsTheDataSoLineReadersStop)
{
    // fopen takes a directory; every read of it fails without reaching an end of file.
    QvTestTempDir dir;
    QvFile file;
    ASSERT_TRUE(file.open(dir.path(), "rb"));
    QvTextStream in(&file);
    int lines = 0;
    // The bound of 3 makes the test fail rather than hang if atEnd() never turns true.
    while (!in.atEnd() && lines < 3) {
        in.readLine();
        ++lines;
    }
    EXPECT_TRUE(in.atEnd());
    EXPECT_LE(lines, 1);
}

TEST(QvFile, ClosedObjectTouchesNothing)
{
    QvFile file;
    std::string out = stdoutOf([&] { EXPECT_EQ(file.size(), 0); });
    EXPECT_NE(out.find("QvFile::size failed: file not open"), std::string::npos) << out;
    out = stdoutOf([&] { EXPECT_TRUE(file.atEnd()); });
    EXPECT_NE(out.find("QvFile::atEnd: file not open, treat as end"), std::string::npos) << out;
    char c;
    EXPECT_EQ(file.read(&c, 1), 0);
    EXPECT_EQ(file.write("x", 1), 0);
    // -1 tells "not open" apart from position 0 of an open file.
    EXPECT_EQ(file.tell(), -1);
    // These two calls have no result checked here; they only have to return without touching a
    // stream that does not exist.
    file.seek(3);
    file.close();
}

TEST(QvFile, WriteAppendAndReadBack)
{
    QvTestTempDir dir;
    QvFile file;
    ASSERT_TRUE(file.open(dir / "w", "wb"));
    EXPECT_EQ(file.write(str_toUtf8("hello ")), 6);
    file.close();
    ASSERT_TRUE(file.open(dir / "w", "ab"));
    EXPECT_EQ(file.write("world", 5), 5);
    // The next line reads the file through a separate open, which cannot see bytes still waiting
    // in this object's buffer.
    file.flush();
    EXPECT_EQ(qvTestReadFile(dir / "w"), "hello world");
    // A negative length writes nothing and returns 0.
    EXPECT_EQ(file.write("x", -1), 0);
}

TEST(QvFile, CopyAndRenameErrors)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "src", "source");
    qvTestWriteFile(dir / "dst", "keep");
    ASSERT_EQ(::mkdir((dir / "d").c_str(), 0755), 0);
    // Setting force allows replacing an existing file, but not a directory and not the source
    // itself.
    const struct
    {
        std::string from, to;
        bool force;
        std::string error;
    } failures[] = {
        {dir / "none", dir / "x", false, "源文件不存在: " + (dir / "none")},
        {dir / "d", dir / "x", false, "源是目录(拷贝目录请用 QvDir::copyRecursively): " + (dir / "d")},
        {dir / "src", dir / "d", true, "目标是目录: " + (dir / "d")},
        {dir / "src", dir / "dst", false, "目标文件已存在(force=false): " + (dir / "dst")},
        {dir / "src", dir / "src", true, "源与目标是同一文件: " + (dir / "src")},
        {dir / "src", dir / "no/such/dir", false, "创建目标文件失败: " + (dir / "no/such/dir")},
    };
    for (const auto& c : failures) {
        // The old text shows that every failure overwrites the string; the successful copy further
        // down must clear it.
        std::string error = "stale";
        EXPECT_FALSE(QvFile::copy(c.from, c.to, c.force, &error)) << c.to;
        EXPECT_EQ(error, c.error);
    }
    // A refused copy must leave both files as they were. That matters most for copying "src" onto
    // itself, where truncating the target would destroy the source.
    EXPECT_EQ(qvTestReadFile(dir / "dst"), "keep");
    EXPECT_EQ(qvTestReadFile(dir / "src"), "source");

    std::string error = "stale";
    EXPECT_TRUE(QvFile::copy(dir / "src", dir / "dst", true, &error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(qvTestReadFile(dir / "dst"), "source");

    EXPECT_FALSE(QvFile::rename(dir / "none", dir / "x", &error));
    EXPECT_EQ(error, "源不存在: " + (dir / "none"));
    EXPECT_FALSE(QvFile::rename(dir / "src", dir / "no/such/x", &error));
    EXPECT_EQ(error, "重命名失败: " + (dir / "src") + " -> " + (dir / "no/such/x"));
    EXPECT_TRUE(QvFile::rename(dir / "src", dir / "moved", &error));
    EXPECT_TRUE(QvFile::exists(dir / "moved"));
    EXPECT_TRUE(QvFile::exists(dir.path())); // any kind of entry
    EXPECT_TRUE(QvFile::remove(dir / "moved"));
    // remove() refuses a directory, even an empty one like this.
    EXPECT_FALSE(QvFile::remove(dir / "d"));
}

TEST(QvFile, CopyOutOfTheRegistry)
{
    QvTestTempDir dir;
    registerTenBytes();
    std::string error;
    EXPECT_TRUE(QvFile::copy(":/ftest/ten", dir / "out", false, &error)) << error;
    EXPECT_EQ(qvTestReadFile(dir / "out"), "0123456789");
    // A resource can be copied from but not to; the attempt fails with the same error as a disk
    // target that cannot be created.
    stdoutOf([&] { EXPECT_FALSE(QvFile::copy(dir / "out", ":/ftest/new", false, &error)); });
    EXPECT_EQ(error, "创建目标文件失败: :/ftest/new");
}
