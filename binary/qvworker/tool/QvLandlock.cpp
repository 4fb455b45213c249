#include "binary/qvworker/tool/QvLandlock.h"

#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Older headers lack the truncate right of version 3; the kernel's number is fixed.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace {

// The kernel's Landlock version, 0 when it offers none (or a filter forbids the calls).
int landlockAbi()
{
    static const int abi = [] {
        const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        return version > 0 ? static_cast<int>(version) : 0;
    }();
    return abi;
}

// Rights a file rule may carry; the rest only apply to directories.
constexpr __u64 kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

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
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

void addIfWritable(const QvVirtualTerminalConfig& config, const std::string& path, std::vector<std::string>& out)
{
    if (!path.empty() && (config.accessOfPath(path) & AccessWrite))
        out.push_back(path);
}

} // namespace

bool qvLandlockAvailable() { return landlockAbi() > 0; }

std::vector<std::string> qvLandlockWritablePaths(const QvVirtualTerminalConfig& config, bool& unconfined)
{
    unconfined = (config.outsideAccess & AccessWrite) != 0;
    std::vector<std::string> paths;
    if (unconfined)
        return paths;
    addIfWritable(config, config.zone.rootDir, paths);
    for (const TrustedDir& dir : config.zone.trustedDirs)
        addIfWritable(config, dir.path, paths);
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

bool QvLandlockRules::build(const std::vector<std::string>& writable, std::string& error)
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
    landlock_ruleset_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.handled_access_fs = writeRights(abi);
    const int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
    if (fd < 0) {
        error = std::string("无法建立 Landlock 规则: ") + std::strerror(errno);
        return false;
    }
    for (const std::string& path : writable) {
        const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (target < 0)
            continue;
        struct stat st;
        landlock_path_beneath_attr rule;
        std::memset(&rule, 0, sizeof rule);
        rule.parent_fd = target;
        const bool directory = ::fstat(target, &st) == 0 && S_ISDIR(st.st_mode);
        rule.allowed_access = directory ? attr.handled_access_fs : attr.handled_access_fs & kFileRights;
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
