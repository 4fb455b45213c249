#include "binary/qvworker/tool/QvLandlock.h"

#include "binary/qvworker/QvLogText.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The installed headers may be older than the running kernel: the numbers of later versions are
// the kernel's own and fixed, so they are defined here.
constexpr __u64 kFsTruncate = 1ULL << 14;
constexpr __u64 kNetBindTcp = 1ULL << 0;
constexpr __u64 kNetConnectTcp = 1ULL << 1;
constexpr __u64 kScopeAbstractUnixSocket = 1ULL << 0;
constexpr __u64 kScopeSignal = 1ULL << 1;
// The ruleset attribute as version 6 has it; older kernels take a shorter prefix of it.
struct RulesetAttr
{
    __u64 handledAccessFs;
    __u64 handledAccessNet;
    __u64 scoped;
};
constexpr int kAbiNet = 4;
constexpr int kAbiScope = 6;

// The kernel's Landlock version, 0 when it offers none (or a filter forbids the calls); probed once
// per process and reported in the agent log, which only a program that keeps one writes somewhere.
int landlockAbi()
{
    static const int abi = [] {
        const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        const int found = version > 0 ? static_cast<int>(version) : 0;
        agentLog("Landlock: " + qvLandlockFeatures(found));
        return found;
    }();
    return abi;
}

// Rights a file rule may carry; the rest only apply to directories.
constexpr __u64 kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate;

// Every right that changes the file system, as far as the kernel knows it. Listing, executing
// and device ioctls are not handled, so they stay free; reading is handled only to keep secrets.
__u64 writeRights(int abi)
{
    __u64 rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE
        | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG
        | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK
        | LANDLOCK_ACCESS_FS_MAKE_SYM;
    // Without the refer right (version 1) moves between directories are always refused; handled,
    // it is granted inside the writable places.
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3)
        rights |= kFsTruncate;
    return rights;
}

// Adds a rule for the open path; 0 or an errno value.
int addRule(int ruleset, int target, __u64 rights)
{
    landlock_path_beneath_attr rule;
    std::memset(&rule, 0, sizeof rule);
    rule.parent_fd = target;
    rule.allowed_access = rights;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0 ? 0 : errno;
}

// The real path, empty when it does not exist.
std::string realPath(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string out = real;
    std::free(real);
    return out;
}

bool isBelowOrAt(const std::string& path, const std::string& root)
{
    return path == root || root == "/"
        || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// The secrets that read rules can keep: existing ones (by their real path) that no writable place
// holds, since a program may move or link what lies in a place it writes to.
std::vector<std::string> keepableSecrets(
    const std::vector<std::string>& secrets, const std::vector<std::string>& writable)
{
    std::vector<std::string> realWritable;
    for (const std::string& path : writable) {
        const std::string real = realPath(path);
        if (!real.empty())
            realWritable.push_back(real);
    }
    std::vector<std::string> kept;
    for (const std::string& secret : secrets) {
        const std::string real = realPath(secret);
        if (real.empty() || real == "/")
            continue;
        if (std::none_of(realWritable.begin(), realWritable.end(),
                [&](const std::string& place) { return isBelowOrAt(real, place); }))
            kept.push_back(real);
    }
    return kept;
}

// Zones (by their real path) that lie strictly inside a kept secret: cut out of it.
std::vector<std::string> cutOutZones(const std::vector<std::string>& zones, const std::vector<std::string>& secrets)
{
    std::vector<std::string> cut;
    for (const std::string& zone : zones) {
        const std::string real = zone.empty() ? zone : realPath(zone);
        if (!real.empty() && std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
                return real != secret && isBelowOrAt(real, secret);
            }))
            cut.push_back(real);
    }
    return cut;
}

// Opens the entry without following a link and grants it reading (a file only the file rights of
// `rights`); a link is skipped, since what it names is granted (or not) where it really lies. 0 or
// an errno value.
int grantRead(int ruleset, int dirFd, const char* name, __u64 rights)
{
    const int target = ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0)
        return 0;
    struct stat st;
    const bool link = ::fstat(target, &st) != 0 || S_ISLNK(st.st_mode);
    const int failed = link ? 0 : addRule(ruleset, target, S_ISDIR(st.st_mode) ? rights : rights & kFileRights);
    ::close(target);
    return failed;
}

