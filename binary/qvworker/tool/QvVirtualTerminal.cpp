/*
 * Runs a shell command line on a worker thread and reports the result on the terminal's own
 * thread. A line is parsed and judged first; then a closure takes copies of what it needs to the
 * worker, where the interpreter executes it, and the result is posted back, trimmed and given to
 * the callback. The pending list holds the run in flight and doubles as the busy flag. Two atomic
 * flags carry a cancel across the threads, and the order in which they are written and read
 * matters.
 */
#include "binary/qvworker/tool/QvVirtualTerminal.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvDir.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvString.h"
#include "QvCore/QvThread.h"
#include "binary/qvworker/tool/QvChildSupervisor.h"
#include "binary/qvworker/tool/QvLandlock.h"
#include "binary/qvworker/tool/QvShell.h"
#include "binary/qvworker/tool/QvShellParser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kNoLandlockNote = "[提示] 内核不支持 Landlock: 程序的写入不受区域限制, 只靠命令审核把关";

// An empty reason leaves the head as it is, without an empty pair of brackets.
std::string withReason(const std::string& head, const PolicyVerdict& verdict)
{
    return verdict.reason.empty() ? head : head + " (" + verdict.reason + ")";
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int64_t nowMs() { return QvDateTime::currentMSecsSinceEpoch(); }

// Workers that would not stop: their loops still use the thread objects, so these are kept for
// the life of the process (never destroyed, not even at exit).
void keepGivenUpWorker(QvThread* worker)
{
    static QvMutex mutex;
    static auto* kept = new std::vector<QvThread*>;
    QvMutexLocker locker(&mutex);
    kept->push_back(worker);
}

} // namespace

QvVirtualTerminal::QvVirtualTerminal(QvObject* parent)
    : QvObject(parent),
      m_cancelRequested(std::make_shared<std::atomic<bool>>(false)),
      m_shell(new QvShell(this)),
      m_landlockAvailable(qvLandlockAvailable())
{
    qvProtectWorkerProcess();
}

// The worker is stopped before the directory goes, because a run in progress may still have files
// open there.
QvVirtualTerminal::~QvVirtualTerminal()
{
    stopWorker();
    if (!m_tempDir.empty())
        QvDir(m_tempDir).removeRecursively();
}

QvResult<void> QvVirtualTerminal::run(const std::string& command, int timeoutMs, Callback callback)
{
    // Zero, negative and too large values all become the maximum: 0 and 1000000 both give 900000,
    // which is 15 minutes.
    if (timeoutMs < 1 || timeoutMs > kMaxTimeoutMs)
        timeoutMs = kMaxTimeoutMs;
    std::string error;
    if (!startRun(command, timeoutMs, callback, error))
        return QvResult<void>::Error(error);
    return QvResult<void>::Ok();
}

