// The HTTP(S) front end: the server, its TLS, its filter and the route table.

#include "QvCore/QvDebug.h"
#include "QvCore/QvTimer.h"
#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServer.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvHttpServer/QvHttpStaticFiles.h"
#include "QvNet/QvNetConfig.h"
#include "QvNet/QvNetPackManager.h"
#include "server/QvAgentHttpServer.h"

#include <algorithm>
#include <cstdlib>

namespace {

class PageHandler : public QvHttpHandler
{
public:
    PageHandler(QvAgentHttpServer* server, const char* page) : server(server), page(page) {}
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        server->servePage(client, request, page);
    }

private:
    QvAgentHttpServer* server;
    std::string page;
};

// Forwards to one route method of the server.
class ServerRouteHandler : public QvHttpHandler
{
public:
    using Method = void (QvAgentHttpServer::*)(QvHttpServerClient*, const QvHttpRequest&);
    // A body cap of 0 keeps the server's.
    ServerRouteHandler(QvAgentHttpServer* server, Method method, int64_t bodyCap = 0)
        : server(server), method(method), cap(bodyCap)
    {}
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        (server->*method)(client, request);
    }
    int64_t bodyCap(const QvHttpRequest&, int64_t serverCap) const override { return cap > 0 ? cap : serverCap; }

private:
    QvAgentHttpServer* server;
    Method method;
    int64_t cap;
};

// A space file upload carries up to 24 MiB of Base64 text, which its handler refuses beyond that
// with a JSON answer of its own; the rest of the body is the names around it.
constexpr int64_t kSpaceUploadBodyCap = 25165824 + 65536;

// The space file upload: its body is gathered piece by piece as the network thread reads it,
// never copied whole on the main thread, and handed on to be read by a worker.
class SpaceUploadHandler : public QvHttpHandler
{
public:
    explicit SpaceUploadHandler(QvAgentHttpServer* server) : server(server) {}
    int64_t bodyCap(const QvHttpRequest&, int64_t) const override { return kSpaceUploadBodyCap; }
    bool takesBodyPieces(const QvHttpRequest&) const override { return true; }
    void beginBody(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        // A declared length is only a claim, but one the cap admitted already.
        const uint64_t declared = std::strtoull(request.header("Content-Length").c_str(), nullptr, 10);
        bodies[client].reserve(static_cast<int>(std::min<uint64_t>(declared, kSpaceUploadBodyCap)));
    }
    void bodyPiece(QvHttpServerClient* client, const char* data, int length) override
    {
        bodies[client].append(data, length);
    }
    void bodyFailed(QvHttpServerClient* client) override { bodies.erase(client); }
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        QvByteArray body;
        if (auto it = bodies.find(client); it != bodies.end()) {
            body.swap(it->second);
            bodies.erase(it);
        }
        server->onApiSpaceFileUpload(client, request, std::move(body));
    }

private:
    QvAgentHttpServer* server;
    std::map<QvHttpServerClient*, QvByteArray> bodies;
};

// A body its route's cap refuses by its declared length: the API answers in JSON, as everywhere else.
bool apiBodyCapFilter(const QvHttpRequest& request, int64_t bodyCap, QvHttpRespone& answer)
{
    const std::string& length = request.header("Content-Length");
    if (request.path().rfind("/api/", 0) != 0 || length.empty()
        || std::strtoull(length.c_str(), nullptr, 10) <= static_cast<uint64_t>(std::max<int64_t>(bodyCap, 0)))
        return true;
    Json::Value error(Json::objectValue);
    error["error"] = request.path() == "/api/tasks"
        ? "请求体超过控制面单包上限(" + std::to_string(bodyCap / 1048576) + "MB), 请缩短指令或图片"
        : "请求体太大(上限 " + std::to_string(bodyCap / 1024) + " KB)";
    answer.setStatusCode(413);
    answer.setJson(toJsonLine(error) + "\n");
    qvServerSecurityHeaders(answer);
    return false;
}

// Head and whole body of a request on a connection that has shown no session.
constexpr int kStrangerRequestTimeoutMs = 30000;

// A task submission may fill one hub packet: the packet layer's frame limit as it is at start.
const int64_t kTaskBodyCap = QvNetPackManager::s_maxPackSize;

struct MethodRoute
{
    const char* pattern;
    ServerRouteHandler::Method method;
    int64_t bodyCap = 0;
};

