/*
 * Tests the processor that turns packets into frames and received bytes back into queued packets,
 * plain or sealed. A frame is the byte aa, a 4-byte length that counts the whole frame, a 4-byte
 * type and the payload, with little-endian numbers; a sealed record is the frame's length in 4
 * bytes, the encrypted frame and a 16-byte tag. Bytes enter by append and parse, or by feed, and
 * leave by the take calls. Each direction of a sealed pair counts its records, so the receiver
 * must see them in the order they were sealed.
 */
#include "QvNet/QvNetPacketProcessor.h"
#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPackManager.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// A processor without a password writes plain frames. If the frame would pass the current limit,
// the result is empty.
QvByteArray echoFrame(const std::string& text)
{
    QvNetPacketProcessor p;
    QvNetPackEcho echo;
    echo.text = text;
    return p.formatPacket(&echo);
}

// Only stores the bytes; nothing is queued until the caller runs parse. The processor's own feed
// does both.
void feed(QvNetPacketProcessor& p, const QvByteArray& bytes) { p.append(bytes.constData(), bytes.size()); }

// Restores the frame limit a test lowers.
struct LimitGuard
{
    // The limit is static, so it holds for every processor in the process while the guard lives.
    // The destructor sets the default again and not the value found here, so guards are not meant
    // to be nested.
    explicit LimitGuard(int limit) { QvNetPackManager::s_maxPackSize = limit; }
    ~LimitGuard() { QvNetPackManager::s_maxPackSize = 10485760; }
};

// A pair of processors as the two ends of one sealed connection.
struct SealedPair
{
    QvNetPacketProcessor client, server;
    explicit SealedPair(
        const std::string& secret = QvNetPacketProcessor::secretText("0f8fad5b-d9cb-469f-a165-70867728950e", "token"))
    {
        // The flag tells the two ends apart: both derive the same key from the secret, but each
        // seals with the nonce base of its own direction.
        client.setPassword(secret, true);
        server.setPassword(secret, false);
    }
    // Each call uses up one count of the client, so the records must reach the server in call
    // order, with none left out.
    QvByteArray seal(const std::string& text)
    {
        QvNetPackEcho echo;
        echo.text = text;
        return client.formatPacket(&echo);
    }
};

// Accepts null as well: the cast of a null packet gives null, so a missing packet shows up as a
// wrong text and does not crash the test.
std::string echoText(const std::shared_ptr<QvNetPack>& pack)
{
    auto* echo = dynamic_cast<QvNetPackEcho*>(pack.get());
    return echo ? echo->text : "<not an echo>";
}

TEST(QvNetPacketProcessor, HandshakeReplyIsTheBareHeader)
{
    QvNetPacketProcessor p;
    QvNetPackHandRes reply;
    // Length 9 is the header alone, with type 2. The handshake below adds the 4 length bytes of
    // its empty uuid and so declares 0x0d = 13.
    EXPECT_EQ(qvTestHex(p.formatPacket(&reply)), "aa0900000002000000");
    QvNetPackHand hand;
    EXPECT_EQ(qvTestHex(p.formatPacket(&hand)), "aa0d0000000100000000000000");
}

TEST(QvNetPacketProcessor, AFrameSplitAtEveryByteIsParsedOnceComplete)
{
    QvByteArray frame = echoFrame("split");
    QvNetPacketProcessor p;
    for (int i = 0; i < frame.size(); ++i) {
        // The frame has 9 + 4 + 5 = 18 bytes. parse returns true for an unfinished frame too, so
        // it is hasPacket that tells waiting from done.
        EXPECT_FALSE(p.hasPacket()) << i;
        p.append(frame.constData() + i, 1);
        ASSERT_TRUE(p.parse()) << i;
    }
    EXPECT_EQ(echoText(p.takePacket()), "split");
    EXPECT_EQ(p.takePacket(), nullptr);
    // A lone head byte, or head plus length, is never examined.
    p.append("\xAA\x05\x00\x00\x00", 5);
    // A length of 5 is below the 9-byte header and would be refused once the header is complete,
    // so true here shows that parse is still waiting.
    EXPECT_TRUE(p.parse());
}

