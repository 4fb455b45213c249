/*
 * Speaks WebSocket over an engine connection, as server or client, with a protocol object that
 * moves from Handshake to Open to Closed and never back. Engine events enter at onEvent, which
 * completes the upgrade and then takes whole frames off the receive buffer until only a partial
 * one is left. Control frames reach the handler as they come, even between the fragments of a
 * message, while data frames are gathered until the final one. Outgoing payloads are framed in one
 * send method, and a framing error sends a close frame before the connection drains. The message
 * cap and upgrade timeout are process-wide, but a connection copies them, so later changes leave
 * it alone.
 */
#include "QvNet/engine/QvNetEngineWebSocket.h"

#include "QvCore/QvString.h"
#include "QvNet/engine/QvNetFirstWordDeadline.h"
#include "QvNet/engine/QvNetHttpHead.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Atomic because the setters may run on another thread than the engine. The default is 64 *
// 1048576 = 67108864 bytes.
std::atomic<uint64_t> s_maxMessage{64u << 20};
std::atomic<int> s_upgradeTimeoutMs{10000};

constexpr size_t kMaxHandshakeBytes = 16 * 1024;
// The largest length the 7-bit field holds itself; 126 and 127 there announce a longer length
// field.
constexpr size_t kMaxControlPayload = 125;
// RFC 6455 has the server append this text to the client's key before hashing, so both sides must
// use it byte for byte.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

enum CloseCode : int {
    kNormal = 1000,
    kProtocolError = 1002,
    kInvalidData = 1007,
    kTooBig = 1009,
};

std::string base64(const unsigned char* data, size_t len)
{
    // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a zero
    // byte, hence the + 1. 16 bytes need 4 * 6 + 1 = 25, and the resize to the returned 24 drops
    // the zero.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Computes the Sec-WebSocket-Accept for a key: the base64 of the SHA-1 over key and GUID, 28
// characters for the 20-byte digest. The server sends it, and the client works it out beforehand
// to compare.
std::string acceptFor(const std::string& key)
{
    const std::string text = key + kGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return base64(digest, size);
}

// A key is the base64 form of 16 bytes: 22 characters of the alphabet and "==".
bool validKey(const std::string& key)
{
    // The size test comes first because compare throws when its start lies past the end of the
    // string.
    if (key.size() != 24 || key.compare(22, 2, "==") != 0)
        return false;
    for (size_t i = 0; i < 22; ++i) {
        const char ch = key[i];
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '/')
            return false;
    }
    return true;
}

