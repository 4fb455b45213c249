/*
 * Checks the wire format of the agent hub's packets and the compression of the texts they carry. A
 * table of sample packets drives the format tests: each sample holds a packet and the same values
 * as JSON, a Python script encodes the JSON, and the frames of both sides must agree byte for byte
 * before the script's frame is read back through the packet factory. The factory is shared by the
 * process and has to be filled by QvAgentHubPacketInit before anything can be created or parsed.
 * The compression tests likewise measure results against Python's zlib, so the code under test is
 * not its own judge. Further tests cover optional trailing fields, size limits and concurrent
 * registration.
 */
#include "binary/qvworker/QvAgentHubPacket.h"
#include "QvCore/QvCompress.h"
#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPackManager.h"
#include "QvNet/QvNetPacketProcessor.h"
#include "tests/binary/qvworker/QvPackBytes.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <thread>

namespace {

// The hub frames as an independent encoder writes them: one line of JSON in ({"type", "fields"}),
// one line out ("<type> <frame hex>").
const char* const kPythonEncoder = R"(
import json, struct, sys
S, B, I, Q, U = 's', '?', 'i', 'q', 'B'
L = {
 1101: [('agentId', S), ('name', S), ('version', S), ('rootDir', S), ('project', S), ('modelName', S),
        ('nodesJson', S), ('contextWindow', I), ('modelWindowsJson', S), ('botsJson', S),
        ('toolsJson', S)],
 1102: [('accepted', B), ('reason', S), ('acceptTasks', B), ('serverTimeMs', Q)],
 1103: [('busy', B), ('round', I), ('taskId', S), ('nodesJson', S)],
 1104: [('taskId', S), ('body', S), ('enc', U)],
 1105: [('taskId', S)],
 1106: [('what', S)],
 1107: [('taskId', S), ('type', S), ('data', S), ('enc', U)],
 1108: [('taskId', S), ('result', S), ('enc', U)],
 1109: [('taskId', S), ('text', S)],
 1110: [('taskId', S), ('text', S)],
 1111: [('taskId', S), ('reason', S)],
 1112: [('reqId', S), ('op', S), ('body', S)],
 1113: [('reqId', S), ('ok', B), ('error', S), ('data', S), ('size', Q), ('mtime', Q), ('truncated', B), ('enc', U)],
 1114: [('reqId', S), ('channelId', S)],
 1115: [('reqId', S), ('ok', B), ('error', S), ('infoJson', S), ('enc', U)],
 1116: [('reqId', S), ('taskId', S), ('bot', S), ('task', S)],
 1117: [('reqId', S), ('ok', B), ('error', S), ('subTaskId', S), ('botName', S)],
 1118: [('taskId', S)],
}
def field(kind, value):
    if kind == S:
        raw = value.encode('utf-8')
        return struct.pack('<i', len(raw)) + raw
    return struct.pack('<' + kind, value)
for line in sys.stdin:
    packet = json.loads(line)
    t = packet['type']
    payload = b''.join(field(kind, packet['fields'][name]) for name, kind in L[t])
    print(t, (struct.pack('<BiI', 0xAA, 9 + len(payload), t) + payload).hex())
)";

// One packet of every type with values unlike the defaults, and the same values for the encoder.
struct Golden
{
    // Held by the base type so that one vector can carry every packet class; the tests recover the
    // real class with typeid on the dereferenced pointer.
    std::shared_ptr<QvNetPack> pack;
    // Keyed by the names in the encoder's table. The script looks up each name of the packet's
    // type, so a missing key ends it with an error instead of encoding a default.
    Json::Value fields;
};

// Lets a sample be written as one lambda that fills the packet and its JSON twin together. The
// JSON starts as an object, so it is valid even before the first key is set.
template <typename Pack, typename Fill>
Golden golden(Fill fill)
{
    auto pack = std::make_shared<Pack>();
    Json::Value fields(Json::objectValue);
    fill(*pack, fields);
    return {pack, fields};
}