TEST(QvNetPacketProcessor, SeveralFramesInOneReadQueueInOrderAndAPartWaits)
{
    QvByteArray bytes = echoFrame("one");
    bytes.append(echoFrame("two"));
    QvByteArray third = echoFrame("three");
    // 10 of 18 bytes: the header and one byte of the text's length, so the cut falls inside a
    // number.
    bytes.append(third.left(10));
    QvNetPacketProcessor p;
    feed(p, bytes);
    ASSERT_TRUE(p.parse());
    EXPECT_EQ(echoText(p.takePacket()), "one");
    EXPECT_EQ(echoText(p.takePacket()), "two");
    EXPECT_FALSE(p.hasPacket());
    feed(p, third.mid(10));
    ASSERT_TRUE(p.parse());
    EXPECT_EQ(echoText(p.takePacket()), "three");
}

TEST(QvNetPacketProcessor, LargeFramesInReadSizedPiecesComeOutWholeAndInOrder)
{
    // The receiver makes room for a frame or record once its length has come; the next one may
    // begin in the same piece as the end of the last.
    const std::string big(300000, 'B'), bigger(700001, 'C');
    // In the plain run the first frame has 300013 bytes and ends inside the fifth piece, bytes
    // 262144 to 327679, which also holds the start of the second frame.
    for (const bool sealed : {false, true}) {
        SealedPair pair;
        QvNetPacketProcessor plain;
        QvNetPacketProcessor& receiver = sealed ? pair.server : plain;
        QvByteArray stream;
        for (const std::string* text : {&big, &bigger}) {
            QvNetPackEcho echo;
            echo.text = *text;
            stream.append(sealed ? pair.client.formatPacket(&echo) : echoFrame(*text));
        }
        stream.append(sealed ? pair.seal("tail") : echoFrame("tail"));
        std::vector<std::string> got;
        for (int at = 0; at < stream.size(); at += 65536) {
            receiver.append(stream.constData() + at, std::min(65536, stream.size() - at));
            ASSERT_TRUE(receiver.parse()) << sealed << " " << at;
            while (std::shared_ptr<QvNetPack> pack = receiver.takePacket())
                got.push_back(echoText(pack));
        }
        ASSERT_EQ(got.size(), 3u) << sealed;
        // Compared inside EXPECT_TRUE, so a mismatch does not print hundreds of thousands of
        // characters.
        EXPECT_TRUE(got[0] == big) << sealed;
        EXPECT_TRUE(got[1] == bigger) << sealed;
        EXPECT_EQ(got[2], "tail") << sealed;
    }
}

