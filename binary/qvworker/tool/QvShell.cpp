/*
 * Keeps the state of a shell interpreter and resolves its names to values. The constructor records
 * starting variables and exports, and resetState returns to them between runs. Assignments through
 * storeVar may shift a clock offset instead of storing text; varValue reads special parameters,
 * computed names, scalars, arrays and finally the allowed server environment, in that order.
 * childEnv assembles what a started command receives.
 */
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvCodeTools.h"
#include "binary/qvworker/tool/QvShellArith.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Names of the server's environment that a command line may read and children inherit.
const std::set<std::string>& envAllowList()
{
    static const std::set<std::string> names = {"HOME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LOGNAME", "PATH",
        "PWD", "SHELL", "TERM", "TMPDIR", "TZ", "USER", "USERPROFILE"};
    return names;
}

// Monotonic time, used for SECONDS and the deadline, so setting the system clock does not disturb
// them; the EPOCH names use wallNs.
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wallNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

QvShell::QvShell(QvObject* parent) : QvObject(parent)
{
    // PWD is preferred because it can keep the path as reached through links, while getcwd gives
    // the resolved one.
    cwd = envGet("PWD");
    if (cwd.empty()) {
        char buffer[1024] = {};
        if (getcwd(buffer, sizeof buffer))
            cwd = buffer;
    }
    if (!cwd.empty())
        cwd = normalizePath(cwd);
    // policy holds its own copy of the directory, so both must change together, as they do in
    // setCwd.
    policy.cwd = cwd;
    shellPid = static_cast<int>(getpid());
    startMs = steadyMs();
    syncFuncName();
    vars.emplace("BASH_VERSION", "5.2.0(1)-release");
    vars.emplace("PWD", codeForwardSlashes(cwd));
    // Taken after the initial variables are set, so that resetState brings those back too.
    baseVars = vars;
    baseExported = exportedVars;
    // The callback captures this and must not be called once the shell is gone.
    commandCapture = [this](const std::string& text, std::string& output, std::string& error) {
        return runSubstitution(text, output, error);
    };
}

// The wait happens in the destructor body, while the members still exist.
QvShell::~QvShell() { waitBackgroundJobs(); }

void QvShell::resetState(const std::string& dir)
{
    vars = baseVars;
    exportedVars = baseExported;
    arrays.clear();
    aliases.clear();
    readonlyVars.clear();
    dirStack.clear();
    functions.clear();
    funcStack.clear();
    positional.clear();
    localSaves.clear();
    localFrame = 0;
    commandEnv.clear();
    lastStatus = 0;
    returnRequested = false;
    // Each run starts from the same options, attributes and traps: an earlier run's `set -e` or
    // DEBUG trap must not reach the next one.
    integerVars.clear();
    debugTrap.clear();
    optPipefail = optLastpipe = optErrexit = optNounset = optXtrace = optNullglob = optExtdebug = false;
    posixMode = false;
    // Has to follow the restoring of vars, since setCwd writes PWD and perhaps OLDPWD there. An
    // empty dir keeps the current directory.
    if (!dir.empty())
        setCwd(dir);
}

// An empty path means the current directory. On failure nothing changes, neither cwd nor the
// variables.
bool QvShell::setCwd(const std::string& path, std::string* err)
{
    const std::string abs = absolutePath(path.empty() ? cwd : path);
    if (!QvFileInfo(abs).isDir()) {
        if (err)
            *err = "不是目录: " + abs;
        return false;
    }
    const std::string old = cwd;
    cwd = abs;
    policy.cwd = cwd;
    // Moving to the directory already current keeps OLDPWD, so "cd ." does not lose the previous
    // one.
    if (!old.empty() && old != abs)
        vars["OLDPWD"] = codeForwardSlashes(old);
    vars["PWD"] = codeForwardSlashes(abs);
    return true;
}

// Works on the text alone and never asks the file system, so ".." removes the preceding name even
// if that is a link. "/a/./b/../c" becomes "/a/c", and "a/.." becomes ".". Backslashes separate
// parts too and come out as "/".
std::string QvShell::normalizePath(const std::string& path)
{
    const bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            // A relative path keeps leading ".." parts, as "../../x" does; in an absolute path,
            // ".." at the root is dropped.
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(part);
        } else if (!part.empty() && part != ".") {
            kept.push_back(part);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < kept.size(); ++i)
        out += (i ? "/" : "") + kept[i];
    if (out.empty())
        out = ".";
    return out;
}

