/*
 * Runs slaves inside the test's own thread and lets mbpoll, pymodbus, QvModbusClient and raw
 * sockets talk to them, over loopback TCP or a pseudo-terminal pair. The slave answers only while
 * the event loop turns, so waiting for a peer must keep pumping it. Parameters go into the map
 * first, initMapping then lays out the tables from them, and startServer comes after that. A
 * master's write travels the other way, from the tables to the parameters, and comes out as
 * paramChanged and paramWritten, which ServedSlave records in order.
 */
#include "QvModbus/QvModbusServer.h"

#include "ModbusTestSupport.h"
#include "QvModbus/QvModbusClient.h"
#include "QvModbus/QvModbusSlaver.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestPtyPair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

namespace {

// A slave with a holding Int16 at 100 (1234), a holding Float at 110 (1.5) and a coil at 7 (1),
// listening on a free loopback port.
struct ServedSlave
{
    ServedSlave()
    {
        slaver.map()->add(makeParam(100, QvModbusParam::HoldingRegister, QvModbusParam::Int16, QvVariant(short(1234))));
        slaver.map()->add(makeParam(110, QvModbusParam::HoldingRegister, QvModbusParam::Float, QvVariant(1.5f)));
        slaver.map()->add(makeParam(7, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(1)));
        // Has to follow the adds, since the tables are laid out from what the map holds at this
        // moment.
        slaver.initMapping();
        QvModbusConnetInfo info;
        info.type = QvModbusConnetInfo::TcpSlave;
        info.port = port;
        slaver.initConn(info);
        // Both handlers capture this, so a ServedSlave must stay where it was built; the tests
        // keep it as a local variable.
        connect(&slaver.paramChanged, [this](int a) { events.push_back("changed " + std::to_string(a)); });
        connect(&slaver.paramWritten, [this](int a) { events.push_back("written " + std::to_string(a)); });
    }
    // Initialized before the constructor body runs, which copies it into the connection record.
    int port = qvTestFreePort();
    QvModbusSlaver slaver;
    std::vector<std::string> events;
};

// Runs an outside master to its end while this thread serves it; its output.
std::string runMaster(const std::vector<std::string>& argv)
{
    ChildPeer child(argv);
    // The child waits for answers that only this thread can give, so a plain blocking wait for its
    // exit would hang both. Reading on each turn also keeps its output pipe from filling up.
    EXPECT_TRUE(pumpUntil([&] {
        child.readAvailable();
        return child.finished();
    }));
    // The results read inside the loop are dropped, so this relies on readAvailable returning all
    // output since the start, not just the newest part.
    return child.readAvailable();
}

std::vector<std::string> mbpoll(int port, const std::vector<std::string>& args, const std::string& write = "")
{
    // With -0 mbpoll counts addresses from zero, so they equal the parameters' addresses. With -1
    // it polls once and exits, which runMaster needs in order to return. The value to write must
    // come after the host, hence the order of the pushes below; an empty one means a read.
    std::vector<std::string> argv{"mbpoll", "-m", "tcp", "-p", std::to_string(port), "-0", "-1", "-o", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("127.0.0.1");
    if (!write.empty())
        argv.push_back(write);
    return argv;
}

// The "[address]: value" lines of mbpoll's output.
std::vector<std::string> polled(const std::string& out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // Keeps the value lines and drops mbpoll's banner and statistics. Removing the tab before
        // the value gives text like "[100]: 1234".
        if (!line.empty() && line[0] == '[') {
            line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
            lines.push_back(line);
        }
    }
    return lines;
}

// A plain loopback connection driven by the test, to send bytes exactly as it wants.
struct RawConnection
{
    explicit RawConnection(int port, const char* host = "127.0.0.1")
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host, &addr.sin_addr);
        // The kernel completes the handshake for a listening socket on its own, so connected can
        // be true before the server has accepted or counted the connection.
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd); }
    void send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the whole test program. ASSERT_EQ returns from the function, so send must stay
        // void.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Serves until n bytes came back or the peer closed; what came.
    std::string receive(size_t n, int ms = 30000)
    {
        pumpUntil(
            [&] {
                char buf[4096];
                // A blocking recv would stop the very thread that has to produce the answer.
                const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0)
                    data.append(buf, size_t(got));
                // Zero means the peer closed in an orderly way, and that is remembered. A result
                // of -1, usually just nothing there yet, lets the wait go on.
                closed = closed || got == 0;
                return data.size() >= n || closed;
            },
            ms);
        // Bytes beyond n stay in data for the next call. After a time-out or a close the result is
        // shorter than n, so callers check its size.
        std::string out = data.substr(0, std::min(n, data.size()));
        data.erase(0, out.size());
        return out;
    }
    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string data;
};