// Landlock only grants, so "everything below top but the secrets" is read rights on every entry
// beside the path to each secret: the entries of each directory on that path, but the next one on
// it. A zone cut out of a secret is granted whole, or around the secrets it holds in turn. Secrets
// and zones outside top are not looked at.
bool grantReadsAround(int ruleset, const std::string& top, const std::vector<std::string>& allSecrets,
    const std::vector<std::string>& allCut, __u64 rights, std::string& error)
{
    std::vector<std::string> secrets;
    std::vector<std::string> cut;
    for (const auto& [from, to] : {std::pair{&allSecrets, &secrets}, std::pair{&allCut, &cut}})
        std::copy_if(from->begin(), from->end(), std::back_inserter(*to),
            [&](const std::string& path) { return isBelowOrAt(path, top); });
    std::set<std::string> onPath;
    for (const std::vector<std::string>* list : {&secrets, &cut})
        for (const std::string& end : *list) {
            onPath.insert(top);
            for (size_t slash = end.find('/', top.size() + 1); slash != std::string::npos;
                 slash = end.find('/', slash + 1))
                onPath.insert(end.substr(0, slash));
            onPath.insert(end);
        }
    if (onPath.empty()) {
        // Nothing to go around: the place whole.
        const int failed = grantRead(ruleset, AT_FDCWD, top.c_str(), rights);
        if (failed != 0)
            error = "无法建立 Landlock 规则: " + top + ": " + std::strerror(failed);
        return failed == 0;
    }
    const auto covered = [&](const std::string& dir) {
        return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& secret) {
            return isBelowOrAt(dir, secret) && std::none_of(cut.begin(), cut.end(), [&](const std::string& zone) {
                return zone != secret && isBelowOrAt(zone, secret) && isBelowOrAt(dir, zone);
            });
        });
    };
    for (const std::string& dir : onPath) {
        if (covered(dir))
            continue;
        const bool leaf = std::none_of(
            onPath.begin(), onPath.end(), [&](const std::string& p) { return p != dir && isBelowOrAt(p, dir); });
        int failed = 0;
        std::string failedAt = dir;
        if (leaf) {
            // Only a cut-out zone ends a path without being covered.
            failed = grantRead(ruleset, AT_FDCWD, dir.c_str(), rights);
        } else {
            DIR* listing = ::opendir(dir.c_str());
            if (!listing)
                continue;
            const int dirFd = ::dirfd(listing);
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == ".." || onPath.count((dir == "/" ? "" : dir) + "/" + name))
                    continue;
                failed = grantRead(ruleset, dirFd, name.c_str(), rights);
                if (failed != 0) {
                    failedAt = dir + "/" + name;
                    break;
                }
            }
            ::closedir(listing);
        }
        if (failed != 0) {
            error = "无法建立 Landlock 规则: " + failedAt + ": " + std::strerror(failed);
            return false;
        }
    }
    return true;
}

void addIfWritable(const QvVirtualTerminalConfig& config, const std::string& path, std::vector<std::string>& out)
{
    if (!path.empty() && (config.accessOfPath(path) & AccessWrite))
        out.push_back(path);
}

} // namespace

bool qvLandlockAvailable() { return landlockAbi() > 0; }

int qvLandlockAbi() { return landlockAbi(); }

std::string qvLandlockFeatures(int abi)
{
    if (abi <= 0)
        return "内核不提供: 程序的写入、对机密文件的读取、网络和信号不受内核限制, 只靠命令审核把关";
    std::string text = "ABI " + std::to_string(abi) + ": 写入限制在可写区域, 机密文件不可读";
    text += abi >= 3 ? ", 截断受限" : ", 截断不受限(ABI<3)";
    text += abi >= kAbiNet ? ", TCP 绑定/连接按档位" : ", TCP 不受限(ABI<4)";
    text += abi >= kAbiScope ? ", 信号与抽象 unix 套接字限在沙箱内" : ", 信号不受限(ABI<6: 程序能向沙箱外发信号)";
    return text;
}

std::vector<std::string> qvLandlockWritablePaths(const QvVirtualTerminalConfig& config, bool& unconfined)
{
    unconfined = (config.outsideAccess & AccessWrite) != 0;
    std::vector<std::string> paths;
    if (unconfined)
        return paths;
    addIfWritable(config, config.zone.rootDir, paths);
    for (const TrustedDir& dir : config.zone.trustedDirs)
        addIfWritable(config, dir.path, paths);
    // The terminal's own temporary directory, not the machine's: programs of other terminals and
    // of the system keep theirs to themselves.
    addIfWritable(config, config.privateTemp, paths);
    // The other null devices name the child's own channels, which are open before it is confined.
    addIfWritable(config, "/dev/null", paths);
    addIfWritable(config, "/dev/zero", paths);
    return paths;
}

