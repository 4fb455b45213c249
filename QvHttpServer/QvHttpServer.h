#pragma once
// The HTTP/1.1 server: listens through the network thread, makes one QvHttpServerClient per
// accepted connection, and hands every complete request to the optional authentication
// filter and then to the handler its route table names (404 when none). Everything but
// onAccept runs on the thread that constructed the server.
//
// Body caps: before any byte of a body is read, the head goes to the route's handler
// (QvHttpHandler::bodyCap) and then to the head filter, which set the most body bytes the
// request may carry, from QvNetConfig::httpMaxBody (64 KiB) by default. A longer body is
// answered 413 as soon as its length or a chunk passes the cap, and the connection closes.
//
// A handler may take a body as it comes (QvHttpHandler::takesBodyPieces): the authentication
// filter then sees that request at its head, without a body, and the body is never held whole.

#include "QvHttpServer/QvHttpRoute.h"
#include "QvNet/QvNetObject.h"

#include <cstdint>
#include <functional>
#include <string>

class QvByteArray;
class QvHttpHandler;
class QvHttpRequest;
class QvHttpRespone;
class QvHttpServerClient;
struct QvNetHttpRequestHead;

class QvHttpServer : public QvNetObject
{
    QV_META_DECLARE

public:
    // May leave a note on the request for its handler (QvHttpRequest::setFilterNote).
    using AuthFilter = std::function<bool(QvHttpServerClient*, QvHttpRequest&)>;
    // Sees a whole head before its body is read (the request has no body yet). It may change
    // bodyCap for this request; returning false answers with `answer` at once and closes.
    using HeadFilter =
        std::function<bool(QvHttpServerClient*, const QvHttpRequest& request, int64_t& bodyCap, QvHttpRespone& answer)>;

    explicit QvHttpServer(QvObject* parent = nullptr);
    ~QvHttpServer() override;

    // Listens on host:port; port 0 picks a free port (see port()).
    bool listen(std::string host, int port);
    // All IPv4 interfaces.
    bool listen(int port);
    bool isListening() const { return m_conn != INVALID_NET_HANDLE; }
    int port() const { return localPort(); }
    // Accepts no more connections; those accepted go on until they end.
    void close();

    // Called for every request before routing; returning false means it answered itself.
    void setAuthFilter(AuthFilter filter) { m_authFilter = std::move(filter); }
    // Called for every request head, after its route set the cap; see HeadFilter.
    void setHeadFilter(HeadFilter filter) { m_headFilter = std::move(filter); }
    // Set before listen: a header every answer of the server's connections carries, whoever
    // wrote it, right after its status line.
    void addAnswerHeader(const std::string& name, const std::string& value)
    {
        m_answerHeaderLines += name + ": " + value + "\r\n";
    }
    // The server becomes the handler's parent; one handler may serve several patterns.
    void addRoute(const std::string& pattern, QvHttpHandler* handler);

    void onAccept(uint64_t connId, const QvNetAddr& addr) override;
    void onNetEvent(QvNetResEvent* event) override;
    // One complete request of a connection; the body is taken.
    void onHttpMessage(QvHttpServerClient* client, QvByteArray& body, const QvNetHttpRequestHead& head);
    // A head whose body is not read before its verdict.
    void onHttpHead(QvHttpServerClient* client, const QvNetHttpRequestHead& head);

private:
    // The request without its body, routed; its handler is null when no route matches.
    QvHttpRequest requestOf(
        QvHttpServerClient* client, const QvNetHttpRequestHead& head, QvHttpHandler*& handler) const;
    // The route's cap, then the head filter; false with `answer` when the request is refused.
    bool judgeHead(QvHttpServerClient* client, const QvHttpRequest& request, QvHttpHandler* handler, int64_t& bodyCap,
        QvHttpRespone& answer) const;
    // An admitted head whose handler takes its body in pieces.
    void takeBodyPieces(QvHttpServerClient* client, QvHttpRequest& request, QvHttpHandler* handler,
        const QvNetHttpRequestHead& head, int64_t bodyCap);

    QvHttpRoute m_routes;
    AuthFilter m_authFilter;
    HeadFilter m_headFilter;
    int64_t m_sendBound = 0; // given to every connection accepted
    std::string m_answerHeaderLines; // likewise
    int64_t m_bodyCap = 0; // a request's body cap unless its route or the head filter changes it
};