TEST(QvNetPacketProcessor, FedPiecesOfAnySizeGiveEveryPacketOnceAndInOrder)
{
    // feed takes whole records and frames from the piece itself when nothing waits before it,
    // and keeps only the unfinished rest; every way of cutting the stream gives the same packets.
    const std::vector<std::string> texts = {"one", "two", std::string(100000, 'x'), "", "tail"};
    for (const bool sealed : {false, true}) {
        // Pieces of 1 and 7 cut inside headers and record lengths; 1 << 20 is more than the whole
        // stream of about 100 KB, which then arrives in one call.
        for (const int piece : {1, 7, 29, 49, 4096, 65536, 1 << 20}) {
            SealedPair pair;
            QvNetPacketProcessor plain;
            QvNetPacketProcessor& receiver = sealed ? pair.server : plain;
            QvByteArray stream;
            for (const std::string& text : texts)
                stream.append(sealed ? pair.seal(text) : echoFrame(text));
            std::vector<std::string> got;
            for (int at = 0; at < stream.size(); at += piece) {
                ASSERT_TRUE(receiver.feed(stream.constData() + at, std::min(piece, stream.size() - at)))
                    << sealed << " " << piece << " " << at;
                while (std::shared_ptr<QvNetPack> pack = receiver.takePacket())
                    got.push_back(echoText(pack));
            }
            EXPECT_TRUE(got == texts) << sealed << " " << piece << ": " << got.size() << " packets";
        }
    }

    // A forged record or a bad frame in a fed piece fails it, and nothing of it is kept.
    for (const bool sealed : {false, true}) {
        SealedPair pair;
        QvNetPacketProcessor plain;
        QvNetPacketProcessor& receiver = sealed ? pair.server : plain;
        QvByteArray bad = sealed ? pair.seal("forged") : echoFrame("bad head");
        // In a record, byte 6 lies behind the 4 length bytes, in the encrypted part, so the length
        // still fits and it is the tag check that must fail. In a plain frame byte 0 is the head,
        // and aa becomes ab.
        bad[sealed ? 6 : 0] ^= 0x01;
        QvByteArray piece = bad;
        piece.append(sealed ? pair.seal("after") : echoFrame("after"));
        QvTestConsole console;
        EXPECT_FALSE(receiver.feed(piece.constData(), piece.size())) << sealed;
        EXPECT_FALSE(receiver.hasPacket()) << sealed;
        EXPECT_EQ(console.take(),
            sealed ? "[WARNING] QvNetPacketProcessor: ChaCha20-Poly1305 校验失败(篡改或非法密文)\n"
                   : "[WARNING] pack head error\n")
            << sealed;
    }
}

TEST(QvNetPacketProcessor, TakingByTypeKeepsTheOrderOfTheRest)
{
    QvNetPacketProcessor p;
    QvNetPackHand hand;
    QvNetPackHandRes reply;
    QvByteArray bytes = p.formatPacket(&hand);
    bytes.append(echoFrame("e"));
    bytes.append(p.formatPacket(&reply));
    feed(p, bytes);
    ASSERT_TRUE(p.parse());
    EXPECT_EQ(p.takePacketByType(9), nullptr);
    // The queue holds types 1, 3, 2. The miss for 9 removed nothing, and taking 3 out of the
    // middle must leave 1 and then 2.
    EXPECT_EQ(p.takePacketByType(3)->packetType(), 3);
    EXPECT_EQ(p.takePacket()->packetType(), 1);
    EXPECT_EQ(p.takePacket()->packetType(), 2);
    feed(p, echoFrame("x"));
    ASSERT_TRUE(p.parse());
    p.clearPacket();
    EXPECT_EQ(p.takePacket(), nullptr);
}

TEST(QvNetPacketProcessor, TheNextFrameStartsAtTheDeclaredLengthWhateverTheLoaderRead)
{
    struct Case
    {
        const char* frame;
        const char* text;
    } cases[] = {
        // The string is followed by four bytes nobody reads.
        {"aa1200000003000000"
         "01000000"
         "41"
         "deadbeef",
            "A"},
        // The string claims 100 bytes but the frame ends after 2: the loader fails inside its frame.
        {"aa0f00000003000000"
         "64000000"
         "4142",
            ""},
    };
    // The declared lengths are 0x12 = 18, which is 9 + 4 + 1 and the 4 unread bytes, and 0x0f =
    // 15, which is 9 + 4 + 2. The reply appended below must be found right there. A payload that
    // does not load is no parse error: its packet is still queued, with an empty text.
    for (const Case& c : cases) {
        QvByteArray bytes = qvTestFromHex(c.frame);
        bytes.append(qvTestFromHex("aa0900000002000000"));
        QvNetPacketProcessor p;
        feed(p, bytes);
        ASSERT_TRUE(p.parse()) << c.frame;
        EXPECT_EQ(echoText(p.takePacket()), c.text) << c.frame;
        EXPECT_EQ(p.takePacket()->packetType(), 2) << c.frame;
    }
}

