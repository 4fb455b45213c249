#include "binary/qvworker/tool/QvShellPolicy.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <algorithm>
#include <iterator>

namespace {

const char* const kNeverAllowed[] = {"sudo", "doas", "su", "runas", "passwd", "chpasswd", "useradd", "userdel",
    "usermod", "groupadd", "groupdel", "chroot", "chown", "chgrp", "setfacl", "chattr", "mount", "umount", "swapon",
    "swapoff", "modprobe", "insmod", "rmmod", "iptables", "ip6tables", "ufw", "firewall-cmd", "sysctl", "crontab",
    "systemctl", "service", "sc", "net", "reg", "setx", "schtasks", "netsh", "bcdedit", "powercfg", "dism", "sfc",
    "icacls", "takeown", "cacls", "fsutil", "shutdown", "reboot", "halt", "poweroff", "init", "telinit", "fdisk",
    "sfdisk", "parted", "wipefs", "mkswap", "format", "diskpart", "killall", "pkill"};
static_assert(std::size(kNeverAllowed) == 60);

const char* const kZoneExecAllowance = "工作区内的可执行文件(执行期若不存在由 OS 报错)";

// What the audit cannot know before the line runs cannot be judged, so no profile lets it through.
std::string unknownTargetText(const std::string& target)
{
    return "目标里有变量/通配符/花括号展开, 静态审不出是哪个路径(任何档位): " + target + "。请写成确定的路径";
}

// The terminal passes its own directory for a bare "cd", and the workspace root when it starts: a
// known directory is no unknown target, though its name may look like expansion. Anything below it
// written on a command line would be expanded at run time.
bool namesUnknownPath(const std::string& path, const std::string& base, const std::string& root)
{
    return path != base && path != root && qvsh::hasExpansionSyntax(path);
}

// The operand as a path from `base`; left unnormalised so that a trailing '/' still shows.
std::string joinOperand(const std::string& base, const std::string& word)
{
    return codeIsAbsolutePath(word) ? word : base + "/" + word;
}

// "dd" with an output file among the devices, the two harmless ones aside.
bool writesToDevice(const std::vector<std::string>& args)
{
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return str_startsWith(a, "of=/dev/", true) && a != "of=/dev/null" && a != "of=/dev/zero";
    });
}

bool isOperand(const std::string& word) { return !word.empty() && word[0] != '-'; }

bool isRootPath(const std::string& normal)
{
    return normal == "/" || (normal.size() >= 2 && normal.size() <= 3 && normal[1] == ':');
}

// A deletion acts on the entry a path names, not on where a link there points, unless the path
// ends in '/', "/." or "/..": then it names what its last link points to.
bool actsOnEntry(const std::string& raw)
{
    const std::string p = codeForwardSlashes(raw);
    return !(p == "." || p == ".." || str_endsWith(p, "/", true) || str_endsWith(p, "/.", true)
        || str_endsWith(p, "/..", true));
}

std::string holdingDirOf(const std::string& raw)
{
    const size_t slash = raw.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : raw.substr(0, slash);
}

// Whether the links in `raw` carry it out of `holder`, which holds it lexically. Resolution runs on
// the text as written, so that a ".." after a link climbs where the system climbs. An entry lies in
// the directory above it, wherever the entry itself points.
bool leadsOutOf(const std::string& raw, const std::string& holder, bool entry)
{
    const std::string p = codeForwardSlashes(raw);
    return !QvFileInfo::isInsideRoot(entry ? holdingDirOf(p) : p, holder);
}

