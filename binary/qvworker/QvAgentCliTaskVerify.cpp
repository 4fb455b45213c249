// The verify loop of a task object: the verify command, its run in the task's root directory,
// the verdict, and the failure sent back to the model as the next turn.
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvProcess.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "QvCore/QvUtf8Iterator.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvLogText.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

// The capture may grow to kCaptureHigh before it is cut back to kCaptureKeep. The gap between the
// two spares a cut on every chunk that arrives.
constexpr size_t kCaptureHigh = 131072;
constexpr int kCaptureKeep = 65536;
constexpr int kOutputLimit = 65536;
// Must stay twice kBodyHalf: onVerifyDone keeps one half from each end and reports everything
// above this count as left out.
constexpr int kBodyCodepoints = 8192;
constexpr int kBodyHalf = 4096;

// Single quotes, each quote inside written '\'': the shell takes the text as one word, whatever
// it holds.
std::string shellQuote(const std::string& text)
{
    // For example, it's becomes 'it'\''s': the quote is closed, an escaped quote added, and the
    // quoting opened again.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A program path that a blank would split.
std::string quotePath(const std::string& path)
{
    // A blank alone is not enough, since a command such as "py -3" must stay two words. Only text
    // that also holds a slash is taken for a path and quoted.
    return path.find(' ') != std::string::npos && path.find('/') != std::string::npos ? shellQuote(path) : path;
}

// Whether the program answers "--version"; asked once per process and program.
bool programWorks(const std::string& exe)
{
    static QvMutex mutex;
    static std::map<std::string, bool> cache;
    {
        // The lock covers only the lookup, so a slow program does not hold up other threads. Two
        // threads may then ask the same program at once, and emplace keeps the first answer.
        QvMutexLocker locker(&mutex);
        auto it = cache.find(exe);
        if (it != cache.end())
            return it->second;
    }
    bool works = false;
    const std::string command = shellQuote(exe) + " --version > /dev/null 2>&1";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        // The command's output goes to /dev/null, so this loop merely waits for the end of the
        // pipe. The exit status from pclose decides.
        while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {}
        works = ::pclose(pipe) == 0;
    }
    QvMutexLocker locker(&mutex);
    cache.emplace(exe, works);
    return works;
}

// The byte offset at which the code point of this index starts; the size past the last one.
size_t codepointOffset(const std::string& text, int index)
{
    // In "aé中" the code points start at bytes 0, 1 and 3, so index 2 gives 3 and index 3 gives the
    // size, 6.
    QvUtf8Iterator it(text);
    for (int i = 0; i < index && it.isValid(); ++i)
        ++it;
    return it.isValid() ? size_t(it.byteIndex()) : text.size();
}

} // namespace

std::string QvAgentCliTask::deriveVerifyCmd(const std::string& script, const std::string& cmd) const
{
    // An explicit command wins and is used as it stands. Without a command or a script the result
    // is empty.
    if (!cmd.empty())
        return cmd;
    if (script.empty())
        return std::string();
    const size_t dot = script.rfind('.');
    // Lower case makes "Check.PY" count as py. A script without a dot has an empty extension and
    // is run by a shell.
    const std::string ext = dot == std::string::npos ? std::string() : str_toLower(script.substr(dot + 1));
    const std::string quoted = shellQuote(script);
    if (ext == "exe")
        return quoted;
    if (ext == "py")
        return resolveProgram({"python3", "python", "py -3"}, "python3") + " " + quoted;
    std::vector<std::string> shells;
    // The configured shell is tried before bash. If neither answers, resolveProgram still returns
    // plain "bash".
    if (!config.shellProgram.empty())
        shells.push_back(config.shellProgram);
    shells.push_back("bash");
    return resolveProgram(shells, "bash") + " " + quoted;
}

std::string QvAgentCliTask::resolveProgram(
    const std::vector<std::string>& candidates, const std::string& fallback) const
{
    for (const std::string& candidate : candidates) {
        // A candidate with a slash is one whole path, blanks included. Otherwise the program ends
        // at the first blank: "py -3" splits into "py" and " -3", and the rest is put back behind
        // a mapped path.
        const std::string exe =
            candidate.find('/') != std::string::npos ? candidate : candidate.substr(0, candidate.find(' '));
        const std::string rest = candidate.substr(exe.size());
        // A configured path is preferred over asking the program, but only if the file exists. The
        // fallback at the end is returned without a check.
        auto mapped = config.programs.find(exe);
        if (mapped != config.programs.end() && QvFileInfo::exists(mapped->second))
            return quotePath(mapped->second) + rest;
        if (programWorks(exe))
            return candidate != exe ? candidate : quotePath(candidate);
    }
    return fallback;
}