std::string QvShell::absolutePath(const std::string& path) const
{
    if (path.empty())
        return cwd;
    if (path[0] == '/')
        return normalizePath(path);
    // Without a known directory the result stays relative.
    if (cwd.empty())
        return normalizePath(path);
    const char last = cwd.back();
    return normalizePath(cwd + (last == '/' || last == '\\' ? "" : "/") + path);
}

// An oversized value is refused before anything changes; the reason is left in expandError.
void QvShell::storeVar(const std::string& name, const std::string& value)
{
    if (refuseOversize(name, value.size()))
        return;
    if (name == "SECONDS") {
        // Stores the difference to the running clock, not the value. SECONDS=5 set 40 s after the
        // start stores -35, so 10 s later a read gives 50 - 35 = 15.
        secondsOffset = qvsh::wrapAdd(std::strtoll(value.c_str(), nullptr, 10), -((steadyMs() - startMs) / 1000));
    } else if (name == "EPOCHSECONDS") {
        epochSecondsOffset = qvsh::wrapAdd(std::strtoll(value.c_str(), nullptr, 10), -(wallNs() / 1000000000));
    } else if (name == "EPOCHREALTIME") {
        const double seconds = std::strtod(value.c_str(), nullptr);
        const double us = seconds * 1000000.0;
        // Out-of-range texts clamp instead of converting with undefined behaviour.
        const int64_t wanted = us >= 9.2e18 ? INT64_MAX : us <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(us);
        epochRealtimeOffsetUs = qvsh::wrapAdd(wanted, -(wallNs() / 1000));
    } else if (name == "BASH_ARGV0") {
        scriptName = value;
    } else if (name == "BASHPID" || name == "FUNCNAME") {
        // Assignments to these names are ignored without an error.
        return;
    } else if (integerVars.count(name)) {
        long long number = 0;
        // With the integer attribute, "2+3" is stored as "5"; text that does not evaluate is
        // stored as it is.
        vars[name] = arithEval(value, number) ? std::to_string(number) : value;
    } else {
        vars[name] = value;
    }
}

bool QvShell::refuseOversize(const std::string& name, size_t size)
{
    // A value of exactly kMaxVarBytes is still accepted.
    if (size <= kMaxVarBytes)
        return false;
    // The first error is kept, so later ones do not hide the cause.
    if (expandError.empty())
        expandError = "变量 " + name + " 的值超过上限 " + std::to_string(kMaxVarBytes) + "B(本次 "
            + std::to_string(size) + "B), 已中止";
    return true;
}

std::string QvShell::dynamicVar(const std::string& name, bool& found) const
{
    // Callers need found because an empty text can be a real value, as BASH_COMMAND may be.
    found = true;
    if (name == "BASHPID")
        return std::to_string(shellPid);
    if (name == "SECONDS")
        return std::to_string(qvsh::wrapAdd((steadyMs() - startMs) / 1000, secondsOffset));
    if (name == "EPOCHSECONDS")
        return std::to_string(qvsh::wrapAdd(wallNs() / 1000000000, epochSecondsOffset));
    if (name == "EPOCHREALTIME") {
        const int64_t us = qvsh::wrapAdd(wallNs() / 1000, epochRealtimeOffsetUs);
        int64_t sec = us / 1000000;
        int64_t frac = us - sec * 1000000;
        if (frac < 0) {
            frac += 1000000;
            sec -= 1;
        }
        char text[48];
        std::snprintf(text, sizeof text, "%" PRId64 ".%06" PRId64, sec, frac);
        return text;
    }
    if (name == "BASH_ARGV0")
        return argv0();
    if (name == "BASH_COMMAND")
        return currentCommand;
    if (name == "LINENO")
        return std::to_string(lineNo);
    found = false;
    return {};
}

std::string QvShell::argv0() const
{
    // A name assigned through BASH_ARGV0 wins over positional[0], which holds the shell's name and
    // not an argument.
    if (!scriptName.empty())
        return scriptName;
    if (!positional.empty())
        return positional[0];
    return "qv_shell";
}

void QvShell::syncFuncName()
{
    std::vector<std::string>& names = arrays["FUNCNAME"];
    // funcStack has the innermost call last, FUNCNAME has it first: if f calls g, the array reads
    // g, f, main. It is a copy and must be rebuilt whenever funcStack changes.
    names.assign(funcStack.rbegin(), funcStack.rend());
    if (!names.empty())
        names.push_back("main");
}