// Whether a comma-separated header value lists the token, without regard to case.
bool listsToken(const std::string* value, const char* token)
{
    if (!value)
        return false;
    size_t pos = 0;
    // For "keep-alive, Upgrade" the first round compares "keep-alive", the second starts at 11,
    // skips the blank and compares the 7 characters from 12. The end is then 19, so pos becomes 20
    // and the loop stops.
    while (pos <= value->size()) {
        size_t end = value->find(',', pos);
        if (end == std::string::npos)
            end = value->size();
        size_t a = pos, b = end;
        while (a < b && ((*value)[a] == ' ' || (*value)[a] == '\t'))
            ++a;
        while (b > a && ((*value)[b - 1] == ' ' || (*value)[b - 1] == '\t'))
            --b;
        if (b - a == std::strlen(token) && strncasecmp(value->data() + a, token, b - a) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

bool iequals(const std::string* value, const char* text) { return value && strcasecmp(value->c_str(), text) == 0; }

// The first field of that name wins; later ones with the same name are not looked at.
const std::string* findField(const std::vector<QvNetHttpHeader>& fields, const char* name)
{
    for (const auto& f : fields)
        if (strcasecmp(f.name.c_str(), name) == 0)
            return &f.value;
    return nullptr;
}

// A close code a peer may send (RFC 6455 section 7.4).
bool validCloseCode(int code)
{
    // Leaves out 1004 to 1006 and 1015, which must not appear in a close frame, and the unassigned
    // range up to 2999.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool isUtf8(const char* data, size_t len) { return str_is_utf8(std::string(data, len)); }

uint64_t readBigEndian(const unsigned char* p, int bytes)
{
    // The bytes 01 2C give (1 << 8) | 44 = 300.
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

class WsProtocol : public QvNetProtocol
{
public:
    // A client gets a limit of 0, which switches the deadline off. A server reads the timeout
    // here, once, so a later change affects only protocols created after it.
    WsProtocol(bool client, std::string request, std::string expectedAccept)
        : m_client(client),
          m_request(std::move(request)),
          m_accept(std::move(expectedAccept)),
          m_upgradeDeadline(client ? 0 : s_upgradeTimeoutMs.load())
    {}

    void onEvent(QvNetConn* c, int ev, void*) override
    {
        if (c->isClosing)
            return;
        // The deadline must see all events of the handshake, not just polls: it arms itself on
        // ACCEPT and can expire only on a later POLL. Once the upgrade is through, it is no longer
        // asked.
        if (!m_client && m_state == State::Handshake
            && m_upgradeDeadline.expired(c, ev, "WebSocket no upgrade in time"))
            return;
        // Over TLS the request has to wait for the TLS handshake, since CONNECT reports only the
        // transport. The flag keeps a second event from sending it again.
        if (m_client && !m_requestSent && ((ev == QVENG_EV_CONNECT && !c->isTls) || ev == QVENG_EV_TLS_HS)) {
            m_requestSent = true;
            c->mgr->send(c, m_request.data(), m_request.size());
        }
        if ((ev != QVENG_EV_READ && ev != QVENG_EV_POLL) || c->recv.isEmpty())
            return;
        // False means the head is incomplete or was refused. After a success control falls
        // through, so frames that came in the same read as the upgrade are handled at once.
        if (m_state == State::Handshake && !(m_client ? clientHandshake(c) : serverHandshake(c)))
            return;
        // A handler called from frame() may close the connection, so both conditions are tested
        // again before the next frame.
        while (m_state == State::Open && !c->isClosing && frame(c)) {}
        if (m_state == State::Closed)
            c->recv.clear(); // nothing after a close frame counts
    }

    bool isOpen() const { return m_state == State::Open; }

    // Builds the frame as header, optional mask and payload in one buffer. A server can send only
    // while Open; a client may also send during the handshake, and then the finished frame is kept
    // for open() to queue.
    bool send(QvNetConn* c, int opcode, const void* data, size_t len)
    {
        const bool early = m_client && m_state == State::Handshake;
        if (m_state != State::Open && !early)
            return false;
        // Noted here and not in close(), so a close frame the owner sends directly also keeps
        // close() from adding a second one.
        if (opcode == QVWS_OP_CLOSE)
            m_closeSent = true;
        // The longest header is 2 bytes, 8 of extended length and 4 of mask, 14 in all.
        unsigned char head[14];
        size_t n = 0;
        // 0x80 is FIN: outgoing messages are not fragmented, whatever their size.
        head[n++] = static_cast<unsigned char>(0x80 | opcode);
        const unsigned char maskBit = m_client ? 0x80 : 0;
        // Uses the shortest length form, as frame() demands of the peer. A length of 300 is
        // written as 126, 0x01, 0x2C; 65536 is the first that takes the 8-byte form.
        if (len < 126) {
            head[n++] = static_cast<unsigned char>(maskBit | len);
        } else if (len <= 0xFFFF) {
            head[n++] = maskBit | 126;
            head[n++] = static_cast<unsigned char>(len >> 8);
            head[n++] = static_cast<unsigned char>(len);
        } else {
            head[n++] = maskBit | 127;
            for (int shift = 56; shift >= 0; shift -= 8)
                head[n++] = static_cast<unsigned char>(static_cast<uint64_t>(len) >> shift);
        }
        // RFC 6455 wants a fresh random mask for each client frame. The key travels in the header,
        // and payload byte i is combined with key byte i mod 4.
        unsigned char mask[4] = {};
        if (m_client) {
            RAND_bytes(mask, sizeof mask);
            std::memcpy(head + n, mask, sizeof mask);
            n += sizeof mask;
        }
        QvByteArray bytes;
        bytes.reserve(static_cast<int>(n + len));
        bytes.append(reinterpret_cast<const char*>(head), static_cast<int>(n));
        bytes.append(static_cast<const char*>(data), static_cast<int>(len));
        if (m_client) {
            char* p = bytes.data() + n;
            for (size_t i = 0; i < len; ++i)
                p[i] = static_cast<char>(p[i] ^ mask[i & 3]);
        }
        if (early) { // written while connecting: goes out right after the upgrade
            m_early.push_back(std::move(bytes));
            return true;
        }
        return c->mgr->send(c, std::move(bytes));
    }

    // Sends a close frame at most once and leaves the state Open, so the peer's frames can still
    // be taken. The code goes out high byte first: 1000 becomes 03 E8.
    void close(QvNetConn* c, int code)
    {
        if (m_closeSent || m_state != State::Open)
            return;
        const unsigned char payload[2] = {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code)};
        send(c, QVWS_OP_CLOSE, payload, sizeof payload);
    }

private:
    enum class State { Handshake, Open, Closed };

    // Ends the connection after telling the peer why.
    void fail(QvNetConn* c, int code)
    {
        // Must precede the state change, because close() does nothing unless the state is Open.
        // Draining then lets the queued close frame go out before the connection ends.
        close(c, code);
        m_state = State::Closed;
        c->isDraining = true;
    }

    // Removes just the head, so bytes behind it stay in recv as the first frames. The state is
    // Open before the handler runs, so the handler can send, and the early frames are queued first
    // to keep their order.
    void open(QvNetConn* c, size_t headLength)
    {
        c->recv.remove(0, static_cast<int>(headLength));
        m_state = State::Open;
        // Copied once per connection; a changed cap does not reach connections that are already
        // open.
        m_max = qvNetWsMaxMessage();
        for (QvByteArray& bytes : m_early)
            c->mgr->send(c, std::move(bytes));
        m_early.clear();
        c->mgr->callHandler(c, QVENG_EV_WS_OPEN, nullptr);
    }

    // Refuses the upgrade with a plain HTTP response. The Closed state makes onEvent discard
    // further input while the response drains.
    void answer(QvNetConn* c, const std::string& text)
    {
        c->mgr->send(c, text.data(), text.size());
        m_state = State::Closed;
        c->isDraining = true;
    }

    // Waits until the whole head is held, then checks it and replies. False covers both waiting
    // and refusal; the refusals differ in having failed, closed or drained the connection.
    bool serverHandshake(QvNetConn* c)
    {
        const std::string_view held(c->recv.constData(), static_cast<size_t>(c->recv.size()));
        const size_t lineEnd = held.find("\r\n");
        if (lineEnd == std::string::npos || held.find("\r\n\r\n") == std::string::npos) {
            if (held.size() > kMaxHandshakeBytes)
                c->mgr->error(c, "WebSocket handshake too long");
            return false;
        }
        std::vector<QvNetHttpHeader> fields;
        // The fields start after the request line's CR LF. In a request without fields the blank
        // line comes right there, and the parser returns 2.
        const long length =
            qvNetParseHttpFields(held.data() + lineEnd + 2, held.size() - lineEnd - 2, kMaxHandshakeBytes, &fields);
        const std::string_view line = held.substr(0, lineEnd);
        // 13 is "GET " (4) plus " HTTP/1.1" (9). The size test stands before the second substr so
        // that size() - 9 cannot wrap and the two parts cannot overlap.
        if (length <= 0 || line.substr(0, 4) != "GET " || line.size() < 13
            || line.substr(line.size() - 9) != " HTTP/1.1") {
            c->mgr->error(c, "WebSocket handshake: not an upgrade request");
            return false;
        }
        // Tested before the key and version, so a request without a WebSocket Upgrade, or with
        // none at all, never gets the 400 meant for a faulty WebSocket client.
        if (!iequals(findField(fields, "Upgrade"), "websocket")) {
            c->isClosing = true; // not for us: no answer
            return false;
        }
        const std::string* key = findField(fields, "Sec-WebSocket-Key");
        if (!listsToken(findField(fields, "Connection"), "upgrade") || !key || !validKey(*key)) {
            answer(c, "HTTP/1.1 400 Bad Request\r\nconnection: close\r\nContent-Length: 0\r\n\r\n");
            return false;
        }
        const std::string* version = findField(fields, "Sec-WebSocket-Version");
        if (!version || *version != "13") {
            answer(c,
                "HTTP/1.1 400 Bad Request\r\nconnection: close\r\nSec-WebSocket-Version: 13\r\n"
                "Content-Length: 0\r\n\r\n");
            return false;
        }
        const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Accept: "
            + acceptFor(*key) + "\r\n\r\n";
        c->mgr->send(c, reply.data(), reply.size());
        // The sum covers the request line, its CR LF and the fields with their blank line. The 101
        // is queued before open(), which may send frames from the handler.
        open(c, lineEnd + 2 + static_cast<size_t>(length));
        return true;
    }

    // Parses the response from its start on each call until the head is complete. Status, both
    // upgrade headers and the expected accept value must all match before the connection opens.
    bool clientHandshake(QvNetConn* c)
    {
        QvNetHttpHead head;
        const long length = qvNetParseHttpHead(c->recv.constData(), static_cast<size_t>(c->recv.size()), &head);
        if (length == 0) {
            if (static_cast<size_t>(c->recv.size()) > kMaxHandshakeBytes)
                c->mgr->error(c, "WebSocket handshake too long");
            return false;
        }
        if (length < 0 || head.status != 101 || !iequals(head.header("Upgrade"), "websocket")
            || !listsToken(head.header("Connection"), "upgrade") || !head.header("Sec-WebSocket-Accept")
            || *head.header("Sec-WebSocket-Accept") != m_accept) {
            c->mgr->error(c, "WebSocket handshake refused");
            return false;
        }
        open(c, static_cast<size_t>(length));
        return true;
    }

    // Takes one whole frame off recv; false when more bytes are needed or the connection ends.
    bool frame(QvNetConn* c)
    {
        const size_t held = static_cast<size_t>(c->recv.size());
        const auto* p = reinterpret_cast<const unsigned char*>(c->recv.constData());
        if (held < 2)
            return false;
        // The first two bytes already decide most protocol errors, so these are refused without
        // waiting for the length or payload.
        const bool fin = p[0] & 0x80;
        const int opcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        uint64_t len = p[1] & 0x7F;
        size_t headLen = 2;
        if (len == 126)
            headLen = 4;
        else if (len == 127)
            headLen = 10;
        const bool control = opcode >= 8;
        // masked == m_client catches both wrong cases: a masked frame reaching a client and an
        // unmasked one reaching a server. The length is still the raw 7-bit value, so 126 and 127
        // also fail the control limit. Opcodes 3 to 7 and above 10 are unknown; a continuation
        // needs a message under way, and a new text or binary frame needs none.
        if ((p[0] & 0x70) || masked == m_client || (control && (!fin || len > kMaxControlPayload))
            || (opcode > QVWS_OP_BINARY && !control) || opcode > QVWS_OP_PONG || (opcode == 0 && m_messageOp == 0)
            || ((opcode == 1 || opcode == 2) && m_messageOp != 0)) {
            fail(c, kProtocolError);
            return false;
        }
        if (held < headLen)
            return false;
        if (headLen > 2)
            len = readBigEndian(p + 2, static_cast<int>(headLen - 2));
        // Also refuses a 64-bit length with its top bit set. A length of 100 in the 2-byte field
        // or 65535 in the 8-byte field should have used a shorter form.
        if ((headLen == 10 && (len >> 63)) || (headLen == 4 && len < 126) || (headLen == 10 && len <= 0xFFFF)) {
            fail(c, kProtocolError); // not the shortest length form
            return false;
        }
        // Judged on the announced length, before the payload is waited for. With a cap of 100 and
        // 60 bytes gathered, a frame of 50 fails because 110 exceeds the cap.
        if (len > m_max || static_cast<uint64_t>(m_message.size()) + len > m_max) {
            fail(c, kTooBig);
            return false;
        }
        const size_t maskAt = headLen;
        if (masked)
            headLen += 4;
        // Nothing has been removed yet, so a partial frame is simply parsed again from its first
        // byte when more data comes.
        if (held < headLen + len)
            return false;
        QvByteArray payload(c->recv.constData() + headLen, static_cast<int>(len));
        if (masked) {
            char* q = payload.data();
            for (size_t i = 0; i < len; ++i)
                q[i] = static_cast<char>(q[i] ^ p[maskAt + (i & 3)]);
        }
        // p points into recv, so unmasking and this read of the first byte have to happen before
        // remove() changes the buffer.
        const int flags = p[0];
        c->recv.remove(0, static_cast<int>(headLen + len));
        return control ? controlFrame(c, flags, std::move(payload)) : dataFrame(c, opcode, fin, payload);
    }

    // Handles a control frame without touching m_message or m_messageOp, so a ping between two
    // fragments leaves the message intact. True lets onEvent go on to the next frame.
    bool controlFrame(QvNetConn* c, int flags, QvByteArray payload)
    {
        const int opcode = flags & 0x0F;
        if (opcode == QVWS_OP_CLOSE) {
            // An empty close payload is answered with 1000. One byte cannot hold a code and is an
            // error; from two bytes on, 03 E8 reads as 3 * 256 + 232 = 1000 and the rest is the
            // reason.
            int code = kNormal;
            if (payload.size() == 1) {
                fail(c, kProtocolError);
                return false;
            }
            if (payload.size() >= 2) {
                const auto* b = reinterpret_cast<const unsigned char*>(payload.constData());
                code = (b[0] << 8) | b[1];
                if (!validCloseCode(code)) {
                    fail(c, kProtocolError);
                    return false;
                }
                if (!isUtf8(payload.constData() + 2, static_cast<size_t>(payload.size() - 2))) {
                    fail(c, kInvalidData);
                    return false;
                }
            }
            QvNetWsMessage message{flags, std::move(payload)};
            // Runs while the state is still Open, so a close frame sent by the handler takes the
            // place of the echo.
            c->mgr->callHandler(c, QVENG_EV_WS_CTL, &message);
            fail(c, code); // echoes the code, unless ours went first
            return false;
        }
        // The pong repeats the ping's payload, so it must be sent before the payload is moved into
        // the message.
        if (opcode == QVWS_OP_PING)
            send(c, QVWS_OP_PONG, payload.constData(), static_cast<size_t>(payload.size()));
        QvNetWsMessage message{flags, std::move(payload)};
        c->mgr->callHandler(c, QVENG_EV_WS_CTL, &message);
        return true;
    }

    bool dataFrame(QvNetConn* c, int opcode, bool fin, const QvByteArray& payload)
    {
        // A continuation has opcode 0 and keeps the type set by the first fragment.
        if (opcode != 0)
            m_messageOp = opcode;
        m_message.append(payload);
        if (!fin)
            return true;
        // The flags describe the whole message: a text message in three fragments arrives as 0x81,
        // though its first frame had no FIN.
        QvNetWsMessage message{0x80 | m_messageOp, QvByteArray()};
        // Gathering state is emptied before the handler is called, so the next message starts from
        // nothing.
        message.data.swap(m_message);
        const int op = m_messageOp;
        m_messageOp = 0;
        // Checked on the joined message, because a character may be split between fragments, such
        // as C3 in one and A9 in the next.
        if (op == QVWS_OP_TEXT && !isUtf8(message.data.constData(), static_cast<size_t>(message.data.size()))) {
            fail(c, kInvalidData);
            return false;
        }
        c->mgr->callHandler(c, QVENG_EV_WS_MSG, &message);
        return true;
    }

    const bool m_client;
    std::string m_request; // client: the upgrade request
    std::string m_accept; // client: the Sec-WebSocket-Accept the server must give
    QvNetFirstWordDeadline m_upgradeDeadline; // server: until the upgrade is through
    bool m_requestSent = false;
    State m_state = State::Handshake;
    // Set once a close frame has been framed in either direction of the closing handshake, as
    // opener or as echo.
    bool m_closeSent = false;
    // Stays 0 until open() sets it; no frame is read before then.
    uint64_t m_max = 0;
    int m_messageOp = 0; // opcode of the fragmented message being gathered, 0 between messages
    QvByteArray m_message;
    // Client frames written during the handshake, already masked, so open() hands them to the
    // engine as they are.
    std::vector<QvByteArray> m_early;
};

// Null when the connection has no protocol or a different one, which makes qvNetWsSend return
// false and qvNetWsClose do nothing.
WsProtocol* wsOf(QvNetConn* c) { return dynamic_cast<WsProtocol*>(c->protocol.get()); }

} // namespace

std::unique_ptr<QvNetProtocol> qvNetWsServerProtocol() { return std::make_unique<WsProtocol>(false, "", ""); }

std::unique_ptr<QvNetProtocol> qvNetWsClientProtocol(const std::string& url, const std::string& extraHeaders)
{
    size_t hostAt = url.find("://");
    hostAt = hostAt == std::string::npos ? 0 : hostAt + 3;
    // The host ends at the first of these characters and keeps a port if there is one. A host
    // followed by "?x=1" gives the path "/?x=1"; one followed by "#top" gives an empty path, which
    // becomes "/".
    size_t pathAt = url.find_first_of("/?#", hostAt);
    const std::string host = url.substr(hostAt, pathAt == std::string::npos ? std::string::npos : pathAt - hostAt);
    std::string path = pathAt == std::string::npos ? "/" : url.substr(pathAt);
    path = path.substr(0, path.find('#'));
    if (path.empty() || path[0] != '/')
        path.insert(0, "/");
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    const std::string key = base64(nonce, sizeof nonce);
    // The closing CR LF is the blank line that ends the head, so extraHeaders must bring the line
    // end of its own last line.
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
        + "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
    // Only the expected accept value is kept; the key itself is not needed after the request is
    // built.
    return std::make_unique<WsProtocol>(true, std::move(request), acceptFor(key));
}

bool qvNetWsSend(QvNetConn* c, int opcode, const void* data, size_t len)
{
    WsProtocol* ws = wsOf(c);
    return ws && ws->send(c, opcode, data, len);
}

void qvNetWsClose(QvNetConn* c, int code)
{
    if (WsProtocol* ws = wsOf(c))
        ws->close(c, code);
}

void qvNetWsSetMaxMessage(uint64_t bytes) { s_maxMessage = bytes; }

uint64_t qvNetWsMaxMessage() { return s_maxMessage; }

void qvNetWsSetUpgradeTimeout(int ms) { s_upgradeTimeoutMs = ms; }