TEST(QvNetPacketProcessor, BadFramesAreRefusedWithTheirMessages)
{
    LimitGuard limit(64);
    struct Case
    {
        const char* hex;
        const char* message;
    } cases[] = {
        {"bb0900000002000000", "[WARNING] pack head error\n"},
        {"aa0800000002000000", "[WARNING] pack size error: 8 (global limit 64)\n\n"},
        {"aaffffffff02000000", "[WARNING] pack size error: -1 (global limit 64)\n\n"},
        {"aa4100000002000000", "[WARNING] pack size error: 65 (global limit 64)\n\n"},
        {"aa0900000004000000", "[WARNING] create pack failed type = 4\n\n"},
    };
    // A length must lie between the 9 header bytes and the limit, so 8, -1 and 65 (0x41) fail on
    // it; the last case has a valid length, but no packet can be created for type 4.
    for (const Case& c : cases) {
        QvNetPacketProcessor p;
        QvByteArray bytes = echoFrame("kept");
        bytes.append(qvTestFromHex(c.hex));
        feed(p, bytes);
        QvTestConsole console;
        EXPECT_FALSE(p.parse()) << c.hex;
        EXPECT_EQ(console.take(), c.message) << c.hex;
        EXPECT_EQ(echoText(p.takePacket()), "kept") << c.hex; // queued before the error
        feed(p, echoFrame("after")); // the buffer was emptied: the next frame parses
        EXPECT_TRUE(p.parse()) << c.hex;
        EXPECT_EQ(echoText(p.takePacket()), "after") << c.hex;
    }
}

TEST(QvNetPacketProcessor, AFrameOfExactlyTheLimitPassesAndOneByteMoreIsRefusedBothWays)
{
    // Echo frame: 9 header bytes, 4 length bytes, then the text.
    LimitGuard limit(64);
    // 51 characters, so that 9 + 4 + 51 = 64.
    std::string fits(64 - 13, 'x');
    QvByteArray frame = echoFrame(fits);
    ASSERT_EQ(frame.size(), 64);
    QvNetPacketProcessor p;
    feed(p, frame);
    ASSERT_TRUE(p.parse());
    EXPECT_EQ(echoText(p.takePacket()), fits);

    QvTestConsole console;
    // formatPacket reports the excess on the console and returns no bytes, so a caller never gets
    // a cut frame to send.
    EXPECT_TRUE(echoFrame(fits + "y").isEmpty());
    EXPECT_EQ(
        console.take(), "[ERROR] formatPacket: QvDataStream: writeRawData exceeds max size (global limit 64)\n\n");

    // Sealing: the limit is the frame's, whatever the record adds around it.
    SealedPair pair;
    QvByteArray record = pair.seal(fits);
    // The 20 extra bytes are 4 for the record's length and 16 for the tag; 84 bytes pass although
    // the limit is 64.
    ASSERT_EQ(record.size(), 64 + 20);
    feed(pair.server, record);
    ASSERT_TRUE(pair.server.parse());
    EXPECT_EQ(echoText(pair.server.takePacket()), fits);
    QvTestConsole sealedConsole;
    EXPECT_TRUE(pair.seal(fits + "y").isEmpty());
    EXPECT_EQ(sealedConsole.take(),
        "[ERROR] formatPacket: QvDataStream: writeRawData exceeds max size (global limit 64)\n\n");
}

