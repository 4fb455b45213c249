// Pipelines and redirections: stages hand their output text to the next stage; redirections read
// files into input text and write gathered text to files.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Moves text between commands, here-texts and files for the shell. runPipeline runs the stages one
// after another unless tryRunExternalPipe takes the whole line, handing each output on as a string
// or a temporary file. For redirections, collectRedirections checks and opens the targets before
// the output exists and deliverRedirections appends to them afterwards; prepareNodeInput and
// flushNodeOutputs do the same work around a syntax node. File targets are expanded, tested for
// the shell's own streams, resolved through links and checked against the zones, in that order,
// before openInProcess opens them.
constexpr const char* kEmptyTarget = "重定向目标为空";
constexpr const char* kNullDevice = "/dev/null";

// Whether /proc/N names the interpreter's process or one of its threads (any thread's entry holds
// the process's environment and memory).
bool isOwnProcessId(const std::string& id)
{
    // Ten digits are the most a 32-bit id can have. Letting digits alone through also keeps
    // slashes and dots out of the path built below.
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos)
        return false;
    struct stat info = {};
    // Threads other than the main one have ids that differ from getpid(), yet /proc/N opens for
    // them too, so the task directory is asked as well.
    return id == std::to_string(::getpid()) || ::stat(("/proc/self/task/" + id).c_str(), &info) == 0;
}

// The interpreter's own process in /proc and its descriptors by number: an in-process open there
// would reach the worker's environment, memory or log, never the line's own streams.
bool namesOwnProcess(const std::string& given)
{
    // The tests below compare text, so they need one spelling of the path.
    const std::string path = codeNormalizePath(given);
    // The prefix is compared with its slash included: "/dev/fd/3" is caught, "/dev/fd0" is not.
    for (const char* root : {"/proc/self", "/proc/thread-self", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"})
        if (path == root || path.compare(0, std::strlen(root) + 1, std::string(root) + "/") == 0)
            return true;
    if (path.compare(0, 6, "/proc/") != 0)
        return false;
    const size_t slash = path.find('/', 6);
    // For "/proc/123/environ" the slash is at 9, so three characters from 6 give "123"; without a
    // further slash the rest of the path is the id.
    return isOwnProcessId(path.substr(6, slash == std::string::npos ? std::string::npos : slash - 6));
}

// Where openat2 is missing: one component at a time, none of them followed when it is a link.
int openWithoutLinks(const std::string& path, int flags)
{
    // The walk starts at the root directory, so a relative path has no meaning here.
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    // O_PATH gives a handle that openat can start from without read permission on the directory.
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = 1;
    while (dir >= 0) {
        const size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (slash == std::string::npos) {
            // The last component gets the caller's flags. A link there fails with ELOOP, the error
            // openat2 gives too, so openInProcess reports both routes alike.
            const int fd = ::openat(dir, part.c_str(), flags | O_NOFOLLOW, 0644);
            // close may overwrite errno, which the caller turns into its message.
            const int error = errno;
            ::close(dir);
            errno = error;
            return fd;
        }
        // A doubled slash gives an empty component, which stays in the same directory: "/a//b"
        // opens "a", duplicates that handle, then opens "b". O_DIRECTORY with O_NOFOLLOW makes a
        // link in the middle fail.
        const int next =
            part.empty() ? ::dup(dir) : ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(dir);
        errno = error;
        // A failed step puts -1 here, which ends the loop with errno still set from that step.
        dir = next;
        at = slash + 1;
    }
    return -1;
}

// A result that ends more than its own command: runPipeline returns it at once, running no later
// stage and leaving PIPESTATUS as it was.
QvShell::StageResult abortedWith(const std::string& message)
{
    QvShell::StageResult r;
    r.status = 1;
    r.aborted = true;
    r.abortMessage = message;
    return r;
}

// Empty text becomes a single newline, so an empty here-string still supplies one line.
std::string withNewline(std::string text)
{
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return text;
}

// The content of an open file, at most `limit` bytes; false when it is larger (`tooLarge`) or a
// read fails. Plain reads: the content may pass the signed 32-bit size of a byte array.
bool readWithin(int fd, uint64_t limit, std::string& content, bool& tooLarge)
{
    content.clear();
    struct stat info = {};
    // When fstat fails the read goes on without a known size, and the check inside the loop alone
    // keeps the limit.
    const bool sized = ::fstat(fd, &info) == 0;
    tooLarge = sized && static_cast<uint64_t>(info.st_size) > limit;
    if (tooLarge)
        return false;
    // The size is known to be within the limit here, so the reservation is bounded by it.
    if (sized)
        content.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    ssize_t n;
    // An interrupted read goes round again with nothing appended.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            content.append(buffer, static_cast<size_t>(n));
        // Checked after each block because the file can grow after fstat. The content may pass the
        // limit by up to one buffer before it is refused; exactly `limit` bytes are accepted.
        if (content.size() > limit) {
            tooLarge = true;
            return false;
        }
    }
    // Zero is the end of the file. A read error gives false with `tooLarge` still false, which
    // lets readWholeFile word the two failures differently.
    return n == 0;
}

} // namespace

