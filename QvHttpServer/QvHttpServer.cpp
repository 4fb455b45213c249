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

QV_META_DEFINE(QvHttpServer, QvNetObject);

namespace {

// The server's own short answers (404).
void answerPlain(QvHttpServerClient* client, int status, const std::string& text, const std::string& acceptEncoding)
{
    QvHttpRespone respone;
    respone.setStatusCode(status);
    respone.setText(text);
    respone.applyContentEncoding(acceptEncoding);
    client->response(respone.toByteArray());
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
    m_sendBound = QvNet::config().httpSendBound;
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

QvNetObject* QvHttpServer::onAccept(uint64_t connId, const QvNetAddr& addr)
{
    // Weak: a request may still arrive while a connection that outlived its server waits for deletion.
    QvObjectPointer self = guardPointer();
    auto* client = new QvHttpServerClient(connId, addr, m_sendBound,
        [self](QvHttpServerClient* connection, const QvByteArray& message, const QvNetHttpRequestHead& head,
            int headLength) {
            if (auto* server = static_cast<QvHttpServer*>(self.object()))
                server->onHttpMessage(connection, message, head, headLength);
        });
    return handOverAccepted(client, nullptr);
}

void QvHttpServer::onNetEvent(QvNetResEvent*) {}

void QvHttpServer::onHttpMessage(
    QvHttpServerClient* client, const QvByteArray& message, const QvNetHttpRequestHead& head, int headLen)
{
    client->beginRequest(keepsAlive(head), head.method == "HEAD");

    QvHttpRequest request;
    request.setMethodString(head.method);
    size_t mark = head.target.find('?');
    request.setPath(head.target.substr(0, mark));
    request.setQuery(mark == std::string::npos ? std::string() : head.target.substr(mark + 1));
    for (const auto& h : head.headers)
        if (!h.name.empty())
            request.setHeader(h.name, h.value);
    size_t rest = static_cast<size_t>(message.size()) - static_cast<size_t>(headLen);
    if (const std::string* length = head.header("Content-Length"))
        rest = std::min<size_t>(rest, std::strtoull(length->c_str(), nullptr, 10));
    if (rest > 0)
        request.setBody(message.mid(static_cast<int>(headLen), static_cast<int>(rest)));
    request.setRemoteAddr(client->peerAddr());

    if (m_authFilter && !m_authFilter(client, request))
        return;
    QvHttpHandler* handler = nullptr;
    std::map<std::string, std::string> params;
    if (!m_routes.match(request.path(), handler, params)) {
        answerPlain(client, 404, "Not Found", request.header("Accept-Encoding"));
        return;
    }
    for (const auto& [name, value] : params)
        request.setParam(name, value);
    handler->handle(client, request);
}