// The samples must stay in ascending order of type number without gaps, because the both-ways test
// counts the expected type up by one per entry. Every call builds new packets, so a test may
// change its own copies. A new packet type needs an entry here, a row in the encoder's table and
// the counts of 18 raised.
std::vector<Golden> goldenPackets()
{
    return {
        golden<QvHubPackHello>([](QvHubPackHello& p, Json::Value& f) {
            // The chained assignment runs from right to left: the member is set first and the JSON
            // takes its value from it, so the two sides cannot drift apart through a typing slip.
            f["agentId"] = p.agentId = "agent-7";
            f["name"] = p.name = "小助手";
            f["version"] = p.version = "2.1.0";
            f["rootDir"] = p.rootDir = "/srv/work";
            f["project"] = p.project = "";
            f["modelName"] = p.modelName = "qwen";
            f["nodesJson"] = p.nodesJson = R"([{"name":"n1"}])";
            // A negative value shows that the field is signed on both sides: as a little-endian
            // 32-bit integer, -5 is fb ff ff ff.
            f["contextWindow"] = p.contextWindow = -5;
            f["modelWindowsJson"] = p.modelWindowsJson = R"({"qwen":32000})";
            f["botsJson"] = p.botsJson = "[]";
            f["toolsJson"] = p.toolsJson = R"(["read_file","write_file"])";
        }),
        golden<QvHubPackHelloAck>([](QvHubPackHelloAck& p, Json::Value& f) {
            f["accepted"] = p.accepted = true;
            f["reason"] = p.reason = "维护";
            f["acceptTasks"] = p.acceptTasks = false;
            // The 64-bit fields are set in two steps, since the explicit Json::Int64 picks the
            // JSON integer constructor whatever integer type the member has.
            p.serverTimeMs = 1765800000123;
            f["serverTimeMs"] = Json::Int64(p.serverTimeMs);
        }),
        golden<QvHubPackHeartbeat>([](QvHubPackHeartbeat& p, Json::Value& f) {
            f["busy"] = p.busy = true;
            // The largest signed 32-bit value, written as ff ff ff 7f, fills the field to its
            // upper end.
            f["round"] = p.round = 2147483647;
            f["taskId"] = p.taskId = "t-1";
            f["nodesJson"] = p.nodesJson = "[]";
        }),
        golden<QvHubPackTaskSubmit>([](QvHubPackTaskSubmit& p, Json::Value& f) {
            f["taskId"] = p.taskId = "t-2";
            f["body"] = p.body = R"({"prompt":"你好"})";
            f["enc"] = p.enc = HubPackPlain;
        }),
        golden<QvHubPackTaskCancel>([](QvHubPackTaskCancel& p, Json::Value& f) { f["taskId"] = p.taskId = "t-3"; }),
        golden<QvHubPackReset>([](QvHubPackReset& p, Json::Value& f) { f["what"] = p.what = "task"; }),
        golden<QvHubPackTaskEvent>([](QvHubPackTaskEvent& p, Json::Value& f) {
            f["taskId"] = p.taskId = "t-4";
            f["type"] = p.type = "reply";
            f["data"] = p.data = "x";
            // The data "x" is not a zlib stream, and need not be: the frame tests compare raw
            // bytes and inflate nothing, so the flag is just a value unlike the default.
            f["enc"] = p.enc = HubPackZlib;
        }),
        golden<QvHubPackTaskEnd>([](QvHubPackTaskEnd& p, Json::Value& f) {
            f["taskId"] = p.taskId = "t-5";
            f["result"] = p.result = R"({"status":"success"})";
            f["enc"] = p.enc = HubPackPlain;
        }),
        golden<QvHubPackTaskInput>([](QvHubPackTaskInput& p, Json::Value& f) {
            f["taskId"] = p.taskId = "t-6";
            f["text"] = p.text = "继续";
        }),
        golden<QvHubPackTaskInputMiss>([](QvHubPackTaskInputMiss& p, Json::Value& f) {
            f["taskId"] = p.taskId = "t-7";
            f["text"] = p.text = "late";
        }),
        golden<QvHubPackTaskInterrupt>([](QvHubPackTaskInterrupt& p, Json::Value& f) {
            f["taskId"] = p.taskId = "t-8";
            f["reason"] = p.reason = "总结一下";
        }),
        golden<QvHubPackFsReq>([](QvHubPackFsReq& p, Json::Value& f) {
            f["reqId"] = p.reqId = "fs1";
            f["op"] = p.op = "read";
            f["body"] = p.body = R"({"path":"a.txt"})";
        }),
        golden<QvHubPackFsRes>([](QvHubPackFsRes& p, Json::Value& f) {
            f["reqId"] = p.reqId = "fs1";
            f["ok"] = p.ok = true;
            f["error"] = p.error = "";
            f["data"] = p.data = "hello";
            // Too large for 32 bits: a field cut to its low half would come back as 705032704.
            p.size = 5000000000;
            f["size"] = Json::Int64(p.size);
            p.mtime = -1;
            f["mtime"] = Json::Int64(p.mtime);
            f["truncated"] = p.truncated = true;
            f["enc"] = p.enc = HubPackZlib;
        }),
        golden<QvHubPackGroupInfoReq>([](QvHubPackGroupInfoReq& p, Json::Value& f) {
            f["reqId"] = p.reqId = "gi1";
            f["channelId"] = p.channelId = "ch-9";
        }),
        golden<QvHubPackGroupInfoAck>([](QvHubPackGroupInfoAck& p, Json::Value& f) {
            f["reqId"] = p.reqId = "gi1";
            f["ok"] = p.ok = false;
            f["error"] = p.error = "无此群";
            f["infoJson"] = p.infoJson = "{}";
            f["enc"] = p.enc = HubPackPlain;
        }),
        golden<QvHubPackBotCallReq>([](QvHubPackBotCallReq& p, Json::Value& f) {
            f["reqId"] = p.reqId = "bc1";
            f["taskId"] = p.taskId = "t-9";
            f["bot"] = p.bot = "writer";
            f["task"] = p.task = "写一段";
        }),
        golden<QvHubPackBotCallAck>([](QvHubPackBotCallAck& p, Json::Value& f) {
            f["reqId"] = p.reqId = "bc1";
            f["ok"] = p.ok = true;
            f["error"] = p.error = "";
            f["subTaskId"] = p.subTaskId = "t-10";
            f["botName"] = p.botName = "Writer";
        }),
        golden<QvHubPackTaskTurnTimeout>(
            [](QvHubPackTaskTurnTimeout& p, Json::Value& f) { f["taskId"] = p.taskId = "t-11"; }),
    };
}

