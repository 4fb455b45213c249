/*
 * Checks the payload bytes of the file transfer packets and what a loader does with damaged input.
 * Packets are written through payloadOf and read back through reloaded, which reports stream
 * errors; the tests then compare fields or exact hex. Lists go out as a count followed by their
 * strings, and a bad count or a short list must end in a stream error with empty lists. The last
 * test uses the shared packet factory instead, after registering the types twice.
 */
#include "QvNet/QvNetPackFile.h"
#include "NetPackTestSupport.h"
#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetPackManager.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

namespace {

// The stream is given a pointer to bytes, so bytes must stay alive until the load is done. Errors
// are reported with EXPECT, since gtest's ASSERT macros return without a value and cannot be used
// in a function returning T.
template <typename T>
T reloaded(const QvNetPack& pack)
{
    const QvByteArray bytes = payloadOf(pack);
    QvDataStream stream(&bytes);
    T copy;
    copy.loadFromStream(stream);
    EXPECT_FALSE(stream.hasError()) << stream.errorString();
    return copy;
}

} // namespace

TEST(QvNetPackFile, DefaultRequestIsTwentyBytes)
{
    // Five little-endian fields of 4 bytes: op 2, taskId -1, the length 0 of path, then the counts
    // 0 of names and kinds.
    EXPECT_EQ(qvTestHex(payloadOf(QvNetPackFileOperatorReq())), "02000000ffffffff000000000000000000000000");
}

TEST(QvNetPackFile, EveryPacketReadsBackWhatItWrote)
{
    QvNetPackFileOperatorReq req;
    req.op = 5;
    req.taskId = 3;
    req.path = "dst";
    req.names = {"dst", "dst/a.txt"};
    req.kinds = {"dir", std::string(32, 'c')};
    const auto req2 = reloaded<QvNetPackFileOperatorReq>(req);
    EXPECT_EQ(req2.op, 5);
    EXPECT_EQ(req2.taskId, 3);
    EXPECT_EQ(req2.path, "dst");
    EXPECT_EQ(req2.names, req.names);
    EXPECT_EQ(req2.kinds, req.kinds);

    QvNetPackFileOperatorRes res;
    res.taskId = 9;
    res.ok = true;
    res.peerTaskId = 4;
    res.names = {"/", "docs/"};
    const auto res2 = reloaded<QvNetPackFileOperatorRes>(res);
    EXPECT_EQ(res2.taskId, 9);
    EXPECT_TRUE(res2.ok);
    EXPECT_EQ(res2.peerTaskId, 4);
    EXPECT_EQ(res2.names, res.names);
    EXPECT_TRUE(res2.kinds.empty());

    QvNetPackFileReq fileReq;
    fileReq.taskId = 1;
    fileReq.peerTaskId = 2;
    fileReq.fileIndex = 3;
    // The low 32 bits of 5 << 32 are zero, so an offset cut to 32 bits on the way would come back
    // as 0.
    fileReq.offset = int64_t(5) << 32;
    const auto fileReq2 = reloaded<QvNetPackFileReq>(fileReq);
    EXPECT_EQ(fileReq2.fileIndex, 3);
    EXPECT_EQ(fileReq2.offset, int64_t(5) << 32);
    // Three 4-byte numbers and the 8-byte offset.
    EXPECT_EQ(payloadOf(fileReq).size(), 20);

    QvNetPackFileRes block;
    block.taskId = 6;
    block.peerTaskId = 7;
    block.data = QvByteArray("xyz", 3);
    block.fileIndex = 0;
    block.fileSize = 3;
    const auto block2 = reloaded<QvNetPackFileRes>(block);
    EXPECT_EQ(block2.peerTaskId, 7);
    EXPECT_EQ(qvTestHex(block2.data), "78797a");
    EXPECT_EQ(block2.fileSize, 3);
    // A full block stays well inside the frame limit: 24 bytes besides the data.
    block.data = QvByteArray(std::string(131072, 'x').data(), 131072);
    EXPECT_EQ(payloadOf(block).size(), 131072 + 24);

    QvNetPackFileResult result;
    result.peerTaskId = 8;
    result.ok = true;
    EXPECT_EQ(qvTestHex(payloadOf(result)), "0800000001");
}

TEST(QvNetPackFile, ListCountsStayLittleEndianInABigEndianStream)
{
    QvNetPackFileOperatorReq req;
    req.op = 1;
    req.names = {"ab"};
    // Numbers and string lengths follow the stream's order, so the length of ab is 00000002, while
    // the names count 1 stays 01000000.
    EXPECT_EQ(qvTestHex(payloadOf(req, QvDataStream::BigEndian)),
        "00000001ffffffff00000000"
        "01000000"
        "000000026162"
        "00000000");
}

TEST(QvNetPackFile, DamagedListsLeaveTheStreamInError)
{
    struct Case
    {
        const char* hex;
        const char* error;
    };
    const Case cases[] = {
        // op, taskId, empty path, then a names count of -1
        {"0100000000000000"
         "00000000"
         "ffffffff",
            "QvDataStream: invalid vector size"},
        // a count of 3 with two strings present
        {"0100000000000000"
         "00000000"
         "03000000"
         "0100000061"
         "0100000062",
            "QvDataStream: read out of range"},
    };
    for (const Case& c : cases) {
        const std::string hex = c.hex;
        QvByteArray bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            const char byte = char(std::stoi(hex.substr(i, 2), nullptr, 16));
            bytes.append(&byte, 1);
        }
        QvDataStream stream(&bytes);
        QvNetPackFileOperatorReq req;
        req.loadFromStream(stream);
        EXPECT_TRUE(stream.hasError()) << c.hex;
        EXPECT_EQ(stream.errorString(), c.error);
        // In the second case two strings are read before the third runs out of bytes; the partly
        // read list must still be dropped whole.
        EXPECT_TRUE(req.names.empty());
        EXPECT_TRUE(req.kinds.empty());
    }
}

TEST(QvNetPackFile, FactoryKnowsTheFiveTypes)
{
    QvNetFileTrans::registPack();
    QvNetFileTrans::registPack();
    QvNetPackManager* manager = QvNetPackManager::instance();
    for (int type = 5; type <= 9; ++type) {
        const std::shared_ptr<QvNetPack> pack = manager->createPack(type);
        ASSERT_TRUE(pack) << type;
        EXPECT_EQ(pack->packetType(), type);
        // pack still holds the first object while the second is made, so different pointers mean
        // two objects and not a reused address.
        EXPECT_NE(pack, manager->createPack(type));
    }
    EXPECT_FALSE(manager->createPack(4));
    EXPECT_FALSE(manager->createPack(10));
    for (int type : {3, 11})
        EXPECT_FALSE(QvNetFileTrans::isFilePack(type)) << type;
    // This range is wider than the factory's: 4 and 10 count as file packets although createPack
    // gives nothing for them.
    for (int type : {4, 7, 10})
        EXPECT_TRUE(QvNetFileTrans::isFilePack(type)) << type;
}
