#include "QvHttpServer/QvHttpServer.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvString.h"
#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvNet/QvNetConfig.h"
#include "QvNet/engine/QvNetEngineHttpServer.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

QV_META_DEFINE(QvHttpServer, QvNetObject);

namespace {

// The server's own short answers (404).
void answerPlain(QvHttpServerClient* client, int status, const std::string& text, const std::string& acceptEncoding)
{
    QvHttpRespone respone;
    respone.setStatusCode(status);
    respone.setText(text);
    client->response(std::move(respone), acceptEncoding);
}

std::string headerOf(const QvNetHttpRequestHead& head, const char* name)
{
    const std::string* value = head.header(name);
    return value ? *value : std::string();
}

// HTTP/1.1 keeps the connection unless the request says exactly "close" or "Close"; an older
// client keeps it only when it asks for keep-alive, else it waits for the close (RFC 9112 9.3).
bool keepsAlive(const QvNetHttpRequestHead& head)
{
    std::string connection = headerOf(head, "Connection");
    if (connection == "close" || connection == "Close")
        return false;
    if (head.protocol >= "HTTP/1.1")
        return true;
    for (const std::string& token : str_split(connection, ","))
        if (str_toLower(str_trimmed(token)) == "keep-alive")
            return true;
    return false;
}

// A Content-Length over the cap: the network thread answers 413 without a handler hearing of it.
bool declaredOver(const QvNetHttpRequestHead& head, int64_t bodyCap)
{
    const std::string* length = head.header("Content-Length");
    return length && std::strtoull(length->c_str(), nullptr, 10) > static_cast<uint64_t>(std::max<int64_t>(bodyCap, 0));
}

} // namespace

QvHttpServer::QvHttpServer(QvObject* parent) : QvNetObject(parent) {}

QvHttpServer::~QvHttpServer()
{
    // Unregistered first: once this returns no onAccept runs on a half-destroyed server.
    removeNetObject();
    close();
}

bool QvHttpServer::listen(std::string host, int port)
{
    const QvNetConfig config = QvNet::config();
    m_sendBound = config.httpSendBound;
    m_bodyCap = std::max<int64_t>(0, config.httpMaxBody);
    return listenOn(QV_SOCK_HTTP_LISTEN, host, port);
}

bool QvHttpServer::listen(int port) { return listen("0.0.0.0", port); }

void QvHttpServer::close() { closeConn(false); }

void QvHttpServer::addRoute(const std::string& pattern, QvHttpHandler* handler)
{
    QV_ASSERT_X(!handler->parent() || handler->parent() == this, "!handler->parent() || handler->parent() == this");
    handler->setParent(this);
    m_routes.addRoute(pattern, handler);
}

void QvHttpServer::onAccept(uint64_t connId, const QvNetAddr& addr)
{
    // Weak: a request may still arrive while a connection that outlived its server waits for deletion.
    QvObjectPointer self = guardPointer();
    auto* client = new QvHttpServerClient(connId, addr, m_sendBound,
        [self](QvHttpServerClient* connection, const QvNetHttpRequestHead& head, QvByteArray* body) {
            auto* server = static_cast<QvHttpServer*>(self.object());
            if (server && body)
                server->onHttpMessage(connection, *body, head);
            else if (server)
                server->onHttpHead(connection, head);
        });
    client->m_answerHeaderLines = m_answerHeaderLines;
    handOverAccepted(client, nullptr);
}

void QvHttpServer::onNetEvent(QvNetResEvent*) {}

QvHttpRequest QvHttpServer::requestOf(
    QvHttpServerClient* client, const QvNetHttpRequestHead& head, QvHttpHandler*& handler) const
{
    QvHttpRequest request;
    request.setMethodString(head.method);
    size_t mark = head.target.find('?');
    request.setPath(head.target.substr(0, mark));
    request.setQuery(mark == std::string::npos ? std::string() : head.target.substr(mark + 1));
    for (const auto& h : head.headers)
        if (!h.name.empty())
            request.setHeader(h.name, h.value);
    request.setRemoteAddr(client->peerAddr());
    std::map<std::string, std::string> params;
    handler = nullptr;
    if (m_routes.match(request.path(), handler, params))
        for (const auto& [name, value] : params)
            request.setParam(name, value);
    return request;
}

bool QvHttpServer::judgeHead(QvHttpServerClient* client, const QvHttpRequest& request, QvHttpHandler* handler,
    int64_t& bodyCap, QvHttpRespone& answer) const
{
    bodyCap = handler ? handler->bodyCap(request, m_bodyCap) : m_bodyCap;
    if (!m_headFilter || m_headFilter(client, request, bodyCap, answer))
        return true;
    answer.setHeader("Connection", "close"); // the body, if any, is never read
    return false;
}

void QvHttpServer::onHttpHead(QvHttpServerClient* client, const QvNetHttpRequestHead& head)
{
    QvHttpHandler* handler = nullptr;
    QvHttpRequest request = requestOf(client, head, handler);
    int64_t bodyCap = 0;
    QvHttpRespone answer;
    if (!judgeHead(client, request, handler, bodyCap, answer))
        client->giveBodyVerdict(0, answer.toByteArray());
    else if (!handler || declaredOver(head, bodyCap) || !handler->takesBodyPieces(request))
        client->giveBodyVerdict(bodyCap, QvByteArray()); // the network thread refuses a length over the cap
    else
        takeBodyPieces(client, request, handler, head, bodyCap);
}

void QvHttpServer::takeBodyPieces(QvHttpServerClient* client, QvHttpRequest& request, QvHttpHandler* handler,
    const QvNetHttpRequestHead& head, int64_t bodyCap)
{
    // The request is handled from its head on, so the filter judges it before any piece: an
    // answer of either before the body's end closes the connection after it.
    client->beginRequest(keepsAlive(head), head.method == "HEAD");
    client->takeBodyPieces(handler);
    if (m_authFilter && !m_authFilter(client, request)) {
        client->cutBody();
        return;
    }
    handler->beginBody(client, request);
    client->readBodyPieces(bodyCap);
}

void QvHttpServer::onHttpMessage(QvHttpServerClient* client, QvByteArray& body, const QvNetHttpRequestHead& head)
{
    if (client->endBodyPieces()) { // filtered at its head; its handler has the body
        QvHttpHandler* handler = nullptr;
        QvHttpRequest request = requestOf(client, head, handler);
        if (handler)
            handler->handle(client, request);
        return;
    }
    const bool judged = client->beginRequest(keepsAlive(head), head.method == "HEAD");
    QvHttpHandler* handler = nullptr;
    QvHttpRequest request = requestOf(client, head, handler);
    if (!judged) { // no body was coming: the head filter sees the request now
        int64_t bodyCap = 0;
        QvHttpRespone answer;
        if (!judgeHead(client, request, handler, bodyCap, answer)) {
            client->refuseKeepAlive();
            client->response(answer.toByteArray());
            return;
        }
    }
    request.setBody(std::move(body));

    if (m_authFilter && !m_authFilter(client, request))
        return;
    if (!handler) {
        answerPlain(client, 404, "Not Found", request.header("Accept-Encoding"));
        return;
    }
    handler->handle(client, request);
}