// The encoder's frames by type.
std::map<int, std::string> pythonFrames(const std::vector<Golden>& packets)
{
    // The script reads its input line by line, so every packet has to be exactly one line of JSON.
    // hubPackJsonText supplies that, and the newline added below ends the packet.
    std::string input;
    for (const Golden& g : packets) {
        Json::Value line(Json::objectValue);
        line["type"] = g.pack->packetType();
        line["fields"] = g.fields;
        input += hubPackJsonText(line) + "\n";
    }
    std::map<int, std::string> frames;
    // The script prints type and frame separated by a space, which formatted extraction splits
    // again. A frame is never empty, as its header alone gives 18 hex digits, so the pairs cannot
    // slip out of step. If the script fails early the map is short, and the caller's size check
    // catches it.
    std::istringstream out(qvTestPython(kPythonEncoder, input));
    int type = 0;
    std::string hex;
    while (out >> type >> hex)
        frames[type] = hex;
    return frames;
}

// Feeds one complete frame to a fresh processor, so no bytes of an earlier frame can be left in
// its buffer. A failed parse is recorded but does not stop the test; callers must check the
// pointer before using it.
std::shared_ptr<QvNetPack> parseFrame(const QvByteArray& frame)
{
    QvNetPacketProcessor plain;
    plain.append(frame.constData(), frame.size());
    EXPECT_TRUE(plain.parse());
    return plain.takePacket();
}

