/*
 * Runs a child program and connects its input, output and exit to the owning object, leaving the
 * system work to QvProcessPrivate. start copies the stored settings into d and moves the state
 * from 0, idle, through 1, starting, to 2, running. From then on a timer, or a caller's wait loop,
 * drives the same work: read output, write queued input, look for the exit. Here the output
 * buffers and their counters are used only under d->mutex. finished and detach return the state to
 * 0.
 */
#include "QvCore/QvProcess.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvEvent.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvProcessPrivate.h"
#include "QvCore/QvThread.h"

#include <chrono>
#include <csignal>
#include <mutex>
#include <utility>

QV_META_DEFINE(QvProcess, QvObject);

namespace {

// Period of the timer that serves a running child from the event loop.
constexpr int kReadIntervalMs = 10;

// A write to a child that stopped reading must fail with EPIPE, not end the host.
void ignoreSigpipe()
{
    // A signal's disposition belongs to the whole process, so one call is enough, whether a
    // constructor or startDetached comes first.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

// A time limit counted from construction on the steady clock, which changes to the system time do
// not move. A negative limit never passes; a limit of 0 has passed at the first test.
class Deadline
{
public:
    explicit Deadline(int msecs) : m_msecs(msecs), m_start(std::chrono::steady_clock::now()) {}
    bool passed() const
    {
        return m_msecs >= 0 && std::chrono::steady_clock::now() - m_start >= std::chrono::milliseconds(m_msecs);
    }
    // Milliseconds left, rounded up; -1 without a limit.
    int remaining() const
    {
        if (m_msecs < 0)
            return -1;
        const auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - m_start);
        // Worked in microseconds and 64 bits, so large limits do not overflow. With 5 ms allowed
        // and 3200 us spent, 1800 us are left and (1800 + 999) / 1000 gives 2. Rounding down could
        // yield 0 with time remaining and turn the wait into a busy loop.
        const int64_t left = int64_t(m_msecs) * 1000 - spent.count();
        return left <= 0 ? 0 : int((left + 999) / 1000);
    }

private:
    int m_msecs;
    std::chrono::steady_clock::time_point m_start;
};

} // namespace

QvProcess::QvProcess(QvObject* parent) : QvObject(parent), d(std::make_unique<QvProcessPrivate>(this))
{
    ignoreSigpipe();
}

QvProcess::~QvProcess()
{
    // killTimer asserts the object's own thread, so a running process has to be destroyed there.
    if (m_readTimerId != 0) {
        killTimer(m_readTimerId);
        m_readTimerId = 0;
    }
    // A child still running is killed and waited for without limit. A detached one is left alone,
    // because detach has set the state to 0.
    if (d->state == 2 && d->pid > 0) {
        d->killTree(SIGKILL);
        waitForFinished(-1);
    }
    d->closeAll();
}

void QvProcess::setWorkingDirectory(const std::string& directory) { d->workingDirectory = directory; }

std::string QvProcess::workingDirectory() const { return d->workingDirectory; }

void QvProcess::setEnvironmentVariables(const std::map<std::string, std::string>& variables)
{
    m_environmentVariables = variables;
}

std::map<std::string, std::string> QvProcess::environmentVariables() const { return m_environmentVariables; }

void QvProcess::setEnvironment(const std::map<std::string, std::string>& environment)
{
    // Turns inheritance off even for an empty map; inheritEnvironment turns it back on and drops
    // the map.
    m_environment = environment;
    m_inheritEnvironment = false;
}

void QvProcess::inheritEnvironment()
{
    m_environment.clear();
    m_inheritEnvironment = true;
}

bool QvProcess::inheritsEnvironment() const { return m_inheritEnvironment; }

// Stored directly in d, unlike the input and output modes, so canDetach sees a change at once and
// not only after the next start.
void QvProcess::setProcessChannelMode(ProcessChannelMode mode) { d->processChannelMode = mode; }

