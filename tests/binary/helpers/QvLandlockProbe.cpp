// Stands for a program that embeds the agent core: it probes the kernel's Landlock twice, as two
// terminals of one process would, and prints nothing of its own. Without an argument logging stays
// as the library sets it up; with a directory the agent log is kept there first, as qvworker keeps
// it when "logFile" is set, and written out before the program ends.
#include "QvCore/QvLogManager.h"
#include "binary/qvworker/tool/QvLandlock.h"

int main(int argc, char** argv)
{
    QvLogManager* log = QvLogManager::instance();
    if (argc > 1) {
        QvLogConfig config;
        config.dir = argv[1];
        config.flushIntervalMs = 0;
        log->setConfig(config);
        log->addModule(1, QvLogModuleConfig("Agent", 0));
        log->setModuleConfig(1, QvLogModuleConfig("Agent", QvLogModuleConfig::File));
    }
    qvLandlockAbi();
    qvLandlockAvailable();
    log->flushFile();
    return 0;
}