std::shared_ptr<QvShell::SpillFile> QvShell::SpillFile::create()
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/qvshell-pipe-XXXXXX";
    // mkostemp replaces the X's inside `path` and creates the file under that unique name, so the
    // string must be writable and is only valid as a name afterwards.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    ::close(fd);
    // The descriptor is already closed: appends and reads open the file again by name, so a
    // waiting spill holds no descriptor.
    return std::shared_ptr<SpillFile>(new SpillFile(path));
}

// The file lives as long as the last shared pointer to it, so a stage reading it must hold one.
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

// False means one thing only, a spill larger than `limit`, which is what takeSpill reports.
bool QvShell::SpillFile::readAll(uint64_t limit, std::string& text) const
{
    text.clear();
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    bool tooLarge = false;
    readWithin(fd, limit, text, tooLarge);
    ::close(fd);
    return !tooLarge;
}

// On refusal `refused` becomes the stage's result: runPipeline uses this call as a condition, so
// the stage is not run and counts with status 1, while the pipeline goes on.
bool QvShell::takeSpill(const SpillFile& file, std::string& text, StageResult& refused) const
{
    if (file.readAll(maxGatheredBytes, text))
        return true;
    refused.status = 1;
    refused.err = "输出超过上限 " + std::to_string(maxGatheredBytes) + "B, 已终止";
    return false;
}

bool QvShell::zonePermits(const std::string& path, bool write, std::string& error) const
{
    // Without a zone root no zones are in force and every path is permitted.
    if (policy.config.zone.rootDir.empty())
        return true;
    std::string resolved;
    PolicyVerdict verdict;
    // Only the answer and the error text are used here; callers open the path they resolved
    // themselves, not `resolved`.
    return policy.resolvePath(path, write, resolved, verdict, error, cwd);
}

bool QvShell::readWholeFile(const std::string& path, std::string& content, std::string& err)
{
    content.clear();
    // Answered without opening: openInProcess accepts regular files only and would refuse the
    // device.
    if (path == kNullDevice)
        return true;
    // Links are resolved first because openInProcess refuses a path that contains any.
    const int fd = openInProcess(QvFileInfo::resolvedPath(path), O_RDONLY, err);
    if (fd < 0)
        return false;
    bool tooLarge = false;
    const bool whole = readWithin(fd, kMaxInputFileBytes, content, tooLarge);
    ::close(fd);
    if (!whole) {
        err = (tooLarge ? "文件太大, 不能作为输入: " : "读取失败: ") + path;
        return false;
    }
    return true;
}

bool QvShell::fileBegins(const std::string& path, const std::string& prefix)
{
    std::string err;
    const int fd = openInProcess(QvFileInfo::resolvedPath(path), O_RDONLY, err);
    if (fd < 0)
        return false;
    std::string head(prefix.size(), '\0');
    // A file shorter than the prefix gives a short read and so does not match; an empty prefix
    // matches any file that opens.
    const bool same = ::read(fd, head.data(), head.size()) == ssize_t(head.size()) && head == prefix;
    ::close(fd);
    return same;
}

