// External programs: lookup, the search path children get, one child run to its end, and
// pipelines of programs joined by real pipes.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvProcess.h"
#include "binary/qvworker/tool/QvChildSupervisor.h"
#include "binary/qvworker/tool/QvLandlock.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Appended to a command word when a directory is searched; programs carry no suffix here.
constexpr const char* kExeSuffix = "";
constexpr int kPollMs = 100;
constexpr int kPipePollMs = 50;
constexpr int kKillWaitMs = 2000;

// A descriptor closed when it goes out of scope.
struct OwnedFd
{
    explicit OwnedFd(int value) : fd(value) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&&) = delete;
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd;
};

// The pipe on which the supervisors of a command's programs report that they ended one over the
// process limit; the worker keeps only the read end once they started.
struct LimitReport
{
    OwnedFd readEnd{-1};
    OwnedFd writeEnd{-1};
    LimitReport()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            readEnd.fd = fds[0];
            writeEnd.fd = fds[1];
        }
    }
    void started()
    {
        if (writeEnd.fd >= 0)
            ::close(writeEnd.fd);
        writeEnd.fd = -1;
    }
    bool hit() const
    {
        char c = 0;
        return readEnd.fd >= 0 && ::read(readEnd.fd, &c, 1) == 1 && c == QvSupervisedLimits::kProcessLimitHit;
    }
};

// A setup of the shell's own before the exec of a supervised program.
struct SetupThenExec
{
    const std::function<int()>& setup;
    const QvProcess::ChildExec& exec;

    static void finish(const void* context, int error)
    {
        const SetupThenExec& both = *static_cast<const SetupThenExec*>(context);
        both.exec(error != 0 ? error : both.setup());
    }
};

// A program ended over the process limit ends the run, so that a loop does not start it again.
void abortOverLimit(QvShell::StageResult& r, const std::string& name)
{
    r.aborted = true;
    r.status = 137;
    r.abortMessage = "进程数超过上限 " + std::to_string(QvShell::kMaxProgramProcesses) + "(" + name
        + " 连同它起的所有进程), 已全部终止";
}

// A child that could not be started ends the run.
void failStart(QvShell::StageResult& r, const std::string& message)
{
    r.aborted = true;
    r.status = 127;
    r.abortMessage = message;
}