// Writing is checked against the script's frame, reading by parsing that same frame. Starting the
// read from the script's bytes keeps an error made equally in saving and loading from cancelling
// itself out.
TEST(QvAgentHubPacket, EveryPacketMatchesTheIndependentEncoderBothWays)
{
    QvAgentHubPacketInit();
    const std::vector<Golden> packets = goldenPackets();
    const std::map<int, std::string> frames = pythonFrames(packets);
    // Types 1101 to 1118 make 18. The map is keyed by type, so two samples with the same number
    // would also show up here as a smaller count.
    ASSERT_EQ(frames.size(), 18u);
    int expectedType = QvHubPackHello::Type;
    for (const Golden& g : packets) {
        const int type = g.pack->packetType();
        EXPECT_EQ(type, expectedType++);
        QvNetPacketProcessor plain;
        const std::string ours = qvTestHex(plain.formatPacket(g.pack.get()));
        // Must be fatal, because at() throws for a type the script did not print.
        ASSERT_EQ(frames.count(type), 1u) << type;
        EXPECT_EQ(ours, frames.at(type)) << type;
        // Read back through the factory, the encoder's frame gives the same packet.
        std::shared_ptr<QvNetPack> read = parseFrame(qvTestFromHex(frames.at(type)));
        // Fatal as well: the next two checks dereference the pointer.
        ASSERT_NE(read, nullptr) << type;
        EXPECT_EQ(typeid(*read), typeid(*g.pack)) << type;
        // Comparing the serialized payloads covers every field that is written, without a
        // comparison operator on the packets.
        EXPECT_EQ(qvTestHex(qvTestPackBytes(*read)), qvTestHex(qvTestPackBytes(*g.pack))) << type;
    }
}

// A new ack refuses the agent but accepts tasks. The sample ack turns both flags round, so a
// loader that skipped either one would be noticed in the both-ways test.
TEST(QvAgentHubPacket, FreshPacketsCarryTheirDefaults)
{
    QvHubPackHello hello;
    EXPECT_EQ(hello.contextWindow, 160000);
    QvHubPackHelloAck ack;
    EXPECT_FALSE(ack.accepted);
    EXPECT_TRUE(ack.acceptTasks);
    EXPECT_EQ(ack.serverTimeMs, 0);
    EXPECT_EQ(QvHubPackFsRes().enc, HubPackPlain);
}

// The trailing encoding byte is optional, and only 0 and 1 mean anything.
TEST(QvAgentHubPacket, TheTrailingEncodingByteIsOptional)
{
    QvAgentHubPacketInit();
    for (const Golden& g : goldenPackets()) {
        // Only packets with an encoding byte take part; the JSON twin tells which they are, as the
        // encoder needs the key for exactly those types.
        if (!g.fields.isMember("enc"))
            continue;
        const int type = g.pack->packetType();
        QvByteArray full = qvTestPackBytes(*g.pack);
        // The encoding is the last byte of the payload, so dropping one byte gives the form
        // without it.
        QvByteArray bare = full.left(full.size() - 1);
        struct Case
        {
            const char* tail;
            uint8_t enc;
        } cases[] = {{"", HubPackPlain}, {"\x01", HubPackZlib}, {"\x07", HubPackPlain}};
        for (const Case& c : cases) {
            QvByteArray payload = bare;
            // The length comes from strlen, so the empty tail appends nothing. A zero byte could
            // not be passed this way, as it would count as the end of the string.
            payload.append(c.tail, int(std::strlen(c.tail)));
            std::shared_ptr<QvNetPack> read = QvNetPackManager::instance()->createPack(type);
            QvDataStream in(&payload);
            read->loadFromStream(in);
            EXPECT_FALSE(in.hasError()) << type;
            // Saving writes the byte even if the payload read had none, so the last byte is
            // compared apart from the rest. The rest must equal the input, which shows that the
            // odd tail did not disturb the fields before it. The tail 7 comes out as plain.
            QvByteArray again = qvTestPackBytes(*read);
            EXPECT_EQ(qvTestHex(again.left(again.size() - 1)), qvTestHex(bare)) << type;
            EXPECT_EQ(uint8_t(again[again.size() - 1]), c.enc) << type;
        }
    }
}

