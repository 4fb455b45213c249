/*
 * Sets up and runs the management server's core: its directories, chat store, agent hub, periodic
 * upkeep, certificate renewal and session lookup. init keeps the configuration and opens the
 * store; start relies on both when it wires the hub's signals to this object, opens the hub and
 * HTTP listeners and launches the enabled agents last. From then on a timer drives
 * maintenanceTick, which clears what has hung or expired and picks up changed certificates. A
 * request's caller is found by hashing its token and asking the chat store for the user.
 */
#include "server/QvAgentHttpServer.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpServer.h"
#include "QvNet/QvNetFileTrans.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentChatStore.h"
#include "server/QvAgentCliServer.h"
#include "server/QvAuthWorkers.h"
#include "server/QvInprocCli.h"

#include <malloc.h>
#include <sys/stat.h>

#include <set>

QV_META_DEFINE(QvAgentHttpServer, QvObject);

namespace {

bool isAbsolutePath(const std::string& p)
{
    // A colon in second place marks a drive letter, so "C:data" counts as absolute as well.
    return !p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() >= 2 && p[1] == ':'));
}

// Identifies the file's content as last written: a file replaced or rewritten gets another.
std::string fileStamp(const std::string& path)
{
    struct stat st
    {};
    // A missing file has a stamp of its own, so both its disappearance and its return show as
    // changes.
    if (::stat(path.c_str(), &st) != 0)
        return "-";
    // The inode reveals a file renamed over the old one even when size and time agree; the
    // nanoseconds reveal a rewrite of equal length within the same second.
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "."
        + std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

bool readTextFile(const std::string& path, std::string& out)
{
    // The output is cleared even when the read then fails, so a caller that must keep its old text
    // reads into another string, as renewCertificates does.
    out.clear();
    QvFile file;
    if (!file.open(path, "rb"))
        return false;
    const QvByteArray bytes = file.readAll();
    out.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    return !out.empty();
}

QvAgentHttpServer::QvAgentHttpServer(QvObject* parent) : QvObject(parent) {}

QvAgentHttpServer::~QvAgentHttpServer()
{
    // An active timer means a save is still due, and it would be lost with the timer.
    if (agentStoreTimer && agentStoreTimer->isActive())
        saveAgentStore();
    // The agent threads reach the hub and the server tools; they end first, one after the other
    // by name (a map's clear destroys in no set order).
    for (auto& entry : managedAgents)
        entry.second.reset();
    managedAgents.clear();
    chatStore.reset();
}

std::string QvAgentHttpServer::dataDir() const
{
    if (config.dataDir.empty())
        return QvPlatform::applicationDirPath() + "/data";
    if (isAbsolutePath(config.dataDir))
        return config.dataDir;
    // A relative directory is taken from the program's place, not from the working directory, so
    // the result does not depend on where the server was started.
    return QvPlatform::applicationDirPath() + "/" + config.dataDir;
}

std::string QvAgentHttpServer::sitesDir() const
{
    if (config.sitesDir.empty())
        return dataDir() + "/sites";
    if (isAbsolutePath(config.sitesDir))
        return config.sitesDir;
    // Unlike the data directory itself, a relative sites directory lies below the data directory:
    // "web" means dataDir()/web.
    return dataDir() + "/" + config.sitesDir;
}

std::string QvAgentHttpServer::dashboardDir() const
{
    return m_dashboardDir.empty() ? QvPlatform::applicationDirPath() + "/server_web" : m_dashboardDir;
}

bool QvAgentHttpServer::init(const QvCliServerConfig& configuration, std::string& err)
{
    config = configuration;
    // Disabled agents get an instance too; only start looks at the flag. Of two entries with the
    // same name the later one replaces the earlier.
    for (const QvCliServerAgentConfig& entry : config.agents) {
        auto instance = std::make_unique<QvCliServerAgentInstance>();
        instance->entry = entry;
        managedAgents[entry.name] = std::move(instance);
    }
    // The directory has to exist before the chat store opens its database there.
    QvDir().mkpathOwnerOnly(dataDir());
    chatStore = std::make_unique<QvAgentChatStore>(dataDir());
    chatStore->setWallClock([this] { return m_clock.wallMs(); });
    std::string storeError;
    if (!chatStore->open(storeError)) {
        err = "群聊库打开失败(" + chatStore->databasePath() + "): " + storeError + " —— 请先运行 tools/init_db 初始化";
        return false;
    }
    if (chatStore->countUsers() == 0)
        qvWarning().noquote().nospace() << "账号库为空: 先运行 tools/init_db 创建管理员, 否则无法登录";
    certPem.clear();
    keyPem.clear();
    if (config.sslEnabled) {
        // With the stamp taken first, a file replaced during the reads differs from it at the next
        // tick and is read again. A stamp taken afterwards would hide that change.
        certFilesStamp = fileStamp(config.sslCert) + "|" + fileStamp(config.sslKey); // before they are read
        if (!readTextFile(config.sslCert, certPem)) {
            err = "HTTPS 已启用, 但读不到服务器证书: " + config.sslCert;
            return false;
        }
        if (!readTextFile(config.sslKey, keyPem)) {
            err = "HTTPS 已启用, 但读不到服务器私钥: " + config.sslKey;
            return false;
        }
    }
    return true;
}

bool QvAgentHttpServer::start(std::string& err)
{
    startedAtMs = m_clock.wallMs();
    hub = std::make_unique<QvAgentCliServer>();
    // The clocks are reached through this object at each call, so a clock set later with setClock
    // reaches the hub as well.
    hub->setClock(QvServerClock{[this] { return m_clock.monotonicMs(); }, [this] { return m_clock.wallMs(); }});
    std::set<std::string> managed;
    for (const QvCliServerAgentConfig& agent : config.agents)
        managed.insert(agent.name);
    hub->setManagedAgentIds(std::move(managed));
    // A task counts as held while a client waits for its end or has its event stream open.
    hub->taskRecords.taskHeld = [this](const std::string& taskId) {
        return taskWaiters.count(taskId) != 0 || taskStreams.count(taskId) != 0;
    };
    hub->taskRecords.loadTaskStore(dataDir());
    hub->watchInterruptedTasks();
    const std::string spaces = dataDir() + "/spaces";
    QvDir().mkpath(spaces);
    hub->fileTransfer()->setRootDir(spaces);
    hub->fileSpaceAllowed = [this](const std::string& agentId, const std::string& spaceKey) {
        return chatAgentMayUseSpace(agentId, spaceKey);
    };
    // The signals are connected before startHub opens the listener, so the first agent's hello
    // already finds its handler.
    connect(&hub->helloReceived, this, &QvAgentHttpServer::onCliHello, Qv::Direct);
    connect(&hub->groupInfoRequested, this, &QvAgentHttpServer::onCliGroupInfoReq, Qv::Direct);
    connect(&hub->agentGone, this, &QvAgentHttpServer::handleAgentGone, Qv::Direct);
    connect(&hub->taskEvent, this, &QvAgentHttpServer::onCliTaskEvent, Qv::Direct);
    connect(&hub->taskEnd, this, &QvAgentHttpServer::onCliTaskEnd, Qv::Direct);
    connect(&hub->taskFailed, this, &QvAgentHttpServer::onCliTaskFailed, Qv::Direct);
    connect(&hub->fsResult, this, &QvAgentHttpServer::onHubFsRes, Qv::Direct);
    connect(&hub->taskInputMiss, this, &QvAgentHttpServer::onHubTaskInputMiss, Qv::Direct);
    connect(
        &hub->botCallRequested, this,
        [this](uint64_t conn, const std::string& reqId, const std::string& taskId, const std::string& bot,
            const std::string& task) {
            // The signal carries loose values, while the handler takes the request packet, so they
            // are put together here.
            QvHubPackBotCallReq request;
            request.reqId = reqId;
            request.taskId = taskId;
            request.bot = bot;
            request.task = task;
            onCliBotCallReq(conn, request);
        },
        Qv::Direct);
    hub->setHandshakeCaps(config.hubMaxHandshaking, config.hubMaxHandshakingPerPeer);
    if (!hub->startHub(config.hubBind, config.hubPort, config.hubToken, err))
        return false;
    maintenanceTimer = new QvTimer(this);
    connect(&maintenanceTimer->timeout, this, &QvAgentHttpServer::maintenanceTick, Qv::Direct);
    maintenanceTimer->start(5000);
    if (!startHttp(err))
        return false;
    // Agents start only once the hub and the HTTP front end are up; a failure of either returns
    // before any agent thread exists.
    for (const auto& entry : managedAgents)
        if (entry.second->entry.enabled)
            spawnAgent(entry.first);
    return true;
}

void QvAgentHttpServer::maintenanceTick()
{
    // The tick can be called before start, when there is no hub yet.
    if (hub)
        hub->reapDeadConnections();
    reapStuckTasks();
    reapStuckFs();
    pruneAuthFails();
    renewCertificates();
    broadcastAgentEvent();
    // Automatic checkpoints stop short while readers hold the log; these catch up between them.
    if (chatStore)
        chatStore->checkpoint();
    if (hub) {
        hub->taskRecords.store().checkpoint();
        hub->taskRecords.releaseIdleDetails();
    }
    // Bursts (large replies streamed again and again, floods of connections) leave freed pages in
    // every thread's arena, which the allocator keeps unless told: the server gives them back.
    malloc_trim(0);
}

void QvAgentHttpServer::renewCertificates()
{
    if (!config.sslEnabled || !httpServer)
        return;
    // Both files share one stamp, so a change of either triggers a reload. If the certificate is
    // replaced before one tick and the key before the next, the first attempt may fail on the
    // mismatched pair, and the key's new stamp brings the second.
    const std::string stamp = fileStamp(config.sslCert) + "|" + fileStamp(config.sslKey);
    if (stamp == certFilesStamp)
        return;
    certFilesStamp = stamp; // a bad pair is told once, and tried again once the files change again
    // The new pair is read into a local object, so a failed read or a refused pair leaves certPem
    // and keyPem as they were.
    QvSSLConfig ssl;
    std::string why;
    if (!readTextFile(config.sslCert, ssl.cert) || !readTextFile(config.sslKey, ssl.key)) {
        qvWarning().noquote().nospace() << "证书或私钥文件已变更但读不到, 继续使用原证书: " << config.sslCert << ", "
                                        << config.sslKey;
        return;
    }
    if (!httpServer->renewTls(ssl, &why)) {
        qvWarning().noquote().nospace() << "新的证书或私钥不可用, 继续使用原证书: " << why;
        return;
    }
    // Both members change together, and only after the front end has accepted the pair.
    certPem = std::move(ssl.cert);
    keyPem = std::move(ssl.key);
    qvInfo().noquote().nospace() << "证书已更新, 新连接使用新证书: " << config.sslCert;
}

int QvAgentHttpServer::httpListenPort() const { return httpServer ? httpServer->port() : 0; }

QvInprocCli* QvAgentHttpServer::managedAgentThread(const std::string& name) const
{
    const auto found = managedAgents.find(name);
    return found == managedAgents.end() ? nullptr : found->second->cli;
}

std::string QvAgentHttpServer::sessionTokenOf(const QvHttpRequest& request) const
{
    // The first non-empty source wins, even if its session has ended: a stale cookie is not passed
    // over in favour of a token in a header.
    const std::string& cookie = request.cookie(qvAuthCookieName());
    if (!cookie.empty())
        return cookie;
    const std::string& header = request.header("X-QV-Token");
    if (!header.empty())
        return header;
    const std::string& authorization = request.header("Authorization");
    // "Bearer " has 7 characters, so a longer value leaves at least one for the token. The scheme
    // is compared without regard to case.
    if (authorization.size() > 7 && str_toLower(authorization.substr(0, 7)) == "bearer ")
        return authorization.substr(7);
    return std::string();
}

QvAgentHttpServer::QvChatSession QvAgentHttpServer::sessionOf(const QvHttpRequest& request) const
{
    // The pointer form of any_cast gives null instead of throwing when the request carries no
    // noted session.
    if (const auto* noted = std::any_cast<QvChatSession>(&request.filterNote()))
        return *noted;
    const std::string token = sessionTokenOf(request);
    return token.empty() ? QvChatSession() : sessionOfTokenHash(qvAuthHashToken(token));
}

QvAgentHttpServer::QvChatSession QvAgentHttpServer::sessionOfTokenHash(const std::string& tokenHash) const
{
    QvChatSession session;
    QvChatUser user;
    // The session starts out invalid and is marked valid only after a user was found, so an
    // unknown hash or a store not yet created gives a caller without rights.
    if (!chatStore || !chatStore->findSessionUser(tokenHash, user))
        return session;
    session.userId = user.id;
    session.name = user.name;
    session.role = user.role;
    session.valid = true;
    return session;
}