QvProcess::ProcessChannelMode QvProcess::processChannelMode() const { return d->processChannelMode; }

void QvProcess::setInputChannelMode(InputChannelMode mode) { m_inputChannelMode = mode; }

QvProcess::InputChannelMode QvProcess::inputChannelMode() const { return m_inputChannelMode; }

void QvProcess::setOutputChannelMode(OutputChannelMode mode) { m_outputChannelMode = mode; }

QvProcess::OutputChannelMode QvProcess::outputChannelMode() const { return m_outputChannelMode; }

void QvProcess::setStandardInputFile(const std::string& path)
{
    // The fields are kind, path, append and handle. Each redirect setter replaces the whole
    // record, so for one stream the last call wins.
    m_stdinRedirect = {QvProcessRedirect::File, path, false, 0};
}

void QvProcess::setStandardOutputFile(const std::string& path, FileOpenMode mode)
{
    m_stdoutRedirect = {QvProcessRedirect::File, path, mode == Append, 0};
}

void QvProcess::setStandardErrorFile(const std::string& path, FileOpenMode mode)
{
    m_stderrRedirect = {QvProcessRedirect::File, path, mode == Append, 0};
}

void QvProcess::setStandardInputHandle(long handle)
{
    m_stdinRedirect = {QvProcessRedirect::Handle, {}, false, handle};
}

void QvProcess::setStandardOutputHandle(long handle)
{
    m_stdoutRedirect = {QvProcessRedirect::Handle, {}, false, handle};
}

void QvProcess::setStandardErrorHandle(long handle)
{
    m_stderrRedirect = {QvProcessRedirect::Handle, {}, false, handle};
}

void QvProcess::setStandardInputNull() { m_stdinRedirect = {QvProcessRedirect::Null, {}, false, 0}; }

void QvProcess::setStandardOutputNull() { m_stdoutRedirect = {QvProcessRedirect::Null, {}, false, 0}; }

void QvProcess::setStandardErrorNull() { m_stderrRedirect = {QvProcessRedirect::Null, {}, false, 0}; }

void QvProcess::setStandardOutputProcess(QvProcess* downstream) { m_standardOutputProcess = downstream; }

QvProcess* QvProcess::standardOutputProcess() const { return m_standardOutputProcess; }

void QvProcess::setChildSetup(ChildSetup setup) { m_childSetup = std::move(setup); }

void QvProcess::setChildLauncher(ChildLauncher launcher) { m_childLauncher = std::move(launcher); }

void QvProcess::setReadChannel(ProcessChannel channel) { m_readChannel = channel; }

QvProcess::ProcessChannel QvProcess::readChannel() const { return m_readChannel; }

// A negative cap is stored as 0. The running child keeps the cap it was started with, since start
// copies it.
void QvProcess::setStandardOutputCap(int64_t bytes) { m_stdoutCap = bytes < 0 ? 0 : bytes; }

int64_t QvProcess::standardOutputCap() const { return m_stdoutCap; }

void QvProcess::setStandardErrorCap(int64_t bytes) { m_stderrCap = bytes < 0 ? 0 : bytes; }

int64_t QvProcess::standardErrorCap() const { return m_stderrCap; }

int64_t QvProcess::droppedStandardOutputBytes() const
{
    QvMutexLocker lock(&d->mutex);
    // Runs before the counter is read, as it does before each buffer access below, and needs the
    // mutex held.
    d->keepWithinCaps();
    return d->stdoutDropped;
}

int64_t QvProcess::droppedStandardErrorBytes() const
{
    QvMutexLocker lock(&d->mutex);
    d->keepWithinCaps();
    return d->stderrDropped;
}

