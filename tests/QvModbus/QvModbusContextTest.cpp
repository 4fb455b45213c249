/*
 * Exercises the Modbus protocol engine on byte arrays alone, with no port or socket. A context
 * first gets its RTU or TCP framing from an init function; the tests then build requests, measure
 * received bytes, check confirmations against their requests and answer requests from a register
 * mapping. Frames are written as hex text, and sendMsgPre completes outgoing ones with a checksum
 * or length. Most failures show as -1 with the reason in errno, while a slave's refusal is an
 * exception frame.
 */
#include "QvModbus/QvModbusContext.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace QvModbus;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time and skips spaces before each pair: in "01 03" the index goes from 0
// to 2, steps over the space to 3 and reads 03. Empty text gives no bytes, and a pair that does
// not start with a hex digit makes std::stoi throw.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The length is passed explicitly because frames are full of zero bytes, which would end a C
// string.
QvByteArray array(const Bytes& b) { return QvByteArray(reinterpret_cast<const char*>(b.data()), int(b.size())); }

// A finished frame: head and data, then the framing's checksum or length.
Bytes finish(QvModbusContext& ctx, Bytes frame)
{
    // The buffer grows to the maximum before the call because sendMsgPre may append to it, then
    // shrinks to the length it returns. Six RTU bytes become eight with the CRC; a twelve-byte TCP
    // request stays twelve and gets 6 in its length field.
    const size_t len = frame.size();
    frame.resize(MaxFrameLength);
    frame.resize(size_t(ctx.sendMsgPre(frame.data(), int(len))));
    return frame;
}

// The first value, 0xCDC5, ends the same frame as C5 CD in the request test below. Empty input
// gives 0xFFFF, the value the CRC starts from.
TEST(QvModbusContext, Crc16OfHandComputedFrames)
{
    const struct
    {
        const char* frame;
        uint16_t crc; // as sent: low byte first
    } cases[] = {
        {"01 03 00 00 00 0A", 0xCDC5},
        {"01 03 00 00 00 01", 0x0A84},
        {"01 06 00 01 00 03", 0x0B98},
        {"11 03 00 6B 00 03", 0x8776},
        {"01 05 00 00 FF 00", 0x3A8C},
        {"01 0F 00 10 00 03 01", 0xCFCE},
        {"", 0xFFFF},
    };
    for (const auto& c : cases) {
        const Bytes b = hex(c.frame);
        EXPECT_EQ(qvModbusCrc16(b.data(), int(b.size())), c.crc) << c.frame;
    }
}

// Installing a framing replaces a slave number that is out of its range, 300 becoming 1 for RTU,
// and keeps a valid one. Both framings refuse 248; 255 is valid for TCP alone and is its default.
TEST(QvModbusContext, SlaveRangesOfTheFramings)
{
    QvModbusContext rtu;
    EXPECT_TRUE(rtu.setSlave(300)); // no framing yet: stored as it is
    initRtuContext(&rtu);
    EXPECT_EQ(rtu.slave(), 1);
    errno = 0;
    EXPECT_FALSE(rtu.setSlave(248));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(rtu.setSlave(255));
    // Zero is the broadcast address, so it has to be accepted although no slave answers to it.
    EXPECT_TRUE(rtu.setSlave(0));
    EXPECT_EQ(rtu.slave(), 0);

    QvModbusContext tcp;
    initTcpContext(&tcp);
    EXPECT_EQ(tcp.slave(), 255);
    EXPECT_FALSE(tcp.setSlave(248));
    EXPECT_TRUE(tcp.setSlave(255));
    EXPECT_TRUE(tcp.setSlave(17));
    initTcpContext(&tcp); // a valid slave stays
    EXPECT_EQ(tcp.slave(), 17);
}