const MethodRoute kMethodRoutes[] = {
    {"/api/auth/login", &QvAgentHttpServer::onApiAuthLogin},
    {"/api/auth/logout", &QvAgentHttpServer::onApiAuthLogout},
    {"/api/auth/me", &QvAgentHttpServer::onApiAuthMe},
    {"/api/auth/password", &QvAgentHttpServer::onApiAuthPassword},
    {"/api/auth/register", &QvAgentHttpServer::onApiAuthRegister},
    {"/api/admin/users", &QvAgentHttpServer::onApiAdminUsers},
    {"/api/admin/invites", &QvAgentHttpServer::onApiAdminInvites},
    {"/api/admin/user/update", &QvAgentHttpServer::onApiAdminUserUpdate},
    {"/api/admin/billing", &QvAgentHttpServer::onApiAdminBilling},
    {"/api/admin/spaces", &QvAgentHttpServer::onApiAdminSpaces},
    {"/api/admin/space/detail", &QvAgentHttpServer::onApiAdminSpaceDetail},
    {"/api/admin/space/members", &QvAgentHttpServer::onApiAdminSpaceMembers},
    {"/api/space/members", &QvAgentHttpServer::onApiSpaceMembersView},
    {"/api/admin/bots", &QvAgentHttpServer::onApiAdminBots},
    {"/api/admin/chat/health", &QvAgentHttpServer::onApiAdminChatHealth},
    {"/api/admin/chat/context", &QvAgentHttpServer::onApiAdminChatContext},
    {"/api/space/files", &QvAgentHttpServer::onApiSpaceFiles},
    {"/api/space/files/mkdir", &QvAgentHttpServer::onApiSpaceFileMkdir},
    {"/api/space/files/rename", &QvAgentHttpServer::onApiSpaceFileRename},
    {"/api/space/files/delete", &QvAgentHttpServer::onApiSpaceFileDelete},
    {"/space/<path:path>", &QvAgentHttpServer::onSpaceFile},
    {"/site/<path:path>", &QvAgentHttpServer::onSiteFile},
    {"/api/tasks", &QvAgentHttpServer::onApiTasks, kTaskBodyCap},
    {"/api/tasks/cancel", &QvAgentHttpServer::onApiTaskCancel},
    {"/api/tasks/delete", &QvAgentHttpServer::onApiTaskDelete},
    {"/api/tasks/detail", &QvAgentHttpServer::onApiTaskDetail},
    {"/api/tasks/events", &QvAgentHttpServer::onApiTaskEvents},
    {"/api/tasks/subscribe", &QvAgentHttpServer::onApiTaskSubscribe},
    {"/api/events", &QvAgentHttpServer::onApiEvents},
    {"/api/status", &QvAgentHttpServer::onApiStatus},
    {"/api/agent", &QvAgentHttpServer::onApiAgentDetail},
    {"/api/agent/card", &QvAgentHttpServer::onApiAgentCard},
    {"/api/agent/system-prompt", &QvAgentHttpServer::onApiAgentSystemPrompt},
    {"/api/fs", &QvAgentHttpServer::onApiFs},
    {"/api/fs/raw", &QvAgentHttpServer::onApiFsRaw},
    {"/api/fs/create", &QvAgentHttpServer::onApiFsCreate},
    {"/api/fs/rename", &QvAgentHttpServer::onApiFsRename},
    {"/api/fs/delete", &QvAgentHttpServer::onApiFsDelete},
    {"/api/projects", &QvAgentHttpServer::onApiProjects},
    {"/api/agent/forget", &QvAgentHttpServer::onApiAgentForget},
    {"/api/agents", &QvAgentHttpServer::onApiAgents},
    {"/api/agents/logs", &QvAgentHttpServer::onApiAgentLogs},
    {"/api/channels", &QvAgentHttpServer::onApiChannels},
    {"/api/channels/update", &QvAgentHttpServer::onApiChannelUpdate},
    {"/api/messages", &QvAgentHttpServer::onApiMessages},
    {"/api/messages/delete", &QvAgentHttpServer::onApiMessageDelete},
    {"/api/chat/bots/interrupt", &QvAgentHttpServer::onApiChatBotInterrupt},
};

// The start, stop and restart routes of the managed agents.
class AgentActionHandler : public QvHttpHandler
{
public:
    AgentActionHandler(QvAgentHttpServer* server, const char* action) : server(server), action(action) {}
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        server->onApiAgentAction(client, request, action);
    }

private:
    QvAgentHttpServer* server;
    std::string action;
};

// The files below "/test/" exist for trying the UI out; they are served only when enabled.
class TestPagesHandler : public QvHttpHandler
{
public:
    TestPagesHandler(QvHttpStaticFiles* files, bool enabled) : files(files), enabled(enabled) {}
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        if (enabled)
            files->handle(client, request);
        else
            respondText(client, request, 404, "404 Not Found", "text/plain; charset=utf-8", "", "");
    }

private:
    QvHttpStaticFiles* files;
    bool enabled;
};

const char* const kStaticRoutes[] = {
    "/app.css",
    "/app.js",
    "/boot.js",
    "/mobile.css",
    "/chat.js",
    "/chat.css",
    "/login.js",
    "/register.js",
    "/manage.js",
    "/common.js",
    "/ui/<path:path>",
    "/vendor/<path:path>",
};

