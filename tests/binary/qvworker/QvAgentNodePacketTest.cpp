/*
 * Pins the bytes that node packets put on the wire, the values they start with, and the
 * registration of their pack types. Expected bytes are assembled by hand from lengthPrefixed and
 * compared with wireText, so a reordered field shows up even when saving and loading still agree
 * with each other. roundTrip covers the other direction by loading a saved pack into a fresh one.
 * The last test calls the registration from two threads and then asks the shared factory for packs
 * by number.
 */
#include "binary/qvworker/QvAgentNodePacket.h"
#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPackManager.h"
#include "tests/binary/qvworker/QvPackBytes.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

std::string wireText(const QvNetPack& pack) { return str_fromUtf8(qvTestPackBytes(pack)); }

// Builds the expected form of a string field: a four-byte little-endian length, then the bytes.
// "ls" becomes 02 00 00 00 6c 73. The length counts bytes, not characters.
std::string lengthPrefixed(const std::string& s)
{
    const uint32_t n = uint32_t(s.size());
    return std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)} + s;
}

template <typename Pack>
Pack roundTrip(const Pack& pack)
{
    QvByteArray bytes;
    {
        QvDataStream out(&bytes, Qv::WriteOnly);
        pack.saveToStream(out);
    }
    Pack back;
    QvDataStream in(&bytes);
    back.loadFromStream(in);
    // A failed expectation does not stop the test, so the partly loaded pack is still returned and
    // compared by the caller.
    EXPECT_FALSE(in.hasError());
    return back;
}

} // namespace

TEST(QvAgentNodePacket, ExecPutsTheFlagBeforeTheSessionOnTheWire)
{
    QvNodePackExec exec;
    exec.runId = "n1:r1";
    exec.command = "ls";
    exec.cwd = "src";
    exec.timeoutMs = 300000;
    exec.session = "q0";
    // 300000 is 0x000493e0, hence e0 93 04 00 in little-endian order. The explicit length 4 is
    // needed because a plain C string would end at the zero byte. The single zero after it is the
    // flag, left at its default.
    const std::string expected = lengthPrefixed("n1:r1") + lengthPrefixed("ls") + lengthPrefixed("src")
        + std::string("\xe0\x93\x04\x00", 4) + std::string(1, '\0') + lengthPrefixed("q0");
    EXPECT_EQ(wireText(exec), expected);
    QvNodePackExec back = roundTrip(exec);
    EXPECT_EQ(back.session, "q0");
    EXPECT_EQ(back.timeoutMs, 300000);
}

TEST(QvAgentNodePacket, CancelAndHelloShareOneLayout)
{
    QvNodePackHello hello;
    hello.identity = "a";
    hello.version = "1.0.0";
    QvNodePackExecCancel cancel;
    cancel.runId = "a";
    cancel.session = "1.0.0";
    EXPECT_EQ(wireText(hello), wireText(cancel));
    EXPECT_EQ(wireText(hello), lengthPrefixed("a") + lengthPrefixed("1.0.0"));
}

TEST(QvAgentNodePacket, DefaultsAndRoundTrips)
{
    EXPECT_EQ(QvNodePackExecResult().exitCode, -1);
    EXPECT_EQ(QvNodePackTermQueryResult().intValue, -1);
    EXPECT_EQ(QvNodePackExec().timeoutMs, 120000);
    EXPECT_EQ(QvNodePackTermQueryResult().value4, 0);

    QvNodePackExecResult result;
    result.runId = "r";
    result.ok = true;
    result.exitCode = 3;
    result.timedOut = true;
    // Needs more than 32 bits; a duration cut to 32 bits would come back as 0.
    result.durationMs = int64_t(1) << 40;
    result.cwd = "/w";
    result.output = "输出";
    result.error = "e";
    result.backgroundStarted = true;
    QvNodePackExecResult r = roundTrip(result);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.durationMs, int64_t(1) << 40);
    EXPECT_EQ(r.output, "输出");
    EXPECT_TRUE(r.backgroundStarted);
    // The flag that confirms a background start comes last.
    EXPECT_EQ(wireText(result).back(), '\x01');

    QvNodePackTermQueryResult query;
    query.runId = "x";
    query.running = true;
    // Setting flag4 while flag2 stays clear exposes two flags swapped in the stream.
    query.flag4 = true;
    query.intValue = 7;
    query.value3 = -9;
    query.text = "t";
    query.error = "err";
    QvNodePackTermQueryResult q = roundTrip(query);
    EXPECT_TRUE(q.running && q.flag4 && !q.flag2);
    EXPECT_EQ(q.intValue, 7);
    EXPECT_EQ(q.value3, -9);
    EXPECT_EQ(q.error, "err");

    QvNodePackSessResult sess;
    sess.reqId = "n:s1";
    sess.ok = true;
    sess.extra = "x";
    sess.result = "q0";
    EXPECT_EQ(wireText(sess),
        lengthPrefixed("n:s1") + std::string(1, '\1') + lengthPrefixed("") + lengthPrefixed("x")
            + lengthPrefixed("q0"));
}

TEST(QvAgentNodePacket, TruncatedHelloAckKeepsTheFieldsNotRead)
{
    QvByteArray bytes;
    {
        QvDataStream out(&bytes, Qv::WriteOnly);
        // Only the first two fields are written, so the load runs out of data after ok and error.
        out << true << std::string("no");
    }
    QvNodePackHelloAck ack;
    ack.nodeName = "keep";
    ack.shell = "sh";
    QvDataStream in(&bytes);
    ack.loadFromStream(in);
    EXPECT_TRUE(in.hasError());
    EXPECT_TRUE(ack.ok);
    EXPECT_EQ(ack.error, "no");
    EXPECT_EQ(ack.nodeName, "keep");
    EXPECT_EQ(ack.shell, "sh");
}

TEST(QvAgentNodePacketThread, RegistrationRunsOnceFromTwoThreads)
{
    std::thread a(QvAgentNodePacketInit);
    std::thread b(QvAgentNodePacketInit);
    a.join();
    b.join();
    QvAgentNodePacketInit();
    QvNetPackManager* factory = QvNetPackManager::instance();
    EXPECT_TRUE(dynamic_cast<QvNodePackSessResult*>(factory->createPack(1011).get()));
    EXPECT_TRUE(dynamic_cast<QvNodePackHello*>(factory->createPack(1001).get()));
    EXPECT_TRUE(dynamic_cast<QvNodePackPong*>(factory->createPack(1009).get()));
    // Number 1012 must not be registered; a null result and a pack of some other type both count
    // as that.
    std::shared_ptr<QvNetPack> none = factory->createPack(1012);
    EXPECT_TRUE(!none || none->packetType() != 1012);
}