QvLandlockRules::~QvLandlockRules()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QvLandlockPlan qvLandlockPlanOf(const QvVirtualTerminalConfig& config)
{
    QvLandlockPlan plan;
    bool unconfined = true;
    if (!config.zone.rootDir.empty())
        plan.writable = qvLandlockWritablePaths(config, unconfined);
    plan.confineWrites = !unconfined;
    plan.unreadable = config.secretPaths;
    plan.zones = {config.zone.rootDir};
    for (const TrustedDir& dir : config.zone.trustedDirs)
        plan.zones.push_back(dir.path);
    plan.readsListed = config.readsListed;
    plan.readable = config.readablePaths;
    // A program reads its own process views to run; in the interpreter's process they are the
    // server's, so only the kernel's rules grant them.
    if (plan.readsListed)
        plan.readable.push_back("/proc");
    plan.denyNetwork = !config.allowNetwork;
    return plan;
}

bool QvLandlockRules::build(const QvLandlockPlan& plan, std::string& error)
{
    const int abi = landlockAbi();
    if (abi <= 0) {
        error = "内核不支持 Landlock";
        return false;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    const std::vector<std::string> kept = plan.confineWrites || plan.readsListed
        ? keepableSecrets(plan.unreadable, plan.writable)
        : std::vector<std::string>();
    // Listing is held too where reads are listed: a place outside them shows not even its names.
    const __u64 readRights =
        plan.readsListed ? LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR : LANDLOCK_ACCESS_FS_READ_FILE;
    RulesetAttr attr;
    std::memset(&attr, 0, sizeof attr);
    if (plan.confineWrites)
        attr.handledAccessFs = writeRights(abi);
    if (!kept.empty() || plan.readsListed)
        attr.handledAccessFs |= readRights;
    // No rule grants a port: handled means refused.
    if (plan.denyNetwork && abi >= kAbiNet)
        attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    // A started program signals and reaches abstract sockets only inside its own sandbox.
    if (abi >= kAbiScope)
        attr.scoped = kScopeSignal | kScopeAbstractUnixSocket;
    if (attr.handledAccessFs == 0 && attr.handledAccessNet == 0 && attr.scoped == 0) {
        error.clear();
        return true;
    }
    const size_t size = abi >= kAbiScope ? sizeof attr : abi >= kAbiNet ? 2 * sizeof(__u64) : sizeof(__u64);
    const int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
    if (fd < 0) {
        error = std::string("无法建立 Landlock 规则: ") + std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string& text) {
        ::close(fd);
        error = text;
        return false;
    };
    for (const std::string& path : plan.confineWrites ? plan.writable : std::vector<std::string>()) {
        const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (target < 0)
            continue;
        struct stat st;
        const bool directory = ::fstat(target, &st) == 0 && S_ISDIR(st.st_mode);
        const __u64 rights = writeRights(abi);
        const int failed = addRule(fd, target, directory ? rights : rights & kFileRights);
        ::close(target);
        if (failed != 0)
            return fail("无法建立 Landlock 规则: " + path + ": " + std::strerror(failed));
    }
    const std::vector<std::string> cut = cutOutZones(plan.zones, kept);
    std::vector<std::string> tops;
    if (plan.readsListed) {
        for (const std::vector<std::string>* list : {&plan.readable, &plan.zones, &plan.writable})
            for (const std::string& path : *list) {
                const std::string real = path.empty() ? path : realPath(path);
                if (!real.empty())
                    tops.push_back(real);
            }
    } else if (!kept.empty()) {
        tops.push_back("/");
    }
    for (const std::string& top : tops) {
        // A place inside a secret is read only when it is a zone cut out of it.
        const bool hidden = std::any_of(kept.begin(), kept.end(), [&](const std::string& secret) {
            return isBelowOrAt(top, secret) && std::find(cut.begin(), cut.end(), top) == cut.end();
        });
        if (!hidden && !grantReadsAround(fd, top, kept, cut, readRights, error))
            return fail(error);
    }
    m_fd = fd;
    error.clear();
    return true;
}

int QvLandlockRules::restrictSelf(int handle)
{
    // Needed to confine without privileges; it also keeps set-user-id programs from lifting it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return errno;
    if (::syscall(SYS_landlock_restrict_self, handle, 0) != 0)
        return errno;
    return 0;
}