std::vector<std::string> splitChar(const std::string& text, char c)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(c, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

std::string joinPath(const std::string& base, const std::string& rel)
{
    if (!rel.empty() && rel[0] == '/')
        return rel;
    if (base.empty())
        return rel;
    const char last = base.back();
    return base + (last == '/' || last == '\\' ? "" : "/") + rel;
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string processPath()
{
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

std::string bytes(const QvByteArray& data) { return std::string(data.constData(), static_cast<size_t>(data.size())); }

// Appends `text` on a line of its own after what `out` holds.
void appendOnLine(std::string& out, const std::string& text)
{
    if (text.empty())
        return;
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += text;
}

// The run-time policy: commands that exist only while a line runs (substitutions, eval, sourced
// files, command words built by expansion) and what wrappers run get the verdicts of the static
// check, judged by the program file as well as by the written name.
bool policyPermits(const QvShell& sh, const std::vector<std::string>& argv, std::string& why)
{
    const PolicyVerdict verdict = sh.policy.checkRuntime(
        argv, [&sh](const std::string& word) { return sh.resolveProgram(word); }, sh.cwd);
    why = verdict.reason;
    return verdict.decision == PolicyAllow;
}

// git runs no hook, file-system monitor or alias that a configuration in the workspace names: the
// model may have written that configuration. An empty alias of the sub-command makes git refuse
// an alias and leaves its own commands alone.
std::vector<std::string> withoutConfiguredPrograms(const std::vector<std::string>& argv)
{
    std::vector<std::string> out = {argv[0], "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false"};
    const auto sub =
        std::find_if(argv.begin() + 1, argv.end(), [](const std::string& w) { return !w.empty() && w[0] != '-'; });
    if (sub != argv.end()) {
        out.push_back("-c");
        out.push_back("alias." + *sub + "=");
    }
    out.insert(out.end(), argv.begin() + 1, argv.end());
    return out;
}

} // namespace

void QvShell::addPathDir(const std::string& dir)
{
    if (!dir.empty())
        pathDirs.push_back(dir);
}

void QvShell::addProgramPath(const std::string& name, const std::string& path)
{
    if (!name.empty() && !path.empty())
        programPaths[lower(name)] = path;
}

std::string QvShell::programPath(const std::string& name) const
{
    if (name.empty())
        return {};
    const auto it = programPaths.find(lower(name));
    return it == programPaths.end() ? std::string() : it->second;
}

std::string QvShell::resolveProgram(const std::string& name) const
{
    if (name.empty())
        return {};
    if (name.find_first_of("/\\") != std::string::npos) {
        const std::string abs = absolutePath(name);
        return QvFileInfo(abs).isFile() ? abs : std::string();
    }
    const std::string registered = programPath(name);
    if (!registered.empty() && QvFileInfo(registered).isFile())
        return registered;
    std::vector<std::string> dirs = pathDirs;
    for (const std::string& dir : splitChar(processPath(), ':'))
        if (!dir.empty())
            dirs.push_back(dir);
    for (const std::string& dir : dirs) {
        const std::string candidate = joinPath(dir, name + kExeSuffix);
        if (QvFileInfo(candidate).isFile())
            return candidate;
    }
    return {};
}

std::string QvShell::childPathValue(const std::string& pathValue) const
{
    std::vector<std::string> list;
    std::set<std::string> seen;
    auto add = [&](const std::string& entry) {
        if (!entry.empty() && seen.insert(lower(entry)).second)
            list.push_back(entry);
    };
    for (const std::string& dir : pathDirs)
        add(dir);
    for (const auto& [name, path] : programPaths) {
        const size_t slash = path.find_last_of("/\\");
        if (slash != std::string::npos && slash > 0)
            add(path.substr(0, slash));
    }
    for (const std::string& dir : splitChar(pathValue.empty() ? processPath() : pathValue, ':'))
        add(dir);
    std::string out;
    for (const std::string& entry : list)
        out += (out.empty() ? "" : ":") + entry;
    return out;
}

bool QvShell::looksLikeShellScript(const std::string& path)
{
    // Programs are mostly binaries: their first bytes tell, without reading them whole.
    std::string content;
    std::string err;
    if (!fileBegins(path, "#!") || !readWholeFile(path, content, err) || content.compare(0, 2, "#!") != 0)
        return false;
    if (content.find('\0') != std::string::npos)
        return false;
    // Only sh-family scripts are shell text; any other interpreter runs the file as a program.
    const size_t end = content.find_first_of("\r\n");
    const std::string line = content.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    std::vector<std::string> words;
    for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos; at = line.find_first_not_of(" \t", at)) {
        const size_t stop = line.find_first_of(" \t", at);
        words.push_back(line.substr(at, stop == std::string::npos ? std::string::npos : stop - at));
        at = stop;
    }
    if (words.empty())
        return true;
    std::string program = qvsh::programKey(words[0]);
    if (program == "env" && words.size() > 1) {
        size_t i = 1;
        while (i < words.size() && (words[i][0] == '-' || words[i].find('=') != std::string::npos))
            ++i;
        if (i >= words.size())
            return false;
        program = qvsh::programKey(words[i]);
    }
    return program == "sh" || program == "bash" || program == "dash";
}

std::map<std::string, std::string> QvShell::childEnvironment()
{
    std::map<std::string, std::string> env = serverEnv();
    for (auto& [name, value] : childEnv())
        env[name] = value;
    const auto path = env.find("PATH");
    const std::string value = childPathValue(path == env.end() ? std::string() : path->second);
    if (!value.empty())
        env["PATH"] = value;
    // Programs keep their temporary files in the terminal's own directory, the one they may write.
    if (!policy.config.privateTemp.empty())
        env["TMPDIR"] = policy.config.privateTemp;
    return env;
}

bool QvShell::prepareConfinement(QvLandlockRules& rules, std::string& error) const
{
    if (!qvLandlockAvailable())
        return true;
    return rules.build(qvLandlockPlanOf(policy.config), error);
}

void QvShell::prepareChild(QvProcess& process, int confinement, int reportFd)
{
    process.setWorkingDirectory(cwd);
    // The server's own environment stays out: the child gets the allow-listed names and what
    // the shell exports.
    process.setEnvironment(childEnvironment());
    QvSupervisedLimits limits;
    limits.processes = kMaxProgramProcesses;
    limits.fileBytes = kMaxSpillBytes;
    limits.reportFd = reportFd;
    process.setChildLauncher(
        [confinement, parent = int(::getpid()), limits, extra = childSetup](const QvProcess::ChildExec& exec) {
            if (!extra)
                return qvSuperviseChild(confinement, parent, limits, exec);
            // The shell's own setup runs in the program's process, just before its exec.
            const SetupThenExec both{extra, exec};
            return qvSuperviseChild(confinement, parent, limits, QvProcess::ChildExec{&SetupThenExec::finish, &both});
        });
}

void QvShell::stopChild(QvProcess& process)
{
    // The supervisor ends the program and everything below it; the kill is the fallback.
    qvStopSupervised(process.processId());
    if (!process.waitForFinished(kKillWaitMs)) {
        process.killProcess();
        process.waitForFinished(kKillWaitMs);
    }
}

QvShell::StageResult QvShell::runExternal(const std::string& program, const std::vector<std::string>& argv,
    const std::string& input, bool mergeStderr, const Redirections* streams)
{
    StageResult r;
    const std::string& name = argv.empty() ? program : argv[0];
    if (remainingTimeoutMs() < 0) {
        r.aborted = true;
        r.status = 124;
        r.abortMessage = "命令超时, 已被终止: " + program;
        return r;
    }
    QvLandlockRules confinement;
    std::string why;
    if (!prepareConfinement(confinement, why)) {
        failStart(r, why);
        return r;
    }
    QvProcess process;
    LimitReport report;
    prepareChild(process, confinement.handle(), report.writeEnd.fd);
    if (mergeStderr)
        process.setProcessChannelMode(QvProcess::MergedChannels);
    // Output bound for a file goes there directly instead of through memory, through a descriptor
    // opened here as the in-process writes open theirs: the child never looks the name up again.
    std::vector<OwnedFd> files;
    if (streams && !streams->toStderr) {
        const std::string& out = !streams->bothFile.empty() ? streams->bothFile : streams->outFile;
        const std::string& err = !streams->bothFile.empty() ? streams->bothFile : streams->errFile;
        for (const auto& [path, isOut] : {std::pair<const std::string&, bool>{out, true}, {err, false}}) {
            if (path.empty() || (!isOut && mergeStderr) || path == "/dev/null") {
                if (path == "/dev/null")
                    isOut ? process.setStandardOutputNull() : process.setStandardErrorNull();
                continue;
            }
            files.emplace_back(openInProcess(path, O_WRONLY | O_APPEND, why));
            if (files.back().fd < 0) {
                r.status = 1;
                r.err = why;
                return r;
            }
            isOut ? process.setStandardOutputHandle(files.back().fd) : process.setStandardErrorHandle(files.back().fd);
        }
    }
    if (streams && streams->pipeIn)
        process.setStandardInputFile(streams->pipeIn->path());
    // A stage whose output feeds the next one writes it into a file: any size, no memory.
    std::shared_ptr<SpillFile> spill;
    if (streams && streams->spillOut && !streams->toStderr && streams->outFile.empty() && streams->bothFile.empty())
        spill = SpillFile::create();
    if (spill) {
        process.setStandardOutputFile(spill->path(), QvProcess::Append);
        if (mergeStderr)
            process.setStandardErrorFile(spill->path(), QvProcess::Append);
    }
    // Taken as it comes, so that what the child leaves in memory is counted and bounded.
    bool overflow = false;
    auto take = [&](std::string& into, QvByteArray data) {
        into += bytes(data);
        if (!overflow && r.out.size() + r.err.size() > maxGatheredBytes) {
            overflow = true;
            process.killProcess();
        }
    };
    connect(
        &process.sigReadyReadStandardOutput, [&] { take(r.out, process.readAllStandardOutput()); }, Qv::Direct);
    connect(
        &process.sigReadyReadStandardError, [&] { take(r.err, process.readAllStandardError()); }, Qv::Direct);
    const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    const bool started = process.start(program, args);
    report.started();
    if (!started) {
        failStart(r, process.lastStartError().empty() ? "无法启动: " + program : process.lastStartError());
        return r;
    }
    if (!input.empty())
        process.write(QvByteArray(input.data(), static_cast<int>(input.size())));
    process.closeWriteChannel();
    for (;;) {
        const bool finished = process.waitForFinished(kPollMs);
        overflow = overflow || (!finished && spill && static_cast<uint64_t>(spill->size()) > kMaxSpillBytes);
        if (finished && !overflow)
            break;
        const bool cancel = !overflow && cancelled.load();
        if (!finished && !cancel && !overflow && remainingTimeoutMs() >= 0)
            continue;
        stopChild(process);
        take(r.out, process.readAllStandardOutput());
        if (!mergeStderr)
            appendOnLine(r.out, r.err + bytes(process.readAllStandardError()));
        r.outSpill = spill;
        r.status = cancel ? 130 : overflow ? 1 : 124;
        r.err = cancel ? "命令已被取消: " + name
            : overflow
            ? "输出超过上限 " + std::to_string(spill ? kMaxSpillBytes : maxGatheredBytes) + "B, 已终止: " + name
            : "命令超时, 已被终止: " + name;
        return r;
    }
    r.out += bytes(process.readAllStandardOutput());
    if (!mergeStderr)
        r.err += bytes(process.readAllStandardError());
    r.outSpill = spill;
    r.status = process.exitCode();
    if (report.hit())
        abortOverLimit(r, name);
    return r;
}

QvShell::StageResult QvShell::runProgram(
    const std::vector<std::string>& argv, const std::string& input, const Redirections& redirs)
{
    const std::string path = resolveProgram(argv[0]);
    StageResult r;
    if (path.empty()) {
        r.status = 127;
        r.err = argv[0] + ": command not found";
        return r;
    }
    if (looksLikeShellScript(path))
        return runScriptFile(path, argv);
    // "bash x.sh" runs the script in the interpreter, where its commands are checked; any other
    // start of a real shell is refused by the run-time check.
    if (QvShellPolicy::isShellProgram(qvsh::programKey(QvFileInfo::resolvedPath(path))) && argv.size() > 1
        && !argv[1].empty() && argv[1][0] != '-') {
        const std::string script = resolveProgram(argv[1].find('/') == std::string::npos ? "./" + argv[1] : argv[1]);
        if (!script.empty())
            return runScriptFile(script, std::vector<std::string>(argv.begin() + 1, argv.end()));
        StageResult missing;
        missing.status = 127;
        missing.err = argv[0] + ": " + argv[1] + ": No such file or directory";
        return missing;
    }
    return runChecked(path, argv, input, redirs.merge, &redirs);
}

QvShell::StageResult QvShell::runChecked(const std::string& path, const std::vector<std::string>& argv,
    const std::string& input, bool merge, const Redirections* streams)
{
    std::string why;
    if (!policyPermits(*this, argv, why)) {
        StageResult r;
        r.status = 126;
        r.err = why;
        return r;
    }
    if (qvsh::programKey(QvFileInfo::resolvedPath(path)) == "git" && !argv.empty())
        return runExternal(path, withoutConfiguredPrograms(argv), input, merge, streams);
    return runExternal(path, argv, input, merge, streams);
}

bool QvShell::pipeStage(const QvShellAst::NodePtr& node, std::string& program) const
{
    if (!node || node->kind != QvShellAst::SimpleCommand)
        return false;
    const QvShellAst::SimpleCmd& cmd = node->simple;
    if (!cmd.assigns.empty() || !cmd.arrays.empty() || !cmd.redirects.empty() || cmd.words.empty()
        || !node->redirects.empty() || node->negate || node->background)
        return false;
    const std::string& word = cmd.words[0].text;
    if (word.empty() || word.find_first_of("$'\"~*?`") != std::string::npos)
        return false;
    const std::string name = qvsh::unquoteWord(word);
    if (name.empty() || isBuiltinName(name) || functions.count(name) || aliases.count(name))
        return false;
    program = resolveProgram(name);
    return !program.empty() && !looksLikeShellScript(program);
}

bool QvShell::tryRunExternalPipe(
    const std::vector<QvShellAst::NodePtr>& stages, StageResult& r, std::vector<std::vector<std::string>>& expanded)
{
    if (remainingTimeoutMs() < 0) {
        r = {};
        r.aborted = true;
        r.status = 124;
        r.abortMessage = "命令超时, 已被终止";
        return true;
    }
    std::vector<std::string> programs(stages.size());
    for (size_t i = 0; i < stages.size(); ++i)
        if (!pipeStage(stages[i], programs[i]))
            return false;
    // Each stage expands its words once, in the isolation it would have when run stage by stage.
    std::vector<std::vector<std::string>> args(stages.size());
    bool refused = false;
    for (size_t i = 0; i < stages.size(); ++i) {
        {
            const StageIsolation isolation(*this, i, stages.size());
            for (const QvShellAst::Word& word : stages[i]->simple.words) {
                std::vector<std::string> part = expandWord(word, nullptr, true, true, false);
                args[i].insert(args[i].end(), part.begin(), part.end());
            }
        }
        // A refused stage, or one whose expansion failed, runs stage by stage on these words,
        // where the refusal or the failure is reported.
        std::string why;
        refused = refused || !expandError.empty() || args[i].empty() || !policyPermits(*this, args[i], why);
    }
    if (refused) {
        expanded = std::move(args);
        return false;
    }
    for (size_t i = 0; i < stages.size(); ++i)
        if (qvsh::programKey(QvFileInfo::resolvedPath(programs[i])) == "git")
            args[i] = withoutConfiguredPrograms(args[i]);
    for (std::vector<std::string>& stageArgs : args)
        stageArgs.erase(stageArgs.begin());
    QvLandlockRules confinement;
    std::string why;
    r = {};
    if (!prepareConfinement(confinement, why)) {
        failStart(r, why);
        return true;
    }
    std::vector<std::unique_ptr<QvProcess>> procs(stages.size());
    LimitReport report;
    for (size_t k = stages.size(); k-- > 0;) {
        procs[k] = std::make_unique<QvProcess>();
        QvProcess& p = *procs[k];
        prepareChild(p, confinement.handle(), report.writeEnd.fd);
        if (k + 1 < stages.size())
            p.setStandardOutputProcess(procs[k + 1].get());
        if (!p.start(programs[k], args[k])) {
            failStart(r, p.lastStartError().empty() ? "无法启动: " + programs[k] : p.lastStartError());
            for (size_t j = k + 1; j < stages.size(); ++j)
                stopChild(*procs[j]);
            return true;
        }
    }
    report.started();
    std::string input;
    input.swap(stdinText);
    if (!input.empty())
        procs[0]->write(QvByteArray(input.data(), static_cast<int>(input.size())));
    procs[0]->closeWriteChannel();
    auto running = [](QvProcess& p) { return p.state() != 0; };
    while (true) {
        bool still = false;
        for (auto& p : procs)
            if (running(*p) && !p->waitForFinished(kPipePollMs))
                still = still || running(*p);
        for (auto& p : procs)
            still = still || running(*p);
        if (!still)
            break;
        // The deadline is read from the steady clock, not counted in passes.
        const bool overflow = static_cast<uint64_t>(procs.back()->bytesAvailable()) > maxGatheredBytes;
        const bool cancel = !overflow && cancelled.load();
        if (!overflow && !cancel && remainingTimeoutMs() >= 0)
            continue;
        for (auto& p : procs)
            qvStopSupervised(p->processId());
        for (auto& p : procs) {
            stopChild(*p);
            r.out += bytes(p->readAllStandardOutput());
            r.out += bytes(p->readAllStandardError());
        }
        r.status = cancel ? 130 : overflow ? 1 : 124;
        r.err = cancel ? "命令已被取消"
            : overflow ? "输出超过上限 " + std::to_string(maxGatheredBytes) + "B, 已终止"
                       : "命令超时, 已被终止";
        return true;
    }
    std::string errors;
    std::vector<std::string> statuses;
    for (auto& p : procs) {
        errors += bytes(p->readAllStandardError());
        statuses.push_back(std::to_string(p->exitCode()));
    }
    r.out = bytes(procs.back()->readAllStandardOutput());
    appendOnLine(r.out, errors);
    if (!errors.empty() && r.out.back() != '\n')
        r.out += '\n';
    arrays["PIPESTATUS"] = statuses;
    r.status = procs.back()->exitCode();
    if (optPipefail)
        for (auto& p : procs)
            if (p->exitCode() != 0) {
                r.status = p->exitCode();
                break;
            }
    if (report.hit())
        abortOverLimit(r, programs.front());
    return true;
}