// Accepts a line only when idle, non-empty, allowed and with a worker to run it. Nothing is queued
// until all of these hold, so a refusal leaves the terminal idle or the earlier run untouched.
// Apart from the busy case, a refusal reaches the caller through `error` alone and the callback is
// not used.
bool QvVirtualTerminal::startRun(
    const std::string& command, int timeoutMs, const Callback& callback, std::string& error)
{
    if (command.empty()) {
        error = "命令为空";
        return false;
    }
    if (!m_pending.empty()) {
        error = "这个终端同时只能跑一条命令: `" + m_pending.front().command
            + "` 还在跑。等它结束(或给命令设更短的 timeout_ms)再来";
        if (callback)
            callback(false, std::string(), error);
        return false;
    }
    // Set before judging, so a line that is then refused still counts as use of the terminal.
    m_lastUsedMs = nowMs();
    ensureTempDir();
    if (!judgeLine(command, error) || !ensureWorker(error))
        return false;
    m_pending.push_back(RunTask{command, std::string(), callback});
    // A cancel that came while the previous line was already executing leaves this flag raised, as
    // the closure had read it by then. Without the reset the new line would be answered as
    // cancelled.
    m_cancelRequested->store(false);
    QvShell* shell = m_shell;
    std::shared_ptr<std::atomic<bool>> cancelRequested = m_cancelRequested;
    QvObjectPointer self = guardPointer();
    // Copied here because m_cwd belongs to this thread. A later changeDir does not reach a line
    // already sent.
    const std::string dir = m_cwd;
    runOnThread(m_worker, [this, self, shell, cancelRequested, command, timeoutMs, dir] {
        // Only the weak pointer is used here: the completion reaches a live terminal or nothing.
        auto complete = [this, self](
                            int exitCode, const std::string& output, const std::string& error, bool cancelled) {
            runOnObject(
                self, [this, exitCode, output, error, cancelled] { finishRun(exitCode, output, error, cancelled); });
        };
        // The shell's flag is cleared before the request flag is read, while cancel() raises them
        // the other way round. A cancel made before the read is caught by the test below; one made
        // after it raises the shell's flag after this clear, so it is not wiped out. Swapping the
        // two steps would open a gap in which a cancel gets lost.
        shell->cancelled.exchange(false);
        if (cancelRequested->exchange(false)) {
            complete(130, std::string(), "命令已被取消", true);
            return;
        }
        // Each line starts from the captured directory. A run does not write m_cwd back, so a `cd`
        // inside one line has no effect on the next; changeDir() is what moves the terminal.
        shell->resetState(dir);
        shell->timeoutMs = timeoutMs;
        const QvShell::Result result = shell->exec(command, true);
        // 130 alone is not proof of a cancel, since a program may exit with that code itself; the
        // flag must be raised too.
        complete(result.exitCode, result.output, result.error, result.exitCode == 130 && shell->cancelled.load());
    });
    return true;
}

// Walks the parsed line pipeline by pipeline and stops at the first objection. It tracks the
// directory the line would be in at each point: with root /w, a first pipeline `cd sub` moves it
// to /w/sub, and a following `cat a.txt < b.txt` is judged from there. Nothing in the terminal
// changes.
bool QvVirtualTerminal::judgeLine(const std::string& command, std::string& error) const
{
    qvsh::AuditLine audit;
    if (!qvsh::auditParse(command, audit, error))
        return false;
    const QvShellPolicy& pol = policy();
    std::string lineDir = m_cwd.empty() ? pol.config.zone.rootDir : m_cwd;
    // Each file redirection is resolved against the line's directory at that point, for reading if
    // it is an input and for writing otherwise. Stream duplications name no file and are skipped.
    auto checkRedirects = [&](const qvsh::AuditCommand& cmd) {
        for (const qvsh::AuditRedirect& redirect : cmd.redirects) {
            // The shell's own streams by name are no files.
            if (redirect.dup || QvShell::ownStream(redirect.target) >= 0)
                continue;
            std::string resolved, why;
            PolicyVerdict verdict;
            if (!pol.resolvePath(redirect.target, !redirect.input, resolved, verdict, why, lineDir)) {
                error = std::string(redirect.input ? "重定向来源不可读: " : "重定向目标不可写: ") + redirect.target
                    + " (" + why + ")";
                return false;
            }
        }
        return true;
    };
    for (const qvsh::AuditPipeline& pipeline : audit.pipelines) {
        // Only a `cd` that is alone in its pipeline moves the tracked directory. Within a pipe of
        // several commands it is judged like the others below and the directory stays.
        if (pipeline.commands.size() == 1 && !pipeline.commands[0].argv.empty()
            && pipeline.commands[0].argv[0] == "cd") {
            const qvsh::AuditCommand& cd = pipeline.commands[0];
            const std::string target = cd.argv.size() > 1 && !cd.argv[1].empty() ? cd.argv[1] : lineDir;
            // The relative paths that follow are judged from this directory, so it must be known
            // now. `cd $X` could lead anywhere, and all later verdicts would rest on a guess.
            if (target.find_first_of("$~*?") != std::string::npos) {
                error = "cd 的目标里有变量/通配符, 静态审不出是哪个目录: " + target + "。请写成确定的目录";
                return false;
            }
            std::string resolved, why;
            PolicyVerdict verdict;
            if (!pol.resolvePath(target, false, resolved, verdict, why, lineDir)) {
                error = "cd 的目标不可读: " + target + " (" + why + ")";
                return false;
            }
            if (!checkRedirects(cd))
                return false;
            // Moved only after the redirections of the `cd` itself were judged, as those still
            // refer to the directory before the move.
            lineDir = resolved;
            continue;
        }
        for (const qvsh::AuditCommand& cmd : pipeline.commands) {
            // Nothing names a program here, as in a bare `> out.txt`, so the redirections are all
            // there is to judge.
            if (cmd.argv.empty() || cmd.argv[0].empty()) {
                if (!checkRedirects(cmd))
                    return false;
                continue;
            }
            const std::string& word = cmd.argv[0];
            // Comes first and covers words built by expansion as well, which skip the checkExec
            // test further down. No profile setting tested in this loop can bypass it.
            const PolicyVerdict floor = pol.checkCriticalFloor(cmd, lineDir);
            if (floor.decision != PolicyAllow) {
                error = withReason("命令被拒绝(安全底线): " + word, floor);
                return false;
            }
            if (cmd.dynamic && pol.config.strictProgramNames) {
                error = "程序名带了变量/通配符展开, 审不出到底要跑哪个程序: " + word + "。请写成确定的程序名";
                return false;
            }
            // A null answer means there is no objection.
            if (const char* reason = QvShellPolicy::terminalReason(qvsh::programKey(word), cmd.argv)) {
                error = "命令被拒绝: " + word + " —— " + reason;
                return false;
            }
            // A command word built by expansion is judged by the interpreter once it is known.
            if (!cmd.dynamic) {
                const PolicyVerdict verdict = pol.checkExec(word, cmd.argv, lineDir);
                if (verdict.decision != PolicyAllow) {
                    error = withReason("命令被拒绝: " + word, verdict);
                    return false;
                }
            }
            if (!checkRedirects(cmd))
                return false;
        }
    }
    return true;
}