bool QvProcess::start(const std::string& program, const std::vector<std::string>& arguments)
{
    // Refuses during state 1 as well as 2, so a nested call cannot launch a second child.
    if (d->state != 0) {
        qvError("process is running.");
        return false;
    }
    m_program = program;
    m_arguments = arguments;
    d->program = program;
    d->arguments = arguments;
    // From here the settings are a snapshot: later setter calls do not alter these copies for the
    // running child.
    d->downstream = m_standardOutputProcess;
    d->inputChannelMode = m_inputChannelMode;
    d->outputChannelMode = m_outputChannelMode;
    d->inheritEnvironment = m_inheritEnvironment;
    d->environment = m_environment;
    d->environmentVariables = m_environmentVariables;
    d->stdinRedirect = m_stdinRedirect;
    d->stdoutRedirect = m_stdoutRedirect;
    d->stderrRedirect = m_stderrRedirect;
    d->childSetup = m_childSetup;
    d->childLauncher = m_childLauncher;
    m_detached = false;
    d->state = 1;
    d->exitCode = 0;
    d->exitStatus = NormalExit;
    {
        QvMutexLocker lock(&d->mutex);
        d->stdoutBuffer.clear();
        d->stderrBuffer.clear();
        d->stdoutCap = m_stdoutCap;
        d->stderrCap = m_stderrCap;
        d->stdoutDropped = 0;
        d->stderrDropped = 0;
    }
    // Input left over from an earlier run must not reach the new child.
    d->clearInput();
    m_lastError.clear();
    d->startError.clear();

    // Tested before launching, so the error can name the directory. An empty setting skips the
    // test.
    if (!d->workingDirectory.empty() && !QvFileInfo(d->workingDirectory).isDir()) {
        m_lastError = "工作目录不存在或不是目录: " + d->workingDirectory + "（先创建/编译出该目录，再运行）";
        qvError("%s", m_lastError.c_str());
        // The state is back to 0 before sigError, so a handler may call start again.
        d->state = 0;
        d->pid = -1;
        sigError.emit(FailedToStart);
        return false;
    }
    if (d->createProcess()) {
        d->state = 2;
        // Not before the event loop runs: a program waited for at once is read by the waits, and
        // a short one ends before the thread would have started.
        runOnObject(this, [this] {
            // Tested again because this runs later: the child may have ended or been detached, or
            // the thread may already exist.
            if (d->state == 2 && !d->outputThread.joinable())
                d->startOutputThread();
        });
        // startTimer asserts the object's thread, so start must be called there. sigStarted
        // follows once the state and the timer are set.
        m_readTimerId = startTimer(kReadIntervalMs);
        sigStarted.emit();
        return true;
    }
    m_lastError = d->startError;
    d->state = 0;
    sigError.emit(FailedToStart);
    return false;
}

bool QvProcess::startDetached(
    const std::string& program, const std::vector<std::string>& arguments, const std::string& workingDirectory)
{
    // Needed here too, since a static call may come before any QvProcess has been constructed.
    ignoreSigpipe();
    return QvProcessPrivate::startDetached(program, arguments, workingDirectory);
}

bool QvProcess::detach()
{
    if (m_detached)
        return true;
    if (d->state != 2) {
        m_lastError = "detach: 进程没有在运行(先 start)";
        return false;
    }
    // Closing our ends of the pipes would break the child's next write, so its output must already
    // go elsewhere.
    if (!canDetach()) {
        m_lastError = "detach: stdout/stderr 还接着管道 —— 先 setStandardOutputFile/Null 再 start, "
                      "否则放手之后子进程一写就破管";
        return false;
    }
    if (m_readTimerId != 0) {
        killTimer(m_readTimerId);
        m_readTimerId = 0;
    }
    if (d->pid > 0)
        QvProcessPrivate::handToReaper(d->pid);
    d->closeAll();
    // No sigFinished is sent: the object stops following the child and can be started again.
    d->state = 0;
    m_detached = true;
    return true;
}

