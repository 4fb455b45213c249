// The run-time check: what a command actually runs once its words are expanded, seen through the
// wrapper programs that run another command, and judged by the program file as well as by the
// written name. The terminal's own refusals live here too, so both checks apply the same tables.
#include "binary/qvworker/tool/QvShellPolicy.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

const char* const kDetach[] = {
    "nohup", "setsid", "disown", "screen", "tmux", "at", "batch", "daemon", "bg", "fg", "jobs"};
const char* const kCompound[] = {"for", "while", "until", "if", "elif", "case", "select", "function"};
const char* const kNested[] = {
    "cmd", "powershell", "pwsh", "cscript", "wscript", "mshta", "rundll32", "regsvr32", "wsl"};
const char* const kShells[] = {"bash", "sh", "zsh", "dash", "ksh", "fish", "csh", "tcsh"};
// Programs that run another command in a way the wrapper table does not read: refused unless the
// profile is loose, since what they run is not judged.
const char* const kOpaqueWrappers[] = {"watch", "parallel", "strace", "ltrace", "gdb", "valgrind", "busybox", "toybox",
    "fakeroot", "proot", "firejail", "bwrap", "systemd-run", "start-stop-daemon", "runuser", "sshpass", "expect",
    "unbuffer", "dbus-launch", "dbus-run-session", "xvfb-run", "catchsegv", "rlwrap", "faketime", "prlimit", "numactl",
    "cgexec", "sg", "newgrp", "ssh-agent", "nsenter", "pkexec", "chpst", "daemonize", "setarch", "linux32", "linux64",
    "entr", "tsp", "sem", "schroot", "capsh", "systemd-nspawn", "torsocks", "proxychains", "proxychains4", "eatmydata",
    "script", "scriptreplay", "su", "sudo", "doas", "chroot"};
// Programs whose operands lose their entry or have their metadata changed: the kernel's write
// confinement does not cover metadata, so their operands are judged as writes.
const char* const kChangesOperands[] = {"rm", "rmdir", "unlink", "shred", "trash", "trash-put", "rmtrash", "mv",
    "chmod", "chown", "chgrp", "touch", "truncate", "setfattr", "utimes", "chattr", "setfacl"};

const char* const kDetachReason = "会脱离进程管理(拿不到输出、杀不掉), 不支持";
const char* const kCompoundReason =
    "不支持 shell 复合语句(循环/分支): 里面的命令审不到。请拆成多条命令, 或改用 xargs / 管道 / && 串联(如 `ls *.log | "
    "xargs rm`)";
const char* const kScriptHostReason =
    "bash 里不要再套一层 shell/脚本宿主(cmd / powershell / wsl): 里面那串命令审核看不到。请直接写要跑的命令(bash "
    "有等价写法), 或直接执行脚本文件(./x.bat)";
const char* const kShellDashCReason = "不要用 `bash -c \"...\"` 包一层: 里面那串命令审核看不到, 直接写要跑的命令";
const char* const kRealShellReason = "不能在运行时另起一个真的 shell: 它跑的命令审核看不到。脚本请写成 `bash 脚本文件`";
const char* const kOpaqueReason = "这个程序会再去跑别的命令, 审核看不到它跑什么(仅宽松档放行)";
const char* const kHiddenCommandReason = "包装程序要跑的命令藏在一段文本或输入里, 审核看不到";

template <size_t N>
bool isListedProgram(const char* const (&table)[N], const std::string& key)
{
    return std::any_of(std::begin(table), std::end(table), [&](const char* entry) { return key == entry; });
}

bool isOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// "-c", "-lc", "-xc": a word that hands the shell a command text.
bool isDashCOption(const std::string& word)
{
    return word.size() >= 2 && word[0] == '-' && word[1] != '-' && word.find('c') != std::string::npos;
}

// How one wrapper writes its options: the short letters and long names that take the next word as
// their value, how many operands stand before the wrapped command, and the options that make it run
// no command at all (it acts on process ids instead).
struct WrapperForm
{
    const char* key;
    const char* valueLetters;
    std::vector<const char*> valueLongs;
    int operandsBefore;
    const char* noCommandLetters;
};