void QvAgentCliTask::runVerifyAsync(const std::string& cmd, int timeoutMs, const std::string& workDir,
    std::function<void(int, const std::string&)> done)
{
    // Held in a member rather than in the signal handlers, so that finishVerify can hand it over
    // once and killVerify can drop it uncalled.
    verifyDone = std::move(done);
    verifyOutput.clear();
    verifyOutputTotal = 0;
    verifyTimedOut = false;
    // Every handler below keeps this number and does nothing once it differs, so a late signal
    // from an earlier run cannot end the current one. killVerify raises it too.
    const int gen = ++verifyGen;
    const std::string program = config.shellProgram.empty() ? std::string("/bin/sh") : config.shellProgram;
    auto* process = new QvProcess(this);
    process->setWorkingDirectory(workDir);
    verifyProcess = process;
    verifyRunning = true;
    auto capture = [this, process] {
        const QvByteArray out = process->readAllStandardOutput();
        const QvByteArray err = process->readAllStandardError();
        verifyOutput.append(out.constData(), size_t(out.size()));
        verifyOutput.append(err.constData(), size_t(err.size()));
        // Counts every byte read, before the buffer is cut, so that finishVerify can work out how
        // much was dropped.
        verifyOutputTotal += out.size() + err.size();
        if (verifyOutput.size() > kCaptureHigh)
            verifyOutput = utf8CutAtByteLimit(verifyOutput, kCaptureKeep);
    };
    connect(&process->sigReadyReadStandardOutput, this, capture);
    connect(&process->sigReadyReadStandardError, this, capture);
    connect(&process->sigFinished, this, [this, gen, capture](int exitCode, QvProcess::ExitStatus) {
        if (gen != verifyGen)
            return;
        // Takes what was still unread when the process ended, before the result is built.
        capture();
        finishVerify(exitCode);
    });
    connect(&process->sigError, this, [this, gen](QvProcess::ProcessError) {
        if (gen != verifyGen)
            return;
        // Replaces whatever was captured. The total is set to the same size, so finishVerify sees
        // nothing as dropped.
        verifyOutput = "无法启动验证命令: " + verifyCmd;
        verifyOutputTotal = int64_t(verifyOutput.size());
        finishVerify(-1);
    });
    // In a list such as "a; b" the shell applies the redirection to the last command only. Error
    // output of the earlier ones still arrives through the standard error signal.
    const bool started = process->start(program, {"-c", cmd + " 2>&1"});
    // A timeout of 0 or less lets the command run without a limit.
    if (started && timeoutMs > 0) {
        // A timer of the task's own: it goes with the run, not only when it fires.
        verifyTimer = new QvTimer(this);
        verifyTimer->setSingleShot(true);
        connect(&verifyTimer->timeout, this, [this, gen] {
            if (gen != verifyGen || !verifyRunning || !verifyProcess)
                return;
            // Set before the kill, because finishVerify reads it when the killed process reports
            // its end.
            verifyTimedOut = true;
            verifyProcess->killProcess();
        });
        verifyTimer->start(timeoutMs);
    }
}

void QvAgentCliTask::dropVerifyTimer()
{
    if (!verifyTimer)
        return;
    verifyTimer->stop();
    verifyTimer->deleteLater();
    verifyTimer = nullptr;
}

void QvAgentCliTask::finishVerify(int exitCode)
{
    // One run can report both an error and an end. The first to arrive closes it, and the second
    // stops here.
    if (!verifyRunning)
        return;
    verifyRunning = false;
    dropVerifyTimer();
    if (verifyProcess)
        verifyProcess->deleteLater();
    verifyProcess = nullptr;
    std::string output = verifyOutput;
    // The capture buffer may already have dropped output: the note gives what the command wrote.
    const int64_t dropped = verifyOutputTotal - int64_t(verifyOutput.size());
    if (verifyTimedOut) {
        output += "\n...[verify-timeout] 验证命令超时(" + std::to_string(verifyTimeoutMs) + " ms), 进程已被强制终止";
        exitCode = -1;
    }
    if (dropped > 0 || output.size() > size_t(kOutputLimit)) {
        // Adds the dropped bytes back: 200000 bytes written with 70000 still held gives 130000
        // dropped and 200000 in the note.
        const int64_t whole = int64_t(output.size()) + std::max<int64_t>(dropped, 0);
        output =
            utf8CutAtByteLimit(output, kOutputLimit) + "\n...(验证输出已截断, 共 " + std::to_string(whole) + " 字节)";
    }
    // Moved out and cleared before the call, so a callback that starts another run can store its
    // own without losing it here.
    auto done = std::move(verifyDone);
    verifyDone = nullptr;
    if (done)
        done(exitCode, output);
}

