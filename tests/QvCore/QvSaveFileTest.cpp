// Replace-by-rename saves, and the callers that write whole files through them, on a healthy and
// on a full file system.
#include "QvCore/QvSaveFile.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvZip.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

namespace {

// Runs fn on a thread of its own that sees a tmpfs of `bytes` bytes mounted on `mountPoint`. The
// mount lives in that thread's private mount namespace: no other thread sees it and it goes with
// the thread. False, with fn not run, where the system refuses (no privilege to mount).
bool runOnSmallTmpfs(const std::string& mountPoint, size_t bytes, const std::function<void()>& fn)
{
    bool mounted = false;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0)
            return;
        mounted = true;
        fn();
    });
    thread.join();
    return mounted;
}

// Writes to path until the file system has no block left.
void fillUp(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {}
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
}

// The names in dir, hidden ones included, one per line.
std::string listing(const std::string& dir) { return qvTestRun("ls -A '" + dir + "'"); }

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

TEST(QvSaveFile, ReplacesTheTargetWholeAndKeepsItsMode)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "settings", "old");
    ASSERT_EQ(::chmod((dir / "settings").c_str(), 0600), 0);
    QvSaveFile save(dir / "settings");
    ASSERT_TRUE(save.open()) << save.errorString();
    EXPECT_EQ(save.write("new ", 4), 4);
    EXPECT_EQ(save.write(str_toUtf8("content")), 7);
    EXPECT_EQ(qvTestReadFile(dir / "settings"), "old") << "nothing is replaced before the commit";
    EXPECT_NE(listing(dir.path()), "settings\n") << "the data waits in a file of its own";
    ASSERT_TRUE(save.commit()) << save.errorString();
    EXPECT_EQ(qvTestReadFile(dir / "settings"), "new content");
    EXPECT_EQ(modeOf(dir / "settings"), 0600u) << "a secret file stays private";
    EXPECT_EQ(listing(dir.path()), "settings\n");

    QvSaveFile fresh(dir / "fresh");
    ASSERT_TRUE(fresh.open());
    ASSERT_TRUE(fresh.commit()) << "an empty file is a file too";
    EXPECT_TRUE(QvFileInfo(dir / "fresh").isFile());

    // A link at the target is replaced, never written through.
    qvTestWriteFile(dir / "outside", "precious");
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "link").c_str()), 0);
    QvSaveFile overLink(dir / "link");
    ASSERT_TRUE(overLink.open());
    overLink.write("mine", 4);
    ASSERT_TRUE(overLink.commit());
    EXPECT_EQ(qvTestReadFile(dir / "outside"), "precious");
    EXPECT_FALSE(QvFileInfo(dir / "link").isSymLink());
    EXPECT_EQ(qvTestReadFile(dir / "link"), "mine");
}

TEST(QvSaveFile, AbandonedAndRefusedSavesLeaveTheTargetAlone)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "t", "old");
    {
        QvSaveFile dropped(dir / "t");
        ASSERT_TRUE(dropped.open());
        dropped.write("half", 4);
    }
    QvSaveFile cancelled(dir / "t");
    ASSERT_TRUE(cancelled.open());
    cancelled.write("half", 4);
    cancelled.cancel();
    EXPECT_FALSE(cancelled.commit());
    EXPECT_EQ(cancelled.errorString(), "文件未打开: " + dir / "t");
    EXPECT_EQ(qvTestReadFile(dir / "t"), "old");
    EXPECT_EQ(listing(dir.path()), "t\n") << "no temporary file is left behind";

    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    QvSaveFile onDir(dir / "sub");
    EXPECT_FALSE(onDir.open());
    EXPECT_EQ(onDir.errorString(), "目标是目录: " + dir / "sub");
    QvSaveFile nowhere(dir / "missing/t");
    EXPECT_FALSE(nowhere.open());
    EXPECT_EQ(nowhere.errorString(),
        "创建临时文件失败: " + dir / "missing/t" + ": " + std::generic_category().message(ENOENT));
}

TEST(QvSaveFile, AFullDiskLeavesTheOldTargetIntact)
{
    QvTestTempDir dir;
    ASSERT_EQ(::mkdir((dir / "disk").c_str(), 0755), 0);
    qvTestWriteFile(dir / "source", std::string(20000, 's'));
    QvZip zip;
    zip.addFile("entry.txt", str_toUtf8(std::string(20000, 'z')));
    ASSERT_TRUE(zip.zip(dir / "archive.zip", 6).isOk());
    const std::string target = dir / "disk/target";
    const std::string full = std::generic_category().message(ENOSPC);

    // Compared as a truth value: a replaced target would print kilobytes.
    const auto keptOld = [&] { return qvTestReadFile(target) == "old"; };
    const bool ran = runOnSmallTmpfs(dir / "disk", 256 * 1024, [&] {
        qvTestWriteFile(target, "old");
        // More than the disk holds: some write comes back short or the commit fails.
        QvSaveFile large(target);
        ASSERT_TRUE(large.open());
        const std::string block(65536, 'n');
        for (int i = 0; i < 8; ++i)
            large.write(block.data(), int(block.size()));
        EXPECT_FALSE(large.commit());
        EXPECT_EQ(large.errorString(), "写入失败: " + target + ": " + full);
        EXPECT_TRUE(keptOld());
        EXPECT_EQ(listing(dir / "disk"), "target\n");

        // A few bytes wait in the stream's buffer: only syncing at the commit meets the full disk.
        fillUp(dir / "disk/filler");
        QvSaveFile small(target);
        ASSERT_TRUE(small.open());
        EXPECT_EQ(small.write("new", 3), 3);
        EXPECT_FALSE(small.commit());
        EXPECT_EQ(small.errorString(), "写入失败: " + target + ": " + full);
        EXPECT_TRUE(keptOld());

        std::string error;
        EXPECT_FALSE(QvFile::copy(dir / "source", target, true, &error));
        EXPECT_EQ(error, "写入目标文件失败: " + target);
        EXPECT_TRUE(keptOld());

        QvUnZip unzip;
        ASSERT_TRUE(unzip.open(dir / "archive.zip").isOk());
        EXPECT_FALSE(unzip.extractToFile("entry.txt", target).isOk());
        EXPECT_TRUE(keptOld());
        EXPECT_EQ(listing(dir / "disk"), "filler\ntarget\n");
    });
    if (!ran)
        GTEST_SKIP() << "no privilege to mount a small file system";
}