// Peels the optional fields off the end of a full hello one at a time. Only bots and tools may be
// absent, and tools come last, so a hello with tools always carries bots too.
TEST(QvAgentHubPacket, AHelloWithoutTheBotsOrTheToolsFieldStillReads)
{
    QvHubPackHello hello;
    hello.agentId = "a";
    hello.modelWindowsJson = "{}";
    hello.botsJson = "[{\"id\":\"x\"}]";
    hello.toolsJson = R"(["write_file"])";
    QvByteArray full = qvTestPackBytes(hello);
    // A hello that ends before the tools, and one that ends before the bots.
    QvByteArray withBots = full.left(full.size() - 4 - int(hello.toolsJson.size()));
    // A string takes 4 bytes of length plus its text, so the 14 characters of the tools value
    // remove 18 bytes. The bots field must survive intact while the tools read as empty.
    QvHubPackHello older;
    QvDataStream olderIn(&withBots);
    older.loadFromStream(olderIn);
    EXPECT_FALSE(olderIn.hasError());
    EXPECT_EQ(older.botsJson, hello.botsJson);
    EXPECT_EQ(older.toolsJson, "");
    // The bots value has 12 characters, so 16 more bytes go. The payload now ends with
    // modelWindowsJson, the last field that is required.
    QvByteArray standard = withBots.left(withBots.size() - 4 - int(hello.botsJson.size()));
    QvHubPackHello read;
    QvDataStream in(&standard);
    read.loadFromStream(in);
    EXPECT_FALSE(in.hasError());
    EXPECT_EQ(read.modelWindowsJson, "{}");
    EXPECT_EQ(read.botsJson, "");
    EXPECT_EQ(read.toolsJson, "");
    // A short standard part is the loader's error, as for every other packet.
    QvByteArray cut = standard.left(standard.size() - 1);
    // One byte less leaves modelWindowsJson with a length of 2 but a single character behind it,
    // which must be an error and not pass for a missing optional field.
    QvDataStream shortIn(&cut);
    QvHubPackHello broken;
    broken.loadFromStream(shortIn);
    EXPECT_TRUE(shortIn.hasError());
}

// The limit applies to the whole frame, header included. A null packet is answered with false
// instead of being dereferenced.
TEST(QvAgentHubPacket, SendableUpToTheFrameLimitExactly)
{
    EXPECT_FALSE(hubPackSendable(nullptr));
    QvHubPackTaskCancel cancel;
    // Header 9, string length 4, then the text.
    cancel.taskId.assign(size_t(QvNetPackManager::s_maxPackSize - 13), 'x');
    EXPECT_TRUE(hubPackSendable(&cancel));
    // The text above gives 9 + 4 + (max - 13) = max, which is still allowed; this character makes
    // it max + 1.
    cancel.taskId.push_back('x');
    EXPECT_FALSE(hubPackSendable(&cancel));
}

// The number of letters in the alphabet sets how well the text compresses: two letters carry 1 bit
// per character, sixty-four carry 6. The seed is fixed so that sizes stay the same from run to
// run. The alphabet must not be empty, or size() - 1 wraps round.
std::string randomText(size_t n, const std::string& alphabet, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text(n, ' ');
    for (char& c : text)
        c = alphabet[pick(gen)];
    return text;
}

