#pragma once
// The byte-level half of one packet connection: frames packets, seals and opens records with
// ChaCha20-Poly1305 once a token is shared, cuts received bytes into packets. No I/O of its own.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvCrypto.h"
#include "QvNet/QvNetPack.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class QvNetPacketProcessor
{
public:
    // Wire constants: both ends of a connection must use exactly these.
    static constexpr unsigned char kFrameHead = 0xAA;
    static constexpr int kFrameHeader = 9; // head, length, type
    static constexpr int kSealOverhead = 20; // length before, tag after
    static constexpr const char* kSecretPrefix = "QN";
    static constexpr const char* kClientToServerLabel = "QvNet sealing: client->server";
    static constexpr const char* kServerToClientLabel = "QvNet sealing: server->client";

    QvNetPacketProcessor() = default;

    // The plain frame, or the sealed record while sealing is on; empty when it cannot be made.
    QvByteArray formatPacket(const QvNetPack* pack);
    void append(const char* data, int len);
    // False on a protocol error (logged, buffers emptied); packets queued before it stay queued.
    bool parse();
    // append and parse in one, taking whole records and frames from the bytes where they lie
    // when nothing waits before them.
    bool feed(const char* data, int len);

    std::shared_ptr<QvNetPack> takePacket();
    std::shared_ptr<QvNetPack> takePacketByType(int type);
    bool hasPacket() const { return !m_packets.empty(); }
    // The oldest queued packet, left queued; null when there is none.
    const QvNetPack* peekPacket() const { return m_packets.empty() ? nullptr : m_packets.front().get(); }
    void clearPacket();
    void clear();

    bool isSealing() const { return m_sealing; }
    // Empty secret: sealing off only. Else keys from the secret, counters 0, buffers emptied, on.
    void setPassword(const std::string& secret, bool connecting);
    void resetCrypto();
    // The next frame, or the frame inside the next sealed record, may be at most maxLength bytes
    // long (0: only the global limit); lifted once one has been accepted. A connection that has
    // not completed its handshake must not make this end buffer a large frame.
    void limitNextFrame(int maxLength) { m_nextLimit = maxLength; }

    // The secret text both ends derive their keys from; the token itself never travels.
    static std::string secretText(const std::string& uuid, const std::string& token);
    static void deriveKeyNonce(
        const std::string& secret, QvByteArray& key, QvByteArray& clientToServerBase, QvByteArray& serverToClientBase);
    static QvByteArray perPacketNonce(const QvByteArray& base, uint64_t counter);
    static constexpr int kNonceSize = 12;

private:
    using TakeFn = int (QvNetPacketProcessor::*)(const char* bytes, int size, int* awaited);
    // Takes what is whole in buffer with take, keeping the unfinished rest.
    bool takeWaiting(QvByteArray& buffer, TakeFn take);
    // Open the whole records, or cut the whole frames, of size bytes at bytes; the bytes used,
    // or -1 on a protocol error (logged, buffers emptied). awaited: the size of an unfinished
    // record or frame whose length has come.
    int openFrom(const char* bytes, int size, int* awaited);
    int cutFrom(const char* bytes, int size, int* awaited);
    // The whole size of the unfinished record or frame in waiting once its length has come, else 0.
    int64_t awaitedSize(const QvByteArray& waiting) const;
    static void fillNonce(const QvByteArray& base, uint64_t counter, char* nonce);

    QvByteArray m_plain;
    QvByteArray m_sealed;
    std::deque<std::shared_ptr<QvNetPack>> m_packets; // taken from the front, one by one
    bool m_sealing = false;
    QvCrypto::QvChaCha20Poly1305 m_sealer; // one context per direction, made with the keys
    QvCrypto::QvChaCha20Poly1305 m_opener;
    QvByteArray m_sendBase;
    QvByteArray m_recvBase;
    uint64_t m_sendCounter = 0;
    uint64_t m_recvCounter = 0;
    int m_nextLimit = 0;
};
