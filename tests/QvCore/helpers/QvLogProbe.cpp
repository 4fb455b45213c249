// Child program of the log manager tests: prints what the manager made of the environment,
// logs after the manager was destroyed at exit, or keeps its log files among the read-only
// resources.
#include "QvCore/QvAssert.h"
#include "QvCore/QvLogManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void logDuringExit()
{
    QvLogManager::instance()->log(0, 2, "after teardown");
    QvLogManager::instance()->log(0, 4, "fatal after teardown");
    qvassert_log("probe.cpp", 1, "0");
    std::fputs("survived\n", stdout);
    std::fflush(stdout);
}

// The warnings QvFile raises while the manager opens a file under ":/logs" reach the console
// of module 0. dir is a writable directory for the file that a day change moves there.
void logToResources(const std::string& dir)
{
    QvLogManager* log = QvLogManager::instance();
    QvLogConfig config;
    config.dir = ":/logs";
    config.flushIntervalMs = 0;
    log->setConfig(config);
    log->addModule(1, QvLogModuleConfig("Agent", 0));
    log->setModuleConfig(1, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
    log->log(1, 1, "lost");
    log->flushFile();

    std::string today = "20260101";
    log->setDailyStampSource([&today] { return today; });
    config.dir = dir;
    config.dailySplit = true;
    log->setConfig(config);
    log->addModule(2, QvLogModuleConfig("Daily", 0));
    log->setModuleConfig(2, QvLogModuleConfig("Daily", QvLogModuleConfig::File));
    config.dir = ":/logs";
    log->setConfig(config);
    today = "20260102";
    log->log(2, 1, "after the day change");
    log->flushFile();
    log->setDailyStampSource({});
    log->log(0, 1, "still logging");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "level") == 0) {
        std::printf("level=%d\n", QvLogManager::instance()->logLevel());
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "after-exit") == 0) {
        // Registered before the manager exists, so it runs after the manager's destruction.
        std::atexit(logDuringExit);
        QvLogManager::instance()->log(0, 1, "alive");
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "resource-dir") == 0) {
        logToResources(argv[2]);
        return 0;
    }
    return 2;
}