const std::vector<WrapperForm>& wrapperForms()
{
    static const std::vector<WrapperForm> forms = {
        {"env", "uCS", {"--unset", "--chdir", "--split-string"}, 0, ""},
        {"nice", "n", {"--adjustment"}, 0, ""},
        {"ionice", "cnt", {"--class", "--classdata"}, 0, "pPu"},
        {"chrt", "TPD", {"--sched-runtime", "--sched-period", "--sched-deadline"}, 1, "pm"},
        {"stdbuf", "ioe", {"--input", "--output", "--error"}, 0, ""},
        {"taskset", "", {}, 1, "p"},
        {"timeout", "sk", {"--signal", "--kill-after"}, 1, ""},
        {"time", "fo", {"--format", "--output"}, 0, ""},
        {"nohup", "", {}, 0, ""},
        {"setsid", "", {}, 0, ""},
        {"flock", "Ew", {"--conflict-exit-code", "--timeout"}, 1, ""},
        {"setpriv", "",
            {"--reuid", "--regid", "--groups", "--inh-caps", "--ambient-caps", "--bounding-set", "--securebits",
                "--selinux-label", "--apparmor-profile", "--landlock-access", "--landlock-rule", "--pdeathsig",
                "--ptracer"},
            0, ""},
        {"unshare", "SGwR",
            {"--setuid", "--setgid", "--wd", "--root", "--map-user", "--map-group", "--map-users", "--map-groups",
                "--propagation", "--setgroups"},
            0, ""},
        {"xargs", "adEILnPs",
            {"--arg-file", "--delimiter", "--eof", "--replace", "--max-lines", "--max-args", "--max-procs",
                "--max-chars", "--process-slot-var"},
            0, ""},
        {"command", "", {}, 0, "vV"},
        {"exec", "a", {}, 0, ""},
    };
    return forms;
}

const WrapperForm* wrapperForm(const std::string& key)
{
    for (const WrapperForm& form : wrapperForms())
        if (key == form.key)
            return &form;
    return nullptr;
}

std::vector<std::string> splitBlanks(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = text.find_first_not_of(" \t\n");
    while (at != std::string::npos) {
        const size_t end = text.find_first_of(" \t\n", at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : text.find_first_not_of(" \t\n", end);
    }
    return out;
}

// The words one wrapper hands on as its command: empty when it runs none. False with the reason
// when the command is hidden from the check.
bool unwrapOnce(
    const WrapperForm& form, const std::vector<std::string>& cmd, std::vector<std::string>& inner, std::string& why)
{
    const std::string key = qvsh::programKey(cmd[0]);
    inner.clear();
    std::vector<std::string> prefix;
    size_t i = 1;
    for (; i < cmd.size() && isOption(cmd[i]); ++i) {
        const std::string& opt = cmd[i];
        if (opt == "--") {
            ++i;
            break;
        }
        if (opt[1] == '-') {
            const size_t eq = opt.find('=');
            const std::string name = opt.substr(0, eq);
            const bool takesValue = std::any_of(
                form.valueLongs.begin(), form.valueLongs.end(), [&](const char* longName) { return name == longName; });
            std::string value = eq == std::string::npos ? std::string() : opt.substr(eq + 1);
            if (takesValue && eq == std::string::npos && i + 1 < cmd.size())
                value = cmd[++i];
            if (key == "env" && name == "--split-string")
                prefix = splitBlanks(value);
            if ((key == "flock" && name == "--command") || (key == "xargs" && name == "--arg-file")) {
                why = kHiddenCommandReason;
                return false;
            }
            continue;
        }
        // A cluster of short letters; a value letter takes the rest, or else the next word.
        for (size_t k = 1; k < opt.size(); ++k) {
            const char letter = opt[k];
            if (std::strchr(form.noCommandLetters, letter))
                return true;
            if (key == "flock" && letter == 'c') {
                why = kHiddenCommandReason;
                return false;
            }
            if (!std::strchr(form.valueLetters, letter))
                continue;
            std::string value = opt.substr(k + 1);
            if (value.empty() && i + 1 < cmd.size())
                value = cmd[++i];
            if (key == "env" && letter == 'S')
                prefix = splitBlanks(value);
            if (key == "xargs" && letter == 'a') {
                why = kHiddenCommandReason;
                return false;
            }
            break;
        }
    }
    if (key == "env")
        while (i < cmd.size() && cmd[i].find('=') != std::string::npos)
            ++i;
    i += static_cast<size_t>(form.operandsBefore);
    // flock takes its command text after the lock file too.
    if (key == "flock" && i < cmd.size() && (cmd[i] == "-c" || cmd[i].rfind("--command", 0) == 0)) {
        why = kHiddenCommandReason;
        return false;
    }
    inner = prefix;
    if (i < cmd.size())
        inner.insert(inner.end(), cmd.begin() + static_cast<std::ptrdiff_t>(i), cmd.end());
    if (inner.empty() && key == "xargs")
        inner.push_back("echo");
    if (inner.empty() && key == "unshare") {
        why = kRealShellReason;
        return false;
    }
    return true;
}

// The commands `find` runs for what it finds; `deletes` tells whether it deletes or writes files.
bool unwrapFind(
    const std::vector<std::string>& cmd, std::vector<std::vector<std::string>>& out, bool& changes, std::string& why)
{
    changes = false;
    for (size_t i = 1; i < cmd.size(); ++i) {
        const std::string& w = cmd[i];
        if (w == "-delete" || w == "-fprint" || w == "-fprint0" || w == "-fprintf" || w == "-fls")
            changes = true;
        if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir")
            continue;
        size_t end = i + 1;
        while (end < cmd.size() && cmd[end] != ";" && cmd[end] != "+")
            ++end;
        std::vector<std::string> inner(
            cmd.begin() + static_cast<std::ptrdiff_t>(i + 1), cmd.begin() + static_cast<std::ptrdiff_t>(end));
        if (inner.empty() || inner[0].find("{}") != std::string::npos) {
            why = "find 要把找到的文件当程序跑, 审核看不到它跑什么";
            return false;
        }
        out.push_back(std::move(inner));
        i = end;
    }
    return true;
}

// The start paths of a `find`: the words before its first expression.
std::vector<std::string> findStarts(const std::vector<std::string>& cmd)
{
    std::vector<std::string> starts;
    size_t i = 1;
    while (i < cmd.size()
        && (cmd[i] == "-H" || cmd[i] == "-L" || cmd[i] == "-P" || cmd[i].rfind("-O", 0) == 0
            || cmd[i].rfind("-D", 0) == 0))
        ++i;
    for (; i < cmd.size(); ++i) {
        const std::string& w = cmd[i];
        if (w.empty() || w[0] == '-' || w == "(" || w == "!" || w == ",")
            break;
        starts.push_back(w);
    }
    if (starts.empty())
        starts.push_back(".");
    return starts;
}

// The operands of a program that changes them, options and their values left out.
std::vector<std::string> changedOperands(const std::string& key, const std::vector<std::string>& cmd)
{
    std::string valueLetters;
    if (key == "touch")
        valueLetters = "drt";
    else if (key == "truncate")
        valueLetters = "sr";
    else if (key == "setfattr")
        valueLetters = "nvx";
    else if (key == "mv")
        valueLetters = "St";
    std::vector<std::string> out;
    bool reference = false;
    bool operandsOnly = false;
    for (size_t i = 1; i < cmd.size(); ++i) {
        const std::string& w = cmd[i];
        if (!operandsOnly && w == "--") {
            operandsOnly = true;
            continue;
        }
        if (!operandsOnly && isOption(w)) {
            reference = reference || w.rfind("--reference", 0) == 0;
            if (w[1] == '-') {
                const size_t eq = w.find('=');
                if (eq != std::string::npos && (w.rfind("--target-directory", 0) == 0))
                    out.push_back(w.substr(eq + 1));
                continue;
            }
            const char letter = w[1];
            if (w.size() == 2 && valueLetters.find(letter) != std::string::npos && i + 1 < cmd.size()) {
                ++i;
                if (key == "mv" && letter == 't')
                    out.push_back(cmd[i]);
            }
            continue;
        }
        out.push_back(w);
    }
    // The mode or owner comes first, unless a reference file stands for it.
    if ((key == "chmod" || key == "chown" || key == "chgrp" || key == "setfacl" || key == "chattr") && !reference
        && !out.empty())
        out.erase(out.begin());
    return out;
}

} // namespace

