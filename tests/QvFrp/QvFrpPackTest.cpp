/*
 * Checks the tunnel packets byte by byte, without any network. Small helpers turn a packet into
 * its payload bytes and convert between bytes and spaced hex text. The tests compare payloads and
 * frames with literal bytes, read packets back through the shared pack manager, and feed damaged
 * counts to a load. The last test seals data packets and compares each record with the seal of the
 * same fields written as one stream. The pack manager and its size limit are shared by the
 * process, so registrations and limit changes outlast a single test.
 */
#include "QvFrp/QvFrpPack.h"
#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPackManager.h"
#include "QvNet/QvNetPacketProcessor.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const QvByteArray& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < bytes.size(); ++i) {
        // The unsigned cast keeps bytes from 0x80 up from becoming negative indexes: 0xAA gives
        // digits[10] twice. The space goes in only once something is there, so none leads or
        // trails.
        const auto b = static_cast<unsigned char>(bytes.constData()[i]);
        out += std::string(out.empty() ? "" : " ") + digits[b >> 4] + digits[b & 15];
    }
    return out;
}

QvByteArray payload(const QvNetPack& pack)
{
    QvByteArray out;
    QvDataStream stream(&out, Qv::WriteOnly);
    pack.saveToStream(stream);
    return out;
}

QvByteArray fromHex(const std::string& text)
{
    std::string bytes;
    // Each step of 3 skips two digits and a space; "FF 70" is read at 0 and 3.
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        bytes += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return QvByteArray(bytes.data(), static_cast<int>(bytes.size()));
}

TEST(QvFrpPack, PayloadsAndTheirFrameOnTheWire)
{
    QvFrpHand hand;
    hand.ports = {6000, 6001};
    // The count 2 comes first, then each port in four bytes, lowest first: 6000 is 0x1770, so 70
    // 17 00 00.
    EXPECT_EQ(hex(payload(hand)), "02 00 00 00 70 17 00 00 71 17 00 00");
    QvNetPacketProcessor plain;
    // The length 0x15 is 21 and counts the whole frame: 9 header bytes and 12 of payload.
    EXPECT_EQ(hex(plain.formatPacket(&hand)), "AA 15 00 00 00 0B 00 00 00 02 00 00 00 70 17 00 00 71 17 00 00");
    EXPECT_EQ(hex(payload(QvFrpHand())), "00 00 00 00");
    // Three numbers and then the data's length, which is written even when it is zero.
    EXPECT_EQ(hex(payload(QvFrpTrans(FrpTrans_Close, 7001, 0))), "02 00 00 00 59 1B 00 00 00 00 00 00 00 00 00 00");

    // Every packet reads back what it wrote, through the factory's creators.
    QvFrpPacketInit();
    QvFrpPacketInit(); // twice, and after the framework's own registration: one creator each
    QvFrpHandRes refused;
    refused.code = 1;
    refused.message = "server port 7001 already used by another client";
    // The explicit length keeps the leading zero byte: the data is 00 78 FF.
    QvFrpTrans data(FrpTrans_Data, 7001, 3, QvByteArray("\0x\xff", 3));
    for (const QvNetPack* sent : std::initializer_list<const QvNetPack*>{&hand, &refused, &data}) {
        std::shared_ptr<QvNetPack> got = QvNetPackManager::instance()->createPack(sent->packetType());
        ASSERT_TRUE(got) << sent->packetType();
        const QvByteArray bytes = payload(*sent);
        QvDataStream in(&bytes);
        got->loadFromStream(in);
        EXPECT_FALSE(in.hasError());
        EXPECT_EQ(payload(*got), bytes) << sent->packetType();
    }
}

