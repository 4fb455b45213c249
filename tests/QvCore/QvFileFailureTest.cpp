// Failure paths of QvFile against real conditions: a device that is always full, links swapped in
// where a file is about to be opened, FIFOs, and files larger than 32 bits can address.
#include "QvCore/QvFile.h"

#include "QvCore/QvCrypto.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace {

constexpr int64_t FourGiB = int64_t(1) << 32;

// A sparse file of `size` bytes holding `marker` at each of `offsets`; false when the file system
// cannot hold a file that large.
bool makeSparseFile(
    const std::string& path, int64_t size, const std::vector<int64_t>& offsets, const std::string& marker)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::ftruncate(fd, off_t(size)) == 0;
    for (int64_t offset : offsets)
        ok = ok && ::pwrite(fd, marker.data(), marker.size(), off_t(offset)) == ssize_t(marker.size());
    ::close(fd);
    return ok;
}

} // namespace

TEST(QvFile, FlushAndCloseReportAFullDevice)
{
    // Small writes wait in the stream's buffer: the failure shows only when it is handed over.
    QvFile buffered;
    ASSERT_TRUE(buffered.open("/dev/full", "wb"));
    EXPECT_EQ(buffered.write("0123456789", 10), 10);
    EXPECT_FALSE(buffered.flush());
    EXPECT_EQ(buffered.errorString(), std::generic_category().message(ENOSPC));
    EXPECT_FALSE(buffered.close());
    EXPECT_FALSE(buffered.isOpen());

    QvFile unflushed;
    ASSERT_TRUE(unflushed.open("/dev/full", "wb"));
    EXPECT_EQ(unflushed.write("abc", 3), 3);
    EXPECT_FALSE(unflushed.close());
    EXPECT_EQ(unflushed.errorString(), std::generic_category().message(ENOSPC));

    // A write larger than the buffer goes straight to the device and comes back short; the
    // stream keeps the failure, so the close that follows reports it too.
    QvFile direct;
    ASSERT_TRUE(direct.open("/dev/full", "wb"));
    const std::string block(1 << 20, 'x');
    EXPECT_LT(direct.write(block.data(), int(block.size())), int(block.size()));
    EXPECT_FALSE(direct.sync());
    EXPECT_FALSE(direct.close());

    QvTestTempDir dir;
    QvFile fine;
    ASSERT_TRUE(fine.open(dir / "ok", "wb"));
    EXPECT_EQ(fine.write("abc", 3), 3);
    EXPECT_TRUE(fine.flush());
    EXPECT_TRUE(fine.sync());
    EXPECT_TRUE(fine.close());
    EXPECT_TRUE(fine.close()) << "closing a closed file is harmless";
    EXPECT_EQ(qvTestReadFile(dir / "ok"), "abc");
}

TEST(QvFile, NoFollowAndExclusiveRefuseALinkSwappedIn)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "outside", "precious");
    // The name a writer checked a moment ago is a link by the time it opens it.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "target").c_str()), 0);
    for (const char* mode : {"wb", "ab", "rb", "r+"}) {
        QvFile file;
        EXPECT_FALSE(file.open(dir / "target", mode, QvFile::NoFollow)) << mode;
        EXPECT_EQ(errno, ELOOP) << mode;
        EXPECT_EQ(file.errorString(), std::generic_category().message(ELOOP)) << mode;
    }
    EXPECT_EQ(qvTestReadFile(dir / "outside"), "precious");

    // A dangling link would make an ordinary open create the file it points to.
    ASSERT_EQ(::symlink((dir / "planted").c_str(), (dir / "fresh").c_str()), 0);
    for (const auto& [mode, flags] : {std::pair{"wb", int(QvFile::Exclusive)}, std::pair{"wbx", 0},
             std::pair{"ab", int(QvFile::Exclusive | QvFile::NoFollow)}}) {
        QvFile file;
        EXPECT_FALSE(file.open(dir / "fresh", mode, flags)) << mode;
        EXPECT_EQ(errno, EEXIST) << mode;
    }
    EXPECT_FALSE(QvFileInfo::exists(dir / "planted"));
    QvFile plain;
    ASSERT_TRUE(plain.open(dir / "fresh", "wb"));
    plain.close();
    EXPECT_TRUE(QvFileInfo::exists(dir / "planted")) << "without the flags the link is followed";

    QvFile created;
    EXPECT_TRUE(created.open(dir / "new", "wb", QvFile::Exclusive | QvFile::NoFollow));
    EXPECT_EQ(created.write("n", 1), 1);
    EXPECT_TRUE(created.close());
    EXPECT_FALSE(created.open(dir / "new", "wb", QvFile::Exclusive)) << "it exists now";
    EXPECT_EQ(qvTestReadFile(dir / "new"), "n") << "the refused open truncated nothing";
    EXPECT_FALSE(created.open(dir / "new", "rb", QvFile::Exclusive)) << "exclusive needs a creating mode";
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(created.open(dir / "new", "q")) << "not a C stream mode";
    EXPECT_TRUE(created.open(dir / "new", "rb", QvFile::NoFollow));
}