const char* QvShellPolicy::terminalReason(const std::string& key, const std::vector<std::string>& argv)
{
    if (isListedProgram(kDetach, key))
        return kDetachReason;
    if (isListedProgram(kCompound, key))
        return kCompoundReason;
    if (isListedProgram(kNested, key))
        return kScriptHostReason;
    if (isListedProgram(kShells, key) && argv.size() > 1 && std::any_of(argv.begin() + 1, argv.end(), isDashCOption))
        return kShellDashCReason;
    return nullptr;
}

bool QvShellPolicy::isShellProgram(const std::string& key) { return isListedProgram(kShells, key); }

bool QvShellPolicy::unwrapCommands(
    const std::vector<std::string>& argv, std::vector<std::vector<std::string>>& out, std::string& why) const
{
    std::vector<std::string> current = argv;
    // Wrappers nest (env nice timeout cmd); each pass takes one off.
    while (!current.empty() && !current[0].empty()) {
        out.push_back(current);
        const std::string key = qvsh::programKey(current[0]);
        if (key == "find") {
            bool changes = false;
            std::vector<std::vector<std::string>> inner;
            if (!unwrapFind(current, inner, changes, why))
                return false;
            for (const std::vector<std::string>& cmd : inner)
                if (!unwrapCommands(cmd, out, why))
                    return false;
            return true;
        }
        const WrapperForm* form = wrapperForm(key);
        if (!form)
            return true;
        std::vector<std::string> inner;
        if (!unwrapOnce(*form, current, inner, why))
            return false;
        if (key == "xargs" && !inner.empty() && isListedProgram(kChangesOperands, qvsh::programKey(inner[0]))) {
            why = "xargs 的参数来自输入, 审不到 " + inner[0] + " 要改动哪些文件; 请把路径直接写在命令里";
            return false;
        }
        current = std::move(inner);
    }
    return true;
}