std::string tcpRead(int tid, int addr, int count)
{
    // Transaction, protocol 0, length 6, unit 1, function 3, then address and count, high bytes
    // first. For example tcpRead(77, 110, 2) gives 00 4D 00 00 00 06 01 03 00 6E 00 02. The length
    // covers everything after itself.
    const char frame[] = {
        char(tid >> 8), char(tid), 0, 0, 0, 6, 1, 3, char(addr >> 8), char(addr), char(count >> 8), char(count)};
    return std::string(frame, sizeof frame);
}

TEST(QvModbusSlaver, ServesMbpollFromItsParameters)
{
    ServedSlave s;
    ASSERT_TRUE(s.slaver.startServer());
    EXPECT_TRUE(s.slaver.isStart());
    const QvModbusMapping* m = s.slaver.server()->mapping();
    EXPECT_EQ(m->holdingRegisterStart, 100);
    // One table spans from the lowest address to the highest end: the float at 110 ends at 112,
    // and 112 - 100 = 12. The gap from 101 to 109 belongs to no parameter but is readable as 0, as
    // the first poll shows.
    EXPECT_EQ(m->holdingRegisterCount, 12);
    EXPECT_EQ(m->inputRegisterCount, 0);

    EXPECT_EQ(polled(runMaster(mbpoll(s.port, {"-r", "100", "-c", "3"}))),
        (std::vector<std::string>{"[100]: 1234", "[101]: 0", "[102]: 0"}));
    EXPECT_EQ(
        polled(runMaster(mbpoll(s.port, {"-t", "4:float", "-r", "110"}))), std::vector<std::string>{"[110]: 1.5"});
    EXPECT_EQ(polled(runMaster(mbpoll(s.port, {"-t", "0", "-r", "7"}))), std::vector<std::string>{"[7]: 1"});
    // No input-register table: an exception reply, which mbpoll reports as an error.
    const std::string refused = runMaster(mbpoll(s.port, {"-t", "3", "-r", "0"}));
    EXPECT_NE(refused.find("Illegal data address"), std::string::npos) << refused;

    // A float written by mbpoll: one range of two registers, one parameter.
    runMaster(mbpoll(s.port, {"-t", "4:float", "-r", "110"}, "2.25"));
    EXPECT_EQ(s.events, (std::vector<std::string>{"changed 110", "written 110"}));
    EXPECT_EQ(s.slaver.readParam(110), QvVariant(2.25f));
    runMaster(mbpoll(s.port, {"-t", "0", "-r", "7"}, "0"));
    EXPECT_EQ(s.slaver.readParam(7), QvVariant(0));
    s.slaver.stopServer();
    EXPECT_FALSE(s.slaver.isStart());
}

TEST(QvModbusSlaver, MastersWritesBecomeParameterSignals)
{
    ServedSlave s;
    s.slaver.map()->add(makeParam(5, QvModbusParam::HoldingRegister, QvModbusParam::Int16, QvVariant(short(9))));
    s.slaver.map()->add(makeParam(5, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(0)));
    // The first mapping was made without the two parameters at 5, so the tables must be laid out
    // again before the server starts.
    s.slaver.initMapping();
    ASSERT_TRUE(s.slaver.startServer());
    std::vector<std::pair<int, int>> ranges;
    connect(&s.slaver.server()->mappingChanged, [&](int a, int n) { ranges.push_back({a, n}); });
    QvModbusConnetInfo info;
    info.type = QvModbusConnetInfo::TcpMaster;
    info.port = s.port;
    QvModbusClient client;
    client.initConn(info);
    // Client and slave share this thread, so the client's blocking calls work only because the
    // loop keeps running while they wait.
    ASSERT_TRUE(client.open());

    // Register 111 alone is half of the float, found by its start address only: nothing.
    ASSERT_TRUE(client.writeRegister(111, 0x4000));
    EXPECT_TRUE(s.events.empty());
    // The same value again: written, not changed.
    ASSERT_TRUE(client.writeRegister(100, 1234));
    EXPECT_EQ(s.events, (std::vector<std::string>{"written 100"}));
    s.events.clear();
    // A coil written at 5 refreshes the holding-register parameter that comes first at 5, once
    // for each of the two parameters at 5.
    ASSERT_TRUE(client.writeBit(5, 1));
    EXPECT_EQ(s.events, (std::vector<std::string>{"written 5", "written 5"}));
    EXPECT_EQ(s.slaver.readParam(5), QvVariant(short(9)));
    // The signal hands over a start address and a count but no table, which is why a coil write at
    // 5 also concerns the holding register there.
    EXPECT_EQ((ranges.back()), (std::pair<int, int>{5, 1}));

    // The owner's writes reach the tables, and the master reads them.
    s.slaver.writeParam(110, QvVariant(-3.0f));
    std::vector<uint16_t> regs;
    ASSERT_TRUE(client.readRegisters(110, 2, regs));
    // -3.0f is 0xC0400000, sent low word first.
    EXPECT_EQ(regs, (std::vector<uint16_t>{0x0000, 0xC040}));
    s.slaver.writeParam(110, QvVariant(7)); // not a float: the table keeps the old value
    ASSERT_TRUE(client.readRegisters(110, 2, regs));
    EXPECT_EQ(regs, (std::vector<uint16_t>{0x0000, 0xC040}));
}