// Uses all 256 byte values, which leaves zlib nothing to gain. The bytes are taken straight from
// the generator, whose sequence for a seed is set by the C++ standard.
std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = char(gen() & 0xff);
    return bytes;
}

// zlib's own view of a text written to a file: its compressed length at the default level, and
// whether `packed` (another file) inflates to it.
struct ZlibView
{
    // The starting values stand if the script prints nothing, so a script that failed to run
    // cannot look like a match.
    long compressedSize = -1;
    bool inflatesBack = false;
};

// Both texts go through files because they may hold any bytes and reach megabytes. Each call
// overwrites the files of the last one in the same directory. An empty `packed` is fine when only
// the size matters: zlib rejects it and inflatesBack is false.
ZlibView zlibOf(const QvTestTempDir& dir, const std::string& plain, const std::string& packed)
{
    EXPECT_TRUE(qvTestWriteFile(dir.path() + "/plain", plain) && qvTestWriteFile(dir.path() + "/packed", packed));
    const std::string script = "import sys, zlib\n"
                               "plain = open(sys.argv[1] + '/plain', 'rb').read()\n"
                               "packed = open(sys.argv[1] + '/packed', 'rb').read()\n"
                               "try:\n    back = zlib.decompress(packed) == plain\n"
                               "except zlib.error:\n    back = False\n"
                               "print(len(zlib.compress(plain)), int(back))\n";
    EXPECT_TRUE(qvTestWriteFile(dir.path() + "/zlib.py", script));
    std::istringstream out(qvTestRun("/usr/bin/python3 " + dir.path() + "/zlib.py " + dir.path()));
    ZlibView view;
    int back = 0;
    out >> view.compressedSize >> back;
    view.inflatesBack = back == 1;
    return view;
}

// Two conditions must hold for compression: at least 4096 bytes, and a result that is smaller. The
// first two cases sit on either side of the length limit, the third is long enough but random.
TEST(QvAgentHubPacket, TextsAreCompressedFrom4096BytesWhenThatPays)
{
    QvTestTempDir dir;
    struct Case
    {
        std::string name;
        std::string in;
        uint8_t enc;
    } cases[] = {
        {"4095 compressible", std::string(4095, 'a'), HubPackPlain},
        {"4096 compressible", std::string(4096, 'a'), HubPackZlib},
        {"5000 incompressible", randomBytes(5000, 7), HubPackPlain},
        {"small", "{}", HubPackPlain},
    };
    for (const Case& c : cases) {
        // Both outputs start with values that no case expects, so an encoder that left one of them
        // untouched would fail.
        std::string out = "old";
        uint8_t enc = 9;
        EXPECT_TRUE(hubPackZipEncode(c.in, out, enc)) << c.name;
        EXPECT_EQ(enc, c.enc) << c.name;
        if (enc == HubPackPlain) {
            EXPECT_EQ(out, c.in) << c.name;
            continue;
        }
        ZlibView view = zlibOf(dir, c.in, out);
        EXPECT_TRUE(view.inflatesBack) << c.name;
        // An equal length to Python's default shows that the same compression level is in use,
        // which inflating back alone would not reveal.
        EXPECT_EQ(view.compressedSize, long(out.size())) << c.name;
        std::string back;
        EXPECT_TRUE(hubPackZipDecode(out, enc, back));
        EXPECT_EQ(back, c.in);
    }
}

