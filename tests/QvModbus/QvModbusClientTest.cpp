/*
 * Runs QvModbusClient against separate peer processes, over loopback TCP and over pseudo-terminal
 * pairs that stand for a serial line. Where a peer is needed, the test waits for its ready word
 * before the client goes through initConn, open and its requests, in that order. Blocking calls
 * hand back their result directly; asynchronous ones deliver it through the finished or opened
 * signal while pumpUntil runs the loop, so the tests collect signals in a vector and wait on its
 * size. Where errno is checked it is cleared first, so that a value left by an earlier call cannot
 * pass.
 */
#include "QvModbus/QvModbusClient.h"

#include "ModbusTestSupport.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestPtyPair.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace QvModbus;

namespace {

// Only the type and port are set; host and slave number stay at their defaults, so the tests
// depend on the default host reaching the loopback peer.
QvModbusConnetInfo tcpInfo(int port)
{
    QvModbusConnetInfo info;
    info.type = QvModbusConnetInfo::TcpMaster;
    info.port = port;
    return info;
}

// The type is left alone, so this relies on a default-constructed QvModbusConnetInfo being a
// serial one.
QvModbusConnetInfo rtuInfo(const std::string& device)
{
    QvModbusConnetInfo info;
    info.portName = device;
    info.baudRate = 19200;
    return info;
}

// Expected values follow the slave's tables, which cover addresses 0 to 99: holding register n
// starts as 1000 + n, input register n as 2000 + n, coils are 1 at even addresses and discrete
// inputs 1 at odd ones. The writes change those tables for the rest of the test, so the order of
// the steps matters.
TEST(QvModbusClientTcp, ReadsAndWritesAPymodbusSlave)
{
    PymodbusSlave slave;
    ASSERT_TRUE(slave.ready()) << slave.output();
    QvModbusClient client;
    client.initConn(tcpInfo(slave.port));
    EXPECT_EQ(client.connInfo().slave, 1);
    ASSERT_TRUE(client.open());
    EXPECT_TRUE(client.isOpen());

    std::vector<uint16_t> regs;
    ASSERT_TRUE(client.readRegisters(0, 3, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{1000, 1001, 1002}));
    ASSERT_TRUE(client.readInputRegisters(98, 2, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{2098, 2099}));
    std::vector<uint8_t> bits;
    ASSERT_TRUE(client.readBits(0, 11, bits));
    EXPECT_EQ(bits, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
    ASSERT_TRUE(client.readInputBits(1, 3, bits));
    EXPECT_EQ(bits, (std::vector<uint8_t>{1, 0, 1}));

    EXPECT_TRUE(client.writeRegister(5, 0x12345)); // the low 16 bits
    EXPECT_TRUE(client.writeRegisters(10, {7, 8, 0xFFFF}));
    ASSERT_TRUE(client.readRegisters(5, 1, regs));
    EXPECT_EQ(regs, std::vector<uint16_t>{0x2345});
    ASSERT_TRUE(client.readRegisters(10, 3, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{7, 8, 0xFFFF}));
    // Coil 1 starts as 0 and any nonzero value switches a coil on, so reading {1, 1} back shows
    // that 5 was taken as on.
    EXPECT_TRUE(client.writeBit(1, 5));
    EXPECT_TRUE(client.writeBits(16, {1, 0, 1}));
    // Nine coils need a second data byte, which exercises packing across a byte boundary. The read
    // below starts at 16: 1, 0, 1 were written, 19 keeps its initial 0, 20 to 28 are the nine
    // ones, and 29 is an untouched 0.
    EXPECT_TRUE(client.writeBits(20, std::vector<uint8_t>(9, 1)));
    ASSERT_TRUE(client.readBits(0, 2, bits));
    EXPECT_EQ(bits, (std::vector<uint8_t>{1, 1}));
    ASSERT_TRUE(client.readBits(16, 14, bits));
    EXPECT_EQ(bits, (std::vector<uint8_t>{1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}));

    // An exception reply (addresses outside the slave's tables) fails and leaves the output alone.
    regs = {42};
    EXPECT_FALSE(client.readRegisters(99, 5, regs));
    EXPECT_EQ(regs, std::vector<uint16_t>{42});
    ASSERT_TRUE(client.readRegisters(0, 1, regs)); // the line is still good
    EXPECT_EQ(regs, std::vector<uint16_t>{1000});
    // More than 125 registers are refused before anything is sent: the reply would not fit a frame.
    for (bool input : {false, true}) {
        regs = {42};
        errno = 0;
        EXPECT_FALSE(input ? client.readInputRegisters(0, 126, regs) : client.readRegisters(0, 126, regs));
        EXPECT_EQ(errno, ErrnoTooManyData);
        EXPECT_EQ(regs, std::vector<uint16_t>{42});
    }
}

// The client holds one end of the pseudo-terminal and the slave the other, so frames travel with
// RTU framing without a real serial port.
TEST(QvModbusClientRtu, ReadsAndWritesAPymodbusSlaveOverALine)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModbusPeer slave("modbus_pymodbus_slave.py", {"rtu", pty.second()}, "listening");
    ASSERT_TRUE(slave.ready()) << slave.output();
    QvModbusClient client;
    client.initConn(rtuInfo(pty.first()));
    ASSERT_TRUE(client.open());
    std::vector<uint16_t> regs;
    ASSERT_TRUE(client.readRegisters(2, 3, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{1002, 1003, 1004}));
    EXPECT_TRUE(client.writeRegisters(2, {5, 6}));
    EXPECT_TRUE(client.writeBit(0, 0));
    // Starting one register before the written pair shows that the write began at address 2: 1001
    // is still the initial value.
    ASSERT_TRUE(client.readRegisters(1, 3, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{1001, 5, 6}));
    std::vector<uint8_t> bits;
    ASSERT_TRUE(client.readBits(0, 3, bits));
    EXPECT_EQ(bits, (std::vector<uint8_t>{0, 0, 1}));
    // Address 100 is one past the table. The good read that follows shows that an exception reply
    // leaves nothing behind on the line.
    EXPECT_FALSE(client.readInputRegisters(100, 1, regs)); // exception 2
    ASSERT_TRUE(client.readInputRegisters(0, 1, regs));
    EXPECT_EQ(regs, std::vector<uint16_t>{2000});
}

// The client keeps at most one asynchronous request in flight. The vector grows by one for each
// finished signal, so waiting for size 1, 2 and 3 ties each reply to the request just sent.
TEST(QvModbusClientTcp, AsynchronousRequestsOneAtATime)
{
    PymodbusSlave slave;
    ASSERT_TRUE(slave.ready()) << slave.output();
    QvModbusClient client;
    client.initConn(tcpInfo(slave.port));
    std::vector<QvModebusReply> replies;
    connect(&client.finished, [&](const QvModebusReply& r) { replies.push_back(r); });

    errno = 0;
    EXPECT_FALSE(client.readRegistersAsync(0, 1)); // not open
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(client.open());
    errno = 0;
    EXPECT_FALSE(client.readRegistersAsync(0, 126));
    EXPECT_EQ(errno, ErrnoTooManyData);
    // Each count is one above what a single Modbus frame may carry: 2000 bits read, 123 registers
    // written, 1968 bits written. A refusal must not mark the client busy, or the next valid
    // request would be turned down.
    EXPECT_FALSE(client.readBitsAsync(0, 2001));
    EXPECT_FALSE(client.writeRegistersAsync(0, std::vector<uint16_t>(124)));
    EXPECT_FALSE(client.writeBitsAsync(0, std::vector<uint8_t>(1969)));
    EXPECT_FALSE(client.isBusy());

    ASSERT_TRUE(client.readRegistersAsync(0, 100));
    EXPECT_TRUE(client.isBusy());
    errno = 0;
    // Refusing the second request must not disturb the first, whose 100 registers still arrive
    // below.
    EXPECT_FALSE(client.readInputRegistersAsync(0, 1)); // one in flight
    EXPECT_EQ(errno, ErrnoBase + SlaveBusy);
    ASSERT_TRUE(pumpUntil([&] { return replies.size() == 1; }));
    EXPECT_EQ(replies[0].errorCode, 0);
    EXPECT_EQ(replies[0].function, ReadHoldingRegisters);
    ASSERT_EQ(replies[0].registers.size(), 100u);
    EXPECT_EQ(replies[0].registers[99], 1099);

    ASSERT_TRUE(client.readInputBitsAsync(2, 3));
    ASSERT_TRUE(pumpUntil([&] { return replies.size() == 2; }));
    EXPECT_EQ(replies[1].function, ReadDiscreteInputs);
    EXPECT_EQ(replies[1].address, 2);
    EXPECT_EQ(replies[1].bits, (std::vector<uint8_t>{0, 1, 0}));

    // The request is sent, so the call itself succeeds and the failure comes through finished. The
    // reply names the requested function, not the exception code with its high bit set, and the
    // client is free again afterwards.
    ASSERT_TRUE(client.readRegistersAsync(100, 1)); // exception 2
    ASSERT_TRUE(pumpUntil([&] { return replies.size() == 3; }));
    EXPECT_EQ(replies[2].errorCode, -1);
    EXPECT_EQ(replies[2].function, ReadHoldingRegisters);
    EXPECT_FALSE(client.isBusy());
    client.close();
    EXPECT_FALSE(client.isOpen());
}

TEST(QvModbusClientTcp, ConnectionFailuresAreReported)
{
    const int port = qvTestFreePort(); // nothing listens there
    QvModbusClient client;
    client.initConn(tcpInfo(port));
    EXPECT_FALSE(client.open());
    std::vector<bool> results;
    // Connected after the blocking open has failed, so results holds just what openAsync reports.
    connect(&client.opened, [&](bool ok) { results.push_back(ok); });
    client.openAsync();
    ASSERT_TRUE(pumpUntil([&] { return !results.empty(); }));
    EXPECT_FALSE(results[0]);
    EXPECT_FALSE(client.error().empty());

    // A client that never got initConn has nothing to open, and open() must fail rather than
    // assume a connection.
    QvModbusClient none;
    EXPECT_FALSE(none.open());
    EXPECT_FALSE(none.isIo());
}

// A late reply must not be taken for the answer to the next request: TCP and RTU alike.
TEST(QvModbusClientScripted, ALateReplyIsNotTheAnswerToTheNextRequest)
{
    // Both slaves are started up front, and each framing then runs the same steps on its own
    // client.
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    const int port = qvTestFreePort();
    ModbusPeer tcpSlave("modbus_scripted_slave.py", {"tcp", std::to_string(port), "late"}, "ready");
    ModbusPeer rtuSlave("modbus_scripted_slave.py", {"rtu", pty.second(), "late"}, "ready");
    ASSERT_TRUE(tcpSlave.ready() && rtuSlave.ready());

    for (const QvModbusConnetInfo& info : {tcpInfo(port), rtuInfo(pty.first())}) {
        SCOPED_TRACE(info.isRtu() ? "rtu" : "tcp");
        QvModbusClient client;
        client.initConn(info);
        ASSERT_TRUE(client.open());
        // The request the slave answers late waits 300 ms; the next one waits long enough for a
        // busy machine's answer.
        client.setReplyTimeout(300);
        std::vector<uint16_t> regs{1};
        EXPECT_FALSE(client.readRegisters(0, 1, regs)); // address 0 is answered after 1.5 s
        EXPECT_EQ(regs, std::vector<uint16_t>{1});
        // Waiting past the 1.5 s delay puts the stale reply ahead of the next answer. RTU frames
        // carry no transaction number, and a one-register reply for address 0 looks just like one
        // for address 7, so the client has to discard old input. The slave serves 100 + address:
        // 107 is the right answer, where the stale reply would give 100.
        ASSERT_TRUE(qvTestSettle(2500)); // the late reply is in the line by now
        client.setReplyTimeout(30000);
        ASSERT_TRUE(client.readRegisters(7, 1, regs));
        EXPECT_EQ(regs, std::vector<uint16_t>{107});

        // The asynchronous form times out through the supervision timer; the reply that follows
        // is dropped too.
        std::vector<QvModebusReply> replies;
        connect(&client.finished, [&](const QvModebusReply& r) { replies.push_back(r); });
        client.setReplyTimeout(300);
        ASSERT_TRUE(client.readRegistersAsync(0, 1));
        ASSERT_TRUE(pumpUntil([&] { return !replies.empty(); }));
        // A timeout still reports the function and address of the request, so a handler can tell
        // which one failed.
        EXPECT_EQ(replies[0].errorCode, -1);
        EXPECT_EQ(replies[0].function, ReadHoldingRegisters);
        EXPECT_EQ(replies[0].address, 0);
        ASSERT_TRUE(qvTestSettle(2500));
        client.setReplyTimeout(30000);
        ASSERT_TRUE(client.readRegistersAsync(9, 2));
        ASSERT_TRUE(pumpUntil([&] { return replies.size() == 2; }));
        EXPECT_EQ(replies[1].errorCode, 0);
        EXPECT_EQ(replies[1].registers, (std::vector<uint16_t>{109, 110}));
    }
}

// Both failures are tried through the asynchronous and then the blocking path of the same client.
// Neither may deliver registers, and neither may leave the client busy.
TEST(QvModbusClientScripted, ReplyOfAnotherSlaveOrAnExceptionFails)
{
    for (const char* mode : {"other", "exception"}) {
        SCOPED_TRACE(mode);
        QvTestPtyPair pty;
        ASSERT_TRUE(pty.ok());
        ModbusPeer slave("modbus_scripted_slave.py", {"rtu", pty.second(), mode}, "ready");
        ASSERT_TRUE(slave.ready());
        QvModbusClient client;
        client.initConn(rtuInfo(pty.first()));
        ASSERT_TRUE(client.open());
        std::vector<QvModebusReply> replies;
        connect(&client.finished, [&](const QvModebusReply& r) { replies.push_back(r); });
        ASSERT_TRUE(client.readRegistersAsync(3, 2));
        ASSERT_TRUE(pumpUntil([&] { return !replies.empty(); }));
        EXPECT_EQ(replies[0].errorCode, -1);
        EXPECT_EQ(replies[0].function, ReadHoldingRegisters);
        EXPECT_TRUE(replies[0].registers.empty());
        std::vector<uint16_t> regs;
        EXPECT_FALSE(client.readRegisters(3, 2, regs));
        EXPECT_FALSE(client.isBusy());
    }
}

// The outcome must arrive through the event loop even for a serial port, so code after openAsync()
// runs before the opened handler does.
TEST(QvModbusClientScripted, SerialOpenAsyncReportsOnTheNextPass)
{
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    ModbusPeer slave("modbus_scripted_slave.py", {"rtu", pty.second(), "normal"}, "ready");
    ASSERT_TRUE(slave.ready());
    QvModbusClient client;
    client.initConn(rtuInfo(pty.first()));
    std::vector<bool> results;
    connect(&client.opened, [&](bool ok) { results.push_back(ok); });
    client.openAsync();
    EXPECT_TRUE(results.empty()); // not inside the call
    ASSERT_TRUE(pumpUntil([&] { return !results.empty(); }));
    EXPECT_TRUE(results[0]);
    std::vector<uint16_t> regs;
    ASSERT_TRUE(client.readRegisters(0, 3, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{100, 101, 102}));
    // After clear(), isIo() gives the same answer as for a client that never had initConn.
    client.clear();
    EXPECT_FALSE(client.isIo());
}

} // namespace