// Where a write to `raw` lands. The zones are lexical, while writes follow links: a link that leads
// out of the directory granting the write does not carry that right along, so such a path is
// judged where it leads.
std::string writtenPath(const QvVirtualTerminalConfig& c, const std::string& raw, bool deletion)
{
    const std::string normal = codeNormalizePath(raw);
    const bool entry = deletion && actsOnEntry(raw);
    std::vector<std::string> holders = {codeNormalizeRoot(c.zone.rootDir)};
    for (const TrustedDir& dir : c.zone.trustedDirs)
        holders.push_back(codeNormalizeRoot(dir.path));
    holders.push_back(codeNormalizeRoot(c.privateTemp));
    for (const std::string& holder : holders) {
        if (holder.empty() || !codeIsSubPath(normal, holder))
            continue;
        if (!leadsOutOf(raw, holder, entry))
            return normal;
        const std::string p = codeForwardSlashes(raw);
        if (!entry)
            return codeNormalizePath(QvFileInfo::resolvedPath(p));
        return codeNormalizePath(QvFileInfo::resolvedPath(holdingDirOf(p)) + "/" + p.substr(p.rfind('/') + 1));
    }
    return normal;
}

PolicyVerdict zoneVerdict(const QvVirtualTerminalConfig& c, const std::string& path, int wanted,
    const std::string& allowance, DenyReason refusal)
{
    std::string reason;
    if (!zoneCheckAccess(c, path, wanted, reason))
        return PolicyVerdict::deny(refusal, reason);
    return PolicyVerdict::allow(allowance + zoneText(zoneOfPath(c.zone, path)));
}

// A sub-command as the install-verb rule compares it: lower case, the part after the last '/'.
std::string subCommandForm(const std::string& word)
{
    std::string sub = str_toLower(codeForwardSlashes(word));
    const size_t slash = sub.rfind('/');
    return slash == std::string::npos ? sub : sub.substr(slash + 1);
}

// The words that may be the sub-command: the first operand, and while an operand may be the value
// of the option before it ("--prefix . install", "-C dir install"), the next one as well.
std::vector<std::string> subCommandsOf(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    for (size_t i = 1; i < args.size(); ++i) {
        if (!isOperand(args[i]))
            continue;
        out.push_back(subCommandForm(args[i]));
        const std::string& before = args[i - 1];
        if (i == 1 || isOperand(before) || before.find('=') != std::string::npos)
            break;
    }
    return out;
}

// The module of "-m module" or "-mmodule" at position i, empty when there is none.
std::string moduleAt(const std::vector<std::string>& args, size_t i)
{
    if (args[i] == "-m")
        return i + 1 < args.size() ? args[i + 1] : std::string();
    return args[i].size() > 2 && args[i].compare(0, 2, "-m") == 0 ? args[i].substr(2) : std::string();
}

} // namespace

QvShellPolicy::QvShellPolicy() { buildDefaultPrograms(); }

void QvShellPolicy::setConfig(const QvVirtualTerminalConfig& c)
{
    config = c;
    for (const auto& [name, path] : c.programs) {
        const std::string lowered = str_toLower(name);
        if (lowered.empty() || path.empty() || programTable.count(qvsh::programKey(lowered)))
            continue;
        const std::string slashed = codeForwardSlashes(path);
        addProgram(lowered, {slashed.substr(slashed.rfind('/') + 1)}, CmdCategory::DevTool, {}, {}, {});
    }
}

void QvShellPolicy::addProgram(const std::string& name, std::vector<std::string> aliases, CmdCategory category,
    std::vector<std::string> deniedArgPrefixes, std::vector<std::string> deniedModules,
    std::vector<std::string> installVerbs)
{
    const ProgramSpec row{name, std::move(aliases), category, std::move(deniedArgPrefixes), std::move(deniedModules),
        std::move(installVerbs)};
    const std::string key = qvsh::programKey(name);
    programTable[key] = row;
    for (const std::string& alias : row.aliases) {
        const std::string aliasKey = qvsh::programKey(alias);
        if (aliasKey == key)
            continue;
        const auto held = programTable.find(aliasKey);
        if (held != programTable.end() && held->second.name != name) {
            qvWarning() << "addProgram: 别名 '" << alias << "' 已被程序 '" << held->second.name << "' 占用, 现被 '"
                        << name << "' 静默覆盖";
        }
        programTable[aliasKey] = row;
    }
}

