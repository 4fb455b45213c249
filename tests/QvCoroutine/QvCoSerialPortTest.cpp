/*
 * Drives QvCoSerialPort over a pseudo-terminal pair: the port opens one side inside a coroutine
 * while the test plays the peer on the other. Each read becomes a short text, and the sequence of
 * texts shows which bytes a read took, which it left and how it failed. Pauses come from helper
 * coroutines that write or close while a read is suspended. The modem-line cases replace the
 * serial driver with a recording one, which is global state and has to be put back afterwards.
 */
#include "QvCoroutine/QvCoSerialPort.h"

#include "QvSerialPort/QvSerialDriverLinux.h"
#include "QvSerialPort/QvSerialPortDriver.h"
#include "tests/QvCoroutine/QvCoTestUtil.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestPtyPair.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "ok <bytes>" or "error <text>".
std::string describeRead(const QvResult<QvByteArray>& r)
{
    return r.isOk() ? "ok " + str_fromUtf8(r.value()) : "error " + r.errorMessage();
}

// A pty pair whose first side a wrapper opens; each test body runs inside a coroutine.
class QvCoSerialPortLine : public ::testing::Test
{
protected:
    // The port lives in the coroutine's frame and goes away when the body returns. A body that
    // starts another coroutine using the port therefore has to wait for it before it ends.
    void run(const std::function<void(QvCoSerialPort&)>& body)
    {
        ASSERT_TRUE(pty.ok());
        ASSERT_GE(pty.peerFd(), 0);
        auto co = qvTestSpawn([&] {
            QvCoSerialPort port;
            port.setPortName(pty.first());
            ASSERT_TRUE(port.open());
            body(port);
        });
        ASSERT_TRUE(qvTestCoFinish({co}));
    }
    // The peer writes after the given pause, from a coroutine of its own.
    QvTestCo writeLater(int ms, const std::string& bytes)
    {
        // The bytes are captured by value because the caller's string may be gone when the
        // coroutine runs. The caller must hold the returned handle: dropping it stops a coroutine
        // that has not finished.
        return qvTestSpawn([this, ms, bytes] {
            qvco_sleep(ms);
            EXPECT_TRUE(pty.writePeer(bytes));
        });
    }

    QvTestPtyPair pty;
};

TEST_F(QvCoSerialPortLine, ReadLineTakesOneLineAndKeepsTheRestOnATimeOut)
{
    std::vector<std::string> got;
    run([&](QvCoSerialPort& port) {
        ASSERT_TRUE(pty.writePeer("ab\ncd"));
        got.push_back(describeRead(port.readLine(30000, '\n')));
        got.push_back(describeRead(port.readLine(100, '\n'))); // c, d and no terminator
        auto peer = writeLater(50, "e;f\n");
        // The peer's "e;f\n" arrives behind the kept c and d: this read takes "cde;" and leaves
        // "f\n" for the next one.
        got.push_back(describeRead(port.readLine(30000, ';'))); // waits; c, d were kept in front
        got.push_back(describeRead(port.readLine(0, '\n'))); // buffered: no wait needed
        got.push_back(describeRead(port.readLine(0, '\n'))); // nothing left, no time to wait
        qvco_waitCoroutine({peer});
    });
    EXPECT_EQ(got, (std::vector<std::string>{"ok ab\n", "error timeout", "ok cde;", "ok f\n", "error timeout"}));
}

TEST_F(QvCoSerialPortLine, ReadAllReturnsWhatIsBufferedOrWaitsOnce)
{
    std::vector<std::string> got;
    run([&](QvCoSerialPort& port) {
        got.push_back(describeRead(port.readAll(50))); // silence
        ASSERT_TRUE(pty.writePeer("first"));
        ASSERT_TRUE(port.waitForReadyRead(30000));
        got.push_back(describeRead(port.readLine(0, '\n'))); // no line: the bytes stay
        std::string all;
        // The five bytes may arrive in several pieces, and readAll returns whatever is there, so
        // the loop collects until all have come. The first call needs no time since
        // waitForReadyRead has already seen data; later pieces may need a wait.
        while (all.size() < 5) {
            QvResult<QvByteArray> r = port.readAll(all.empty() ? 0 : 30000); // buffered: time-out 0 is enough
            ASSERT_TRUE(r.isOk()) << r.errorMessage();
            all += str_fromUtf8(r.value());
        }
        got.push_back(all);
        auto peer = writeLater(50, "later");
        std::string later;
        while (later.size() < 5) {
            QvResult<QvByteArray> r = port.readAll(30000);
            ASSERT_TRUE(r.isOk()) << r.errorMessage();
            later += str_fromUtf8(r.value());
        }
        got.push_back(later);
        qvco_waitCoroutine({peer});
    });
    EXPECT_EQ(got, (std::vector<std::string>{"error timeout", "error timeout", "first", "later"}));
}

