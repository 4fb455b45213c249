/*
 * Turns hub packets into stream bytes and back, and prepares the large texts they carry. Each
 * packet writes its fields in a fixed order and reads them in the same order, so the two methods
 * of a class must change together. The packets never compress anything themselves: a sender first
 * runs its text through capPayload or hubPackZipEncode and stores the text with its encoding, and
 * a receiver passes both to hubPackZipDecode after loading. QvAgentHubPacketInit makes the packet
 * types known to the packet manager, and hubPackSendable measures a finished packet against the
 * frame limit.
 */
#include "binary/qvworker/QvAgentHubPacket.h"

#include "QvCore/QvCompress.h"
#include "QvCore/QvDataStream.h"
#include "QvCore/QvDebug.h"
#include "QvNet/QvNetPackManager.h"

#include <mutex>

namespace {

constexpr unsigned char kFrameMark = 0xAA;
constexpr size_t kPreviewBytes = 4096;

// The optional trailing encoding byte: a payload that ends before it is plain, and so is a
// value this side does not know.
void readEnc(QvDataStream& stream, uint8_t& enc)
{
    enc = HubPackPlain;
    // An error from the fields before this byte stays set, so a broken packet is still seen as
    // broken. Only the absence of the byte itself is forgiven.
    if (stream.hasError())
        return;
    uint8_t byte = HubPackPlain;
    stream >> byte;
    if (stream.hasError())
        stream.clearError();
    else if (byte == HubPackZlib)
        enc = HubPackZlib;
}

std::string textOfBytes(const QvByteArray& bytes) { return std::string(bytes.constData(), size_t(bytes.size())); }

QvByteArray bytesOf(const std::string& text) { return QvByteArray(text.data(), int(text.size())); }

std::once_flag hubPacksOnce;

template <typename... Packs>
void registerHubPackTypes()
{
    // The fold over the comma operator makes one registPack call per class, each under that
    // class's own Type.
    QvNetPackManager* factory = QvNetPackManager::instance();
    (factory->registPack<Packs>(Packs::Type), ...);
}

void registerHubPacks()
{
    // A new packet class must be added to this list, or it is not registered with the manager.
    registerHubPackTypes<QvHubPackHello, QvHubPackHelloAck, QvHubPackHeartbeat, QvHubPackTaskSubmit,
        QvHubPackTaskCancel, QvHubPackReset, QvHubPackTaskEvent, QvHubPackTaskEnd, QvHubPackTaskInput,
        QvHubPackTaskInputMiss, QvHubPackTaskInterrupt, QvHubPackFsReq, QvHubPackFsRes, QvHubPackGroupInfoReq,
        QvHubPackGroupInfoAck, QvHubPackBotCallReq, QvHubPackBotCallAck, QvHubPackTaskTurnTimeout>();
}

} // namespace

void QvHubPackHello::saveToStream(QvDataStream& stream) const
{
    // On the wire the nodes come before the context window.
    stream << agentId << name << version << rootDir << project << modelName << nodesJson << contextWindow
           << modelWindowsJson << botsJson << toolsJson;
    // Only the server's own agents add the key: a worker's hello stays as the protocol has it.
    if (!managedKey.empty())
        stream << managedKey;
}

void QvHubPackHello::loadFromStream(QvDataStream& stream)
{
    stream >> agentId >> name >> version >> rootDir >> project >> modelName >> nodesJson >> contextWindow
        >> modelWindowsJson;
    // The fields up to here are required, so the error is left set for the caller.
    if (stream.hasError())
        return;
    // Older agents end the hello before the bots, the tools or the key.
    for (std::string* tail : {&botsJson, &toolsJson, &managedKey}) {
        // Read into a local first, so a field that is cut short leaves its member unchanged. A
        // hello that ends after the bots sets botsJson and leaves toolsJson and managedKey as they
        // were.
        std::string text;
        stream >> text;
        if (stream.hasError()) {
            stream.clearError();
            return;
        }
        *tail = text;
    }
}

void QvHubPackHelloAck::saveToStream(QvDataStream& stream) const
{
    stream << accepted << reason << acceptTasks << serverTimeMs;
}