TEST(QvNetPacketProcessor, SealedRecordsCarryTheirFrameAndCountNonces)
{
    SealedPair pair;
    QvByteArray first = pair.seal("hello");
    QvByteArray plain = echoFrame("hello");
    ASSERT_EQ(first.size(), plain.size() + 20);
    // For hello this is 9 + 4 + 5 = 18, and the record has 38 bytes. The length is not encrypted,
    // as the receiver needs it to know how much to wait for.
    EXPECT_EQ(qvTestHex(first.left(4)), qvTestHex(plain.mid(1, 4))); // n is the frame's length
    QvByteArray second = pair.seal("hello");
    EXPECT_NE(qvTestHex(first), qvTestHex(second)); // the counter moved on
    // Both records lie in the buffer at once, and one parse must open them under the counts 0 and
    // 1.
    QvByteArray both = first;
    both.append(second);
    feed(pair.server, both);
    ASSERT_TRUE(pair.server.parse());
    EXPECT_EQ(echoText(pair.server.takePacket()), "hello");
    EXPECT_EQ(echoText(pair.server.takePacket()), "hello");

    // A large frame has no room left behind it for the tag: the record still comes out whole.
    const std::string large(100000, 'L');
    feed(pair.server, pair.seal(large));
    ASSERT_TRUE(pair.server.parse());
    EXPECT_EQ(echoText(pair.server.takePacket()), large);

    // The reverse direction has its own base: the client opens what the server seals.
    QvNetPackHandRes reply;
    feed(pair.client, pair.server.formatPacket(&reply));
    ASSERT_TRUE(pair.client.parse());
    EXPECT_EQ(pair.client.takePacket()->packetType(), 2);
}

TEST(QvNetPacketProcessor, NoncesAreFourBaseBytesAndABigEndianCounter)
{
    QvByteArray base = qvTestFromHex("0102030405060708090a0b0c");
    EXPECT_EQ(qvTestHex(QvNetPacketProcessor::perPacketNonce(base, 0)), "010203040000000000000000");
    EXPECT_EQ(qvTestHex(QvNetPacketProcessor::perPacketNonce(base, 1)), "010203040000000000000001");
    // Only the first 4 bytes of the 12-byte base are used; the counter fills the other 8, highest
    // byte first, whatever the base holds there.
    EXPECT_EQ(qvTestHex(QvNetPacketProcessor::perPacketNonce(base, 0x0102030405060708ull)), "010203040102030405060708");
}

TEST(QvNetPacketProcessor, FlippingAnyBitOfARecordFailsItAndTheCounterStillAdvances)
{
    SealedPair reference;
    // The record has 17 + 20 = 37 bytes, so 296 bits. Each flip gets a fresh pair and is therefore
    // tried on count 0.
    const int bits = reference.seal("bits").size() * 8;
    for (int bit = 0; bit < bits; ++bit) {
        SealedPair pair;
        QvByteArray record = pair.seal("bits");
        // Bit 12, for example, is in byte 1 with the mask 0x10.
        record.data()[bit / 8] ^= char(1 << (bit % 8));
        // Sealed as the client's second record, so under count 1.
        QvByteArray rest = pair.seal("next");
        feed(pair.server, record);
        QvTestConsole console;
        bool ok = pair.server.parse();
        std::string log = console.take();
        // The first 32 bits are the length, 17. Flipping bit 1 makes it 19, and the server waits
        // for 2 more bytes; bit 0 makes it 16, and the tag no longer fits; bit 31 makes it
        // negative.
        if (bit < 32) {
            // A damaged length either waits for bytes that never come, is out of range, or fails to open.
            if (ok) {
                pair.server.clear();
                continue;
            }
        }
        ASSERT_FALSE(ok) << bit;
        // Refused by its range, with another message; the next record is tried only after a record
        // that failed to open.
        if (log.find("crypto pack len error") != std::string::npos)
            continue;
        EXPECT_EQ(log, "[WARNING] QvNetPacketProcessor: ChaCha20-Poly1305 校验失败(篡改或非法密文)\n") << bit;
        // Both buffers were emptied; the next record opens under counter 1.
        feed(pair.server, rest);
        // If the failure had left the server's count at 0, this record, sealed under 1, would fail
        // as well.
        ASSERT_TRUE(pair.server.parse()) << bit;
        EXPECT_EQ(echoText(pair.server.takePacket()), "next") << bit;
    }
}