// A refused text must leave the output as it was, so `out` is set to "kept" and checked after each
// failure. The log is checked too, as the return value does not tell the causes apart.
TEST(QvAgentHubPacket, DecodingRefusesUnknownEncodingsBrokenDataAndBombs)
{
    std::string out = "kept";
    EXPECT_TRUE(hubPackZipDecode("plain", HubPackPlain, out));
    EXPECT_EQ(out, "plain");
    out = "kept";
    // 2 is the first value past the two known encodings. The decoder refuses it, whereas a packet
    // read from a stream turns an unknown byte into plain.
    std::string log = stdoutOf([&] { EXPECT_FALSE(hubPackZipDecode("x", 2, out)); });
    EXPECT_NE(log.find("控制面未知压缩编码: 2"), std::string::npos) << log;
    EXPECT_EQ(out, "kept");
    log = stdoutOf([&] { EXPECT_FALSE(hubPackZipDecode("not zlib at all", HubPackZlib, out)); });
    EXPECT_NE(log.find("控制面 zlib 解压失败, 字节数: 15"), std::string::npos) << log;
    EXPECT_EQ(out, "kept");
    // A frame's worth of zeros would inflate far beyond any payload: refused at the cap.
    QvTestTempDir dir;
    const std::string bombPath = dir.path() + "/bomb";
    // Python's bytes(n) is n zero bytes, so this inflates to exactly one byte more than the cap,
    // the smallest size that must be refused.
    qvTestPython("import zlib\nopen('" + bombPath + "', 'wb').write(zlib.compress(bytes("
            + std::to_string(kHubPackInflateMax + 1) + ")))\n",
        "");
    const std::string bomb = qvTestReadFile(bombPath);
    EXPECT_GT(bomb.size(), 0u);
    // Together with the check above, this proves that the file was written and that the compressed
    // form is small, so the refusal below can only come from the inflated size.
    EXPECT_LT(bomb.size(), 1u << 20);
    log = stdoutOf([&] { EXPECT_FALSE(hubPackZipDecode(bomb, HubPackZlib, out)); });
    EXPECT_NE(log.find("控制面 zlib 解压失败"), std::string::npos) << log;
    EXPECT_EQ(out, "kept");
}

// Walks through the three outcomes in turn: plain, compressed, summary. `enc` is reused between
// the calls, and each call must set it anew.
TEST(QvAgentHubPacket, CapPayloadSendsWholeCompressedOrPlainOrATruncatedSummary)
{
    QvTestTempDir dir;
    Json::Value small(Json::objectValue);
    small["text"] = "你好";
    uint8_t enc = 9;
    EXPECT_EQ(capPayload(small, kHubPayloadCap, enc), R"({"text":"\u4f60\u597d"})");
    EXPECT_EQ(enc, HubPackPlain);

    // 2 MiB of two letters shrink to about 330 KiB: sent whole, compressed.
    Json::Value compressible(Json::objectValue);
    compressible["status"] = "success";
    // 2 << 20 is 2097152 characters. At 1 bit each they need at least 256 KiB, well below the cap
    // even with zlib's overhead.
    compressible["text"] = randomText(2 << 20, "ab", 1);
    const std::string plain = hubPackJsonText(compressible);
    std::string packed = capPayload(compressible, kHubPayloadCap, enc);
    EXPECT_EQ(enc, HubPackZlib);
    EXPECT_LE(packed.size(), kHubPayloadCap);
    ZlibView view = zlibOf(dir, plain, packed);
    EXPECT_TRUE(view.inflatesBack);
    EXPECT_EQ(view.compressedSize, long(packed.size()));

    // Sixty-four letters shrink only to about 1.5 MiB: a summary goes instead, still saying how
    // the task ended.
    Json::Value dense(Json::objectValue);
    dense["status"] = "failed";
    dense["text"] = randomText(2 << 20, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 2);
    const std::string densePlain = hubPackJsonText(dense);
    // Checks the premise of this case: if the text did fit once compressed, no summary would be
    // made. The empty second argument means that only the size is asked for.
    EXPECT_GT(zlibOf(dir, densePlain, "").compressedSize, long(kHubPayloadCap));
    const std::string summary = capPayload(dense, kHubPayloadCap, enc);
    EXPECT_EQ(enc, HubPackPlain);
    Json::Value capped;
    ASSERT_TRUE(Json::Reader().parse(summary, capped));
    // JsonCpp returns member names in sorted order, so the list has to be alphabetical. It also
    // shows that the long "text" member is gone.
    EXPECT_EQ(capped.getMemberNames(), (std::vector<std::string>{"bytes", "preview", "status", "truncated"}));
    EXPECT_TRUE(capped["truncated"].asBool());
    // `bytes` is the length of the full serialized JSON, and the preview is the first 4096 bytes
    // of that same text, not of the "text" member.
    EXPECT_EQ(capped["bytes"].asUInt64(), densePlain.size());
    EXPECT_EQ(capped["preview"].asString(), densePlain.substr(0, 4096));
    EXPECT_EQ(capped["status"].asString(), "failed");
    EXPECT_EQ(summary.find('\n'), std::string::npos);
}