void QvHubPackHelloAck::loadFromStream(QvDataStream& stream)
{
    stream >> accepted >> reason >> acceptTasks >> serverTimeMs;
}

void QvHubPackHeartbeat::saveToStream(QvDataStream& stream) const { stream << busy << round << taskId << nodesJson; }

void QvHubPackHeartbeat::loadFromStream(QvDataStream& stream) { stream >> busy >> round >> taskId >> nodesJson; }

void QvHubPackTaskSubmit::saveToStream(QvDataStream& stream) const { stream << taskId << body << enc; }

void QvHubPackTaskSubmit::loadFromStream(QvDataStream& stream)
{
    stream >> taskId >> body;
    // The body stays in the form it was sent in. Whoever uses it must decode it with `enc` first.
    readEnc(stream, enc);
}

void QvHubPackTaskCancel::saveToStream(QvDataStream& stream) const { stream << taskId; }

void QvHubPackTaskCancel::loadFromStream(QvDataStream& stream) { stream >> taskId; }

void QvHubPackReset::saveToStream(QvDataStream& stream) const { stream << what; }

void QvHubPackReset::loadFromStream(QvDataStream& stream) { stream >> what; }

void QvHubPackTaskEvent::saveToStream(QvDataStream& stream) const { stream << taskId << type << data << enc; }

void QvHubPackTaskEvent::loadFromStream(QvDataStream& stream)
{
    stream >> taskId >> type >> data;
    readEnc(stream, enc);
}

void QvHubPackTaskEnd::saveToStream(QvDataStream& stream) const { stream << taskId << result << enc; }

void QvHubPackTaskEnd::loadFromStream(QvDataStream& stream)
{
    stream >> taskId >> result;
    readEnc(stream, enc);
}

void QvHubPackTaskInput::saveToStream(QvDataStream& stream) const { stream << taskId << text; }

void QvHubPackTaskInput::loadFromStream(QvDataStream& stream) { stream >> taskId >> text; }

void QvHubPackTaskInputMiss::saveToStream(QvDataStream& stream) const { stream << taskId << text; }

void QvHubPackTaskInputMiss::loadFromStream(QvDataStream& stream) { stream >> taskId >> text; }

void QvHubPackTaskInterrupt::saveToStream(QvDataStream& stream) const { stream << taskId << reason; }

void QvHubPackTaskInterrupt::loadFromStream(QvDataStream& stream) { stream >> taskId >> reason; }

void QvHubPackFsReq::saveToStream(QvDataStream& stream) const { stream << reqId << op << body; }

void QvHubPackFsReq::loadFromStream(QvDataStream& stream) { stream >> reqId >> op >> body; }

void QvHubPackFsRes::saveToStream(QvDataStream& stream) const
{
    stream << reqId << ok << error << data << size << mtime << truncated << enc;
}

void QvHubPackFsRes::loadFromStream(QvDataStream& stream)
{
    stream >> reqId >> ok >> error >> data >> size >> mtime >> truncated;
    // The encoding comes last on the wire, so a sender that leaves it out still produces a packet
    // that loads, with its data taken as plain.
    readEnc(stream, enc);
}

void QvHubPackGroupInfoReq::saveToStream(QvDataStream& stream) const { stream << reqId << channelId; }

void QvHubPackGroupInfoReq::loadFromStream(QvDataStream& stream) { stream >> reqId >> channelId; }

void QvHubPackGroupInfoAck::saveToStream(QvDataStream& stream) const
{
    stream << reqId << ok << error << infoJson << enc;
}

void QvHubPackGroupInfoAck::loadFromStream(QvDataStream& stream)
{
    stream >> reqId >> ok >> error >> infoJson;
    readEnc(stream, enc);
}

void QvHubPackBotCallReq::saveToStream(QvDataStream& stream) const { stream << reqId << taskId << bot << task; }

void QvHubPackBotCallReq::loadFromStream(QvDataStream& stream) { stream >> reqId >> taskId >> bot >> task; }

void QvHubPackBotCallAck::saveToStream(QvDataStream& stream) const
{
    stream << reqId << ok << error << subTaskId << botName;
}

