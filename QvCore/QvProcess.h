#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QvProcessPrivate;

// Where one standard channel of the child goes.
struct QvProcessRedirect
{
    enum Kind {
        Default = 0, // pipe or inherited, by the channel modes
        File = 1,
        Handle = 2,
        Null = 3,
    };

    int kind = Default;
    std::string path;
    bool append = false;
    long handle = 0;
};

// One outside program run as a child in a process group of its own. start()
// returns once the program runs or has failed. Once the owner's event loop runs,
// an output thread reads the child's output as it comes and the owner thread
// emits the ready-read signals, from its event loop or from inside a blocking
// wait; past a backlog of unread output the thread reads on only once the owner
// has looked. Until then (a short program waited for at once needs no thread)
// the blocking waits read the pipes themselves. A 10 ms timer on the owner
// thread writes queued input and notices the exit.
class QvProcess : public QvObject
{
    QV_META_DECLARE

public:
    enum ExitStatus {
        NormalExit = 0,
        CrashExit = 1,
    };
    enum ProcessError {
        FailedToStart = 0,
    };
    enum ProcessChannelMode {
        SeparateChannels = 0,
        MergedChannels = 1,
    };
    enum InputChannelMode {
        ManagedInputChannel = 0,
        ForwardedInputChannel = 1,
    };
    enum OutputChannelMode {
        PipedOutputChannels = 0,
        ForwardedOutputChannels = 1,
    };
    enum ProcessChannel {
        StandardOutput = 0,
        StandardError = 1,
    };
    enum FileOpenMode {
        Truncate = 0,
        Append = 1,
    };

    // Runs in the child between its start and exec, after the standard channels and the working
    // directory are in place: the place for resource limits (setrlimit) and Landlock rules.
    // Only async-signal-safe calls may be made in it (no allocation, no locks, no stdio, no
    // logging): the parent may be multi-threaded, and without a launcher the child shares the
    // parent's memory until its exec, so it must change nothing the parent uses. Everything it
    // needs must be prepared before start. It returns 0, or an errno value that fails the start
    // with that error.
    using ChildSetup = std::function<int()>;
    // The last step of the child's start, for a launcher: with 0 it execs the program, with an
    // errno value it fails the start with that error. It never returns, and it may run in
    // another process than the launcher's, one that shares the launcher's memory until the exec.
    struct ChildExec
    {
        void (*finish)(const void* context, int error);
        const void* context;
        [[noreturn]] void operator()(int error) const
        {
            finish(context, error);
            __builtin_unreachable();
        }
    };
    // Runs in the child after the setup, under the same rules, in place of the exec: it brings
    // the program about through `exec` itself (in a process of its own, say, which it supervises)
    // and returns only with an errno value when it cannot.
    using ChildLauncher = std::function<int(const ChildExec& exec)>;
    // For a child that shares its parent's memory until the exec, with every signal blocked:
    // puts every handler back to the default, so that none runs in memory the parent goes on
    // with. Ignored signals stay ignored, as exec keeps them. Async-signal-safe.
    static void resetSignalHandlersInChild();

    explicit QvProcess(QvObject* parent = nullptr);
    ~QvProcess() override;

    QvSignal<> sigStarted{this};
    QvSignal<int, QvProcess::ExitStatus> sigFinished{this};
    QvSignal<QvProcess::ProcessError> sigError{this};
    QvSignal<> sigReadyReadStandardOutput{this};
    QvSignal<> sigReadyReadStandardError{this};
    // The bytes that write() queued have all gone into the pipe.
    QvSignal<> sigWriteQueueEmpty{this};

    void setWorkingDirectory(const std::string& directory);
    std::string workingDirectory() const;
    // Variables set over the base environment, overwriting.
    void setEnvironmentVariables(const std::map<std::string, std::string>& variables);
    std::map<std::string, std::string> environmentVariables() const;
    // Replaces the inherited base environment with exactly these variables, for
    // callers that run untrusted commands with an allow-listed environment.
    void setEnvironment(const std::map<std::string, std::string>& environment);
    // Back to the default: the child inherits the parent's environment.
    void inheritEnvironment();
    bool inheritsEnvironment() const;

