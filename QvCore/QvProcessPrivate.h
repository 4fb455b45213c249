#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvProcess.h"

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

// The run of one QvProcess: configuration copied at start, the child's pipe
// ends and the output buffers.
class QvProcessPrivate
{
public:
    // The sleep of a wait that nothing can wake.
    static constexpr int kWaitStepMs = 5;
    // Processes of a chain joined by pipes that a wait looks after: this one and those it feeds.
    static constexpr int kChainDepth = 10;

    explicit QvProcessPrivate(QvProcess* q) : q(q) {}

    // Pipes, fork and the exec-status wait; false with startError set.
    bool createProcess();
    // Non-blocking exit check; true when the run has ended.
    bool tryWaitForExit();
    // Emits the ready-read signals for what came in; once the output thread is gone, reads
    // what the pipes hold first.
    void processRead();
    // The output thread reads the pipes as soon as they hold data, straight into the buffers,
    // and wakes the owner thread once for all that came in until it looks. Without a thread (none
    // could be created) the timer and the waits read the pipes.
    void startOutputThread();
    void stopOutputThread();
    // The output thread's loop, until a stop or the end of both pipes.
    void readOutput(bool separate, const QvObjectPointer& owner);
    // With the mutex held: the buffers may run past their caps between looks; the owner sees
    // only the tails.
    void keepWithinCaps();
    // Writes queued input while the pipe takes it; emits sigWriteQueueEmpty when the queue
    // empties. False when a broken pipe lost the queue.
    bool processWrite();
    // Writes at once what the non-blocking pipe takes: the count, or -1 on a broken pipe.
    long writeNow(const char* data, long size);
    void queueInput(const char* data, long size);
    void clearInput();
    void drainDownstream(int depth);
    // Blocks until the child ends, queued input can go on, output came in here or downstream, or
    // msecs pass (-1: no limit); in short sleeps where the kernel has no process descriptors.
    void waitForChange(int msecs);
    void killTree(int signal);
    void closeInput();
    void closeAll();

    static bool startDetached(
        const std::string& program, const std::vector<std::string>& arguments, const std::string& workingDirectory);
    // Appends the pid to the reaper's list, starting the reaper thread on first use.
    static void handToReaper(int pid);

    QvProcess* q;
    std::string program;
    std::vector<std::string> arguments;
    std::string workingDirectory;
    QvProcess::ProcessChannelMode processChannelMode = QvProcess::SeparateChannels;
    QvProcess::InputChannelMode inputChannelMode = QvProcess::ManagedInputChannel;
    QvProcess::OutputChannelMode outputChannelMode = QvProcess::PipedOutputChannels;
    bool inheritEnvironment = true;
    std::map<std::string, std::string> environment;
    std::map<std::string, std::string> environmentVariables;
    QvProcessRedirect stdinRedirect;
    QvProcessRedirect stdoutRedirect;
    QvProcessRedirect stderrRedirect;
    QvProcess::ChildSetup childSetup;
    QvProcess::ChildLauncher childLauncher;
    int state = 0;
    int exitCode = 0;
    QvProcess::ExitStatus exitStatus = QvProcess::NormalExit;
    std::string startError;
    int pid = -1;
    int pidfd = -1; // readable once the child ends; -1 where the kernel has none
    int stdinWrite = -1;
    std::deque<QvByteArray> inputQueue; // what the pipe did not take yet, in order
    long inputOffset = 0; // bytes of the front entry already written
    int64_t inputQueued = 0;
    bool closeInputWhenWritten = false;
    int stdoutRead = -1;
    int stderrRead = -1;
    QvProcess* downstream = nullptr;
    QvByteArray stdoutBuffer;
    QvByteArray stderrBuffer;
    int64_t stdoutCap = 0;
    int64_t stderrCap = 0;
    int64_t stdoutDropped = 0;
    int64_t stderrDropped = 0;
    // Read in since the signals were last emitted; the owner thread has been woken for it.
    bool stdoutFresh = false;
    bool stderrFresh = false;
    bool ownerWoken = false;
    // Of the owner thread: the output thread, and what makes its poll return (a stop, or the
    // owner looked at a channel the thread holds back).
    std::thread outputThread;
    int outputWake = -1;
    bool stopOutput = false;
    // Signalled by the output thread with each wake of the owner: the blocking waits poll it.
    int ownerWake = -1;
    mutable QvMutex mutex; // the two buffers, their drop counts, the fresh and woken flags, the stop
};