TEST(QvFile, NonBlockOpensAndReadsAFifoWithoutWriter)
{
    QvTestTempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Without the flag this open would wait for a writer that never comes.
    QvFile file;
    ASSERT_TRUE(file.open(dir / "fifo", "rb", QvFile::NonBlock));
    char c;
    EXPECT_EQ(file.read(&c, 1), 0);
    EXPECT_TRUE(file.close()) << "nothing was written, so nothing was lost";
}

TEST(QvFile, SizesAndPositionsAbove4GiB)
{
    QvTestTempDir dir;
    const int64_t size = FourGiB + FourGiB / 4 + 3;
    if (!makeSparseFile(dir / "huge", size, {FourGiB + 1, size - 5}, "MARK!"))
        GTEST_SKIP() << "the file system holds no sparse file of " << size << " bytes";
    QvFile file;
    ASSERT_TRUE(file.open(dir / "huge", "r+b"));
    EXPECT_EQ(file.size(), size);
    EXPECT_TRUE(file.seek(FourGiB + 1));
    EXPECT_EQ(file.tell(), FourGiB + 1);
    EXPECT_EQ(str_fromUtf8(file.read(5)), "MARK!");
    EXPECT_TRUE(file.seek(-5, SEEK_END));
    EXPECT_EQ(file.tell(), size - 5);
    EXPECT_EQ(str_fromUtf8(file.readAll()), "MARK!");
    EXPECT_TRUE(file.seek(FourGiB - 1));
    EXPECT_EQ(file.write("xyz", 3), 3);
    EXPECT_TRUE(file.close());
    EXPECT_EQ(qvTestRun("tail -c +" + std::to_string(FourGiB) + " '" + dir / "huge" + "' | head -c 5"), "xyzAR");
    EXPECT_FALSE(file.seek(-1)) << "a position before the start is refused";
}

TEST(QvFile, FastDigestSamplesAFileAbove4GiB)
{
    QvTestTempDir dir;
    const int64_t size = FourGiB + 123457;
    std::vector<int64_t> samples{0, size - 65536};
    for (int k = 1; k <= 4; ++k)
        samples.push_back(k * size / 5);
    if (!makeSparseFile(dir / "huge", size, samples, "sample"))
        GTEST_SKIP() << "the file system holds no sparse file of " << size << " bytes";
    // The same six 64 KiB blocks, read by seeking: the start, four fifths and the end.
    const std::string script = "import hashlib, os, sys\n"
                               "p = sys.argv[1]; s = os.path.getsize(p); B = 65536; h = hashlib.sha256()\n"
                               "offs = [0] + [k * s // 5 if k * s // 5 + B - 1 < s else s - B for k in range(1, 5)]"
                               " + [s - B]\n"
                               "f = open(p, 'rb')\n"
                               "for o in offs:\n"
                               "    f.seek(o); h.update(f.read(B))\n"
                               "print(h.hexdigest(), end='')\n";
    qvTestWriteFile(dir / "sample.py", script);
    EXPECT_EQ(str_fromUtf8(QvCrypto::hashFileFast(QvCrypto::HashSha256, dir / "huge").toHex()),
        qvTestRun("/usr/bin/python3 '" + dir / "sample.py" + "' '" + dir / "huge" + "'"));
}