TEST_F(QvCoSerialPortLine, ReadTakesAnExactCountAndLeavesTheRest)
{
    std::vector<std::string> got;
    run([&](QvCoSerialPort& port) {
        ASSERT_TRUE(pty.writePeer("12"));
        ASSERT_TRUE(port.waitForReadyRead(30000));
        // A length below one is refused without touching the buffer: the 1 and 2 already received
        // still open the next result.
        for (int bad : {0, -3})
            got.push_back(describeRead(port.read(bad, 30000)));
        auto peer = writeLater(50, "345");
        // Two bytes are buffered and three more come after the pause: the read waits, takes 1234
        // and leaves the 5.
        got.push_back(describeRead(port.read(4, 30000)));
        qvco_waitCoroutine({peer});
        got.push_back(describeRead(port.read(1, 30000))); // the fifth byte stayed
    });
    EXPECT_EQ(got, (std::vector<std::string>{"error invalid length", "error invalid length", "ok 1234", "ok 5"}));
}

TEST_F(QvCoSerialPortLine, ATimedOutReadKeepsTheBytesItCollected)
{
    std::vector<std::string> got;
    run([&](QvCoSerialPort& port) {
        ASSERT_TRUE(pty.writePeer("xy"));
        ASSERT_TRUE(port.waitForReadyRead(30000));
        // Only two of the four bytes exist, so the read has to give up. It must return x and y to
        // the buffer, or the next read would lack them.
        got.push_back(describeRead(port.read(4, 100)));
        ASSERT_TRUE(pty.writePeer("z!"));
        got.push_back(describeRead(port.read(4, 30000))); // in arrival order, nothing lost
    });
    EXPECT_EQ(got, (std::vector<std::string>{"error timeout", "ok xyz!"}));
}