TEST(QvModbusServer, ServesPymodbusClient)
{
    ServedSlave s;
    ASSERT_TRUE(s.slaver.startServer());
    const std::string script = R"(
import logging, sys
logging.disable(logging.CRITICAL)
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=10)
assert c.connect()
r = c.read_holding_registers(100, 2, slave=1)
print("read", r.registers)
c.write_registers(100, [4321], slave=1)
print("coil", c.read_coils(7, 1, slave=1).bits[0])
c.write_coil(7, False, slave=1)
e = c.read_input_registers(0, 1, slave=1)
print("exception", e.isError(), getattr(e, "exception_code", None))
c.close()
)";
    // With -c, Python puts the first extra argument in sys.argv[1], where the script looks for the
    // port.
    const std::string out = runMaster({"/usr/bin/python3", "-c", script, std::to_string(s.port)});
    EXPECT_NE(out.find("read [1234, 0]"), std::string::npos) << out;
    EXPECT_NE(out.find("coil True"), std::string::npos) << out;
    // Code 2 is the illegal data address exception, because the slave has no input registers at
    // all.
    EXPECT_NE(out.find("exception True 2"), std::string::npos) << out;
    EXPECT_EQ(s.slaver.readParam(100), QvVariant(short(4321)));
    EXPECT_EQ(s.slaver.readParam(7), QvVariant(0));
    // For each write the change is reported before the write itself; the reads add nothing.
    EXPECT_EQ(s.events, (std::vector<std::string>{"changed 100", "written 100", "changed 7", "written 7"}));
}

TEST(QvModbusServer, AnswersEveryPipelinedRequestAndSplitOnes)
{
    ServedSlave s;
    ASSERT_TRUE(s.slaver.startServer());
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected);
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += tcpRead(i + 1, 100, 1);
    conn.send(twenty);
    // Each reply has 11 bytes: a 7-byte header, the function, the byte count and one register.
    // Offset 1 is therefore the low byte of the transaction and offset 9 the start of the value,
    // 0x04D2 = 1234.
    const std::string replies = conn.receive(20 * 11);
    ASSERT_EQ(replies.size(), 20u * 11);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(uint8_t(replies[size_t(i) * 11 + 1]), i + 1); // in order, each with its transaction
        EXPECT_EQ(replies.substr(size_t(i) * 11 + 9, 2), std::string("\x04\xD2", 2));
    }

    const std::string one = tcpRead(77, 110, 2);
    // Five bytes end inside the header, before the length field is complete, so the server must
    // hold them without answering until the rest arrives.
    conn.send(one.substr(0, 5));
    ASSERT_TRUE(qvTestSettle(100));
    EXPECT_TRUE(conn.receive(1, 0).empty());
    conn.send(one.substr(5));
    // Transaction 77 is 0x4D, and the length 7 counts unit, function, byte count and four data
    // bytes. 1.5f is 0x3FC00000, low word first.
    EXPECT_EQ(conn.receive(13), std::string("\x00\x4D\x00\x00\x00\x07\x01\x03\x04\x00\x00\x3F\xC0", 13));
}

// Functions the slave does not serve get an illegal-function exception whatever body they carry,
// so a master learns it at once instead of waiting out its time-out.
TEST(QvModbusServer, AnswersUnknownFunctionsWithIllegalFunction)
{
    ServedSlave s;
    ASSERT_TRUE(s.slaver.startServer());
    const std::string script = R"(
import logging, sys
logging.disable(logging.CRITICAL)
from pymodbus.client import ModbusTcpClient
from pymodbus.diag_message import ReturnQueryDataRequest
from pymodbus.mei_message import ReadDeviceInformationRequest
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=10, retries=0)
assert c.connect()
for request in [ReturnQueryDataRequest(0x1234, unit=1), ReadDeviceInformationRequest(read_code=1, unit=1)]:
    r = c.execute(request)
    print("function", request.function_code, r.isError(), getattr(r, "exception_code", None))