TEST(QvModbusContext, RequestFramesOfBothFramings)
{
    QvModbusContext rtu;
    initRtuContext(&rtu);
    Bytes req(MaxFrameLength);
    // The returned length leaves out the checksum: slave, function, address and count make 6
    // bytes. TCP puts 6 more header bytes in front, hence 12 below.
    ASSERT_EQ(rtu.buildRequestBasis(ReadHoldingRegisters, 0, 10, req.data()), 6);
    req.resize(6);
    EXPECT_EQ(finish(rtu, req), hex("01 03 00 00 00 0A C5 CD"));
    req.assign(MaxFrameLength, 0);
    // A single-coil write carries 0xFF00 for on in the field where a read carries its count.
    rtu.buildRequestBasis(WriteSingleCoil, 0, 0xFF00, req.data());
    req.resize(6);
    EXPECT_EQ(finish(rtu, req), hex("01 05 00 00 FF 00 8C 3A"));

    QvModbusContext tcp;
    initTcpContext(&tcp);
    req.assign(MaxFrameLength, 0);
    ASSERT_EQ(tcp.buildRequestBasis(ReadInputRegisters, 0x10, 2, req.data()), 12);
    req.resize(12);
    EXPECT_EQ(finish(tcp, req), hex("00 01 00 00 00 06 FF 04 00 10 00 02"));
    // The request above took transaction 1, so starting at 2 makes the counter equal i after each
    // call and leaves it at 65535. finish() works on a copy, so req still has the 12 bytes each
    // call writes.
    for (int i = 2; i <= 65535; ++i)
        tcp.buildRequestBasis(ReadCoils, 0, 1, req.data());
    EXPECT_EQ(tcp.transactionId(), 65535);
    tcp.buildRequestBasis(ReadCoils, 0, 1, req.data());
    EXPECT_EQ(tcp.transactionId(), 0); // wraps
    EXPECT_EQ(req[0], 0);
    EXPECT_EQ(req[1], 0);
}

TEST(QvModbusContext, ReceiveMeasuresFramesAndRefusesBadOnes)
{
    QvModbusContext rtu;
    initRtuContext(&rtu);
    const Bytes request = hex("01 03 00 00 00 0A C5 CD");
    const struct
    {
        // The direction decides how the length is found: a read request has a fixed size, while
        // its reply is measured by its byte count.
        msg_type_t type;
        Bytes bytes;
        // A positive result is the length of the first whole frame, Incomplete asks for more
        // bytes, 0 means the frame is for another slave, and -1 is an error. The write request for
        // two registers needs 7 + 4 + 2 = 13 bytes, so its 9 are incomplete; the reply with byte
        // count 4 has 7 of 9.
        int result;
        int error; // expected errno, 0 when none is looked at
    } cases[] = {
        {Indication, Bytes(request.begin(), request.begin() + 4), Incomplete, 0},
        {Indication, request, 8, 0},
        {Indication, hex("01 03 00 00 00 0A C5 CD 01 03"), 8, 0}, // the next frame stays for later
        {Indication, hex("01 03 00 00 00 0A C5 CE"), -1, ErrnoBadCrc},
        {Indication, hex("02 03 00 00 00 0A 00 00"), 0, 0}, // another slave: no CRC looked at
        {Indication, hex("00 06 00 01 00 03 00 00"), -1, ErrnoBadCrc}, // broadcast is checked
        {Indication, hex("01 10 00 0A 00 02 04 00 01"), Incomplete, 0},
        {Confirmation, hex("01 03 04 00 01 00 02"), Incomplete, 0},
        {Confirmation, hex("01 83 02 C0 F1"), 5, 0},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(rtu.receiveMessage(c.type, array(c.bytes)), c.result) << array(c.bytes).toHex().constData();
        if (c.error) {
            EXPECT_EQ(errno, c.error);
        }
    }

    QvModbusContext tcp;
    initTcpContext(&tcp);
    // A byte count of 252 makes the reply 261 bytes: refused before the bytes are there.
    errno = 0;
    EXPECT_EQ(tcp.receiveMessage(Confirmation, array(hex("00 01 00 00 00 FF 01 03 FC"))), -1);
    EXPECT_EQ(errno, ErrnoBadData);
    // One byte less, 251, makes exactly 260 and is merely incomplete. Both headers hold the same
    // length field, so it is the byte count that decides.
    EXPECT_EQ(tcp.receiveMessage(Confirmation, array(hex("00 01 00 00 00 FF 01 03 FB"))), Incomplete);
    EXPECT_EQ(tcp.receiveMessage(Indication, array(hex("00 01 00 00 00 06 FF 03 00 00 00"))), Incomplete);
    EXPECT_EQ(tcp.receiveMessage(Indication, array(hex("00 01 00 00 00 06 FF 03 00 00 00 01"))), 12);
}

