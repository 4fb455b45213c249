#pragma once
// An agent that qvcenter runs inside its own process: a whole agent host on a thread of its own,
// whose hub link points at the server's hub over loopback, and the server's record of it.

#include "QvCore/QvMutex.h"
#include "QvCore/QvThread.h"
#include "server/QvCliServerConfig.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class QvAgentCli;

class QvInprocCli : public QvThread
{
public:
    QvInprocCli();
    // Quits and joins a running thread.
    ~QvInprocCli() override;

    // What an agent is started with. Its tools never touch `secrets`, the server's own secret
    // files; a chat task may use its own channel's space below `channelSpaces`.
    struct Launch
    {
        std::string cfgPath;
        std::string name;
        std::string hubHost;
        int hubPort = 0;
        std::string hubToken; // secret
        std::string managedKey; // secret: the hub's key of the server's own agents
        std::vector<std::string> tools;
        std::vector<std::string> secrets;
        std::string channelSpaces;
    };

    // Main thread: checks the agent configuration file, then starts the thread. False with `err`
    // (the loader's text) when the file does not load or no thread could be started.
    bool startCli(const Launch& launch, std::string& err);
    void run() override;
    // Quits the thread's loop and waits until it has ended; nothing when it does not run.
    void stop();

    std::string lastError() const;
    void setLastError(const std::string& text);
    // The body ended without being asked to: its configuration or its host failed.
    bool failed() const { return !lastError().empty(); }

private:
    Launch launch;
    QvAgentCli* agentCli = nullptr;
    mutable QvMutex mutex;
    std::string lastErrorText;
};

// One managed agent of the configuration's "agents" list.
struct QvCliServerAgentInstance
{
    enum State : int { Stopped = 0, Starting = 1, Running = 2 };

    QvCliServerAgentConfig entry;
    QvInprocCli* cli = nullptr; // owned
    int state = Stopped;
    int64_t startTime = 0;
    int64_t stopTime = 0;
    QvMutex logMutex;
    std::deque<std::string> logs;
    size_t maxLogLines = 200;

    QvCliServerAgentInstance() = default;
    QvCliServerAgentInstance(const QvCliServerAgentInstance&) = delete;
    QvCliServerAgentInstance& operator=(const QvCliServerAgentInstance&) = delete;
    ~QvCliServerAgentInstance() { delete cli; }
};

// The agent configuration file of an entry: the value after the first "-c" or "--config" of its
// args ("config.json" without one), against its dir, else against the program directory.
std::string qvManagedAgentConfigPath(const QvCliServerAgentConfig& entry, const std::string& programDir);
