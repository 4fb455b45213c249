#include "QvSerialPort/QvSerialPort.h"

#include "QvSerialPort/QvSerialDriverLinux.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestPtyPair.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace {

// The settings of a line as stty prints them.
std::string sttyOf(const std::string& device) { return qvTestRun("stty -F " + device + " -a 2>&1"); }

// The exact line speed as the kernel keeps it (stty shows 0 for a speed set outside the table).
int exactSpeedOf(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios2 t2{};
    const bool ok = fd >= 0 && ioctl(fd, TCGETS2, &t2) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok && (t2.c_cflag & CBAUD) == BOTHER && t2.c_ispeed == t2.c_ospeed ? int(t2.c_ospeed) : -1;
}

bool hasWord(const std::string& text, const std::string& word)
{
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        if (w == word || w == word + ";")
            return true;
    }
    return false;
}

// Processor time (clock ticks) used so far by the process's threads of that name, and their number.
long cpuTicksOfThreads(const std::string& name, int* count = nullptr)
{
    long ticks = 0;
    if (count)
        *count = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name)
            continue;
        if (count)
            ++*count;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string f;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = std::stol(f);
            if (i == 15)
                stime = std::stol(f);
        }
        ticks += utime + stime;
    }
    if (d)
        closedir(d);
    return ticks;
}

TEST(QvSerialPort, ClosedPortKeepsSettingsAndBuffer)
{
    QvSerialPort port;
    EXPECT_EQ(port.baudRate(), 9600);
    EXPECT_EQ(port.dataBits(), QvSerialPort::Data8);
    EXPECT_EQ(port.parity(), QvSerialPort::NoParity);
    EXPECT_EQ(port.stopBits(), QvSerialPort::OneStop);
    EXPECT_EQ(port.flowControl(), QvSerialPort::NoFlowControl);
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(port.setBaudRate(115200));
    EXPECT_EQ(port.baudRate(), 115200);
    EXPECT_FALSE(port.setDtr(true));
    EXPECT_FALSE(port.setRts(true));
    port.close(); // nothing to do

    port.onDataReceived(QvByteArray("0123456789", 10));
    port.onDataReceived(QvByteArray()); // ignored
    EXPECT_EQ(port.read(4), QvByteArray("0123", 4));
    char rest[20];
    EXPECT_EQ(port.read(rest, 20), 6);
    EXPECT_EQ(std::string(rest, 6), "456789");
    EXPECT_TRUE(port.readAll().isEmpty());
}

TEST(QvSerialPort, PortInfoMatchesTheDevicePathExactly)
{
    QvSerialPort bare("ttyS0");
    QvSerialPortInfo info = bare.portInfo();
    EXPECT_EQ(info.portName, "ttyS0");
    EXPECT_EQ(info.devicePath, "ttyS0");
    EXPECT_EQ(info.description, "");
    const std::vector<QvSerialPortInfo> listed = QvSerialPort::availablePorts();
    if (!listed.empty()) {
        QvSerialPort full(listed.front().devicePath);
        EXPECT_EQ(full.portInfo().description, "Serial Port");
    }
}