bool QvVirtualTerminal::ensureWorker(std::string& error)
{
    if (!m_worker)
        m_worker = new QvThread(this);
    // A line handed to a thread that never runs would never complete.
    if (!m_worker->isRunning() && !m_worker->start()) {
        error = "无法启动终端的工作线程: 系统线程不足";
        return false;
    }
    // Done once, while the shell still lives on this thread: directory, variables and program
    // paths are put in before the move. Later runs find the flag set and go straight on.
    if (!m_workerReady) {
        if (!m_cwd.empty())
            m_shell->setCwd(m_cwd);
        for (const auto& [name, value] : m_envVars)
            m_shell->addExportedEnv(name, value);
        for (const auto& [name, path] : m_shell->policy.config.programs) {
            const std::string key = str_toLower(name);
            if (!key.empty() && !path.empty())
                m_shell->addProgramPath(key, path);
        }
        m_shell->moveToThread(m_worker);
        m_workerReady = true;
    }
    return true;
}

void QvVirtualTerminal::ensureTempDir()
{
    if (!m_tempDir.empty())
        return;
    // The terminal's own temporary directory, the $TMPDIR of the interpreter and of its programs:
    // they may write there and nowhere else outside the writable zones. Made before the first line is judged, which may
    // name it, and before the shell leaves for its thread.
    const std::vector<std::string>& temps = zoneTempDirs();
    // mkdtemp replaces the six X in place, so the pattern becomes the real path. On failure
    // m_tempDir stays empty, the line goes on without a private directory, and the next run tries
    // again.
    std::string pattern = (temps.empty() ? std::string("/tmp") : temps.front()) + "/qv-terminal-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return;
    m_tempDir = pattern;
    m_config.privateTemp = m_tempDir;
    m_shell->policy.config.privateTemp = m_tempDir;
    m_shell->addExportedEnv("TMPDIR", m_tempDir);
}