    void setProcessChannelMode(ProcessChannelMode mode);
    ProcessChannelMode processChannelMode() const;
    void setInputChannelMode(InputChannelMode mode);
    InputChannelMode inputChannelMode() const;
    void setOutputChannelMode(OutputChannelMode mode);
    OutputChannelMode outputChannelMode() const;

    void setStandardInputFile(const std::string& path);
    void setStandardOutputFile(const std::string& path, FileOpenMode mode);
    void setStandardErrorFile(const std::string& path, FileOpenMode mode);
    void setStandardInputHandle(long handle);
    void setStandardOutputHandle(long handle);
    void setStandardErrorHandle(long handle);
    void setStandardInputNull();
    void setStandardOutputNull();
    void setStandardErrorNull();
    // The downstream must have been started first, with its input through a pipe.
    void setStandardOutputProcess(QvProcess* downstream);
    QvProcess* standardOutputProcess() const;
    void setChildSetup(ChildSetup setup);
    void setChildLauncher(ChildLauncher launcher);
    void setReadChannel(ProcessChannel channel);
    ProcessChannel readChannel() const;
    // Most unread bytes a channel's buffer holds; past it the oldest bytes go and are counted,
    // so a child that writes without end cannot exhaust memory. 0 (the default) means no cap;
    // with merged channels the standard output cap covers both.
    void setStandardOutputCap(int64_t bytes);
    int64_t standardOutputCap() const;
    void setStandardErrorCap(int64_t bytes);
    int64_t standardErrorCap() const;
    // Bytes dropped from the front of a capped buffer during the current run.
    int64_t droppedStandardOutputBytes() const;
    int64_t droppedStandardErrorBytes() const;

    bool start(const std::string& program, const std::vector<std::string>& arguments);
    // Fire and forget: double fork with setsid, so no child is left to reap.
    static bool startDetached(
        const std::string& program, const std::vector<std::string>& arguments, const std::string& workingDirectory);
    bool detach();
    bool canDetach() const;
    bool waitForStarted(int msecs);
    bool waitForReadyRead(int msecs);
    bool waitForFinished(int msecs);
    // Blocks until the write queue is empty (true) or the time is up or the input pipe is gone
    // (false); reads the child's output meanwhile, so a child that writes while it reads
    // cannot stall it.
    bool waitForBytesWritten(int msecs);
    void terminate();
    void killProcess();
    void finished(int exitCode, ExitStatus status);
    void timerEvent(QvTimerEvent* event) override;

    QvByteArray readAllStandardOutput();
    QvByteArray readAllStandardError();
    long bytesAvailable() const;
    bool canReadLine() const;
    QvByteArray read(long maxSize);
    QvByteArray readLine(long maxSize);
    // Writes what the pipe takes and queues the rest, which the read timer and the blocking
    // waits keep writing; returns the size of data (written or queued), or -1 when there is
    // no input pipe. A child that stops reading (broken pipe) loses the queue, and later
    // writes return -1.
    long write(const QvByteArray& data);
    int64_t bytesToWrite() const;
    // Closes the input pipe, so the child sees end of file; with bytes still queued it closes
    // once they are written.
    void closeWriteChannel();

    int state() const;
    int exitCode() const;
    ExitStatus exitStatus() const;
    int processId() const;
    std::string program() const;
    std::vector<std::string> arguments() const;
    std::string lastStartError() const;

private:
    friend class QvProcessPrivate;

    QvByteArray takeFromReadChannel(long maxSize, bool toLineEnd);

    std::unique_ptr<QvProcessPrivate> d;
    int m_readTimerId = 0;
    std::string m_lastError;
    ProcessChannel m_readChannel = StandardOutput;
    QvProcess* m_standardOutputProcess = nullptr;
    InputChannelMode m_inputChannelMode = ManagedInputChannel;
    std::map<std::string, std::string> m_environmentVariables;
    OutputChannelMode m_outputChannelMode = PipedOutputChannels;
    std::string m_program;
    std::vector<std::string> m_arguments;
    QvProcessRedirect m_stdinRedirect;
    QvProcessRedirect m_stdoutRedirect;
    QvProcessRedirect m_stderrRedirect;
    ChildSetup m_childSetup;
    ChildLauncher m_childLauncher;
    bool m_detached = false;
    bool m_inheritEnvironment = true;
    std::map<std::string, std::string> m_environment;
    int64_t m_stdoutCap = 0;
    int64_t m_stderrCap = 0;
};