PolicyVerdict QvShellPolicy::checkCriticalFloor(const qvsh::AuditCommand& command, const std::string& dir) const
{
    const std::vector<std::string>& argv = command.argv;
    if (argv.empty() || argv[0].empty())
        return PolicyVerdict::allow("");
    if (const char* reason = criticalDangerReason(argv[0], argv))
        return PolicyVerdict::deny(DenyCommandForbidden, reason);
    if (!command.unknownTargets.empty())
        return PolicyVerdict::deny(DenyCommandForbidden, unknownTargetText(command.unknownTargets.front()));
    if (!isDeleteCommand(qvsh::programKey(argv[0])))
        return PolicyVerdict::allow("");
    const std::string base = effectiveBase(dir);
    for (size_t i = 1; i < argv.size(); ++i) {
        if (!isOperand(argv[i]))
            continue;
        const std::string path = joinOperand(base, argv[i]);
        if (isRootPath(codeNormalizePath(path)))
            return PolicyVerdict::deny(DenyCommandForbidden, "禁止删除根目录(任何档位): " + argv[i]);
        if (!isWithinWorkspace(path))
            return PolicyVerdict::deny(DenyCommandForbidden, "禁止删除工作区外的文件(任何档位): " + argv[i]);
    }
    return PolicyVerdict::allow("");
}

const char* QvShellPolicy::criticalDangerReason(const std::string& cmd, const std::vector<std::string>& args) const
{
    const std::string key = qvsh::programKey(cmd);
    if (std::find(std::begin(kNeverAllowed), std::end(kNeverAllowed), key) != std::end(kNeverAllowed))
        return "特别危险的指令(提权/改账号/改系统设置/关机/分区格式化), 任何档位都禁止";
    if (str_startsWith(key, "mkfs", true) || str_startsWith(key, "mke2fs", true))
        return "格式化磁盘的指令, 任何档位都禁止";
    if (key == "dd" && writesToDevice(args))
        return "不能往块设备写(dd of=/dev/...), 任何档位都禁止";
    return nullptr;
}

bool QvShellPolicy::isWithinWorkspace(const std::string& path) const
{
    const std::string root = codeNormalizeRoot(config.zone.rootDir);
    if (root.empty())
        return true;
    const std::string normal = codeNormalizePath(path);
    if (normal == root)
        return true;
    return codeIsSubPath(normal, root) && !leadsOutOf(path, root, actsOnEntry(path));
}

bool QvShellPolicy::isDeleteCommand(const std::string& key) const { return qvsh::isDeleteCommand(key); }

std::string QvShellPolicy::effectiveBase(const std::string& dir) const
{
    if (!dir.empty())
        return dir;
    return cwd.empty() ? config.zone.rootDir : cwd;
}

PolicyVerdict QvShellPolicy::checkExec(const std::string& name) const { return checkExec(name, {}, ""); }

PolicyVerdict QvShellPolicy::checkExec(
    const std::string& name, const std::vector<std::string>& args, const std::string& dir) const
{
    const std::string slashed = codeForwardSlashes(name);
    const bool namesPath = slashed.find('/') != std::string::npos || (slashed.size() >= 2 && slashed[1] == ':');
    const auto row = programTable.find(qvsh::programKey(name));
    if (!namesPath) {
        if (row != programTable.end())
            return judgeRow(row->second, name, args, dir);
        if (config.allowUnknownPrograms)
            return PolicyVerdict::allow("未登记的命令, 默认放行: " + name);
        return PolicyVerdict::deny(DenyProgramZone, "程序不在白名单里(allowUnknownPrograms=false): " + name);
    }
    const std::string path = codeNormalizePath(joinOperand(effectiveBase(dir), name));
    std::string refusal;
    if (!zoneCheckAccess(config, path, AccessExecute, refusal)
        && (zoneOfPath(config.zone, path) != ZoneOutside || config.strictProgramPaths))
        return PolicyVerdict::deny(DenyProgramZone, refusal);
    if (row != programTable.end()) {
        PolicyVerdict verdict = judgeRow(row->second, name, args, dir);
        if (verdict.decision != PolicyAllow)
            return verdict;
    }
    return PolicyVerdict::allow(kZoneExecAllowance);
}