// Only matching is tested here, so most frames end in 00 00 instead of a real CRC; the CRC belongs
// to receiveMessage. Those two bytes still count towards the expected length.
TEST(QvModbusContext, ChecksConfirmationsAgainstTheRequest)
{
    QvModbusContext rtu;
    initRtuContext(&rtu);
    const Bytes readRegs = hex("01 03 00 00 00 02 C4 0B");
    const Bytes readCoils = hex("01 01 00 00 00 0A 00 00");
    const Bytes writeRegs = hex("01 10 00 0A 00 02 04 00 01 00 0A 00 00");
    const struct
    {
        const Bytes* request;
        const char* reply;
        // For registers this is the number of registers, but for coils it is the number of data
        // bytes: ten coils give 2. That is the count readIoStatus takes further down.
        int result;
        int error;
    } cases[] = {
        {&readRegs, "01 03 04 00 01 00 02 00 00", 2, 0},
        {&readRegs, "01 83 02 00 00", -1, ErrnoBase + IllegalDataAddress},
        {&readRegs, "01 83 0C 00 00", -1, ErrnoBadException}, // code 12 is no exception code
        {&readRegs, "01 84 02 00 00", -1, ErrnoBadException}, // for another function
        {&readRegs, "02 03 04 00 01 00 02 00 00", -1, ErrnoBadSlave},
        {&readRegs, "01 04 04 00 01 00 02 00 00", -1, ErrnoBadData},
        {&readRegs, "01 03 02 00 01 00 00", -1, ErrnoBadData}, // short
        {&readCoils, "01 01 02 FF 03 00 00", 2, 0},
        {&readCoils, "01 01 02 FF 03 00 00 00", -1, ErrnoBadData}, // wrong length
        {&writeRegs, "01 10 00 0A 00 02 00 00", 2, 0},
        {&writeRegs, "01 10 00 0A 00 03 00 00", -1, ErrnoBadData}, // another quantity echoed
    };
    for (const auto& c : cases) {
        const Bytes rsp = hex(c.reply);
        errno = 0;
        EXPECT_EQ(rtu.checkConfirmation(c.request->data(), rsp.data(), int(rsp.size())), c.result) << c.reply;
        if (c.error) {
            EXPECT_EQ(errno, c.error) << c.reply;
        }
    }

    QvModbusContext tcp;
    initTcpContext(&tcp);
    const Bytes req = hex("00 07 00 00 00 06 FF 03 00 00 00 01");
    Bytes ok = hex("00 07 00 00 00 05 FF 03 02 12 34");
    EXPECT_EQ(tcp.checkConfirmation(req.data(), ok.data(), int(ok.size())), 1);
    std::vector<uint16_t> regs;
    tcp.readRegisters(array(ok), 1, regs);
    EXPECT_EQ(regs, std::vector<uint16_t>{0x1234});
    // The first reply has transaction 8 where the request had 7; the second has a nonzero protocol
    // identifier.
    for (const char* bad : {"00 08 00 00 00 05 FF 03 02 12 34", "00 07 00 01 00 05 FF 03 02 12 34"}) {
        const Bytes rsp = hex(bad);
        errno = 0;
        EXPECT_EQ(tcp.checkConfirmation(req.data(), rsp.data(), int(rsp.size())), -1) << bad;
        EXPECT_EQ(errno, ErrnoBadData);
    }
    std::vector<uint8_t> bits;
    // Bits come lowest first: 05 gives 1, 0, 1 and five zeros, then 02 gives 0, 1. Unpacking stops
    // at the ten requested, so the padding bits of the second byte are not delivered.
    rtu.readIoStatus(10, array(hex("01 01 02 05 02 00 00")), 2, bits);
    EXPECT_EQ(bits, (std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

// A slave with 10 coils and 10 holding registers from address 0, and an RTU or TCP engine.
struct Slave
{
    explicit Slave(bool tcp)
    {
        tcp ? initTcpContext(&ctx) : initRtuContext(&ctx);
        // The sizes are coils, discrete inputs, holding registers and input registers, so this
        // slave has no discrete inputs and no input registers.
        mapping.init(10, 0, 10, 0);
    }
    // Answers a request given without its checksum or length; the reply comes back finished.
    Bytes answer(Bytes req, int* result = nullptr)
    {
        req = finish(ctx, req);
        Bytes rsp(MaxFrameLength);
        // A broadcast gives 0 and a failure -1. Both come back as an empty frame, so a caller that
        // must tell them apart passes result.
        const int n = ctx.reply(rsp.data(), req.data(), int(req.size()), &mapping, changed);
        if (result)
            *result = n;
        if (n <= 0)
            return {};
        rsp.resize(size_t(n));
        return finish(ctx, rsp);
    }
    QvModbusContext ctx;
    QvModbusMapping mapping;
    MappingChanged changed;
};

// The rows share one slave and run in order, so later replies depend on earlier writes. The mask
// write turns register 1 from 0x1234 into (0x1234 & 0x00F2) | (0x0025 & ~0x00F2) = 0x0035, and the
// read/write request after it returns that 0x0035 together with the 1 stored in register 2 by the
// multiple write.
TEST(QvModbusContext, AnswersRequestsFromTheMapping)
{
    Slave s(false);
    s.mapping.holdingRegisters[1] = 0x1234;
    s.mapping.coils[0] = 1;
    s.mapping.coils[2] = 1;
    const struct
    {
        const char* request;
        const char* reply; // without the CRC
        // First address and count of what the request wrote, or -1 and 0. In these rows functions
        // 05, 06, 0F and 10 report a change when they succeed; a refused write must reset the
        // values of the row before.
        int changedAddress;
        int changedCount;
    } cases[] = {
        {"01 03 00 00 00 02", "01 03 04 00 00 12 34", -1, 0},
        {"01 01 00 00 00 0A", "01 01 02 05 00", -1, 0},
        {"01 01 00 00 07 D1", "01 81 03", -1, 0}, // 2001 coils
        {"01 01 00 0A 00 0A", "01 81 02", -1, 0}, // coils 10 to 19 of 10
        {"01 02 00 00 00 01", "01 82 02", -1, 0}, // no discrete-input table
        {"01 05 00 03 12 34", "01 85 03", -1, 0},
        {"01 05 00 03 FF 00", "01 05 00 03 FF 00", 3, 1},
        {"01 06 00 09 AB CD", "01 06 00 09 AB CD", 9, 1},
        {"01 06 00 0A AB CD", "01 86 02", -1, 0},
        {"01 0F 00 04 00 03 01 05", "01 0F 00 04 00 03", 4, 3},
        {"01 0F 00 04 00 03 02 05 00", "01 8F 03", -1, 0}, // byte count disagrees
        {"01 10 00 02 00 02 04 00 01 00 02", "01 10 00 02 00 02", 2, 2},
        {"01 10 00 09 00 02 04 00 01 00 02", "01 90 02", -1, 0},
        {"01 11", "01 11 0A B4 FF 4C 4D 42 33 2E 31 2E 34", -1, 0},
        {"01 16 00 01 00 F2 00 25", "01 16 00 01 00 F2 00 25", -1, 0},
        {"01 17 00 00 00 03 00 05 00 01 02 BE EF", "01 17 06 00 00 00 35 00 01", -1, 0},
        {"01 08 00 00 00 00", "01 88 01", -1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.answer(hex(c.request)), finish(s.ctx, hex(c.reply))) << c.request;
        EXPECT_EQ(s.changed.address, c.changedAddress) << c.request;
        EXPECT_EQ(s.changed.count, c.changedCount) << c.request;
    }
    EXPECT_EQ(s.mapping.coils[3], 1);
    // A later row tried to write registers 9 and 10, which runs past the table. The old value
    // shows that such a request is refused whole, not written as far as it fits.
    EXPECT_EQ(s.mapping.holdingRegisters[9], 0xABCD);
    EXPECT_EQ(
        (std::vector<int>{s.mapping.coils[4], s.mapping.coils[5], s.mapping.coils[6]}), (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(s.mapping.holdingRegisters[5], 0xBEEF); // written by the read/write request

    int result = 1;
    errno = 0;
    // Function 07 yields no reply at all and sets errno, unlike 08 in the table, which is answered
    // with exception 01.
    EXPECT_TRUE(s.answer(hex("01 07"), &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
    // A broadcast updates the tables and is not answered.
    EXPECT_TRUE(s.answer(hex("00 10 00 00 00 02 04 11 11 22 22"), &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s.mapping.holdingRegisters[0], 0x1111);
    EXPECT_EQ(s.mapping.holdingRegisters[1], 0x2222);
}

// 125 registers is the most one read may ask for: the TCP reply to it, 259 bytes, is the largest
// that fits the 260-byte frame buffer; one more is an illegal data value.
TEST(QvModbusContext, ARegisterReadStopsAt125)
{
    Slave s(true);
    s.mapping.init(0, 0, 200, 200);
    s.mapping.holdingRegisters[124] = 0x4142;
    s.mapping.inputRegisters[124] = 0x4344;
    for (const char* function : {"03", "04"}) {
        SCOPED_TRACE(function);
        // The length field can be zero here because finish() fills it in. 00 7D is 125 and 00 7E
        // is 126.
        const Bytes most = s.answer(hex(std::string("00 01 00 00 00 00 01 ") + function + " 00 00 00 7D"));
        ASSERT_EQ(most.size(), 259u);
        EXPECT_LE(most.size(), size_t(MaxFrameLength));
        EXPECT_EQ(most[8], 250);
        // Register data starts at byte 9, so register 124 has its high byte at 9 + 2 * 124 = 257.
        // The two tables hold different values there, which shows that each function reads its
        // own.
        EXPECT_EQ(most[257], std::string(function) == "03" ? 0x41 : 0x43);
        const Bytes over = s.answer(hex(std::string("00 02 00 00 00 00 01 ") + function + " 00 00 00 7E"));
        EXPECT_EQ(
            over, hex(std::string("00 02 00 00 00 03 01 ") + (std::string(function) == "03" ? "83" : "84") + " 03"));
    }
}

TEST(QvModbusContext, TcpRepliesCarryTheRequestTransaction)
{
    Slave s(true);
    // The table now begins at address 100, so request address 00 64 reads element 0, and address 0
    // lies below the table and gets exception 02.
    s.mapping.holdingRegisterStart = 100;
    s.mapping.holdingRegisters[0] = 7;
    EXPECT_EQ(s.answer(hex("12 34 00 00 00 00 05 03 00 64 00 01")), hex("12 34 00 00 00 05 05 03 02 00 07"));
    EXPECT_EQ(s.answer(hex("12 35 00 00 00 00 05 03 00 00 00 01")), hex("12 35 00 00 00 03 05 83 02"));
    EXPECT_EQ(s.answer(hex("12 36 00 00 00 00 05 06 00 65 00 09")), hex("12 36 00 00 00 06 05 06 00 65 00 09"));
    // The change is reported as the Modbus address 101, not as index 1 into the table.
    EXPECT_EQ(s.changed.address, 101);
}

} // namespace