void QvHubPackBotCallAck::loadFromStream(QvDataStream& stream)
{
    stream >> reqId >> ok >> error >> subTaskId >> botName;
}

void QvHubPackTaskTurnTimeout::saveToStream(QvDataStream& stream) const { stream << taskId; }

void QvHubPackTaskTurnTimeout::loadFromStream(QvDataStream& stream) { stream >> taskId; }

void QvAgentHubPacketInit() { std::call_once(hubPacksOnce, registerHubPacks); }

bool hubPackSendable(const QvNetPack* pack)
{
    if (!pack)
        return false;
    QvByteArray frame;
    QvDataStream stream(&frame, Qv::WriteOnly);
    // Builds a real frame in memory, header included, because the limit applies to the whole frame
    // and not just the fields. The frame is thrown away and only its size counts.
    stream << kFrameMark << int(0) << pack->packetType();
    pack->saveToStream(stream);
    return !stream.hasError() && frame.size() <= QvNetPackManager::s_maxPackSize;
}

bool hubPackZipEncode(const std::string& in, std::string& out, uint8_t& enc)
{
    // Plain is the starting result, so a text that is too short, fails to compress or does not
    // shrink is already answered correctly.
    out = in;
    enc = HubPackPlain;
    // 4095 bytes stay plain, and 4096 are the first to be tried.
    if (in.size() < kHubPackZipMinBytes)
        return true;
    QvResult<QvByteArray> packed = qvCompressBlock(bytesOf(in), Zlib, -1);
    // The packed form must be strictly shorter: 5000 bytes that pack to 5000 or more travel plain.
    if (packed.isOk() && !packed.value().isEmpty() && size_t(packed.value().size()) < in.size()) {
        out = textOfBytes(packed.value());
        enc = HubPackZlib;
    }
    return true;
}

bool hubPackZipDecode(const std::string& in, uint8_t enc, std::string& out)
{
    if (enc == HubPackPlain) {
        out = in;
        return true;
    }
    // readEnc already turns unknown values into plain, so this concerns an `enc` that came from
    // somewhere else.
    if (enc != HubPackZlib) {
        qvWarning() << "控制面未知压缩编码:" << int(enc);
        return false;
    }
    // The limit is handed to the decompression itself, and a text that cannot be restored within
    // it is refused as a whole, not cut.
    QvResult<QvByteArray> plain = qvDecompressBlock(bytesOf(in), Zlib, kHubPackInflateMax);
    if (!plain.isOk()) {
        qvWarning() << "控制面 zlib 解压失败, 字节数:" << int64_t(in.size());
        return false;
    }
    out = textOfBytes(plain.value());
    return true;
}

std::string hubPackJsonText(const Json::Value& value)
{
    // FastWriter ends its text with a newline, which is removed here so that the packets and the
    // byte counts do not include it.
    std::string text = Json::FastWriter().write(value);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string capPayload(const Json::Value& value, uint64_t limit, uint8_t& enc)
{
    const std::string text = hubPackJsonText(value);
    std::string packed;
    hubPackZipEncode(text, packed, enc);
    // The compressed size is what counts against the limit: with a limit of 1048576, a text of
    // 3000000 bytes that packs to 400000 is sent whole.
    if (enc == HubPackZlib && packed.size() <= limit)
        return packed;
    // hubPackZipEncode may have set zlib for a packed form that was still too long. What is
    // returned from here on is plain, and the receiver would otherwise try to inflate it.
    enc = HubPackPlain;
    if (text.size() <= limit)
        return text;
    size_t cut = std::min(kPreviewBytes, text.size());
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to where that
    // character starts. If a three-byte character begins at 4094, the cut goes from 4096 to 4094
    // and the preview ends before it.
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    Json::Value capped(Json::objectValue);
    capped["truncated"] = true;
    // The size of the full uncompressed text, so the receiver can tell how much the preview leaves
    // out.
    capped["bytes"] = Json::UInt64(text.size());
    capped["preview"] = text.substr(0, cut);
    // The receiver of an end result still learns how the task ended.
    if (value.isObject() && value.isMember("status"))
        capped["status"] = value["status"];
    return hubPackJsonText(capped);
}