PolicyVerdict QvShellPolicy::judgeRow(
    const ProgramSpec& row, const std::string& name, const std::vector<std::string>& args, const std::string& dir) const
{
    switch (row.category) {
    case CmdCategory::SystemAdmin:
        return PolicyVerdict::deny(DenyEnvironmentChange, "禁止调用会改系统设置的命令: " + name);
    case CmdCategory::Dangerous: return PolicyVerdict::deny(DenyCommandForbidden, "危险命令, 不放行: " + name);
    case CmdCategory::PackageManager:
        if (config.allowPackageManager)
            break;
        if (row.installVerbs.empty()) {
            return PolicyVerdict::deny(
                DenyEnvironmentChange, "禁止安装/升级依赖(只读用法请直接看文件或用程序自身的 list 子命令): " + name);
        }
        for (const std::string& sub : subCommandsOf(args)) {
            for (const std::string& verb : row.installVerbs) {
                if (sub == verb || str_startsWith(sub, verb + ":", true))
                    return PolicyVerdict::deny(
                        DenyEnvironmentChange, "禁止安装/升级/卸载依赖(会改环境): " + name + " " + sub);
            }
        }
        break;
    case CmdCategory::Network:
        if (!config.allowNetwork)
            return PolicyVerdict::deny(DenyEnvironmentChange, "禁止从网络下载(策略未放行): " + name);
        break;
    default: break;
    }
    for (const std::string& arg : args) {
        for (const std::string& prefix : row.deniedArgPrefixes) {
            if (str_startsWith(arg, prefix, true))
                return PolicyVerdict::deny(DenyCommandForbidden, "参数被禁止: " + name + " " + arg);
        }
    }
    if (const char* reason = dangerousArgReason(name, args, dir))
        return PolicyVerdict::deny(DenyCommandForbidden, "危险用法, 不放行: " + name + " —— " + reason);
    if (!row.deniedModules.empty()) {
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string module = moduleAt(args, i);
            if (std::find(row.deniedModules.begin(), row.deniedModules.end(), module) != row.deniedModules.end())
                return PolicyVerdict::deny(DenyCommandForbidden, "模块被禁止: " + name + " -m " + module);
        }
    }
    return PolicyVerdict::allow("已登记命令");
}

const char* QvShellPolicy::dangerousArgReason(
    const std::string& name, const std::vector<std::string>& args, const std::string& dir) const
{
    const std::string key = qvsh::programKey(name);
    if (key == "killall" || key == "pkill")
        return "不能按名字杀进程: 终端判不出哪些是自己起来的(只允许动自己启动的进程)";
    if (key == "kill") {
        if (args.size() > 1 && std::any_of(args.begin() + 1, args.end(), isOperand)) {
            return "kill: 不支持按 pid 杀进程(终端不跟踪进程归属, 判不出这个 pid 是不是自己起的)。要限时请给 "
                   "terminal_run 设 timeout_ms, 或在命令里自己加超时";
        }
        return nullptr;
    }
    if (key == "rm") {
        static const char* const recursiveFlags[] = {"-r", "-rf", "-fr", "-R", "-Rf", "-fR"};
        const bool recursive = std::any_of(args.begin(), args.end(), [](const std::string& a) {
            return std::find(std::begin(recursiveFlags), std::end(recursiveFlags), a) != std::end(recursiveFlags);
        });
        const std::string base = effectiveBase(dir);
        for (size_t i = 1; i < args.size(); ++i) {
            if (!isOperand(args[i]))
                continue;
            const std::string path = joinOperand(base, args[i]);
            std::string ignored;
            if (!zoneCheckAccess(config, writtenPath(config, path, true), AccessWrite, ignored))
                return recursive ? "不能递归删除没有写权限的目录" : "不能删除没有写权限的文件";
        }
        return nullptr;
    }
    if (key == "dd" && writesToDevice(args))
        return "不能往块设备写";
    return nullptr;
}

