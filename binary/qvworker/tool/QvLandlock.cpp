#include "binary/qvworker/tool/QvLandlock.h"

#include "QvCore/QvDebug.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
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

// The kernel's Landlock version, 0 when it offers none (or a filter forbids the calls); probed and
// reported once per process.
int landlockAbi()
{
    static const int abi = [] {
        const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        const int found = version > 0 ? static_cast<int>(version) : 0;
        qvInfo() << "Landlock:" << qvLandlockFeatures(found);
        return found;
    }();
    return abi;
}

// Rights a file rule may carry; the rest only apply to directories.
constexpr __u64 kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate;

// Every right that changes the file system, as far as the kernel knows it. Reading, listing,
// executing and device ioctls are not handled, so they stay free.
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
        return "内核不提供: 程序的写入、网络和信号不受内核限制, 只靠命令审核把关";
    std::string text = "ABI " + std::to_string(abi) + ": 写入限制在可写区域";
    text += abi >= 3 ? ", 截断受限" : ", 截断不受限(ABI<3)";
    text += abi >= kAbiNet ? ", TCP 绑定/连接按档位" : ", TCP 不受限(ABI<4)";
    text += abi >= kAbiScope ? ", 信号与抽象 unix 套接字限在沙箱内" : ", 信号不受限(ABI<6: 程序能向沙箱外发信号)";
    return text;
}

std::vector<std::string> qvLandlockWritablePaths(
    const QvVirtualTerminalConfig& config, const std::string& privateTemp, bool& unconfined)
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
    if (!privateTemp.empty())
        paths.push_back(privateTemp);
    else
        for (const std::string& temp : zoneTempDirs())
            addIfWritable(config, temp, paths);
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

bool QvLandlockRules::build(
    const std::vector<std::string>& writable, bool confineWrites, bool denyNetwork, std::string& error)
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
    RulesetAttr attr;
    std::memset(&attr, 0, sizeof attr);
    if (confineWrites)
        attr.handledAccessFs = writeRights(abi);
    // No rule grants a port: handled means refused.
    if (denyNetwork && abi >= kAbiNet)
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
    for (const std::string& path : confineWrites ? writable : std::vector<std::string>()) {
        const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (target < 0)
            continue;
        struct stat st;
        landlock_path_beneath_attr rule;
        std::memset(&rule, 0, sizeof rule);
        rule.parent_fd = target;
        const bool directory = ::fstat(target, &st) == 0 && S_ISDIR(st.st_mode);
        rule.allowed_access = directory ? attr.handledAccessFs : attr.handledAccessFs & kFileRights;
        const long added = ::syscall(SYS_landlock_add_rule, fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        const int saved = errno;
        ::close(target);
        if (added != 0) {
            ::close(fd);
            error = "无法建立 Landlock 规则: " + path + ": " + std::strerror(saved);
            return false;
        }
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
