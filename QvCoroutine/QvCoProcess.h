/*
 * Forwards control, channel and state calls straight to a QvProcess and adds one suspending call,
 * waitForFinished(). Two private slots record the exit or the error text as the process signals it
 * and release the waiting coroutine. What they record belongs to the latest start(), which resets
 * it.
 */
#pragma once

// A child process for coroutines: start a program, then wait for its end with a time-out and
// receive its exit and its collected output in one result.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvProcess.h"
#include "QvCore/QvResult.h"
#include "QvCoroutine/QvCoSync.h"

#include <string>
#include <vector>

struct QvCoProcessResult
{
    int exitCode = -1;
    QvProcess::ExitStatus exitStatus = QvProcess::NormalExit;
    QvByteArray standardOutput;
    QvByteArray standardError;
};

class QvCoProcess : public QvObject
{
public:
    enum WaitType { WaitNone = 0, WaitFinished = 1 };

    explicit QvCoProcess(QvObject* parent = nullptr);

    bool start(const std::string& program, const std::vector<std::string>& arguments);
    // Coroutines only. A "timeout" leaves the child running; a later call can still collect it.
    QvResult<QvCoProcessResult> waitForFinished(int timeoutMs);
    // Draws on the same process output that waitForFinished() collects for its result.
    QvByteArray readAllStandardOutput() { return m_process->readAllStandardOutput(); }
    QvByteArray readAllStandardError() { return m_process->readAllStandardError(); }
    long write(const QvByteArray& data) { return m_process->write(data); }
    void closeWriteChannel() { m_process->closeWriteChannel(); }
    void terminate() { m_process->terminate(); }
    void killProcess() { m_process->killProcess(); }
    void setWorkingDirectory(const std::string& dir) { m_process->setWorkingDirectory(dir); }
    std::string workingDirectory() const { return m_process->workingDirectory(); }
    void setProcessChannelMode(QvProcess::ProcessChannelMode mode) { m_process->setProcessChannelMode(mode); }
    QvProcess::ProcessChannelMode processChannelMode() const { return m_process->processChannelMode(); }
    // Asks the process itself, whereas waitForFinished() reports the copy kept by onFinished().
    int exitCode() const { return m_process->exitCode(); }
    QvProcess::ExitStatus exitStatus() const { return m_process->exitStatus(); }
    int state() const { return m_process->state(); }
    std::string program() const { return m_process->program(); }
    std::vector<std::string> arguments() const { return m_process->arguments(); }

private:
    void onFinished(int exitCode, QvProcess::ExitStatus exitStatus);
    void onError(QvProcess::ProcessError error);
    void yield(WaitType type, int timeoutMs);
    void connectSignals();

    QvProcess* m_process;
    // Set only while yield() is suspended; at WaitNone the slots record the outcome but wake
    // nobody.
    WaitType m_waitType = WaitNone;
    QvCoCondition m_condition;
    // Stays -1 until onFinished() has run for the current start().
    int m_exitCode = -1;
    QvProcess::ExitStatus m_exitStatus = QvProcess::NormalExit;
    // Empty means no error since the last start(); once set, waitForFinished() fails with this
    // text even if the process has ended normally.
    std::string m_error;
};
