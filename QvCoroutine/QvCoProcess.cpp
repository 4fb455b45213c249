/*
 * Lets a coroutine start a child process and sleep until it ends. The process signals land in
 * onFinished() and onError(), which store the outcome and wake the wait; waitForFinished() then
 * turns what was stored into a result.
 */
#include "QvCoroutine/QvCoProcess.h"

QvCoProcess::QvCoProcess(QvObject* parent) : QvObject(parent), m_process(new QvProcess(this)) { connectSignals(); }

void QvCoProcess::connectSignals()
{
    connect(&m_process->sigFinished, this, &QvCoProcess::onFinished);
    connect(&m_process->sigError, this, &QvCoProcess::onError);
}

void QvCoProcess::yield(WaitType type, int timeoutMs)
{
    m_waitType = type;
    m_condition.wait(timeoutMs);
    m_waitType = WaitNone;
}

void QvCoProcess::onFinished(int exitCode, QvProcess::ExitStatus exitStatus)
{
    // Stored even when nobody waits, so a later waitForFinished() can skip the wait and still
    // report this exit.
    m_exitCode = exitCode;
    m_exitStatus = exitStatus;
    if (m_waitType == WaitFinished)
        m_condition.wakeAll();
}

void QvCoProcess::onError(QvProcess::ProcessError error)
{
    static const char* const texts[] = {
        "failed to start", "crashed", "timedout", "write error", "read error", "unknown error"};
    if (int(error) >= 0 && int(error) < int(std::size(texts)))
        m_error = texts[int(error)];
    if (m_waitType == WaitFinished)
        m_condition.wakeAll();
}

bool QvCoProcess::start(const std::string& program, const std::vector<std::string>& arguments)
{
    // Reset before the launch, so an error signalled from within it is kept.
    m_error.clear();
    m_exitCode = -1;
    m_exitStatus = QvProcess::NormalExit;
    return m_process->start(program, arguments);
}

QvResult<QvCoProcessResult> QvCoProcess::waitForFinished(int timeoutMs)
{
    if (m_process->state() != 0) {
        yield(WaitFinished, timeoutMs);
        // An error can end the wait while the process still runs; it is then reported below with
        // its own text, not as a timeout.
        if (m_error.empty() && m_process->state() != 0)
            return QvResult<QvCoProcessResult>::Error("timeout");
    }
    if (!m_error.empty())
        return QvResult<QvCoProcessResult>::Error(m_error);
    QvCoProcessResult result;
    result.exitCode = m_exitCode;
    result.exitStatus = m_exitStatus;
    result.standardOutput = m_process->readAllStandardOutput();
    result.standardError = m_process->readAllStandardError();
    return QvResult<QvCoProcessResult>::Ok(std::move(result));
}
