#pragma once
// One connection accepted by an HTTP server, living on the server's thread. Handlers answer
// through it: a whole response, prepared bytes, or pieces written as they come. Whether the
// connection stays open after the answer follows from the request's Connection header and
// from the framing the answer's own head declares.

#include "QvCore/QvByteArray.h"
#include "QvCore/QvSignal.h"
#include "QvNet/QvNetObject.h"

#include <cstdint>
#include <functional>
#include <string>

class QvHttpHandler;
class QvHttpRequest;
class QvHttpRespone;
class QvHttpServer;
struct QvNetHttpRequestHead;

class QvHttpServerClient : public QvNetObject
{
    QV_META_DECLARE

public:
    // Takes one request of the connection, its head parsed once by the network thread: with
    // its body (to be taken) when complete, with none when the head waits for its verdict.
    using MessageHandler =
        std::function<void(QvHttpServerClient* client, const QvNetHttpRequestHead& head, QvByteArray* body)>;

    explicit QvHttpServerClient(QvObject* parent = nullptr);
    // An accepted connection, made by QvHttpServer on the network thread: its requests go to
    // onMessage; sendBound is the server's back-pressure bound (see writeBlocked).
    QvHttpServerClient(uint64_t conn, const QvNetAddr& addr, int64_t sendBound, MessageHandler onMessage);
    ~QvHttpServerClient() override;

    // Response bytes go out at once, however many are still unsent; `last` finishes the response.
    void write(const char* data, int length, bool last = false);
    void write(const QvByteArray& data, bool last = false);
    void write(QvByteArray&& data, bool last = false); // the buffer goes out without a copy
    // Body bytes from an open file, taking fd; the network thread sends them (see writeFile of
    // QvNetObject). A HEAD answer drops them.
    void writeFile(int fd, int64_t offset, int64_t length, bool last = false);
    // `bytes` are one complete response.
    void response(const QvByteArray& bytes);
    void response(QvByteArray&& bytes);
    // A whole response, compressed when the request accepts it; a large body is sent as it is,
    // behind its own head, without being copied.
    void response(QvHttpRespone&& respone, const QvHttpRequest& request);
    // The same for a request no longer at hand, with the Accept-Encoding value it carried.
    void response(QvHttpRespone&& respone, const std::string& acceptEncoding);
    void sendFinished();

    // The connection carried a valid session of `holder` (a member): its request bodies keep
    // only the per-byte time (QvNetConfig::httpRequestTimeoutMs), and it counts towards the
    // holder's share of connections, not its address's. A later call with another holder moves it.
    void markProven(const std::string& holder);
    bool proven() const { return !m_holder.empty(); }
    const std::string& holder() const { return m_holder; }

    // The handler whose onNetEvent sees this connection's later events; null stops that.
    void setHandle(QvHttpHandler* handler);
    QvHttpHandler* handler() const;
    bool keepAlive() const { return m_keepAlive; }

    // Back-pressure for writers that outrun the peer: true once the server's send bound
    // (QvNetConfig::httpSendBound) is written and not yet sent. A writer that can wait stops
    // then and goes on at `writable`, emitted when half the bound is left. A response whose
    // writer writes on has the connection aborted once four bounds are unsent; so has a peer
    // that takes nothing for QvNetConfig::httpStallTimeoutMs while a bound is unsent.
    bool writeBlocked() const { return m_writeBlocked; }
    QvSignal<> writable{this};
    // The response is written on without end (an event stream): from here its reader is judged
    // by what it leaves unread, measured at the socket. The connection is aborted once the reader
    // acknowledged nothing for QvNetConfig::httpStallTimeoutMs while bytes wait, or leaves more
    // than QvNetConfig::httpStreamBacklog unread beyond what was written before this call (the
    // head, and a snapshot its reader asked for, however large). The reader reconnects.
    void markStream();

    void onNetEvent(QvNetResEvent* event) override;

private:
    friend class QvHttpServer; // the per-request reset below
    // Per-request reset, made by the server before the request is handed on; true when its
    // head already had its verdict.
    bool beginRequest(bool keepAlive, bool headOnly);
    void refuseKeepAlive() { m_keepAlive = false; }
    // Lets the network thread read a body of at most bodyCap bytes, or answer in its place.
    void giveBodyVerdict(int64_t bodyCap, QvByteArray answer);
    // The current request's body goes to the handler in pieces (QvHttpHandler::takesBodyPieces).
    void takeBodyPieces(QvHttpHandler* handler);
    // With the body still being taken: lets the network thread read it, up to bodyCap bytes.
    void readBodyPieces(int64_t bodyCap);
    // The body taken in pieces is whole; true when the request was one such.
    bool endBodyPieces();
    // The request was answered, or refused, before its body ended: no more of it is read.
    void cutBody();
    QvHttpHandler* pieceHandler() const;
    // How many of `length` new bytes belong on the wire (a HEAD answer loses its body).
    int examineHead(const char* data, int length);
    // Queues the wire part of the bytes, from `owned` when given (moved), else copied from data.
    void send(const char* data, int length, QvByteArray* owned, bool last);
    void checkBlocked(); // after a write
    void updateWriteReports(); // what the network thread reports follows the writer's wait and the handler

    enum class Pieces { None, Taking, Cut };

    MessageHandler m_onMessage; // empty on a connection no server made
    Pieces m_pieces = Pieces::None;
    QvObjectPointer m_pieceHandler;
    QvObjectPointer m_handler;
    int64_t m_sendBound = 0; // 0 or less: never blocked
    // The server's header lines, each with its line end, put after the status line of every answer.
    std::string m_answerHeaderLines;
    bool m_writeBlocked = false;
    bool m_blockedInResponse = false; // the current response has been write-blocked
    bool m_keepAlive = true;
    std::string m_holder; // the member this connection proved; empty while none
    bool m_stream = false; // a response of this connection was an event stream
    bool m_headJudged = false; // the current request's head had its verdict before its body
    bool m_framed = true;
    bool m_headSeen = false;
    bool m_headOnly = false; // the request is HEAD: only the answer's head is sent
    std::string m_headBuffer;
};