// deadlineMs is a steadyMs time; zero or less means no deadline.
bool QvShell::interruptRequested() const { return cancelled.load() || (deadlineMs > 0 && steadyMs() >= deadlineMs); }

std::string QvShell::envGet(const std::string& name)
{
    // A name off the list and one that is not set both give an empty text.
    if (name.empty() || !envAllowList().count(name))
        return {};
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

std::map<std::string, std::string> QvShell::serverEnv()
{
    std::map<std::string, std::string> env;
    for (const std::string& name : envAllowList()) {
        // Unlike envGet, this keeps the difference between an unset name, which is left out, and
        // one set to nothing.
        const char* value = std::getenv(name.c_str());
        if (value)
            env[name] = value;
    }
    return env;
}

std::string QvShell::envVar(const std::string& name) const
{
    const auto it = vars.find(name);
    // A shell variable hides the server's value even when it is empty.
    return it != vars.end() ? it->second : envGet(name);
}

std::map<std::string, std::string> QvShell::envAll() const { return vars; }

// Stores the text directly, without storeVar's size limit, integer evaluation or special names.
void QvShell::setEnvVar(const std::string& name, const std::string& value) { vars[name] = value; }

void QvShell::unsetEnvVar(const std::string& name) { vars.erase(name); }

void QvShell::addExportedEnv(const std::string& name, const std::string& value)
{
    if (name.empty())
        return;
    vars[name] = value;
    // Also written to the base copies, so the variable and its export survive resetState.
    baseVars[name] = value;
    exportedVars.insert(name);
    baseExported.insert(name);
}

std::map<std::string, std::string> QvShell::childEnv()
{
    std::map<std::string, std::string> env;
    // The swap empties commandEnv, so its values reach one child only and not the next command.
    env.swap(commandEnv);
    for (const std::string& name : exportedVars) {
        const auto it = vars.find(name);
        // An exported name that has no scalar value is left out.
        if (it != vars.end())
            env[name] = it->second;
    }
    return env;
}

std::string QvShell::varValue(const std::string& name) const
{
    if (name == "?")
        return std::to_string(lastStatus);
    if (name == "$")
        return std::to_string(getpid());
    if (name == "!")
        return lastBackgroundPid > 0 ? std::to_string(lastBackgroundPid) : std::string();
    // positional[0] is not counted: three entries mean two arguments.
    if (name == "#")
        return std::to_string(positional.size() > 1 ? positional.size() - 1 : 0);
    if (name == "@" || name == "*") {
        // Arguments are joined with the first byte of IFS: ":," gives "a:b". An unset IFS gives a
        // space, an empty one no separator.
        std::string sep = " ";
        if (varIsSet("IFS")) {
            const std::string ifs = varValue("IFS");
            sep = ifs.substr(0, 1);
        }
        std::string out;
        for (size_t i = 1; i < positional.size(); ++i)
            out += (i > 1 ? sep : "") + positional[i];
        return out;
    }
    if (name == "0")
        return argv0();
    if (name.size() == 1 && name[0] >= '1' && name[0] <= '9') {
        const size_t index = static_cast<size_t>(name[0] - '0');
        return index < positional.size() ? positional[index] : std::string();
    }
    // Computed names are looked up before vars, so a stored entry of the same name cannot hide the
    // live value.
    bool found = false;
    std::string dynamic = dynamicVar(name, found);
    if (found)
        return dynamic;
    const auto scalar = vars.find(name);
    if (scalar != vars.end())
        return scalar->second;
    const auto array = arrays.find(name);
    if (array != arrays.end())
        return array->second.empty() ? std::string() : arrayElemValue(name, array->second[0]);
    return envGet(name);
}

std::string QvShell::arrayElemValue(const std::string& name, const std::string& value) const
{
    if (value.empty() || !integerVars.count(name))
        return value;
    // Integer arrays are evaluated on reading and the stored text stays: "2+3" reads as "5", and
    // text that fails to evaluate reads as "0".
    long long number = 0;
    return arithEval(value, number) ? std::to_string(number) : "0";
}

bool QvShell::varIsSet(const std::string& name) const
{
    if (name.empty())
        return false;
    if (name.size() == 1 && std::string("!#$*-?@").find(name[0]) != std::string::npos)
        return true;
    if (name[0] >= '0' && name[0] <= '9')
        return true;
    if (vars.count(name) || arrays.count(name))
        return true;
    if (!envGet(name).empty())
        return true;
    bool found = false;
    // Only found matters here; the value is dropped.
    dynamicVar(name, found);
    return found;
}