TEST_F(QvCoSerialPortLine, CloseReleasesAWaitingReadAndDropsTheBuffer)
{
    std::vector<std::string> got;
    run([&](QvCoSerialPort& port) {
        auto closer = qvTestSpawn([&] {
            qvco_sleep(50);
            port.close();
        });
        got.push_back(describeRead(port.readAll(-1))); // released by the close: not "not open"
        qvco_waitCoroutine({closer});
        got.push_back(describeRead(port.readAll(30000)));
        got.push_back(describeRead(port.readLine(30000, '\n')));
        got.push_back(describeRead(port.read(2, 30000)));
        EXPECT_FALSE(port.waitForReadyRead(30000));
    });
    // A read holding part of its count when the port closes keeps nothing for later (a second
    // pair: a closed pseudo-terminal side may end socat).
    QvTestPtyPair other;
    ASSERT_TRUE(other.ok());
    auto co = qvTestSpawn([&] {
        QvCoSerialPort port;
        port.setPortName(other.first());
        ASSERT_TRUE(port.open());
        ASSERT_TRUE(other.writePeer("ab"));
        // The data has to be there before the read of four begins, so that the read already holds
        // a and b when the close interrupts it.
        ASSERT_TRUE(port.waitForReadyRead(30000));
        auto closer = qvTestSpawn([&] {
            qvco_sleep(50);
            port.close();
        });
        got.push_back(describeRead(port.read(4, -1)));
        qvco_waitCoroutine({closer});
        got.push_back(describeRead(port.readAll(0))); // "ok ab" had the bytes been kept
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got,
        (std::vector<std::string>{
            "error timeout", "error not open", "error not open", "error not open", "error timeout", "error not open"}));
}

TEST_F(QvCoSerialPortLine, WritesReachThePeerWhileTheLineIsOpen)
{
    run([&](QvCoSerialPort& port) {
        port.write(QvByteArray("bytes", 5));
        port.write(" and chars", 10);
        // Five bytes from the array overload plus ten from the pointer overload make the 15
        // awaited here.
        EXPECT_EQ(pty.readPeer(15), "bytes and chars");
        port.close();
        EXPECT_FALSE(port.isOpen());
        port.write("lost", 4);
        EXPECT_EQ(pty.readPeer(4, 200), "");
    });
}

// The termios driver with its modem-line calls recorded: a pseudo-terminal has no DTR or RTS.
class LineRecorder : public QvSerialDriverLinux
{
public:
    bool setDtr(QvSerialPort*, bool on) override { return record(std::string("dtr") + (on ? "1" : "0")); }
    bool setRts(QvSerialPort*, bool on) override { return record(std::string("rts") + (on ? "1" : "0")); }

    std::vector<std::string> calls;
    // Counted from the last clear of calls, so 1 refuses the second call.
    int refuseAt = -1; // the call (from 0) refused, -1: none

private:
    bool record(std::string call)
    {
        // The size before the push is the index of the current call. With refuseAt 1 the log reads
        // "dtr0", "rts0!": the refused call is recorded as well, so a step that wrongly followed
        // it would show up. -1 never equals a size.
        const bool refused = int(calls.size()) == refuseAt;
        calls.push_back(refused ? call + "!" : call);
        return !refused;
    }
};

TEST(QvCoSerialPortModemLines, SequencesDriveTheLinesInOrderAndStopAtARefusal)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    struct Case
    {
        const char* name;
        bool bootloader;
        int refuseAt;
        std::vector<std::string> want;
    };
    // In a reset RTS follows DTR, both down and then both up; for the bootloader RTS is the
    // opposite of DTR at each stage.
    const std::vector<Case> cases = {
        {"reset", false, -1, {"dtr0", "rts0", "dtr1", "rts1"}},
        {"reset refused at the second step", false, 1, {"dtr0", "rts0!"}},
        {"bootloader", true, -1, {"dtr0", "rts1", "dtr1", "rts0"}},
        {"bootloader refused at the last step", true, 3, {"dtr0", "rts1", "dtr1", "rts0!"}},
    };
    auto* recorder = new LineRecorder;
    QvSerialPortDriver::setInstance(recorder);
    auto co = qvTestSpawn([&] {
        QvCoSerialPort port;
        port.setPortName(pty.first());
        ASSERT_TRUE(port.open());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Without the clear, the calls of the previous case would shift the index that
            // refuseAt is compared with.
            recorder->calls.clear();
            recorder->refuseAt = c.refuseAt;
            // A sequence reports success only when none of its steps was refused.
            EXPECT_EQ(c.bootloader ? port.enterBootloader() : port.resetDevice(), c.refuseAt < 0);
            EXPECT_EQ(recorder->calls, c.want);
        }
    });
    // EXPECT instead of ASSERT: a failure must not return before the next line, or later tests
    // would run on the recorder.
    EXPECT_TRUE(qvTestCoFinish({co}));
    QvSerialPortDriver::setInstance(new QvSerialDriverLinux);
}

TEST(QvCoSerialPortModemLines, ClosedPortsAndPseudoTerminalsRefuseTheLines)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    std::vector<bool> got;
    auto co = qvTestSpawn([&] {
        QvCoSerialPort port;
        port.setPortName(pty.first());
        // These four run before the port is opened and must all fail; the two pushed after open()
        // make up the six values compared below.
        got = {port.resetDevice(), port.enterBootloader(), port.setDtr(true), port.setRts(true)};
        ASSERT_TRUE(port.open());
        // The pseudo-terminal driver has no modem lines: the first step is refused.
        got.push_back(port.resetDevice());
        got.push_back(port.enterBootloader());
    });
    ASSERT_TRUE(qvTestCoFinish({co}));
    EXPECT_EQ(got, (std::vector<bool>{false, false, false, false, false, false}));
}

} // namespace