TEST(QvNetPacketProcessor, AnEmptySealedRecordNeverCountsAsOpened)
{
    SealedPair pair;
    // n = 0 and a 16-byte tag: nothing inside, so it cannot be a frame.
    QvByteArray record = qvTestFromHex("00000000");
    record.append(QvByteArray(std::string(16, '\0').data(), 16));
    // These 20 bytes are a complete record for n = 0, so the server tries to open it at once and
    // has to report a failure, not a success with no content.
    feed(pair.server, record);
    QvTestConsole console;
    EXPECT_FALSE(pair.server.parse());
    EXPECT_NE(console.take().find("ChaCha20-Poly1305"), std::string::npos);
    // Refused on the 4 length bytes alone, with nothing behind them.
    feed(pair.server, qvTestFromHex("ffffffff"));
    QvTestConsole console2;
    EXPECT_FALSE(pair.server.parse());
    EXPECT_EQ(console2.take(), "[WARNING] crypto pack len error: -1 (global limit 10485760)\n\n");
}

TEST(QvNetPacketProcessor, AnEmptySecretOnlyTurnsSealingOff)
{
    SealedPair pair;
    QvByteArray first = pair.seal("a");
    feed(pair.server, first.left(6)); // half a record stays buffered
    ASSERT_TRUE(pair.server.parse());
    // From this call on the client writes plain frames, as the bare 9-byte reply below shows.
    pair.client.setPassword("", true);
    QvNetPackHandRes reply;
    EXPECT_FALSE(pair.client.isSealing());
    EXPECT_EQ(qvTestHex(pair.client.formatPacket(&reply)), "aa0900000002000000");
    pair.client.setPassword(QvNetPacketProcessor::secretText("0f8fad5b-d9cb-469f-a165-70867728950e", "token"), true);
    // Sealing again starts a fresh count, so the first record is sealed as before.
    EXPECT_EQ(qvTestHex(pair.seal("a")), qvTestHex(first));
}

TEST(QvNetPacketProcessor, DerivationMatchesAnIndependentComputation)
{
    std::string secret = QvNetPacketProcessor::secretText("0f8fad5b-d9cb-469f-a165-70867728950e", "s3cret");
    EXPECT_EQ(secret.substr(0, 2), QvNetPacketProcessor::kSecretPrefix);
    EXPECT_EQ(std::string(QvNetPacketProcessor::kClientToServerLabel).size(), 29u);
    EXPECT_EQ(std::string(QvNetPacketProcessor::kServerToClientLabel).size(), 29u);
    QvByteArray key, toServer, toClient;
    // One key serves both directions; the two nonce bases keep their records apart.
    QvNetPacketProcessor::deriveKeyNonce(secret, key, toServer, toClient);
    // The Python side reads the secret and the two labels as three lines, so none of them may
    // contain a line break. The labels are passed in from the C++ constants, so the comparison
    // covers the derivation and not the wording of the labels.
    std::string script = std::string("import sys\nsys.path.insert(0, '") + QV_TEST_PEERS
        + "')\nimport qvnet_peer\n"
          "secret, c2s, s2c = [l.rstrip('\\n').encode() for l in sys.stdin]\n"
          "print(' '.join(x.hex() for x in qvnet_peer.derive(secret, c2s, s2c)))\n";
    std::string out = qvTestPython(script,
        secret + "\n" + QvNetPacketProcessor::kClientToServerLabel + "\n" + QvNetPacketProcessor::kServerToClientLabel
            + "\n");
    // Python's print joins the three hex values with spaces and ends the line, and the expected
    // text has the same form.
    EXPECT_EQ(out, qvTestHex(key) + " " + qvTestHex(toServer) + " " + qvTestHex(toClient) + "\n");
}

} // namespace