TEST(QvSerialDriverLinux, ListsSerialEntriesOfADirectory)
{
    QvTestTempDir dir;
    for (const char* name : {"ttyS0", "ttyUSB1", "ttyXYZ", "rfcomm0"})
        ASSERT_TRUE(qvTestWriteFile(dir.path() + "/" + name, ""));
    std::vector<QvSerialPortInfo> ports = QvSerialDriverLinux::portsIn(dir.path());
    std::vector<std::string> names;
    for (const QvSerialPortInfo& p : ports) {
        EXPECT_EQ(p.portName, p.devicePath);
        EXPECT_EQ(p.description, "Serial Port");
        names.push_back(p.devicePath);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/rfcomm0", "/dev/ttyS0", "/dev/ttyUSB1"}));
    EXPECT_TRUE(QvSerialDriverLinux::portsIn(dir.path() + "/missing").empty());
}

TEST(QvSerialDriverLinux, RefusesNamesThatLeaveDevOrAreNoTerminal)
{
    EXPECT_EQ(QvSerialDriverLinux::devicePath("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(QvSerialDriverLinux::devicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
    struct Case
    {
        const char* name;
        bool accepted;
    } cases[] = {
        {"ttyUSB0", true},
        {"/dev/ttyS1", true},
        {"/dev/pts/3", true},
        {"../etc/passwd", false},
        {"/dev/../etc/passwd", false},
        {"/dev/pts/../../etc/passwd", false},
        {"/dev/shm/x", false},
        {"/etc/passwd", false}, // becomes /dev//etc/passwd
        {"/dev/", false},
        {"pts/", false},
        {"..", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QvSerialDriverLinux::isAcceptedPath(QvSerialDriverLinux::devicePath(c.name)), c.accepted) << c.name;

    // Files that exist but are no terminal, or that lie outside /dev, are never opened as a line.
    for (const char* name : {"/dev/null", "null", "../etc/passwd", "ttyQvNoSuchDevice"}) {
        QvSerialPort port(name);
        EXPECT_FALSE(port.open()) << name;
        EXPECT_FALSE(port.isOpen());
    }
}

TEST(QvSerialPortLine, OpensWithItsSettingsAndCarriesBytesBothWays)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_GE(pty.peerFd(), 0);
    QvSerialPort port(pty.first());
    ASSERT_TRUE(port.setBaudRate(115200));
    port.setDataBits(QvSerialPort::Data7);
    port.setParity(QvSerialPort::EvenParity);
    port.setStopBits(QvSerialPort::OneAndHalfStop); // two stop bits on Linux
    port.setFlowControl(QvSerialPort::SoftwareFlowControl);
    // The reader thread's signal reaches a receiver of this thread queued, in arrival order.
    // (Connected before the reader starts, which emits it.)
    QvObject receiver;
    std::atomic<int> signals{0};
    QvByteArray got;
    connect(&port.readyRead, &receiver, [&] {
        EXPECT_EQ(QvThread::currentThread(), receiver.thread());
        ++signals;
        got.append(port.readAll());
    });
    ASSERT_TRUE(port.open());
    EXPECT_TRUE(port.isOpen());
    // A pseudo-terminal keeps eight data bits and no parity whatever it is told: those two
    // settings show only on a real line.
    EXPECT_EQ(exactSpeedOf(pty.first()), 115200);
    std::string stty = sttyOf(pty.first());
    for (const char* word :
        {"cstopb", "ixon", "ixoff", "-ixany", "-crtscts", "clocal", "cread", "-icanon", "-echo", "-opost"})
        EXPECT_TRUE(hasWord(stty, word)) << word << "\n" << stty;
    EXPECT_NE(stty.find("min = 0; time = 2;"), std::string::npos) << stty;

    // Settings of an open line reach the device at once; a rate outside the table is exact.
    EXPECT_TRUE(port.setBaudRate(250000));
    EXPECT_TRUE(port.setDataBits(QvSerialPort::DataBits(9))); // eight
    EXPECT_TRUE(port.setParity(QvSerialPort::MarkParity));
    EXPECT_TRUE(port.setStopBits(QvSerialPort::OneStop));
    EXPECT_TRUE(port.setFlowControl(QvSerialPort::HardwareFlowControl));
    EXPECT_EQ(exactSpeedOf(pty.first()), 250000);
    stty = sttyOf(pty.first());
    for (const char* word : {"-cstopb", "-ixon", "-ixoff", "crtscts"})
        EXPECT_TRUE(hasWord(stty, word)) << word << "\n" << stty;
    EXPECT_TRUE(port.setParity(QvSerialPort::Parity(1))); // unassigned: no parity

    std::string sent;
    for (int i = 0; i < 40; ++i)
        sent += "chunk" + std::to_string(i) + ";";
    ASSERT_TRUE(pty.writePeer(sent));
    ASSERT_TRUE(pumpUntil([&] { return got.size() >= int(sent.size()); }));
    EXPECT_EQ(std::string(got.constData(), size_t(got.size())), sent);
    EXPECT_GE(signals.load(), 1);

    port.write(QvByteArray("reply", 5));
    EXPECT_EQ(pty.readPeer(5), "reply");

    port.close();
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(port.readAll().isEmpty());
    port.write("lost", 4); // closed: nothing is sent
    EXPECT_EQ(pty.readPeer(4, 200), "");
}

TEST(QvSerialPortLine, ASecondOpenOfAnOpenNameIsRefused)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    QvSerialPort a(pty.first());
    QvSerialPort b(pty.first());
    ASSERT_TRUE(a.open());
    EXPECT_FALSE(b.open());
    a.close();
    EXPECT_TRUE(b.open()); // the name is free again
}

TEST(QvSerialPortLine, ReaderWaitsAfterHangUpAndCloseStillEndsIt)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    ASSERT_GE(pty.peerFd(), 0);
    auto port = std::make_unique<QvSerialPort>(pty.first());
    ASSERT_TRUE(port->open());
    pty.hangUp();
    // The device now reports hang-up on every look; a reader that looked again at once would burn
    // a processor for the whole window.
    ASSERT_TRUE(qvTestSettle(200));
    const long before = cpuTicksOfThreads("QvSerialRead");
    ASSERT_TRUE(qvTestSettle(1500));
    const long used = cpuTicksOfThreads("QvSerialRead") - before;
    EXPECT_LT(used, 30) << "reader ticks over 1.5 s after hang-up";
    port->close();
    EXPECT_FALSE(port->isOpen());
    port.reset();
    int readers = -1;
    cpuTicksOfThreads("QvSerialRead", &readers);
    EXPECT_EQ(readers, 0);
}

} // namespace