struct PageRoute
{
    const char* pattern;
    const char* page;
};

const PageRoute kPageRoutes[] = {
    {"/agent", "index.html"},
    {"/mobile.html", "mobile.html"},
    {"/login", "login.html"},
    {"/register", "register.html"},
    {"/chat", "chat.html"},
    {"/manage", "manage.html"},
};

} // namespace

bool QvAgentHttpServer::startHttp(std::string& err)
{
    loadAgentStore();
    httpServer = new QvHttpServer(this);
    if (config.sslEnabled) {
        QvSSLConfig ssl;
        ssl.cert = certPem;
        ssl.key = keyPem;
        httpServer->setSslConfig(ssl);
        // Browsers that met the server over TLS keep to it.
        httpServer->addAnswerHeader("Strict-Transport-Security", "max-age=31536000");
    } else {
        qvWarning().noquote().nospace()
            << "http.ssl.enabled=false: 管理台/API 将以明文 HTTP 暴露(仅限完全可信的隔离网络)";
    }
    if (config.trustProxy) {
        qvWarning().noquote().nospace() << "http.trustProxy=true: 客户端 IP 取自 X-Forwarded-For, "
                                           "请确认端口只对反向代理可达(否则按 IP 的失败封禁可被伪造绕过)";
    }
    httpServer->setHeadFilter(
        [this](QvHttpServerClient* client, const QvHttpRequest& request, int64_t& bodyCap, QvHttpRespone& answer) {
            return judgeConnection(client, request, answer) && apiBodyCapFilter(request, bodyCap, answer);
        });
    httpServer->setAuthFilter(
        [this](QvHttpServerClient* client, QvHttpRequest& request) { return httpAuthGuard(client, request); });
    // The caps are read when the listener opens. Behind trusted proxies the per-peer share is
    // counted on forwarded addresses (judgeConnection), not on the proxies themselves.
    QvNetConfig net = QvNet::config();
    // A stranger gets one span for a request's head and whole body; a signed-in user's upload
    // keeps the per-byte rule.
    net.httpRequestTimeoutMs = kStrangerRequestTimeoutMs;
    net.httpMaxConnections = config.httpMaxConnections;
    net.httpMaxConnectionsPerPeer = config.httpMaxConnectionsPerPeer;
    net.httpStreamBacklog = config.httpStreamBacklogBytes;
    net.httpMaxConnectionsPerHolder = config.httpMaxConnectionsPerUser;
    net.httpUncappedPeers.clear();
    if (config.trustProxy)
        for (const std::string& proxy : config.trustedProxies)
            net.httpUncappedPeers.push_back(qvServerCanonicalAddress(proxy));
    QvNet::setConfig(net);

    keepAliveTimer = new QvTimer(this);
    connect(&keepAliveTimer->timeout, this, &QvAgentHttpServer::keepAliveTick, Qv::Direct);
    keepAliveTimer->start(15000);

    for (const MethodRoute& route : kMethodRoutes)
        httpServer->addRoute(route.pattern, new ServerRouteHandler(this, route.method, route.bodyCap));
    httpServer->addRoute("/api/space/files/upload", new SpaceUploadHandler(this));
    for (const char* action : {"start", "stop", "restart"})
        httpServer->addRoute(std::string("/api/agents/") + action, new AgentActionHandler(this, action));
    auto* files = new QvHttpStaticFiles(dashboardDir());
    files->cacheMaxAge = 0;
    files->extraHeaders = qvServerStaticFileHeaders();
    for (const char* pattern : kStaticRoutes)
        httpServer->addRoute(pattern, files);
    httpServer->addRoute("/test/<path:path>", new TestPagesHandler(files, config.testPages));
    for (const PageRoute& route : kPageRoutes)
        httpServer->addRoute(route.pattern, new PageHandler(this, route.page));
    auto* dashboard = new ServerRouteHandler(this, &QvAgentHttpServer::onDashboard);
    httpServer->addRoute("/", dashboard);
    httpServer->addRoute("/<path:path>", dashboard);

    const char* scheme = config.sslEnabled ? "https://" : "http://";
    if (!httpServer->listen(config.httpBind, config.httpPort)) {
        err = std::string("管理网页监听失败: ") + scheme + config.httpBind + ":" + std::to_string(config.httpPort)
            + " (端口被占用, 或 bind 地址不属于本机网卡)";
        qvWarning().noquote().nospace() << err;
        return false;
    }
    qvInfo() << "管理网页已启动: " << scheme << config.httpBind << ":" << config.httpPort
             << (config.sslEnabled ? "  (单向 TLS, 无客户端认证)" : "  (明文!)");
    return true;
}