// Takes the shell and the worker out of the members first, so that cancel() finds no shell to
// touch, then ends them in one of three ways: deleted at once if the thread never ran, deleted
// after an orderly stop, or left behind if it does not stop in time.
void QvVirtualTerminal::stopWorker()
{
    if (!m_worker)
        return;
    QvShell* shell = m_shell;
    m_shell = nullptr;
    QvThread* worker = m_worker;
    m_worker = nullptr;
    m_workerReady = false;
    // The first flag makes a closure that has not begun answer without executing its line; the
    // second interrupts a line already under way.
    m_cancelRequested->store(true);
    shell->cancelled.store(true);
    // A worker that never started holds nothing: the shell never left this thread.
    if (!worker->isRunning()) {
        delete shell;
        delete worker;
        return;
    }
    // From here the closure below owns the shell and deletes it, so the terminal must no longer
    // count as its parent.
    shell->setParent(nullptr);
    // The shell dies on its own thread, after the run in progress; then the loop ends.
    runOnThread(worker, [shell, worker] {
        delete shell;
        worker->quit();
    });
    if (worker->wait(kWorkerStopWaitMs)) {
        delete worker;
        return;
    }
    qvWarning() << "终端工作线程" << kWorkerStopWaitMs << "ms 内没有停下(命令不响应取消), 放弃等待, 线程留在后台";
    // The loop is still running, so the thread object must not go down with the terminal. The
    // closure that deletes the shell stays queued and takes effect if the command ever ends.
    worker->setParent(nullptr);
    worker->detach();
    keepGivenUpWorker(worker);
}

// Keeps the tail: a buffer of 8388600 bytes plus 100 new ones is 92 over the limit, so the oldest
// 92 are dropped.
void QvVirtualTerminal::appendRunOutput(const std::string& text)
{
    if (text.empty() || m_pending.empty())
        return;
    std::string& buffer = m_pending.front().output;
    buffer += text;
    if (buffer.size() > kMaxRunOutputBytes)
        buffer.erase(0, buffer.size() - kMaxRunOutputBytes);
}

// Back on the terminal's thread. Errors are appended after the output, so they sit in the tail
// that survives both limits.
void QvVirtualTerminal::finishRun(int exitCode, const std::string& output, const std::string& error, bool cancelled)
{
    if (m_pending.empty())
        return;
    appendRunOutput(output);
    appendRunOutput(error);
    std::string text = m_pending.front().output;
    const Callback completion = m_pending.front().callback;
    // With the default cap of 32768, a text of 40000 bytes loses its first 7232 and gets a heading
    // that gives these numbers. The heading comes on top of the cap.
    if (m_maxAnswerBytes != 0 && text.size() > m_maxAnswerBytes) {
        const uint64_t length = text.size();
        text = "[输出过长: 只回末尾 " + std::to_string(m_maxAnswerBytes) + "B(本次共 " + std::to_string(length)
            + "B, 省略开头 " + std::to_string(length - m_maxAnswerBytes)
            + "B); 想少看就在命令里自己过滤(如 `| tail -50`), 或重定向到文件再 read_file]\n"
            + text.substr(length - m_maxAnswerBytes);
    }
    std::string status;
    if (cancelled)
        status = "命令已被取消";
    else if (exitCode == 124)
        status = "命令超时, 已被强制终止";
    else if (exitCode != 0)
        status = "退出码 " + std::to_string(exitCode);
    // Decided before the note is added, so a good run stays ok although its status text is then
    // not empty.
    const bool ok = status.empty();
    if (!m_landlockAvailable && !m_landlockNoted) {
        m_landlockNoted = true;
        status += (ok ? "" : "\n") + std::string(kNoLandlockNote);
    }
    // Text and callback were copied out above, so the entry can go. It must go before the
    // callback, which may start the next line on this terminal and would otherwise find it busy.
    m_pending.clear();
    m_lastUsedMs = nowMs();
    // The completion may hand the terminal back and so destroy it: nothing of it is used after.
    if (completion)
        completion(ok, text, status);
}

// True means the request was made, not that the command has ended: the terminal stays busy until
// finishRun() has come through.
bool QvVirtualTerminal::cancel()
{
    if (m_pending.empty())
        return false;
    // This flag first, then the shell's; the closure in startRun() relies on that order.
    m_cancelRequested->exchange(true);
    if (m_shell)
        m_shell->cancelled.exchange(true);
    return true;
}