bool QvShellPolicy::resolvePath(const std::string& path, bool write, std::string& resolved, PolicyVerdict& verdict,
    std::string& error, const std::string& dir) const
{
    const std::string base = effectiveBase(dir);
    if (namesUnknownPath(path, base, config.zone.rootDir)) {
        error = unknownTargetText(path);
        verdict = PolicyVerdict::deny(DenyOutOfBounds, error);
        return false;
    }
    Zone zone = ZoneOutside;
    if (!zoneResolvePath(config.zone, base, path, resolved, zone, error, true)) {
        verdict = PolicyVerdict::deny(DenyOutOfBounds, error);
        return false;
    }
    const std::string judged = write ? writtenPath(config, joinOperand(base, path), false) : resolved;
    verdict = zoneVerdict(config, judged, write ? AccessRead | AccessWrite : AccessRead,
        "区域: ", write ? DenyReadOnly : DenyZoneOperation);
    if (verdict.decision != PolicyAllow) {
        error = verdict.reason;
        return false;
    }
    error.clear();
    return true;
}

PolicyVerdict QvShellPolicy::checkReadIn(const QvVirtualTerminalConfig& c, const std::string& path)
{
    return zoneVerdict(c, codeNormalizePath(path), AccessRead, "区域: ", DenyZoneOperation);
}

PolicyVerdict QvShellPolicy::checkWriteIn(const QvVirtualTerminalConfig& c, const std::string& path)
{
    return zoneVerdict(c, writtenPath(c, path, false), AccessWrite, "可写, 区域: ", DenyReadOnly);
}

PolicyVerdict QvShellPolicy::checkRead(const std::string& path) const { return checkReadIn(config, path); }

PolicyVerdict QvShellPolicy::checkWrite(const std::string& path) const { return checkWriteIn(config, path); }