PolicyVerdict QvShellPolicy::checkRuntime(
    const std::vector<std::string>& argv, const ProgramResolver& resolve, const std::string& dir) const
{
    std::vector<std::vector<std::string>> commands;
    std::string why;
    if (!unwrapCommands(argv, commands, why))
        return PolicyVerdict::deny(DenyCommandForbidden, "命令被拒绝: " + argv[0] + " —— " + why);
    const std::string base = effectiveBase(dir);
    for (size_t n = 0; n < commands.size(); ++n) {
        const std::vector<std::string>& cmd = commands[n];
        const std::string& word = cmd[0];
        // The written name and the file it resolves to, links followed: a link or a path does not
        // hide the program.
        std::vector<std::string> keys = {qvsh::programKey(word)};
        const std::string file = resolve ? resolve(word) : std::string();
        if (!file.empty()) {
            const std::string real = qvsh::programKey(QvFileInfo::resolvedPath(file));
            if (!real.empty() && real != keys[0])
                keys.push_back(real);
        }
        for (const std::string& key : keys) {
            std::vector<std::string> named = cmd;
            named[0] = key;
            if (const char* reason = criticalDangerReason(key, named))
                return PolicyVerdict::deny(DenyCommandForbidden, "命令被拒绝(安全底线): " + word + " (" + reason + ")");
            if (const char* reason = terminalReason(key, cmd))
                return PolicyVerdict::deny(DenyCommandForbidden, "命令被拒绝: " + word + " —— " + reason);
            // A real shell started at run time would run what no check sees.
            if (isShellProgram(key))
                return PolicyVerdict::deny(DenyCommandForbidden, "命令被拒绝: " + word + " —— " + kRealShellReason);
            if (isListedProgram(kOpaqueWrappers, key) && config.profile != ProfileLoose)
                return PolicyVerdict::deny(DenyCommandForbidden, "命令被拒绝: " + word + " —— " + kOpaqueReason);
            // The file's own name is judged only where the table knows it: a versioned file name
            // (python3.11) is no unknown program.
            if (key != keys[0] && !programTable.count(key))
                continue;
            const PolicyVerdict verdict = checkExec(key == keys[0] ? word : key, named, dir);
            if (verdict.decision != PolicyAllow)
                return verdict;
        }
        qvsh::AuditCommand audit;
        audit.argv = cmd;
        const PolicyVerdict floor = checkCriticalFloor(audit, dir);
        if (floor.decision != PolicyAllow)
            return floor;
        if (config.zone.rootDir.empty())
            continue;
        std::vector<std::string> changed;
        for (const std::string& key : keys) {
            if (isListedProgram(kChangesOperands, key))
                changed = changedOperands(key, cmd);
            if (key == "find") {
                std::vector<std::vector<std::string>> inner;
                bool changes = false;
                unwrapFind(cmd, inner, changes, why);
                changes = changes || std::any_of(inner.begin(), inner.end(), [](const std::vector<std::string>& c) {
                    return isListedProgram(kChangesOperands, qvsh::programKey(c[0]));
                });
                if (changes)
                    changed = findStarts(cmd);
            }
        }
        for (const std::string& operand : changed) {
            const std::string path = codeIsAbsolutePath(operand) ? operand : base + "/" + operand;
            std::string refusal;
            if (!zoneCheckAccess(config, codeNormalizePath(path), AccessWrite, refusal))
                return PolicyVerdict::deny(
                    DenyReadOnly, "不能改动没有写权限的路径: " + word + " " + operand + " (" + refusal + ")");
        }
        // The system's secrets stay unreadable to programs as to the interpreter: an operand that
        // names one refuses the command, whatever program reads it.
        for (size_t i = 1; i < cmd.size(); ++i) {
            std::string operand = cmd[i];
            if (isOption(operand)) {
                const size_t eq = operand.find('=');
                if (eq == std::string::npos)
                    continue;
                operand = operand.substr(eq + 1);
            }
            if (operand.empty())
                continue;
            const std::string path = codeIsAbsolutePath(operand) ? operand : base + "/" + operand;
            if (config.isSecret(path))
                return PolicyVerdict::deny(DenyZoneOperation, "不能读取受保护的路径: " + word + " " + cmd[i]);
            // Where reads are listed, an existing file beyond them is refused by name as well.
            if (config.readsListed && !(config.accessOfPath(path) & AccessRead) && QvFileInfo::exists(path))
                return PolicyVerdict::deny(DenyZoneOperation, "不能读取允许范围以外的路径: " + word + " " + cmd[i]);
        }
    }
    return PolicyVerdict::allow("已登记命令");
}
