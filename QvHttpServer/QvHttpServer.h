#pragma once
// The HTTP/1.1 server: listens through the network thread, makes one QvHttpServerClient per
// accepted connection, and hands every complete request to the optional authentication
// filter and then to the handler its route table names (404 when none). Everything but
// onAccept runs on the thread that constructed the server.

#include "QvHttpServer/QvHttpRoute.h"
#include "QvNet/QvNetObject.h"

#include <cstdint>
#include <functional>
#include <string>

class QvByteArray;
class QvHttpHandler;
class QvHttpRequest;
class QvHttpServerClient;
struct QvNetHttpRequestHead;

class QvHttpServer : public QvNetObject
{
    QV_META_DECLARE

public:
    using AuthFilter = std::function<bool(QvHttpServerClient*, const QvHttpRequest&)>;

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
    // The server becomes the handler's parent; one handler may serve several patterns.
    void addRoute(const std::string& pattern, QvHttpHandler* handler);

    QvNetObject* onAccept(uint64_t connId, const QvNetAddr& addr) override;
    void onNetEvent(QvNetResEvent* event) override;
    // One complete request of a connection.
    void onHttpMessage(
        QvHttpServerClient* client, const QvByteArray& message, const QvNetHttpRequestHead& head, int headLength);

private:
    QvHttpRoute m_routes;
    AuthFilter m_authFilter;
    int64_t m_sendBound = 0; // given to every connection accepted
};