// `path` must already be free of links, since it is opened as given. Empty text is useful too: it
// creates the file, and with `append` false empties it, which is how collectRedirections prepares
// its targets.
bool QvShell::writeWholeFile(const std::string& path, const std::string& text, bool append, std::string& err)
{
    if (path == kNullDevice)
        return true;
    const int fd = openInProcess(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), err);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        // write may take only part of the text, so each round continues from `done`.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing ends the loop instead of repeating for ever; the count below
        // then reports it.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != text.size()) {
        err = "写入不完整: " + path;
        return false;
    }
    return true;
}

// Returns a descriptor of a regular file, which the caller must close, or -1 with `err` filled.
int QvShell::openInProcess(const std::string& path, int flags, std::string& err)
{
    if (namesOwnProcess(path)) {
        err = "不能在终端进程里打开它自己的 /proc 或描述符: " + path;
        return -1;
    }
    // Truncated only once the file is known to be one that may be written.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    open_how how;
    // openat2 rejects a structure with unknown non-zero bytes, so all of it is cleared first.
    std::memset(&how, 0, sizeof how);
    // O_NONBLOCK keeps the open itself from waiting on a FIFO with no other end, before the type
    // check below can refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // openat2 fails with EINVAL when a mode is given without O_CREAT.
    how.mode = (flags & O_CREAT) ? 0644 : 0;
    // Unlike O_NOFOLLOW, which looks at the last component alone, this refuses a link anywhere in
    // the path.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    // Only a kernel without the call takes the slower walk; any other error is a real answer and
    // stands.
    if (fd < 0 && errno == ENOSYS)
        fd = openWithoutLinks(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            err = "路径里有符号链接(检查之后换上的?), 不跟随: " + path;
        else if (error == ENXIO || error == EAGAIN)
            err = "不是普通文件: " + path;
        else if ((flags & O_CREAT) && (error == ENOENT || error == EACCES || error == EROFS))
            err = "写入失败(权限/目录不存在?): " + path;
        else if (error == ENOENT)
            err = "文件不存在: " + path;
        else if (error == EACCES)
            err = "打开失败(权限?): " + path;
        else if (error == EISDIR)
            err = "是目录: " + path;
        else
            err = "打开失败(" + std::string(std::strerror(error)) + "): " + path;
        return -1;
    }
    // FIFOs, devices and sockets would block the interpreter or never end.
    struct stat info = {};
    // The descriptor is examined, not the name, so what is checked is what will be used. If fstat
    // fails, `info` is still zero and the general message is chosen.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        err = S_ISDIR(info.st_mode) ? "是目录: " + path : "不是普通文件: " + path;
        return -1;
    }
    // A further name (hard link) may lie outside the zones, where the zone of this name grants
    // nothing; which names a file has cannot be told cheaply, so none is written through.
    if ((flags & (O_WRONLY | O_RDWR)) && info.st_nlink > 1) {
        ::close(fd);
        err = "文件有 " + std::to_string(info.st_nlink) + " 个硬链接(别的名字可能在可写区域之外), 不往里写: " + path;
        return -1;
    }
    // Last of all, so a file refused by the checks above keeps its content.
    if (truncate && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        err = "写入失败(" + std::string(std::strerror(errno)) + "): " + path;
        return -1;
    }
    return fd;
}

bool QvShell::mapOwnStream(const std::string& op, int stream, Redirections& out)
{
    // A negative stream is an ordinary file: false tells the caller to open it. True means the
    // redirection is settled without a file.
    if (stream < 0)
        return false;
    // Input from the shell's own input keeps the input it has.
    if (op == "<" || stream == 0)
        return true;
    const bool output = op == ">" || op == ">>" || op == "&>" || op == ">&";
    if (output && stream == 2)
        out.toStderr = true;
    // `2> /dev/stdout` has the effect of `2>&1`.
    if ((op == "2>" || op == "2>>") && stream == 1)
        out.merge = true;
    return true;
}