bool QvProcess::canDetach() const
{
    if (m_detached)
        return true;
    if (d->state != 2)
        return false;
    // Without piped output there is no pipe to lose. When the channels are not separate, only the
    // redirect of stdout counts. When they are, both must be redirected: stdout to a file with
    // stderr left at Default gives false.
    if (d->outputChannelMode != PipedOutputChannels)
        return true;
    if (d->processChannelMode != SeparateChannels)
        return d->stdoutRedirect.kind != QvProcessRedirect::Default;
    return d->stdoutRedirect.kind != QvProcessRedirect::Default && d->stderrRedirect.kind != QvProcessRedirect::Default;
}

// start has finished launching by the time it returns, so there is nothing to wait for and the
// time-out is unused.
bool QvProcess::waitForStarted(int) { return d->state == 2; }

bool QvProcess::waitForReadyRead(int msecs)
{
    const Deadline deadline(msecs);
    for (;;) {
        // With a limit of 0 this returns at once, judging only what is already buffered on the
        // current read channel.
        if (deadline.passed())
            return bytesAvailable() > 0;
        d->processRead();
        if (bytesAvailable() > 0)
            return true;
        // The child may need queued input before it can answer, so waiting for output also has to
        // write.
        d->processWrite();
        d->tryWaitForExit();
        // The child may have ended after its last output, so the answer still depends on what is
        // buffered.
        if (d->state != 2)
            return bytesAvailable() > 0;
        QvThread::msleep(QvProcessPrivate::kWaitStepMs);
    }
}

// Also true when no child was started or it was detached.
bool QvProcess::waitForFinished(int msecs)
{
    if (d->state != 2)
        return true;
    const Deadline deadline(msecs);
    for (;;) {
        if (deadline.passed())
            return false;
        // Reading is part of waiting: a child blocked on a full output pipe would never exit.
        // Queued input is written for the same reason, as the child may be waiting for it.
        d->processRead();
        d->drainDownstream(0);
        d->processWrite();
        if (d->tryWaitForExit())
            return true;
        // Sleeps no longer than the time left; -1 sets no limit.
        d->waitForChange(deadline.remaining());
    }
}

bool QvProcess::waitForBytesWritten(int msecs)
{
    if (d->state != 2)
        return false;
    const Deadline deadline(msecs);
    for (;;) {
        // Write and queue test come before the deadline, so even a limit of 0 makes one attempt.
        if (!d->processWrite())
            return false;
        if (d->inputQueue.empty())
            return true;
        if (deadline.passed())
            return false;
        // A child that echoes its input stops reading once its output pipe is full, so output is
        // taken here as well.
        d->processRead();
        QvThread::msleep(QvProcessPrivate::kWaitStepMs);
    }
}

void QvProcess::terminate()
{
    if (d->state != 2 || d->pid <= 0)
        return;
    // The state stays 2 after the signal; the timer or a wait notices the exit later. Unlike
    // killProcess, this also closes the channels.
    d->killTree(SIGTERM);
    d->closeAll();
}

void QvProcess::killProcess()
{
    if (d->state == 2 && d->pid > 0)
        d->killTree(SIGKILL);
}

void QvProcess::finished(int exitCode, ExitStatus status)
{
    if (m_readTimerId != 0) {
        killTimer(m_readTimerId);
        m_readTimerId = 0;
    }
    // The state, exit code and status are all set before the signal, so a handler sees the final
    // values and may call start again.
    d->state = 0;
    d->closeAll();
    d->exitCode = exitCode;
    d->exitStatus = status;
    sigFinished.emit(exitCode, status);
}

void QvProcess::timerEvent(QvTimerEvent* event)
{
    // Other timers of this object, such as those of a subclass, go to the base handler.
    if (m_readTimerId == 0 || event->id() != m_readTimerId) {
        QvObject::timerEvent(event);
        return;
    }
    // Once the exit has been handled there is nothing left to write or read for that child.
    if (d->tryWaitForExit())
        return;
    d->processWrite();
    d->processRead();
}