TEST(QvFrpPack, ADamagedPortCountLeavesNoPorts)
{
    const struct
    {
        const char* bytes;
        // FF FF FF FF reads as -1, while 3 ports would need 12 bytes and only 8 follow.
        const char* error;
    } cases[] = {
        {"FF FF FF FF 70 17 00 00", "QvDataStream: invalid vector size"},
        {"03 00 00 00 70 17 00 00 71 17 00 00", "QvDataStream: vector size exceeds available buffer"},
    };
    for (const auto& c : cases) {
        const QvByteArray bytes = fromHex(c.bytes);
        QvDataStream in(&bytes);
        QvFrpHand hand;
        // Starts with a port so that an empty list afterwards proves the failed load cleared it.
        hand.ports = {1};
        hand.loadFromStream(in);
        EXPECT_TRUE(hand.ports.empty()) << c.bytes;
        EXPECT_EQ(in.errorString(), c.error);
    }
    // A stream that failed already takes nothing more.
    QvByteArray out;
    QvDataStream stream(&out, Qv::WriteOnly);
    stream.setError("earlier");
    QvFrpHand hand;
    hand.ports = {1, 2};
    hand.saveToStream(stream);
    EXPECT_TRUE(out.isEmpty());
}

// The data packet as one stream of its fields, bytes included: the record a sealing end must
// send for it, whichever way it seals them.
class WholeTrans : public QvNetPack
{
public:
    explicit WholeTrans(const QvFrpTrans& trans) : m_trans(trans) {}
    int packetType() const override { return FrpPack_Trans; }
    void saveToStream(QvDataStream& stream) const override
    {
        // The order must match the payload of QvFrpTrans, or the records compared below would
        // differ.
        stream << m_trans.op << m_trans.serverPort << m_trans.connectId << m_trans.data;
    }

private:
    // Only a reference, so the packet must outlive this wrapper.
    const QvFrpTrans& m_trans;
};

TEST(QvFrpPack, ASealedDataRecordIsTheSealOfItsWholeFrame)
{
    QvFrpPacketInit();
    const std::string secret = QvNetPacketProcessor::secretText("0f8fad5b-d9cb-469f-a165-70867728950e", "token");
    QvNetPacketProcessor sealer, wholeSealer, opener;
    sealer.setPassword(secret, true);
    wholeSealer.setPassword(secret, true);
    opener.setPassword(secret, false);
    for (const int size : {0, 3, 65536, 100000}) {
        QvByteArray bytes;
        for (int i = 0; i < size; ++i)
            bytes.push_back(char(i * 7));
        // The size doubles as the connection id, which ties each opened packet to its round.
        const QvFrpTrans data(FrpTrans_Data, 7001, size, bytes);
        const QvByteArray record = sealer.formatPacket(&data);
        const WholeTrans whole(data);
        EXPECT_EQ(record, wholeSealer.formatPacket(&whole)) << size;
        ASSERT_TRUE(opener.feed(record.constData(), record.size())) << size;
        auto got = std::dynamic_pointer_cast<QvFrpTrans>(opener.takePacket());
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(got->connectId, size);
        EXPECT_TRUE(got->data == bytes) << size;
    }

    // The frame limit holds for the bytes sealed from their own place: 9 header bytes, three
    // numbers and the length take 25, the rest may be data.
    QvNetPackManager::s_maxPackSize = 64;
    // 25 + 39 bytes is exactly 64; the next packet has one byte more and is refused.
    const QvFrpTrans fits(FrpTrans_Data, 7001, 1, QvByteArray(std::string(64 - 25, 'x').data(), 64 - 25));
    const QvFrpTrans over(FrpTrans_Data, 7001, 1, QvByteArray(std::string(64 - 24, 'x').data(), 64 - 24));
    QvTestConsole console;
    const QvByteArray fitting = sealer.formatPacket(&fits);
    // Sealing adds 20 bytes, which the limit of 64 does not count.
    EXPECT_EQ(fitting.size(), 64 + 20);
    EXPECT_TRUE(sealer.formatPacket(&over).isEmpty());
    // Restored before the remaining checks, since a limit of 64 would also refuse larger packets
    // in later tests.
    QvNetPackManager::s_maxPackSize = 10485760;
    EXPECT_EQ(
        console.take(), "[ERROR] formatPacket: QvDataStream: writeRawData exceeds max size (global limit 64)\n\n");
    const WholeTrans whole(fits);
    EXPECT_EQ(fitting, wholeSealer.formatPacket(&whole));
}

} // namespace