// Goes by the spelling as written, so callers must ask before resolving links: /dev/stdout is
// itself a link, and its resolved path would no longer match. openInProcess would refuse these
// names.
int QvShell::ownStream(const std::string& path)
{
    if (path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1")
        return 1;
    if (path == "/dev/stderr" || path == "/dev/fd/2" || path == "/proc/self/fd/2")
        return 2;
    if (path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0")
        return 0;
    return -1;
}

std::string QvShell::redirectTarget(const QvShellAst::Redirect& redirect)
{
    const std::vector<std::string> fields = expandWord({redirect.target}, nullptr, true, true, false);
    // No field gives an empty string, which collectRedirections and prepareNodeInput turn into an
    // abort.
    if (fields.empty())
        return {};
    return absolutePath(fields[0]);
}

// Handles the two operators whose text is in the line itself. `<` gives false because its path
// still needs the zone check. A later input replaces an earlier one.
bool QvShell::redirectInput(const QvShellAst::Redirect& redirect, std::string& input)
{
    if (redirect.op == "<<") {
        // A quoted delimiter takes the body literally, without expansion.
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
        // `>&2` has three characters and sends output to the error text; `>&1` changes nothing.
        if (op.size() == 3 && op.compare(0, 2, ">&") == 0 && op[2] >= '0' && op[2] <= '9') {
            out.toStderr = out.toStderr || op[2] == '2';
            continue;
        }
        const std::string written = redirectTarget(redirect);
        if (written.empty()) {
            r = abortedWith(kEmptyTarget);
            return false;
        }
        // Must come before resolvedPath, which would lose the stream's name.
        if (mapOwnStream(op, ownStream(written), out))
            continue;
        // Checked and opened as the file the links lead to now; a link put in later is not followed.
        const std::string path = written == kNullDevice ? written : QvFileInfo::resolvedPath(written);
        std::string err;
        // Everything but `<` needs write permission.
        if (!zonePermits(path, op != "<", err)) {
            r = {};
            r.status = 1;
            r.err = err;
            return false;
        }
        if (op == "<") {
            // Input is read at once, while outputs are only noted here and opened after the loop.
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
    // All targets are opened before any output is delivered, so an unusable one is reported up
    // front and a command that prints nothing still leaves its file created or emptied.
    const std::pair<const std::string*, bool> targets[] = {
        {&out.bothFile, out.outAppend}, {&out.outFile, out.outAppend}, {&out.errFile, out.errAppend}};
    for (const auto& [path, append] : targets) {
        if (path->empty())
            continue;
        // Later writes append to what this open truncated.
        std::string err;
        if (!writeWholeFile(*path, std::string(), append, err)) {
            r = {};
            r.status = 1;
            // Refusals for a special file or for hard links keep their own wording, as they tell
            // the user what is wrong; other failures get the general message.
            r.err = err.rfind("不是普通文件", 0) == 0 || err.find("硬链接") != std::string::npos
                ? err
                : "重定向目标打不开: " + *path;
            return false;
        }
    }
    return true;
}

void QvShell::deliverRedirections(const Redirections& redirs, StageResult& r)
{
    // Done first, so that an error file below also receives the output moved by `>&2`.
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
        // Appends even for `>`: collectRedirections has already truncated the file.
        if (!writeWholeFile(redirs.bothFile, r.out + r.err, true, err))
            return failed();
        // Text that went to a file must not also reach the next stage or the result.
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

// Fills stdinText before the node runs; output operators are passed over and left to
// flushNodeOutputs. A bad input aborts, where collectRedirections gives a plain status 1.
bool QvShell::prepareNodeInput(const QvShellAst::Node& node, StageResult& r)
{
    for (const QvShellAst::Redirect& redirect : node.redirects) {
        if (redirectInput(redirect, stdinText) || redirect.op != "<")
            continue;
        const std::string written = redirectTarget(redirect);
        if (written.empty()) {
            r = abortedWith(kEmptyTarget);
            return false;
        }
        // `< /dev/stdin` keeps the input the node already has.
        if (ownStream(written) == 0)
            continue;
        const std::string path = written == kNullDevice ? written : QvFileInfo::resolvedPath(written);
        std::string err;
        if (!zonePermits(path, false, err) || !readWholeFile(path, stdinText, err)) {
            r = abortedWith(err);
            return false;
        }
    }
    return true;
}

// Called with the node's finished result. Targets are first opened here, so each write carries its
// own truncate or append choice, unlike deliverRedirections.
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
        const std::string written = redirectTarget(redirect);
        if (written.empty() || mapOwnStream(op, ownStream(written), redirs))
            continue;
        const std::string path = written == kNullDevice ? written : QvFileInfo::resolvedPath(written);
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
    // Merged before the writes, so `{ ...; } > f 2>&1` puts both texts in f. They were gathered
    // separately: all output comes first, then all errors.
    if (redirs.merge) {
        r.out += r.err;
        r.err.clear();
    }
    std::string err;
    // A failed write is reported with status 1, like the same failure on a simple command.
    auto failed = [&](bool replace) {
        r.status = 1;
        // The message replaces error text that was itself bound for the failed file; when only the
        // output file fails, the node's own errors are kept and the message goes on a new line.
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
        // Both texts are dealt with, so nothing is left for the separate files.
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

// Gives a stage the effect of a subshell without a new process, by copying the shell's state now
// and putting it back in the destructor. With lastpipe, stage 2 of 3 (2 + 1 == 3) is not isolated,
// so `... | read v` keeps v.
QvShell::StageIsolation::StageIsolation(QvShell& shell, size_t stage, size_t stages)
    : m_shell(shell), m_isolated(!(stage + 1 == stages && shell.optLastpipe))
{
    if (!m_isolated)
        return;
    m_cwd = shell.cwd;
    m_vars = shell.vars;
    m_arrays = shell.arrays;
    m_positional = shell.positional;
    // Saved so that `exit` inside an isolated stage does not end the whole shell.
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
    // When this declines, `expanded` may already hold the stages' words; they are handed to
    // runSimple below so that expansions with side effects do not run twice.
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
            // Lives only in this inner block, so the state is back before the stage's result is
            // looked at.
            const StageIsolation isolation(*this, i, stages.size());
            const QvShellAst::NodePtr& node = stages[i];
            // A simple command without redirections can take the spill file as it is; anything
            // else needs the text in memory, which takeSpill loads within the limit.
            if (node && node->kind == QvShellAst::SimpleCommand && node->redirects.empty()) {
                m_pipeIn = std::move(pipeFile);
                // The last stage must not spill, because its output becomes the pipeline's result
                // as text.
                m_spillOut = i + 1 < stages.size();
                stage = runSimple(node->simple, pipe, expanded.empty() ? nullptr : &expanded[i]);
                // Both members speak for this one command; left set, they would affect whatever
                // runs next.
                m_pipeIn.reset();
                m_spillOut = false;
            } else if (!pipeFile || takeSpill(*pipeFile, pipe, stage)) {
                const InputScope scope(*this, pipe, true);
                stage = runNode(node);
            }
        }
        pipeFile = std::move(stage.outSpill);
        if (stage.aborted)
            return stage;
        pipe = std::move(stage.out);
        // A stage may leave text beside its spill. It is added to the file so the next stage has a
        // single source.
        if (pipeFile && !pipe.empty() && pipeFile->append(pipe))
            pipe.clear();
        errors += stage.err;
        statuses.push_back(std::to_string(stage.status));
        r.status = stage.status;
    }
    // Set after the isolation has ended, otherwise restoring the arrays would undo it.
    arrays["PIPESTATUS"] = statuses;
    if (optPipefail) {
        for (const std::string& s : statuses)
            if (s != "0") {
                r.status = std::stoi(s);
                break;
            }
    }
    // Only the last stage's output survives, but the errors of every stage do, in stage order.
    StageResult last;
    last.out = std::move(pipe);
    last.err = std::move(errors);
    fold(r, last);
    return r;
}
