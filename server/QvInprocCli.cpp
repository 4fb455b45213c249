/*
 * Runs an agent host on a thread of its own inside the server process. The starting side checks
 * the configuration file and hands over the launch data; the thread then loads the file again,
 * overlays the hub link and the tools, builds the host and stays in its loop until stop() ends it.
 * Failures inside the thread reach other threads only as the text behind the mutex.
 */
#include "server/QvInprocCli.h"

#include "QvCore/QvDebug.h"
#include "binary/qvworker/QvAgentCli.h"
#include "binary/qvworker/QvCliConfigIO.h"

#include <algorithm>

QvInprocCli::QvInprocCli() : QvThread(nullptr) {}

QvInprocCli::~QvInprocCli() { stop(); }

bool QvInprocCli::startCli(const Launch& how, std::string& err)
{
    QvCliConfig config;
    if (!qvCliLoadConfig(how.cfgPath, config, err))
        return false;
    // Stored before start(), since run() reads it without the mutex; clearing the error keeps an
    // earlier run's failure from marking this one.
    launch = how;
    setLastError(std::string());
    if (!start()) {
        err = "线程启动失败";
        return false;
    }
    return true;
}

void QvInprocCli::run()
{
    QvCliConfig config;
    std::string err;
    if (!qvCliLoadConfig(launch.cfgPath, config, err)) {
        setLastError("读配置失败: " + err);
        qvError().noquote() << "inproc cli 读配置失败:" << err;
        return;
    }
    config.serverHost = launch.hubHost;
    config.serverPort = launch.hubPort;
    config.serverToken = launch.hubToken;
    if (config.serverAgentId.empty())
        config.serverAgentId = launch.name;
    for (const std::string& tool : launch.tools)
        if (std::find(config.extraTools.begin(), config.extraTools.end(), tool) == config.extraTools.end())
            config.extraTools.push_back(tool);
    auto* host = new QvAgentCli(nullptr);
    host->configFile = launch.cfgPath;
    host->secretPaths = launch.secrets;
    host->channelSpacesDir = launch.channelSpaces;
    host->hubManagedKey = launch.managedKey;
    if (!host->init(config, err)) {
        setLastError("初始化失败: " + err);
        qvError().noquote() << "inproc cli 初始化失败:" << err;
        delete host;
        return;
    }
    agentCli = host;
    host->startMcp();
    host->startNodes();
    host->startServerLink();
    // Blocks until stop() calls quit(), so the host is created, used and deleted within this one
    // call of run().
    QvThread::run();
    agentCli = nullptr;
    delete host;
}

void QvInprocCli::stop()
{
    if (!isRunning())
        return;
    quit();
    wait();
}

std::string QvInprocCli::lastError() const
{
    QvMutexLocker locker(&mutex);
    return lastErrorText;
}

void QvInprocCli::setLastError(const std::string& text)
{
    QvMutexLocker locker(&mutex);
    lastErrorText = text;
}

// With args {"-c", "a.json"} and dir "/srv/x" this gives "/srv/x/a.json"; a trailing "-c" without
// a value falls back to config.json.
std::string qvManagedAgentConfigPath(const QvCliServerAgentConfig& entry, const std::string& programDir)
{
    std::string path;
    for (size_t i = 0; i < entry.args.size(); ++i)
        if (entry.args[i] == "-c" || entry.args[i] == "--config") {
            if (i + 1 < entry.args.size())
                path = entry.args[i + 1];
            break;
        }
    if (path.empty())
        path = "config.json";
    if (qvCliIsAbsoluteDir(path))
        return path;
    return (entry.dir.empty() ? programDir : entry.dir) + "/" + path;
}
