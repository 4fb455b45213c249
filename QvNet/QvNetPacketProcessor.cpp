/*
 * Turns packets into frames or sealed records for sending, and received bytes back into queued
 * packets. Input passes from feed, or append and parse, through openFrom while sealing is on, then
 * as plain frames through cutFrom into m_packets. A frame is a head byte, a length that counts the
 * whole frame, the type and the payload; a record is the frame's length, the encrypted frame and a
 * 16-byte tag. Nonces come from counters that do not travel, so records must arrive complete and
 * in the order they were made.
 */
#include "QvNet/QvNetPacketProcessor.h"

#include "QvCore/QvCrypto.h"
#include "QvCore/QvDataStream.h"
#include "QvCore/QvDebug.h"
#include "QvNet/QvNetPackManager.h"

#include <algorithm>

namespace {

// Little-endian on whatever machine: 0E 00 00 00 gives 14. A set top bit gives a negative number,
// which openFrom and cutFrom refuse as a length.
int readFrameInt(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return int(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

// A large frame or record arrives in many reads: room for all of it at once spares the copies
// of growing step by step.
void reserveAwaited(QvByteArray& buffer, int awaited)
{
    if (awaited > buffer.capacity())
        buffer.reserve(awaited);
}

void writeFrameInt(char* p, int value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = char((uint32_t(value) >> (8 * i)) & 0xff);
}

QvByteArray directionBase(const std::string& secret, const char* label)
{
    std::string text = secret + label;
    return QvCrypto::sha256(text.data(), text.size()).left(12);
}

} // namespace

QvByteArray QvNetPacketProcessor::formatPacket(const QvNetPack* pack)
{
    // A sealed frame is written behind room for the record's length and sealed where it lies; a
    // byte array the packet writes last is sealed from its own place into the room behind.
    const int head = m_sealing ? 4 : 0;
    const int limit = QvNetPackManager::s_maxPackSize;
    QvByteArray bytes;
    QvDataStream s(&bytes, Qv::WriteOnly);
    s.setMaxSize(head + limit);
    if (m_sealing)
        s << 0;
    s << kFrameHead << 0 << pack->packetType();
    const QvByteArray* trailing = nullptr;
    if (m_sealing)
        trailing = pack->saveHead(s);
    else
        pack->saveToStream(s);
    const int trailingSize = trailing ? trailing->size() : 0;
    if (trailing)
        s << trailingSize;
    std::string error = s.hasError() ? s.errorString() : std::string();
    // The trailing bytes have not passed through the stream, so its own limit cannot catch them;
    // the sum is taken in 64 bits so that it cannot overflow.
    if (error.empty() && int64_t(bytes.size()) + trailingSize > head + limit)
        error = "QvDataStream: writeRawData exceeds max size"; // as the stream says when it writes them
    if (!error.empty()) {
        qvError("formatPacket: %s (global limit %d)\n", error.c_str(), limit);
        return QvByteArray();
    }
    const int headSize = bytes.size() - head;
    const int frameSize = headSize + trailingSize;
    // The length was written as 0 and can be filled in only now. It sits behind the head byte and
    // counts the 9 header bytes, so 5 bytes of payload give 14; sealed, that frame becomes a
    // record of 14 + 20 = 34 bytes.
    writeFrameInt(bytes.data() + head + 1, frameSize);
    if (!m_sealing)
        return bytes;
    writeFrameInt(bytes.data(), frameSize);
    char nonce[kNonceSize];
    // The counter moves only for a frame that passed the checks above: a number spent on a refused
    // packet would put the receiver out of step, and one used twice under the same key would break
    // the cipher's protection.
    fillNonce(m_sendBase, m_sendCounter++, nonce);
    const int tagSize = kSealOverhead - 4;
    if (bytes.capacity() - bytes.size() < trailingSize + tagSize) {
        // One copy: the vector's own growth moves the bytes one at a time (its allocator
        // constructs each), which a large frame feels.
        QvByteArray record;
        record.reserve(bytes.size() + trailingSize + tagSize);
        record.append(bytes);
        bytes.swap(record);
    }
    bytes.appendUnset(trailingSize + tagSize);
    char* sealedAt = bytes.data() + 4;
    // The four length bytes stay readable, because the receiver needs them before it can open the
    // record, but they enter the tag, so a changed length fails in openFrom.
    if (!m_sealer.seal(nonce, bytes.constData(), 4, sealedAt, headSize, trailing ? trailing->constData() : nullptr,
            sealedAt + headSize, trailingSize, sealedAt + frameSize))
        return QvByteArray();
    return bytes;
}

void QvNetPacketProcessor::append(const char* data, int len)
{
    if (len < 1)
        return;
    (m_sealing ? m_sealed : m_plain).append(data, len);
}

bool QvNetPacketProcessor::parse()
{
    if (m_sealing && !takeWaiting(m_sealed, &QvNetPacketProcessor::openFrom))
        return false;
    return takeWaiting(m_plain, &QvNetPacketProcessor::cutFrom);
}

bool QvNetPacketProcessor::feed(const char* data, int len)
{
    QvByteArray& waiting = m_sealing ? m_sealed : m_plain;
    if (len > 0 && !waiting.isEmpty()) {
        // Only what completes the unfinished record or frame joins it: moving the rest in, and
        // later to the front, would copy each large record twice.
        const int64_t missing = awaitedSize(waiting) - waiting.size();
        // While the length itself is incomplete, missing is 0 or less and the whole input joins.
        // Otherwise, with 10 bytes waiting of a record for a 100-byte frame, 120 - 10 = 110 bytes
        // join, and of a 300-byte read the other 190 are taken in place below.
        const int joined = missing > 0 ? int(std::min<int64_t>(len, missing)) : len;
        append(data, joined);
        if (!parse())
            return false;
        data += joined;
        len -= joined;
        if (len == 0)
            return true;
        if (!waiting.isEmpty()) {
            append(data, len);
            return parse();
        }
    }
    if (len < 1)
        return true;
    // Nothing waits before these bytes: whole records and frames are taken where they lie, and
    // only an unfinished one is kept.
    int awaited = 0;
    const int used = m_sealing ? openFrom(data, len, &awaited) : cutFrom(data, len, &awaited);
    if (used < 0)
        return false;
    waiting.append(data + used, len - used);
    reserveAwaited(waiting, awaited);
    // Opened records have only landed in m_plain; their frames are still to be cut. Without
    // sealing, cutFrom has just done that.
    return !m_sealing || takeWaiting(m_plain, &QvNetPacketProcessor::cutFrom);
}

int64_t QvNetPacketProcessor::awaitedSize(const QvByteArray& waiting) const
{
    if (m_sealing)
        return waiting.size() < 4 ? 0 : int64_t(readFrameInt(waiting.constData())) + kSealOverhead;
    return waiting.size() < 5 ? 0 : readFrameInt(waiting.constData() + 1);
}

bool QvNetPacketProcessor::takeWaiting(QvByteArray& buffer, TakeFn take)
{
    int awaited = 0;
    // take reads straight from buffer, so nothing is removed until it has returned; after -1 it
    // has already emptied the buffer.
    const int used = (this->*take)(buffer.constData(), buffer.size(), &awaited);
    if (used < 0)
        return false;
    // What was taken goes at once, keeping the unfinished rest.
    if (used > 0)
        buffer.remove(0, used);
    reserveAwaited(buffer, awaited);
    return true;
}

int QvNetPacketProcessor::openFrom(const char* bytes, int size, int* awaited)
{
    const int limit = QvNetPackManager::s_maxPackSize;
    int pos = 0;
    while (size - pos > 3) {
        const char* at = bytes + pos;
        int n = readFrameInt(at);
        // Checked as soon as the four bytes are there, so that a bad length is refused before room
        // is reserved or data awaited for it.
        if (n < 0 || n > limit) {
            qvWarning("crypto pack len error: %d (global limit %d)\n", n, limit);
            m_sealed.clear();
            return -1;
        }
        if (m_nextLimit > 0 && n > m_nextLimit) {
            qvWarning("crypto pack len error: %d (handshake limit %d)\n", n, m_nextLimit);
            m_sealed.clear();
            return -1;
        }
        if (int64_t(size - pos) < int64_t(n) + kSealOverhead) {
            *awaited = n + kSealOverhead;
            break;
        }
        char nonce[kNonceSize];
        // Runs in step with the sender's m_sendCounter: a lost, repeated or reordered record meets
        // the wrong nonce and fails to open.
        fillNonce(m_recvBase, m_recvCounter++, nonce);
        // Opened straight onto the plain bytes: an empty or forged record adds nothing there.
        if (n == 0 || !m_opener.open(nonce, at, 4, at + 4, n + 16, &m_plain)) {
            qvWarning("QvNetPacketProcessor: ChaCha20-Poly1305 校验失败(篡改或非法密文)");
            m_sealed.clear();
            m_plain.clear();
            return -1;
        }
        m_nextLimit = 0;
        pos += n + kSealOverhead;
    }
    return pos;
}

int QvNetPacketProcessor::cutFrom(const char* bytes, int size, int* awaited)
{
    const int limit = QvNetPackManager::s_maxPackSize;
    int p = 0;
    while (size - p > kFrameHeader - 1) {
        const char* at = bytes + p;
        if (static_cast<unsigned char>(at[0]) != kFrameHead) {
            qvWarning("pack head error");
            m_plain.clear();
            return -1;
        }
        int length = readFrameInt(at + 1);
        // A length under 9 could not hold its own header, and 0 would leave p in place and the
        // loop without end; exactly 9 is a packet without payload.
        if (length < kFrameHeader || length > limit) {
            qvWarning("pack size error: %d (global limit %d)\n", length, limit);
            m_plain.clear();
            return -1;
        }
        if (m_nextLimit > 0 && length > m_nextLimit) {
            qvWarning("pack size error: %d (handshake limit %d)\n", length, m_nextLimit);
            m_plain.clear();
            return -1;
        }
        if (length > size - p) {
            *awaited = length;
            break;
        }
        int type = readFrameInt(at + 5);
        std::shared_ptr<QvNetPack> pack = QvNetPackManager::instance()->createPack(type);
        if (!pack) {
            qvWarning("create pack failed type = %d\n", type);
            m_plain.clear();
            return -1;
        }
        // The loader sees its own frame only; what it fails to read is its own loss.
        QvDataStream in(at + kFrameHeader, length - kFrameHeader);
        pack->loadFromStream(in);
        m_packets.push_back(std::move(pack));
        m_nextLimit = 0;
        p += length;
    }
    return p;
}

std::shared_ptr<QvNetPack> QvNetPacketProcessor::takePacket() { return takePacketByType(-1); }

std::shared_ptr<QvNetPack> QvNetPacketProcessor::takePacketByType(int type)
{
    // -1 matches whatever type comes first; taking a packet from the middle keeps the order of the
    // others.
    auto it = std::find_if(m_packets.begin(), m_packets.end(),
        [type](const std::shared_ptr<QvNetPack>& p) { return type == -1 || p->packetType() == type; });
    if (it == m_packets.end())
        return nullptr;
    std::shared_ptr<QvNetPack> pack = std::move(*it);
    m_packets.erase(it);
    return pack;
}

void QvNetPacketProcessor::clearPacket() { m_packets.clear(); }

void QvNetPacketProcessor::clear()
{
    m_plain.clear();
    m_sealed.clear();
}

void QvNetPacketProcessor::setPassword(const std::string& secret, bool connecting)
{
    if (secret.empty()) {
        m_sealing = false;
        return;
    }
    QvByteArray key, toServer, toClient;
    deriveKeyNonce(secret, key, toServer, toClient);
    // The two ends must pass opposite values of connecting, so that one receives with the base the
    // other sends with. Both directions share one key and start counting at 0, so only the
    // differing bases keep their nonces apart.
    m_sendBase = connecting ? toServer : toClient;
    m_recvBase = connecting ? toClient : toServer;
    m_sealer.init(key, true);
    m_opener.init(key, false);
    m_sendCounter = 0;
    m_recvCounter = 0;
    // Bytes received under the former state are dropped; packets already queued stay.
    clear();
    m_sealing = true;
}

void QvNetPacketProcessor::resetCrypto()
{
    m_sealing = false;
    m_sendCounter = 0;
    m_recvCounter = 0;
    m_sealed.clear();
}

std::string QvNetPacketProcessor::secretText(const std::string& uuid, const std::string& token)
{
    // The counters restart at 0 in setPassword, so the uuid is what gives connections with the
    // same token different keys and nonces.
    return kSecretPrefix + uuid + token;
}

void QvNetPacketProcessor::deriveKeyNonce(
    const std::string& secret, QvByteArray& key, QvByteArray& clientToServerBase, QvByteArray& serverToClientBase)
{
    key = QvCrypto::sha256(secret.data(), secret.size());
    clientToServerBase = directionBase(secret, kClientToServerLabel);
    serverToClientBase = directionBase(secret, kServerToClientLabel);
}

QvByteArray QvNetPacketProcessor::perPacketNonce(const QvByteArray& base, uint64_t counter)
{
    char nonce[kNonceSize];
    fillNonce(base, counter, nonce);
    return QvByteArray(nonce, kNonceSize);
}

void QvNetPacketProcessor::fillNonce(const QvByteArray& base, uint64_t counter, char* nonce)
{
    // Only the first four bytes of the base are used; the counter fills the other eight, highest
    // byte first, so counter 1 ends the nonce in 00 01.
    std::copy_n(base.constData(), 4, nonce);
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = char((counter >> (8 * (7 - i))) & 0xff);
}