print("read", c.read_holding_registers(100, 1, slave=1).registers)
c.close()
)";
    const std::string out = runMaster({"/usr/bin/python3", "-c", script, std::to_string(s.port)});
    EXPECT_NE(out.find("function 8 True 1"), std::string::npos) << out;
    EXPECT_NE(out.find("function 43 True 1"), std::string::npos) << out;
    EXPECT_NE(out.find("read [1234]"), std::string::npos) << out;

    // Bodies of every size, pipelined with a read and split across arrivals.
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected);
    // The length field counts the unit and the function besides the body, hence the + 2.
    auto frame = [](int tid, int function, const std::string& body) {
        const size_t length = body.size() + 2;
        return std::string{char(0), char(tid), 0, 0, char(length >> 8), char(length), 1, char(function)} + body;
    };
    // An exception sets the top bit of the function and carries one code byte, here 1: function 8
    // comes back as 0x88. That makes 9 bytes in total.
    auto exception = [](int tid, int function) {
        return std::string{char(0), char(tid), 0, 0, 0, 3, 1, char(function | 0x80), 1};
    };
    // The body of 252 bytes makes a frame of 260, the largest that Modbus TCP allows. The ordinary
    // read at the end gets its answer only if the server found the exact end of each frame before
    // it.
    const std::string requests = frame(1, 8, std::string("\x00\x00\x12\x34", 4)) + frame(2, 0x41, "")
        + frame(3, 43, "\x0E\x01\x00") + frame(4, 100, std::string(252, 'x')) + tcpRead(5, 100, 1);
    conn.send(requests.substr(0, 20));
    ASSERT_TRUE(qvTestSettle(20));
    conn.send(requests.substr(20));
    EXPECT_EQ(conn.receive(4 * 9 + 11),
        exception(1, 8) + exception(2, 0x41) + exception(3, 43) + exception(4, 100)
            + std::string("\x00\x05\x00\x00\x00\x05\x01\x03\x02\x04\xD2", 11));
}

TEST(QvModbusServer, RefusesFramesWhoseHeaderDisagrees)
{
    ServedSlave s;
    ASSERT_TRUE(s.slaver.startServer());
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected);
    std::string longer = tcpRead(1, 100, 1);
    // Six bytes really follow, so a server that trusted this length would wait for 249 more and
    // swallow later requests.
    longer[5] = char(0xFF); // says 255 bytes follow
    std::string protocol = tcpRead(2, 100, 1);
    protocol[3] = 1;
    // A write whose length field counts fewer bytes than its byte count brings.
    const std::string shorter("\x00\x03\x00\x00\x00\x06\x01\x10\x00\x64\x00\x01\x02\x00\x09", 15);
    // An unknown function whose length field says more than the largest frame holds.
    const std::string huge = std::string("\x00\x04\x00\x00\x01\x00\x01\x64", 8) + std::string(254, 'x');
    // In shorter the length says 6 while the write brings 9 bytes after it. In huge the length is
    // 256, two more than the 254 that fit in the largest frame.
    for (const std::string& bad : {longer, protocol, shorter, huge}) {
        conn.send(bad);
        // The refusal empties the connection's buffer, which may have held the next request
        // too: ask until an answer comes, which is the good request's.
        std::string reply;
        // At most 60 tries of 500 ms each, about 30 seconds, before the size check below fails.
        for (int attempt = 0; attempt < 60 && reply.empty(); ++attempt) {
            conn.send(tcpRead(9, 100, 1));
            reply = conn.receive(11, 500);
        }
        ASSERT_EQ(reply.size(), 11u);
        // The bad frames carry transactions 1 to 4, so a 9 shows that the answer belongs to the
        // good request.
        EXPECT_EQ(uint8_t(reply[1]), 9);
        // Several asks may have been answered. Without emptying the connection, a late answer
        // would pass for the reply to the next bad frame.
        conn.receive(1000, 200); // answers to repeated asks
        conn.data.clear();
    }
    // Had the short-length write been carried out, register 100 would now hold 9.
    EXPECT_EQ(s.slaver.readParam(100), QvVariant(short(1234))); // the refused write changed nothing
    EXPECT_TRUE(s.events.empty());
}