void QvAgentCliTask::killVerify()
{
    if (!verifyRunning)
        return;
    // Unlike finishVerify this ends the run silently: the callback is dropped and the raised
    // number shuts out signals that the kill may still cause.
    verifyDone = nullptr;
    ++verifyGen;
    verifyRunning = false;
    dropVerifyTimer();
    if (verifyProcess) {
        verifyProcess->killProcess();
        verifyProcess->deleteLater();
    }
    verifyProcess = nullptr;
}

void QvAgentCliTask::onVerifyDone(int exitCode, const std::string& output)
{
    if (!loopRunning)
        return;
    lastVerifyOutput = output;
    Json::Value data(Json::objectValue);
    data["round"] = verifyRound;
    data["exit_code"] = exitCode;
    data["output"] = output;
    data["passed"] = exitCode == 0;
    data["max_rounds"] = maxVerifyRounds;
    pushEvent("verify", data);
    if (exitCode == 0) {
        respondTask("success", verifyRound, replyText, output, std::string());
        endLoop();
        return;
    }
    // Counts failed runs. Starting from 0 with a maximum of 3, the first two failures each send a
    // new turn and the third ends the task.
    ++verifyRound;
    if (verifyRound < maxVerifyRounds) {
        // The exit code is part of the signature, so equal output with a different code starts a
        // new streak.
        const std::string signature = std::to_string(exitCode) + "|" + output;
        if (signature != lastVerifySignature) {
            lastVerifySignature = signature;
            sameOutputStreak = 1;
        } else {
            ++sameOutputStreak;
        }
        std::string body = output;
        const int count = QvUtf8Iterator::countCodepoints(output);
        // Counted in code points so that no character is split. Of 10000, the first 4096 and those
        // from index 5904 on are kept, and 1808 are reported as omitted.
        if (count > kBodyCodepoints) {
            const size_t headEnd = codepointOffset(output, kBodyHalf);
            const size_t tailStart = codepointOffset(output, count - kBodyHalf);
            body = output.substr(0, headEnd) + "\n...(中间省略 " + std::to_string(count - kBodyCodepoints)
                + " 字符, 需要时用工具自己去看)...\n" + output.substr(tailStart);
        }
        std::string message = "验证脚本执行失败(退出码 " + std::to_string(exitCode) + ")。其输出如下:\n```\n" + body
            + "\n```\n请根据以上输出定位并修复问题, 然后我会重新运行验证脚本。只做必要的修改, 不要做无关改动。";
        // 126 and 127 are the shell's codes for a command that cannot be executed or is not found,
        // and 9009 is the Windows counterpart. The model should then repair the command, not the
        // code under test.
        if (exitCode == 126 || exitCode == 127 || exitCode == 9009)
            message += "\n注意: 这个退出码说明**验证命令本身**没找到或不能执行(不是测试没通过)。"
                       "请先把这条命令依赖的程序/脚本准备好, 或换成一条确实能跑的命令。";
        // The streak starts at 1, so this hint first appears with the third identical failure in a
        // row.
        if (sameOutputStreak > 2)
            message += "\n注意: 你已经连续 " + std::to_string(sameOutputStreak)
                + " 次拿到完全相同的失败输出, 说明前面的做法没有生效。这一轮请先换做法: 用 read_file "
                  "读真正相关的文件、先把问题复现出来再改, 不要重复上一轮已经做过的修改。";
        // Clears what the last turn left behind. A stale errorSeen would make onFinished retry an
        // error that is already over.
        replyText.clear();
        lastError.clear();
        thinkLogged = false;
        errorSeen.store(false);
        agentLog(logTextLine("input(continue)", message));
        sendTurn(message);
        return;
    }
    // Makes onFinished ignore a finish that the stop below may signal, since the task is answered
    // right here.
    stopping = true;
    if (agent)
        agent->stop(QvAgent::AgentError::Custom, "验证失败: " + logSummary(output, 300));
    stopping = false;
    respondTask("failed", verifyRound, replyText, output,
        "验证脚本在达到最大轮次(" + std::to_string(maxVerifyRounds) + ")后仍失败");
    endLoop();
}