std::vector<std::string> QvShellPolicy::availablePrograms() const
{
    std::vector<std::string> names;
    for (const auto& entry : programTable)
        names.push_back(entry.second.name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

void QvShellPolicy::buildDefaultPrograms()
{
    static const char* const kInstallVerbs[] = {"install", "i", "ci", "add", "update", "upgrade", "uninstall", "remove",
        "rm", "purge", "publish", "link", "unlink", "dedupe", "prune", "bootstrap", "restore", "sync", "download",
        "wheel", "fetch", "vendor", "yank", "push", "import", "create", "dlx", "set", "plugin", "policies", "get",
        "mod"};
    static const char* const kInstallers[] = {"npx", "uvx", "pipx", "gem", "bundle", "composer", "nuget", "msiexec",
        "vcpkg", "conan", "apt", "apt-get", "aptitude", "dpkg", "rpm", "yum", "dnf", "zypper", "pacman", "apk", "brew",
        "choco", "winget", "scoop", "snap", "flatpak", "port", "pkg", "luarocks", "cpan"};
    static const char* const kSystemAdmin[] = {"reg", "sc", "net", "setx", "schtasks", "netsh", "wmic", "bcdedit",
        "powercfg", "dism", "sfc", "icacls", "takeown", "cacls", "fsutil"};
    static const char* const kDangerous[] = {"dd", "mkfs", "mke2fs", "mkfs.ext4", "fdisk", "sfdisk", "parted", "fsck",
        "mkswap", "swapon", "swapoff", "mount", "umount", "shutdown", "reboot", "halt", "poweroff", "init", "telinit",
        "systemctl", "service", "sudo", "su", "passwd", "chpasswd", "useradd", "userdel", "usermod", "groupadd",
        "groupdel", "chroot", "chown", "chgrp", "setfacl", "chattr", "modprobe", "insmod", "rmmod", "iptables", "ufw",
        "sysctl", "crontab", "killall", "pkill"};
    static const char* const kShellCmds[] = {"ls", "cat", "mkdir", "rm", "rmdir", "cp", "mv", "touch", "ln", "chmod",
        "stat", "readlink", "find", "grep", "egrep", "fgrep", "sed", "awk", "sort", "uniq", "cut", "tr", "head", "tail",
        "wc", "diff", "xargs", "tee", "basename", "dirname", "realpath", "seq", "printf", "nl", "echo", "pwd", "cd",
        "pushd", "popd", "dirs", "env", "printenv", "export", "unset", "test", "[", "[[", ":", "true", "false",
        "source", ".", "umask", "ulimit", "kill", "wait", "date", "sleep", "which", "command", "type", "du", "df",
        "file", "less", "more", "tar", "zip", "unzip", "gzip", "gunzip", "bzip2", "bunzip2", "xz", "unxz", "zstd",
        "patch", "mktemp", "install", "cmp", "split", "paste", "join", "od", "xxd", "truncate", "md5sum", "sha1sum",
        "sha256sum", "cksum", "timeout", "time", "nproc", "uname", "hostname", "id", "whoami", "ps", "free"};
    static const char* const kPureBuiltins[] = {"exit", "read", "set", "declare", "local", "return", "shift", "shopt"};
    static_assert(std::size(kInstallVerbs) == 32 && std::size(kInstallers) == 30 && std::size(kSystemAdmin) == 15
        && std::size(kDangerous) == 44 && std::size(kShellCmds) == 99 && std::size(kPureBuiltins) == 8);

    // The developer tools after "git", in order; `exe`: the row has an ".exe" alias as well.
    static const struct
    {
        const char* name;
        bool exe;
    } kDevTools[] = {{"gcc", true}, {"g++", true}, {"cc", false}, {"c++", false}, {"clang", true}, {"clang++", true},
        {"make", true}, {"ninja", true}, {"ar", true}, {"cmake", true}, {"ctest", true}, {"pkg-config", true},
        {"ccache", true}, {"ld", false}, {"nm", false}, {"objdump", false}, {"readelf", false}, {"addr2line", false},
        {"strip", false}, {"size", false}, {"tsc", true}, {"node", true}};
    static const char* const kLanguagePackageManagers[] = {
        "npm", "conda", "yarn", "pnpm", "bun", "cargo", "go", "poetry", "uv"};
    static const char* const kDownloaders[] = {"curl", "wget"};

    const auto withExe = [](const std::string& x) { return std::vector<std::string>{x + ".exe", x}; };

    programTable.clear();
    addProgram("git", withExe("git"), CmdCategory::DevTool, {"-C", "--exec", "-c", "--upload-pack", "--upload-archive"},
        {}, {});
    for (const auto& tool : kDevTools) {
        addProgram(tool.name, tool.exe ? withExe(tool.name) : std::vector<std::string>{tool.name}, CmdCategory::DevTool,
            {}, {}, {});
    }
    addProgram("python", {"python.exe", "python", "python3"}, CmdCategory::DevTool, {}, {"pip"}, {});

    const std::vector<std::string> installVerbs(std::begin(kInstallVerbs), std::end(kInstallVerbs));
    addProgram("pip", {"pip.exe", "pip", "pip3.exe", "pip3"}, CmdCategory::PackageManager, {}, {}, installVerbs);
    for (const char* manager : kLanguagePackageManagers)
        addProgram(manager, withExe(manager), CmdCategory::PackageManager, {}, {}, installVerbs);
    for (const char* installer : kInstallers)
        addProgram(installer, {installer, std::string(installer) + ".exe"}, CmdCategory::PackageManager, {}, {}, {});
    for (const char* downloader : kDownloaders)
        addProgram(downloader, withExe(downloader), CmdCategory::Network, {}, {}, {});
    for (const char* admin : kSystemAdmin)
        addProgram(admin, {admin, std::string(admin) + ".exe"}, CmdCategory::SystemAdmin, {}, {}, {});
    for (const char* dangerous : kDangerous)
        addProgram(dangerous, {dangerous}, CmdCategory::Dangerous, {}, {}, {});
    for (const char* command : kShellCmds)
        addProgram(command, {command}, CmdCategory::ShellCmd, {}, {}, {});
    for (const char* builtin : kPureBuiltins)
        addProgram(builtin, {builtin}, CmdCategory::ShellCmd, {}, {}, {});
}