TEST(QvModbusServer, CapsConnectionsAndForgetsClosedOnes)
{
    ServedSlave s;
    s.slaver.server()->setMaxConnections(2);
    ASSERT_TRUE(s.slaver.startServer());
    // Held by pointer so that it can be closed in the middle of the test while the others stay
    // open.
    auto a = std::make_unique<RawConnection>(s.port);
    RawConnection b(s.port);
    // Both must have been accepted before c connects, or c could take one of the two places.
    ASSERT_TRUE(pumpUntil([&] { return s.slaver.server()->connectionCount() == 2; }));
    RawConnection c(s.port);
    // The connect of c succeeds in the kernel even over the limit, so the refusal shows only as a
    // close by the server, which ends this wait.
    c.receive(1);
    EXPECT_TRUE(c.closed);
    b.send(tcpRead(5, 100, 1));
    EXPECT_EQ(b.receive(11).size(), 11u);
    a.reset();
    // The place is free only once the server has noticed the close; connecting d earlier could get
    // it turned away.
    ASSERT_TRUE(pumpUntil([&] { return s.slaver.server()->connectionCount() == 1; }));
    RawConnection d(s.port);
    d.send(tcpRead(6, 100, 1));
    EXPECT_EQ(d.receive(11).size(), 11u);
}

TEST(QvModbusServer, ListensOnLoopbackOnlyUnlessConfigured)
{
    ServedSlave s;
    ASSERT_TRUE(s.slaver.startServer());
    // Another address of this machine does not reach a slave configured with the default address.
    std::string other;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i && other.empty(); i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test must come first.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            // True when the text does not start with "127.", which rules out the entire loopback
            // range and not just 127.0.0.1.
            if (std::string(text).rfind("127.", 0) != 0)
                other = text;
        }
        freeifaddrs(list);
    }
    if (other.empty())
        GTEST_SKIP() << "no address besides loopback";
    RawConnection outside(s.port, other.c_str());
    EXPECT_FALSE(outside.connected);
    RawConnection inside(s.port);
    EXPECT_TRUE(inside.connected);
}

TEST(QvModbusServer, ServesAnRtuLineToMbpollAndPymodbus)
{
    // The slave opens one end of the pair as its serial port, and the masters take turns on the
    // other.
    QvTestPtyPair pty;
    ASSERT_TRUE(pty.ok());
    QvModbusSlaver slaver;
    slaver.map()->add(makeParam(40, QvModbusParam::HoldingRegister, QvModbusParam::Int32, QvVariant(-2)));
    slaver.initMapping();
    QvModbusConnetInfo info;
    info.type = QvModbusConnetInfo::RtuSlave;
    info.portName = pty.first();
    info.baudRate = 19200;
    info.slave = 3;
    slaver.initConn(info);
    ASSERT_TRUE(slaver.startServer());
    std::vector<int> changed;
    connect(&slaver.paramChanged, [&](int a) { changed.push_back(a); });
    // The device must follow the options and a value to write must follow the device, so the write
    // command is this list with one more entry. Speed, parity and slave address match the slave's
    // settings.
    const std::vector<std::string> base{"mbpoll", "-m", "rtu", "-b", "19200", "-P", "none", "-a", "3", "-0", "-1", "-o",
        "10", "-t", "4:int", "-r", "40", pty.second()};
    EXPECT_EQ(polled(runMaster(base)), std::vector<std::string>{"[40]: -2"});
    std::vector<std::string> write = base;
    write.push_back("70000");
    runMaster(write);
    // 70000 is 4464 + 1 * 65536, so both registers change, yet the one parameter they form is
    // reported once.
    EXPECT_EQ(changed, std::vector<int>{40});
    EXPECT_EQ(slaver.readParam(40), QvVariant(70000));

    // pymodbus's serial client; a request for another slave address gets no answer at all.
    const std::string script = R"(
import logging, sys
logging.disable(logging.CRITICAL)
from pymodbus.client import ModbusSerialClient
c = ModbusSerialClient(method="rtu", port=sys.argv[1], baudrate=19200, timeout=1)
assert c.connect()
print("read", c.read_holding_registers(40, 2, slave=3).registers)
c.write_registers(40, [4464, 2], slave=3)
print("other", c.read_holding_registers(40, 2, slave=4).isError())
c.close()
)";
    const std::string out = runMaster({"/usr/bin/python3", "-c", script, pty.second()});
    EXPECT_NE(out.find("read [4464, 1]"), std::string::npos) << out; // 70000, low word first
    EXPECT_NE(out.find("other True"), std::string::npos) << out;
    // The script left the low word at 4464 and raised the high word from 1 to 2, which gives
    // 135536. The request to slave 4 changed nothing.
    EXPECT_EQ(slaver.readParam(40), QvVariant(4464 + 2 * 65536));
}

} // namespace