// The limit is compared with the compressed size, and a payload of exactly that size still passes.
TEST(QvAgentHubPacket, CapPayloadLimitsAreInclusive)
{
    Json::Value value(Json::objectValue);
    // Long enough to be compressed, and so repetitive that the result is far smaller than the
    // 4096-byte preview of a summary.
    value["text"] = std::string(6000, 'a');
    uint8_t enc = 0;
    const std::string packed = capPayload(value, kHubPayloadCap, enc);
    ASSERT_EQ(enc, HubPackZlib);
    const std::string plain = hubPackJsonText(value);
    struct Case
    {
        // At packed.size() - 1 the summary is returned although it is longer than the limit: the
        // limit decides the form, it does not bound the summary. At plain.size() the plain text
        // would fit, yet the compressed form is still sent.
        uint64_t limit;
        uint8_t enc;
        std::string out;
    } cases[] = {
        {packed.size(), HubPackZlib, packed},
        {packed.size() - 1, HubPackPlain, ""}, // summary
        {plain.size(), HubPackZlib, packed},
    };
    for (const Case& c : cases) {
        const std::string out = capPayload(value, c.limit, enc);
        EXPECT_EQ(enc, c.enc) << c.limit;
        // An empty expected text stands for a summary, which is recognised by its marker instead
        // of being compared whole.
        if (!c.out.empty())
            EXPECT_EQ(out, c.out) << c.limit;
        else
            EXPECT_NE(out.find("\"truncated\":true"), std::string::npos) << out;
    }
    // An array has no status to keep.
    Json::Value list(Json::arrayValue);
    list.append(randomText(8000, "abcdefghijklmnopqrstuvwxyz0123456789", 3));
    Json::Value capped;
    // 8000 random characters from 36 letters need about 5 KB even when compressed, so a limit of
    // 100 always leads to a summary.
    ASSERT_TRUE(Json::Reader().parse(capPayload(list, 100, enc), capped));
    EXPECT_FALSE(capped.isMember("status"));
    EXPECT_EQ(capped["preview"].asString().size(), 4096u);
}

// Starts registration from four threads at once, then once more after they are joined. Repeated
// calls must neither add a type twice nor replace one with another class.
TEST(QvAgentHubPacketThread, RegistrationFromSeveralThreadsRegistersEachTypeOnce)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { QvAgentHubPacketInit(); });
    for (std::thread& t : threads)
        t.join();
    QvAgentHubPacketInit();
    QvNetPackManager* factory = QvNetPackManager::instance();
    for (const Golden& g : goldenPackets()) {
        std::shared_ptr<QvNetPack> made = factory->createPack(g.pack->packetType());
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(typeid(*made), typeid(*g.pack));
    }
    // The factory may also hold types of other parts of the program, so only the hub's range is
    // counted.
    std::vector<int> hubTypes;
    for (int type : factory->registeredTypes())
        if (type > 1100 && type < 1200)
            hubTypes.push_back(type);
    EXPECT_EQ(hubTypes.size(), 18u);
    // Relies on registeredTypes giving ascending numbers. With 18 entries from 1101 to 1118, a
    // duplicate would push the count up or another type out.
    EXPECT_EQ(hubTypes.front(), 1101);
    EXPECT_EQ(hubTypes.back(), 1118);
}

} // namespace
