#include "QvCore/QvSharedMemory.h"
#include "tests/common/QvTestFile.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class QvSharedMemoryTest : public ::testing::Test
{
protected:
    // A key of this process, so that parallel runs never share a segment.
    std::string key(const std::string& name) const { return "t" + std::to_string(getpid()) + " " + name; }
    // The segment's name without the leading '/', as Python's shared_memory takes it.
    std::string pythonName(const std::string& name) const { return QvSharedMemory::platformKey(key(name)).substr(1); }

    void TearDown() override
    {
        for (const char* name : {"peer", "python-made", "dup", "ro"})
            QvSharedMemory::remove(key(name));
    }

    // Runs a Python script that attaches with multiprocessing.shared_memory; its exit code.
    int python(const std::string& body)
    {
        return m_dir.python("import sys\nfrom multiprocessing import shared_memory, resource_tracker\n"
                            "def attach(name):\n"
                            "    m = shared_memory.SharedMemory(name=name)\n"
                            // Attaching registers the segment for removal at exit; it is not Python's.
                            "    resource_tracker.unregister(m._name, 'shared_memory')\n"
                            "    return m\n"
            + body);
    }

    QvTestTempDir m_dir;
};

} // namespace

TEST_F(QvSharedMemoryTest, KeysNeverNameAPath)
{
    for (const char* k : {"a b", "a:b", "a\\b", "a/b"})
        EXPECT_EQ(QvSharedMemory::platformKey(k), "/qv_a_b") << k;
    EXPECT_EQ(QvSharedMemory::platformKey("../../etc/passwd"), "/qv_.._.._etc_passwd");
    EXPECT_EQ(QvSharedMemory::platformKey("é.x"), "/qv_é.x");
}

