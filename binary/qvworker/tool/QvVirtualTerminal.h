#pragma once

// The sandboxed terminal an agent's command lines run in: one interpreter on one worker thread,
// one line at a time. A line is audited and judged on the terminal's own thread before anything
// runs; the run itself happens on the worker, and its capped output comes back to the terminal's
// thread as one completion.
#include "QvCore/QvObject.h"
#include "QvCore/QvResult.h"
#include "binary/qvworker/tool/QvShellPolicy.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QvShell;
class QvThread;

class QvVirtualTerminal : public QvObject
{
public:
    // ok, the (capped) output, the status text (empty when ok, but for a note).
    using Callback = std::function<void(bool ok, const std::string& output, const std::string& error)>;

    // The run in flight.
    struct RunTask
    {
        std::string command;
        // The tail of the run's output, at most kMaxRunOutputBytes.
        std::string output;
        Callback callback;
    };

    struct Info
    {
        std::string cwd;
        bool busy = false;
        int pending = 0;
        int64_t lastUsedMs = 0;
    };

    static constexpr int kMaxTimeoutMs = 900000;
    static constexpr uint64_t kMaxRunOutputBytes = 8388608;
    // How long the destructor waits for a worker to end before it gives the thread up.
    static constexpr int kWorkerStopWaitMs = 2000;

    explicit QvVirtualTerminal(QvObject* parent = nullptr);
    ~QvVirtualTerminal() override;

    // Ok when the line went to the worker; the callback then follows once, on this thread. A busy
    // terminal also calls the callback at once with the refusal.
    QvResult<void> run(const std::string& command, int timeoutMs, Callback callback);
    // False when nothing runs.
    bool cancel();
    bool changeDir(const std::string& path, std::string& error);
    void setTerminalConfig(const QvVirtualTerminalConfig& c);
    const QvVirtualTerminalConfig& terminalConfig() const { return m_config; }
    // The policy of the terminal's interpreter; only while the terminal is idle.
    QvShellPolicy& policy();
    const QvShellPolicy& policy() const;

    Info info() const;
    void touch();
    std::map<std::string, std::string> env() const { return m_envVars; }
    bool setEnv(const std::string& name, const std::string& value, bool persistent);
    bool unsetEnv(const std::string& name);
    bool printDir(std::string& out) const;

    PolicyVerdict checkRead(const std::string& path) const;
    PolicyVerdict checkWrite(const std::string& path) const;
    PolicyVerdict checkExec(const std::string& name) const;
    PolicyVerdict checkExec(
        const std::string& name, const std::vector<std::string>& args, const std::string& cwd = std::string()) const;
    bool resolvePath(const std::string& path, bool write, std::string& resolved, PolicyVerdict& verdict,
        std::string& error, const std::string& cwd = std::string()) const;

    int recycleMs() const { return m_recycleMs; }
    void setRecycleMs(int ms) { m_recycleMs = ms; }
    uint64_t maxAnswerBytes() const { return m_maxAnswerBytes; }
    // 0: no cap.
    void setMaxAnswerBytes(uint64_t bytes) { m_maxAnswerBytes = bytes; }
    // Whether the kernel confines the children's writes (probed at construction); without it the
    // first run's status text says so.
    void setLandlockAvailable(bool available) { m_landlockAvailable = available; }

private:
    bool startRun(const std::string& command, int timeoutMs, const Callback& callback, std::string& error);
    // The static checks of a line, before anything runs.
    bool judgeLine(const std::string& command, std::string& error) const;
    // Starts the worker and hands it the prepared shell, once; false when no thread can start.
    bool ensureWorker(std::string& error);
    // Makes the terminal's private temporary directory and grants it in the records, once.
    void ensureTempDir();
    void stopWorker();
    void appendRunOutput(const std::string& text);
    void finishRun(int exitCode, const std::string& output, const std::string& error, bool cancelled);

    std::string m_cwd;
    std::map<std::string, std::string> m_envVars;
    int64_t m_lastUsedMs = 0;
    std::vector<RunTask> m_pending;
    // Shared with the worker's closures, which may outlive a terminal whose worker was given up.
    std::shared_ptr<std::atomic<bool>> m_cancelRequested;
    QvThread* m_worker = nullptr;
    QvShell* m_shell = nullptr;
    QvVirtualTerminalConfig m_config;
    bool m_workerReady = false;
    int m_recycleMs = 900000;
    uint64_t m_maxAnswerBytes = 32768;
    bool m_landlockAvailable;
    // Made with the worker, removed with the terminal.
    std::string m_tempDir;
    bool m_landlockNoted = false;
};
