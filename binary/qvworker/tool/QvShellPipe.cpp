// Pipelines and redirections: stages hand their output text to the next stage; redirections read
// files into input text and write gathered text to files.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvFileInfo.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kEmptyTarget = "重定向目标为空";

QvShell::StageResult abortedWith(const std::string& message)
{
    QvShell::StageResult r;
    r.status = 1;
    r.aborted = true;
    r.abortMessage = message;
    return r;
}

std::string withNewline(std::string text)
{
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return text;
}

} // namespace

std::shared_ptr<QvShell::SpillFile> QvShell::SpillFile::create()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qvshell-pipe-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    ::close(fd);
    return std::shared_ptr<SpillFile>(new SpillFile(path));
}

QvShell::SpillFile::~SpillFile() { ::unlink(m_path.c_str()); }

int64_t QvShell::SpillFile::size() const
{
    struct stat info = {};
    return stat(m_path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

bool QvShell::SpillFile::append(const std::string& text)
{
    std::string err;
    return writeWholeFile(m_path, text, true, err);
}

std::string QvShell::SpillFile::readAll() const
{
    // Plain reads: the content may pass the signed 32-bit size of a byte array.
    std::string text;
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    text.resize(static_cast<size_t>(size()));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    return text;
}

bool QvShell::zonePermits(const std::string& path, bool write, std::string& error) const
{
    if (policy.config.zone.rootDir.empty())
        return true;
    std::string resolved;
    PolicyVerdict verdict;
    return policy.resolvePath(path, write, resolved, verdict, error, cwd);
}

bool QvShell::readWholeFile(const std::string& path, std::string& content, std::string& err)
{
    if (!QvFileInfo(path).exists()) {
        err = "文件不存在: " + path;
        return false;
    }
    if (QvFileInfo(path).isDir()) {
        err = "是目录, 不能作为输入: " + path;
        return false;
    }
    // Devices, FIFOs and endless files would block or exhaust memory.
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        err = "不是普通文件, 不能作为输入: " + path;
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > kMaxInputFileBytes) {
        err = "文件太大, 不能作为输入: " + path;
        return false;
    }
    QvFile file;
    if (!file.open(path, "rb", QvFile::NonBlock)) {
        err = "打开失败(权限?): " + path;
        return false;
    }
    const QvByteArray bytes = file.readAll();
    file.close();
    if (static_cast<uint64_t>(bytes.size()) > kMaxInputFileBytes) {
        err = "文件太大, 不能作为输入: " + path;
        return false;
    }
    content.assign(bytes.data(), bytes.size());
    return true;
}

bool QvShell::writeWholeFile(const std::string& path, const std::string& text, bool append, std::string& err)
{
    QvFile file;
    if (!file.open(path, append ? "ab" : "wb")) {
        err = "写入失败(权限/目录不存在?): " + path;
        return false;
    }
    const int64_t written = text.empty() ? 0 : file.write(text.data(), static_cast<int>(text.size()));
    const bool flushed = file.flush();
    file.close();
    if (written != static_cast<int64_t>(text.size()) || !flushed) {
        err = "写入不完整: " + path;
        return false;
    }
    return true;
}

std::string QvShell::redirectTarget(const QvShellAst::Redirect& redirect)
{
    const std::vector<std::string> fields = expandWord({redirect.target}, nullptr, true, true, false);
    if (fields.empty())
        return {};
    return absolutePath(fields[0]);
}

bool QvShell::redirectInput(const QvShellAst::Redirect& redirect, std::string& input)
{
    if (redirect.op == "<<") {
        input = redirect.quoted ? redirect.target : expandHeredocBody(redirect.target);
        return true;
    }
    if (redirect.op == "<<<") {
        const std::vector<std::string> fields = expandWord({redirect.target}, nullptr, true, true, false);
        input = withNewline(fields.empty() ? std::string() : fields[0]);
        return true;
    }
    return false;
}

bool QvShell::collectRedirections(
    const std::vector<QvShellAst::Redirect>& redirects, std::string& input, Redirections& out, StageResult& r)
{
    for (const QvShellAst::Redirect& redirect : redirects) {
        const std::string& op = redirect.op;
        if (op == "2>&1") {
            out.merge = true;
            continue;
        }
        if (op == "<&-" || op == ">&-" || redirectInput(redirect, input))
            continue;
        if (op.size() == 3 && op.compare(0, 2, ">&") == 0 && op[2] >= '0' && op[2] <= '9') {
            out.toStderr = out.toStderr || op[2] == '2';
            continue;
        }
        const std::string path = redirectTarget(redirect);
        if (path.empty()) {
            r = abortedWith(kEmptyTarget);
            return false;
        }
        std::string err;
        if (!zonePermits(path, op != "<", err)) {
            r = {};
            r.status = 1;
            r.err = err;
            return false;
        }
        if (op == "<") {
            if (!readWholeFile(path, input, err)) {
                r = {};
                r.status = 1;
                r.err = err;
                return false;
            }
        } else if (op == ">" || op == ">>") {
            out.outFile = path;
            out.outAppend = op == ">>";
        } else if (op == "2>" || op == "2>>") {
            out.errFile = path;
            out.errAppend = op == "2>>";
        } else if (op == "&>" || op == ">&") {
            out.bothFile = path;
            out.outAppend = false;
        } else {
            r = {};
            r.status = 1;
            r.err = "syntax error near unexpected token `" + op + "'";
            return false;
        }
    }
    const std::pair<const std::string*, bool> targets[] = {
        {&out.bothFile, out.outAppend}, {&out.outFile, out.outAppend}, {&out.errFile, out.errAppend}};
    for (const auto& [path, append] : targets) {
        if (path->empty())
            continue;
        QvFile file;
        if (!file.open(*path, append ? "ab" : "wb")) {
            r = {};
            r.status = 1;
            r.err = "重定向目标打不开: " + *path;
            return false;
        }
        file.close();
        // Later writes append to what the open test truncated.
    }
    return true;
}

void QvShell::deliverRedirections(const Redirections& redirs, StageResult& r)
{
    if (redirs.toStderr) {
        r.err += r.out;
        r.out.clear();
    }
    std::string err;
    auto failed = [&]() {
        r.status = 1;
        r.err = err;
    };
    if (!redirs.bothFile.empty()) {
        if (!writeWholeFile(redirs.bothFile, r.out + r.err, true, err))
            return failed();
        r.out.clear();
        r.err.clear();
    }
    if (!redirs.outFile.empty()) {
        if (!writeWholeFile(redirs.outFile, r.out, true, err))
            return failed();
        r.out.clear();
    }
    if (!redirs.errFile.empty()) {
        if (!writeWholeFile(redirs.errFile, r.err, true, err))
            return failed();
        r.err.clear();
    }
}

bool QvShell::prepareNodeInput(const QvShellAst::Node& node, StageResult& r)
{
    for (const QvShellAst::Redirect& redirect : node.redirects) {
        if (redirectInput(redirect, stdinText) || redirect.op != "<")
            continue;
        const std::string path = redirectTarget(redirect);
        if (path.empty()) {
            r = abortedWith(kEmptyTarget);
            return false;
        }
        std::string err;
        if (!zonePermits(path, false, err) || !readWholeFile(path, stdinText, err)) {
            r = abortedWith(err);
            return false;
        }
    }
    return true;
}

void QvShell::flushNodeOutputs(const QvShellAst::Node& node, StageResult& r)
{
    Redirections redirs;
    for (const QvShellAst::Redirect& redirect : node.redirects) {
        const std::string& op = redirect.op;
        if (op == "2>&1") {
            redirs.merge = true;
            continue;
        }
        if (op == "<" || op == "<<" || op == "<<<" || op == "<&-" || op == ">&-")
            continue;
        if (op != ">" && op != ">>" && op != "2>" && op != "2>>" && op != "&>" && op != ">&")
            continue;
        const std::string path = redirectTarget(redirect);
        if (path.empty())
            continue;
        std::string refusal;
        if (!zonePermits(path, true, refusal)) {
            // The refused target gets nothing; its text stays in the result.
            r.status = 1;
            r.err += (r.err.empty() || r.err.back() == '\n' ? "" : "\n") + refusal;
            continue;
        }
        if (op == ">" || op == ">>") {
            redirs.outFile = path;
            redirs.outAppend = op == ">>";
        } else if (op == "2>" || op == "2>>") {
            redirs.errFile = path;
            redirs.errAppend = op == "2>>";
        } else {
            redirs.bothFile = path;
            redirs.outAppend = false;
        }
    }
    if (redirs.merge) {
        r.out += r.err;
        r.err.clear();
    }
    std::string err;
    // A failed write is reported with status 1, like the same failure on a simple command.
    auto failed = [&](bool replace) {
        r.status = 1;
        if (replace)
            r.err = err;
        else
            r.err += (r.err.empty() || r.err.back() == '\n' ? "" : "\n") + err;
    };
    if (!redirs.bothFile.empty()) {
        if (!writeWholeFile(redirs.bothFile, r.out + r.err, redirs.outAppend, err))
            failed(true);
        else
            r.err.clear();
        r.out.clear();
        return;
    }
    if (!redirs.outFile.empty()) {
        if (!writeWholeFile(redirs.outFile, r.out, redirs.outAppend, err))
            failed(false);
        r.out.clear();
    }
    if (!redirs.errFile.empty()) {
        if (!writeWholeFile(redirs.errFile, r.err, redirs.errAppend, err))
            failed(true);
        else
            r.err.clear();
    }
}

QvShell::StageIsolation::StageIsolation(QvShell& shell, size_t stage, size_t stages)
    : m_shell(shell), m_isolated(!(stage + 1 == stages && shell.optLastpipe))
{
    if (!m_isolated)
        return;
    m_cwd = shell.cwd;
    m_vars = shell.vars;
    m_arrays = shell.arrays;
    m_positional = shell.positional;
    m_exitRequested = shell.exitRequested;
    m_exitCode = shell.exitCode;
}

QvShell::StageIsolation::~StageIsolation()
{
    if (!m_isolated)
        return;
    m_shell.cwd = std::move(m_cwd);
    m_shell.vars = std::move(m_vars);
    m_shell.arrays = std::move(m_arrays);
    m_shell.positional = std::move(m_positional);
    m_shell.exitRequested = m_exitRequested;
    m_shell.exitCode = m_exitCode;
}

QvShell::StageResult QvShell::runPipeline(const std::vector<QvShellAst::NodePtr>& stages)
{
    StageResult r;
    std::vector<std::vector<std::string>> expanded;
    if (stages.size() >= 2 && tryRunExternalPipe(stages, r, expanded))
        return r;
    std::string pipe;
    // The previous stage's output when it went into a file instead of `pipe`.
    std::shared_ptr<SpillFile> pipeFile;
    std::string errors;
    std::vector<std::string> statuses;
    for (size_t i = 0; i < stages.size(); ++i) {
        StageResult stage;
        {
            const StageIsolation isolation(*this, i, stages.size());
            const QvShellAst::NodePtr& node = stages[i];
            if (node && node->kind == QvShellAst::SimpleCommand && node->redirects.empty()) {
                m_pipeIn = std::move(pipeFile);
                m_spillOut = i + 1 < stages.size();
                stage = runSimple(node->simple, pipe, expanded.empty() ? nullptr : &expanded[i]);
                m_pipeIn.reset();
                m_spillOut = false;
            } else {
                const InputScope scope(*this, pipeFile ? pipeFile->readAll() : pipe, true);
                stage = runNode(node);
            }
        }
        pipeFile = std::move(stage.outSpill);
        if (stage.aborted)
            return stage;
        pipe = std::move(stage.out);
        if (pipeFile && !pipe.empty() && pipeFile->append(pipe))
            pipe.clear();
        errors += stage.err;
        statuses.push_back(std::to_string(stage.status));
        r.status = stage.status;
    }
    arrays["PIPESTATUS"] = statuses;
    if (optPipefail) {
        for (const std::string& s : statuses)
            if (s != "0") {
                r.status = std::stoi(s);
                break;
            }
    }
    StageResult last;
    last.out = std::move(pipe);
    last.err = std::move(errors);
    fold(r, last);
    return r;
}