// An empty path stands for the current directory. m_cwd changes only once the path is both
// readable and a directory, so a failure leaves the terminal where it was.
bool QvVirtualTerminal::changeDir(const std::string& path, std::string& error)
{
    m_lastUsedMs = nowMs();
    std::string resolved;
    PolicyVerdict verdict;
    if (!policy().resolvePath(path.empty() ? "." : path, false, resolved, verdict, error, m_cwd))
        return false;
    if (!QvFileInfo(resolved).isDir()) {
        error = "不是目录: " + resolved;
        return false;
    }
    m_cwd = resolved;
    return true;
}

void QvVirtualTerminal::setTerminalConfig(const QvVirtualTerminalConfig& c)
{
    m_config = c;
    // The caller's value is replaced by the terminal's own directory, or a new configuration would
    // withdraw the access granted to it.
    m_config.privateTemp = m_tempDir;
    m_shell->policy.setConfig(m_config);
    // Variables are merged in: names missing from the new configuration keep their earlier values.
    for (const auto& [name, value] : c.extraMap) {
        if (name.empty())
            continue;
        m_envVars[name] = value;
        m_shell->addExportedEnv(name, value);
    }
    // Only the first configuration with a root sets the directory. Later ones leave the terminal
    // where it is, even if their root differs.
    if (m_cwd.empty()) {
        m_cwd = c.zone.rootDir;
        m_shell->policy.cwd = m_cwd;
    }
}

QvShellPolicy& QvVirtualTerminal::policy() { return m_shell->policy; }

const QvShellPolicy& QvVirtualTerminal::policy() const { return m_shell->policy; }

QvVirtualTerminal::Info QvVirtualTerminal::info() const
{
    Info info;
    info.cwd = m_cwd;
    info.busy = !m_pending.empty();
    info.pending = static_cast<int>(m_pending.size());
    info.lastUsedMs = m_lastUsedMs;
    return info;
}

void QvVirtualTerminal::touch() { m_lastUsedMs = nowMs(); }

bool QvVirtualTerminal::setEnv(const std::string& name, const std::string& value, bool persistent)
{
    if (name.empty())
        return false;
    if (!persistent)
        qvWarning() << "setEnv(persistent=false) 暂按持久处理(run 尚未完全接入临时覆盖)";
    // An existing name that differs only in case is reused: with `Path` stored, setting `PATH`
    // updates `Path` and adds no second entry.
    std::string key = name;
    for (const auto& entry : m_envVars)
        if (equalsIgnoringCase(entry.first, name)) {
            key = entry.first;
            break;
        }
    m_envVars[key] = value;
    m_shell->addExportedEnv(key, value);
    m_lastUsedMs = nowMs();
    return true;
}

bool QvVirtualTerminal::unsetEnv(const std::string& name)
{
    for (auto it = m_envVars.begin(); it != m_envVars.end(); ++it)
        if (equalsIgnoringCase(it->first, name)) {
            m_envVars.erase(it);
            m_lastUsedMs = nowMs();
            return true;
        }
    return false;
}

bool QvVirtualTerminal::printDir(std::string& out) const
{
    out = m_cwd;
    return true;
}

// Answered, like checkWrite(), from the terminal's own copy of the configuration, so the
// interpreter's policy is not touched. checkExec() and resolvePath() do go through that policy and
// fall under its rule of use while idle.
PolicyVerdict QvVirtualTerminal::checkRead(const std::string& path) const
{
    return QvShellPolicy::checkReadIn(m_config, path);
}

PolicyVerdict QvVirtualTerminal::checkWrite(const std::string& path) const
{
    return QvShellPolicy::checkWriteIn(m_config, path);
}

PolicyVerdict QvVirtualTerminal::checkExec(const std::string& name) const { return checkExec(name, {}); }

PolicyVerdict QvVirtualTerminal::checkExec(
    const std::string& name, const std::vector<std::string>& args, const std::string& cwd) const
{
    return policy().checkExec(name, args, cwd.empty() ? m_cwd : cwd);
}

bool QvVirtualTerminal::resolvePath(const std::string& path, bool write, std::string& resolved, PolicyVerdict& verdict,
    std::string& error, const std::string& cwd) const
{
    return policy().resolvePath(path, write, resolved, verdict, error, cwd.empty() ? m_cwd : cwd);
}