QvByteArray QvProcess::readAllStandardOutput()
{
    QvMutexLocker lock(&d->mutex);
    d->keepWithinCaps();
    QvByteArray out;
    // The swap hands over the whole buffer and leaves an empty one, so no byte is returned twice.
    out.swap(d->stdoutBuffer);
    return out;
}

QvByteArray QvProcess::readAllStandardError()
{
    QvMutexLocker lock(&d->mutex);
    d->keepWithinCaps();
    QvByteArray out;
    out.swap(d->stderrBuffer);
    return out;
}

long QvProcess::bytesAvailable() const
{
    QvMutexLocker lock(&d->mutex);
    d->keepWithinCaps();
    return m_readChannel == StandardOutput ? d->stdoutBuffer.size() : d->stderrBuffer.size();
}

bool QvProcess::canReadLine() const
{
    QvMutexLocker lock(&d->mutex);
    d->keepWithinCaps();
    const QvByteArray& buffer = m_readChannel == StandardOutput ? d->stdoutBuffer : d->stderrBuffer;
    for (char c : buffer)
        if (c == '\n')
            return true;
    return false;
}

// Takes up to maxSize bytes from the front of the read channel; 0 or less means everything. With
// "ab\ncd" buffered, readLine(0) starts from n = 5, finds the newline at index 2 and returns
// "ab\n", leaving "cd". Without a newline in range a partial line is returned, so ask canReadLine
// first if whole lines are needed.
QvByteArray QvProcess::takeFromReadChannel(long maxSize, bool toLineEnd)
{
    QvMutexLocker lock(&d->mutex);
    d->keepWithinCaps();
    QvByteArray& buffer = m_readChannel == StandardOutput ? d->stdoutBuffer : d->stderrBuffer;
    // The size comparison comes before the cast, so the value always fits an int.
    int n = maxSize <= 0 || maxSize > buffer.size() ? buffer.size() : static_cast<int>(maxSize);
    if (toLineEnd) {
        for (int i = 0; i < n; ++i) {
            if (buffer.constData()[i] == '\n') {
                n = i + 1;
                break;
            }
        }
    }
    QvByteArray out = buffer.left(n);
    buffer.remove(0, n);
    return out;
}

QvByteArray QvProcess::read(long maxSize) { return takeFromReadChannel(maxSize, false); }

QvByteArray QvProcess::readLine(long maxSize) { return takeFromReadChannel(maxSize, true); }

long QvProcess::write(const QvByteArray& data)
{
    // Also refuses once closeWriteChannel has been requested, even while older bytes are still
    // queued.
    if (d->state != 2 || d->stdinWrite < 0 || d->closeInputWhenWritten)
        return -1;
    if (data.isEmpty())
        return 0;
    // Behind queued bytes, to keep the order; the queue is written from the timer and the waits.
    const long written = d->inputQueue.empty() ? d->writeNow(data.constData(), data.size()) : 0;
    if (written < 0)
        return -1;
    // If the pipe takes 4 of 10 bytes, the other 6 are queued and 10 is returned: the result means
    // accepted, not yet delivered.
    if (written < data.size())
        d->queueInput(data.constData() + written, data.size() - written);
    return data.size();
}

int64_t QvProcess::bytesToWrite() const { return d->inputQueued; }

void QvProcess::closeWriteChannel()
{
    // Closing at once would lose queued bytes, so the close is only marked until they are written.
    if (d->inputQueue.empty())
        d->closeInput();
    else
        d->closeInputWhenWritten = true;
}

int QvProcess::state() const { return d->state; }

int QvProcess::exitCode() const { return d->exitCode; }

QvProcess::ExitStatus QvProcess::exitStatus() const { return d->exitStatus; }

int QvProcess::processId() const { return d->pid; }

std::string QvProcess::program() const { return m_program; }

std::vector<std::string> QvProcess::arguments() const { return m_arguments; }

// Also holds the reason detach refused; the next start that is accepted clears it.
std::string QvProcess::lastStartError() const { return m_lastError; }
