#pragma once
// The MCP server on the framework's HTTP server, at one route: a POST carries a JSON-RPC
// message and is answered with one JSON body, an empty 202, or a short event stream when a
// tool sends messages before its result; a GET opens an event stream on which the server
// broadcasts its own notifications and a heartbeat; OPTIONS answers preflight requests.
//
// Guards: it binds 127.0.0.1 unless given another host; every request's Host and Origin must
// name the server's own address (or a host allowed with setAllowedHosts), else 403, which
// keeps pages of other sites out through DNS rebinding; with a bearer token set, every
// request but a preflight must carry it (401 otherwise). An "initialize" opens a session
// (header "Mcp-Session-Id"); the calls of a session, or of one request without a session,
// are out of reach of every other client. Bodies, batches and tool answers are capped.

#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvObjectPointer.h"
#include "QvHttpServer/QvHttpHandler.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QvHttpRequest;
class QvHttpRespone;
class QvHttpServer;
class QvHttpServerClient;
class QvHttpStream;
class QvMcpCore;
class QvMcpServer;
class QvTimer;

class QvMcpHttpHandler : public QvHttpHandler
{
    QV_META_DECLARE

public:
    explicit QvMcpHttpHandler(QvMcpServer* server);

    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override;
    int64_t bodyCap(const QvHttpRequest& request, int64_t serverCap) const override;

private:
    void openStream(QvHttpServerClient* client, const QvHttpRequest& request);
    void post(QvHttpServerClient* client, const QvHttpRequest& request, QvHttpRespone base);

    QvMcpServer* m_server; // not owned
    long long m_requestSerial = 0;
};

class QvMcpServer : public QvObject
{
    QV_META_DECLARE

public:
    using Reply = std::function<void(bool carried, const std::string& text, bool last)>;
    struct SseClient
    {
        QvObjectPointer ref;
        QvHttpStream* stream = nullptr;
    };

    explicit QvMcpServer(QvObject* parent = nullptr);
    ~QvMcpServer() override;

    QvMcpCore* core() const { return m_core; }

    bool listenHttp(std::string host, int port, const std::string& path = std::string());
    // On 127.0.0.1.
    bool listenHttp(int port, const std::string& path = std::string());
    bool isListening() const;
    int port() const; // the port listened on (a port of 0 picks one)
    void close();
    const std::string& path() const { return m_path; }

    bool processText(const std::string& text, Reply reply);

    // Names besides the server's own address that Host and Origin may carry ("host" or "host:port").
    void setAllowedHosts(const std::vector<std::string>& hosts) { m_allowedHosts = hosts; }
    // Empty: no token asked for.
    void setBearerToken(const std::string& token) { m_token = token; }
    void setMaxBodyBytes(int64_t bytes) { m_maxBody = bytes; }
    int64_t maxBodyBytes() const { return m_maxBody; }

    void addSseClient(QvHttpStream* stream);
    void removeSseClient(QvHttpStream* stream);
    bool hasSseClients() const;
    void forEachSseClient(const std::function<void(QvHttpStream*)>& fn);

    void setSseHeartbeatInterval(int ms);
    void ensureSseHeartbeatStarted();
    void heartbeatTick();

    void broadcastNotification(const std::string& json);
    void logMessage(const std::string& level, const std::string& data);

    // The checks every request passes before its body is read; false with the refusal.
    bool admits(const QvHttpRequest& request, QvHttpRespone& refusal) const;
    // A new session id, empty when no random bytes could be had.
    std::string newSession() const;
    bool isSession(const std::string& id) const;

private:
    bool hostAllowed(const std::string& hostPort) const;

    QvMcpCore* m_core = nullptr;
    QvHttpServer* m_http = nullptr;
    QvMcpHttpHandler* m_handler = nullptr;
    std::string m_path = "/mcp";
    std::string m_host;
    mutable QvMutex m_sseLock;
    std::vector<SseClient> m_sseClients;
    QvTimer* m_heartbeat = nullptr;
    int m_heartbeatInterval = 15000;
    std::vector<std::string> m_allowedHosts;
    std::string m_token;
    int64_t m_maxBody = 4 << 20;
    std::string m_sessionKey; // signs session ids, so that none need be stored
};
