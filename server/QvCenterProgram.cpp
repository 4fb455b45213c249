/*
 * Picks one of the one-shot modes or runs the server until a stop signal arrives. The signal
 * handler only raises a flag; a timer on the main loop sees it and quits the application, which
 * lets runServer unwind in order. That order matters: logs are set up before the server, the extra
 * tools are unregistered while the server still exists, and the log timer is stopped before the
 * application goes. Failures are printed to stderr and end in exit code 1.
 */
#include "server/QvCenterProgram.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvBuildInfo.h"
#include "QvCore/QvCrashReport.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvLogManager.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvTimer.h"
#include "binary/qvworker/QvCliConfigIO.h"
#include "server/QvAgentAuth.h"
#include "server/QvAgentHttpServer.h"
#include "server/QvAgentServerTools.h"
#include "server/QvCliServerConfig.h"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// Written by the signal handlers, read by the stop poll timer on the main thread.
std::atomic<int> g_stopRequest{0};
// A signal handler may only touch atomics that are lock-free; one built on a lock could deadlock
// with the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

// Logging and quitting are not allowed in a signal handler, so both are left to the poll timer.
void onStopSignal(int) { g_stopRequest.store(1, std::memory_order_relaxed); }

void onCrash(QvCrashReport report)
{
    std::fprintf(stderr, "[crash] %s\n%s\n", report.errorText.c_str(), report.stackText.c_str());
    std::fflush(stderr);
}

void setUpLogs(const QvCliServerConfig& config)
{
    QvLogConfig log;
    log.consoleTime = true;
    log.dir = qvServerLogDir(config);
    log.dailySplit = config.logRotateDaily;
    log.flushIntervalMs = 1000;
    QvDir().mkpath(log.dir);
    QvLogManager* manager = QvLogManager::instance();
    manager->setConfig(log);
    manager->setModuleConfig(0, QvLogModuleConfig("Server", QvLogModuleConfig::File));
    // Module 1 exists only when agents are configured; module 0 takes the server's own log in
    // either case.
    if (!config.agents.empty()) {
        manager->addModule(1, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
        manager->setModuleConfig(1, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
    }
}

int runServer(const QvCliServerConfig& config)
{
    QvApplication app;
    QvCrashReportManager::instance()->init(onCrash);
    setUpLogs(config);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGINT, onStopSignal);
    QvTimer stopPoll;
    connect(&stopPoll.timeout, [&app] {
        if (g_stopRequest.load(std::memory_order_relaxed) == 0)
            return;
        // Cleared so that one signal leads to one quit and one log line.
        g_stopRequest.store(0, std::memory_order_relaxed);
        qvInfo().noquote() << "收到退出信号, 正在停止托管的 agent...";
        app.quit();
    });
    // A signal is noticed within about 200 ms once the loop runs; one that arrives during init or
    // start stays in the flag until then.
    stopPoll.start(200);

    // Stays 1 when init or start fails, as only a finished main loop replaces it.
    int code = 1;
    {
        // The inner scope destroys the server before the log settings change below, while the
        // application still lives.
        QvAgentHttpServer server;
        qvRegisterServerExtraTools(&server);
        std::string err;
        if (!server.init(config, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
        } else if (err.clear(); !server.start(err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
        } else {
            qvDebug("QvAgentHttpServer 就绪: %s=%s:%d  hub=%s:%d  agents=%d", config.sslEnabled ? "https" : "http",
                config.httpBind.c_str(), config.httpPort, config.hubBind.c_str(), config.hubPort,
                static_cast<int>(config.agents.size()));
            code = app.exec();
        }
        // Also after a failed start: no factory may outlive the server it is bound to.
        qvUnregisterServerExtraTools();
    }
    // The log flush timer runs on the main thread's loop, so it goes before the application does;
    // what is still pending is written when the log manager ends.
    QvLogConfig log = QvLogManager::instance()->config();
    log.flushIntervalMs = 0;
    QvLogManager::instance()->setConfig(log);
    return code;
}

} // namespace

int qvCenterInitConfig(const std::string& path)
{
    if (QvFileInfo::exists(path)) {
        std::fprintf(stderr, "配置文件已存在: %s\n", path.c_str());
        return 1;
    }
    const std::string token = qvAuthRandomToken(32);
    // An empty token counts as failure, so no configuration is written with an empty hub token.
    if (token.empty()) {
        std::fprintf(stderr, "无法写入配置文件: %s\n", path.c_str());
        return 1;
    }
    return qvCliWriteNewConfig(path, qvServerDefaultConfigText(token));
}

int qvCenterRun(const QvCenterOptions& options)
{
    if (options.version) {
        std::printf("qvcenter %s\n  %s\n", "1.0.0", qvBuildInfo());
        return 0;
    }
    const std::string path =
        !options.configPath.empty() ? options.configPath : pathJoin(QvPlatform::applicationDirPath(), "config.json");
    // Must come before loadConfig, which would fail on the file that this mode is about to create.
    if (options.init)
        return qvCenterInitConfig(path);
    QvCliServerConfig config;
    std::string err;
    if (!loadConfig(path, config, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    // Exit code 0 means that the file loaded; a missing certificate shows up only in the report's
    // text.
    if (options.check) {
        std::fputs(qvServerConfigReport(path, config).c_str(), stderr);
        return 0;
    }
    return runServer(config);
}