TEST_F(QvSharedMemoryTest, APythonPeerReadsAndWritesTheCreatedSegment)
{
    QvSharedMemory shm(key("peer"));
    ASSERT_TRUE(shm.create(4096)) << shm.errorString();
    EXPECT_TRUE(shm.isAttached());
    EXPECT_EQ(shm.size(), 4096);
    EXPECT_EQ(shm.errorString(), "");
    std::memcpy(shm.data(), "from C++", 8);

    struct stat st
    {};
    ASSERT_EQ(stat(("/dev/shm" + QvSharedMemory::platformKey(key("peer"))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_EQ(python("m = attach('" + pythonName("peer")
                  + "')\n"
                    "assert m.size >= 4096, m.size\n"
                    "assert bytes(m.buf[:8]) == b'from C++', bytes(m.buf[:8])\n"
                    "m.buf[100:111] = b'from Python'\n"
                    "m.close()\n"),
        0);
    EXPECT_EQ(std::string(static_cast<const char*>(shm.data()) + 100, 11), "from Python");

    // The segment outlives its creator's mapping until it is removed.
    EXPECT_TRUE(shm.detach());
    EXPECT_FALSE(shm.isAttached());
    EXPECT_EQ(shm.data(), nullptr);
    EXPECT_EQ(shm.size(), 0);
    ASSERT_TRUE(shm.attach(QvSharedMemory::ReadWrite)) << shm.errorString();
    EXPECT_EQ(std::string(static_cast<const char*>(shm.data()), 8), "from C++");
    EXPECT_TRUE(QvSharedMemory::remove(key("peer")));
    EXPECT_FALSE(QvSharedMemory::remove(key("peer")));
    // A mapping stays usable after the removal.
    EXPECT_EQ(std::string(static_cast<const char*>(shm.data()) + 100, 11), "from Python");
}

TEST_F(QvSharedMemoryTest, AttachesToASegmentPythonCreatedWithItsSize)
{
    ASSERT_EQ(python("m = shared_memory.SharedMemory(name='" + pythonName("python-made")
                  + "', create=True, size=12345)\n"
                    "resource_tracker.unregister(m._name, 'shared_memory')\n"
                    "m.buf[:5] = b'hello'\n"
                    "m.close()\n"),
        0);
    QvSharedMemory shm(key("python-made"));
    ASSERT_TRUE(shm.attach(QvSharedMemory::ReadOnly)) << shm.errorString();
    EXPECT_GE(shm.size(), 12345);
    EXPECT_EQ(std::string(static_cast<const char*>(shm.data()), 5), "hello");
}

TEST_F(QvSharedMemoryTest, FailuresSayWhyAndLeaveTheObjectDetached)
{
    QvSharedMemory shm(key("dup"));
    EXPECT_FALSE(shm.create(0));
    EXPECT_EQ(shm.errorString(), "共享内存大小必须大于 0");
    EXPECT_FALSE(QvSharedMemory::remove(key("dup")));

    EXPECT_FALSE(shm.attach());
    EXPECT_EQ(shm.errorString(), "共享内存不存在: " + key("dup"));

    ASSERT_TRUE(shm.create(100));
    QvSharedMemory second(key("dup"));
    EXPECT_FALSE(second.create(200));
    EXPECT_EQ(second.errorString(), "共享内存已存在: " + key("dup") + "（用 attach() 打开）");
    EXPECT_FALSE(second.isAttached());
    ASSERT_TRUE(second.attach());
    EXPECT_EQ(second.size(), 100);
    EXPECT_EQ(second.errorString(), "");

    // A failed create of an attached object leaves it detached.
    EXPECT_FALSE(second.create(-1));
    EXPECT_FALSE(second.isAttached());
    EXPECT_EQ(second.data(), nullptr);
}

TEST_F(QvSharedMemoryTest, ReadOnlyAttachMapsWithoutWriteBesideAWriter)
{
    QvSharedMemory writer(key("ro"));
    ASSERT_TRUE(writer.create(4096));
    QvSharedMemory reader(key("ro"));
    ASSERT_TRUE(reader.attach(QvSharedMemory::ReadOnly));
    QvSharedMemory other(key("ro"));
    ASSERT_TRUE(other.attach(QvSharedMemory::ReadWrite));
    std::memcpy(other.data(), "seen", 4);
    EXPECT_EQ(std::string(static_cast<const char*>(reader.data()), 4), "seen");

    // The kernel's view of the mappings: the reader's is "r--s", the writers' "rw-s".
    char start[32];
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(reader.data()));
    const std::string maps = qvTestReadFile("/proc/self/maps");
    const size_t at = maps.find(start);
    ASSERT_NE(at, std::string::npos);
    const size_t perms = maps.find(' ', at) + 1;
    EXPECT_EQ(maps.substr(perms, 4), "r--s");
    std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(other.data()));
    const size_t otherAt = maps.find(start);
    ASSERT_NE(otherAt, std::string::npos);
    EXPECT_EQ(maps.substr(maps.find(' ', otherAt) + 1, 4), "rw-s");
}

// A create that fails after the segment exists (its size refused: past the file size limit of a
// child process) removes the segment again: nothing stays in /dev/shm, and the key is free.
TEST_F(QvSharedMemoryTest, AFailedCreateLeavesNothingBehind)
{
    const std::string name = key("dup"); // the child's own pid would name another segment
    const std::string segment = "/dev/shm" + QvSharedMemory::platformKey(name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN); // the refusal comes back as EFBIG
        const rlimit small{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &small);
        QvSharedMemory shm(name);
        const bool created = shm.create(1 << 20);
        const bool said = shm.errorString().rfind("设置共享内存大小失败: ", 0) == 0;
        _exit(created ? 1 : !said ? 2 : access(segment.c_str(), F_OK) == 0 ? 3 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 created, 2 other error, 3 segment left";
    EXPECT_NE(access(segment.c_str(), F_OK), 0);
    QvSharedMemory again(name);
    EXPECT_TRUE(again.create(100)) << again.errorString();
}
