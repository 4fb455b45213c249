/*
 * Works out which of read, write and execute a path may have. The path is normalised and placed in
 * the workspace, a trusted directory or outside; the zone then gives a set of access bits,
 * adjusted for the private temporary directory, listed reads and a few devices, and a secret path
 * ends with none. The base bits come from the chosen profile. zoneCheckAccess() compares the bits
 * with those wanted and words the refusal.
 */
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include "QvCore/QvFileInfo.h"
#include "binary/qvworker/tool/QvCodeTools.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Only whole names match once trailing slashes are gone: `/dev/null/` does, `/dev/nullx` does not.
// The size test keeps a lone `/` from becoming empty.
bool zoneIsNullDevice(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    static const char* const devices[] = {"/dev/null", "/dev/zero", "/dev/stdout", "/dev/stderr", "/dev/stdin"};
    return std::any_of(std::begin(devices), std::end(devices), [&](const char* d) { return path == d; });
}

bool isAtOrBelow(const std::string& path, const std::string& root)
{
    if (root.empty())
        return false;
    // The slash after the root keeps siblings apart: /data covers /data/a but not /database. `/`
    // needs its own case, as the character after it is already part of a name.
    return path == root || root == "/"
        || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// A zone strictly inside the secret that holds the path: the server's data directory is secret
// while a chat task's own channel space inside it is a zone of the task.
bool cutOut(const std::string& path, const std::string& secret, const std::vector<std::string>& zones)
{
    // With /srv secret and /srv/chat a zone, /srv/chat/a is cut out and /srv/db is not. A zone
    // equal to the secret, or above it, lifts nothing.
    return std::any_of(zones.begin(), zones.end(), [&](const std::string& place) {
        return place != secret && isAtOrBelow(place, secret) && isAtOrBelow(path, place);
    });
}

std::string asciiLower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

} // namespace

// Overwrites the access bits and switches below, so individual settings must be made after it.
// Zones, secrets and read lists stay. Standard is what neither flag selects: trusted directories
// can be read and executed, unknown programs and network are allowed, the package manager is not.
void QvVirtualTerminalConfig::applyProfile(PermissionProfile value)
{
    profile = value;
    const bool strict = value == ProfileStrict;
    const bool loose = value == ProfileLoose;
    workspaceAccess = AccessAll;
    trustedAccess = loose ? AccessAll : AccessRead | AccessExecute;
    outsideAccess = AccessRead;
    allowUnknownPrograms = !strict;
    allowPackageManager = loose;
    allowNetwork = !strict;
    strictProgramNames = strict;
    strictProgramPaths = strict;
}

// The zone is taken as given, so it must be the one that zoneOfPath() finds for this path.
int QvVirtualTerminalConfig::accessOfZone(Zone where, const std::string& path) const
{
    const std::string normal = codeNormalizePath(path);
    int access = outsideAccess;
    if (where == ZoneWorkspace) {
        access = workspaceAccess;
    } else if (where == ZoneTrusted) {
        access = trustedAccess;
        for (const TrustedDir& dir : zone.trustedDirs) {
            const std::string root = codeNormalizeRoot(dir.path);
            // One writable directory holding the path is enough. If /t is trusted read-only and
            // /t/out is listed as writable, /t/out/a can be written and /t/a cannot.
            if (dir.writable && !root.empty() && codeIsSubPath(normal, root)) {
                access |= AccessWrite;
                break;
            }
        }
    } else {
        const std::string temp = codeNormalizeRoot(privateTemp);
        const bool inTemp = !temp.empty() && codeIsSubPath(normal, temp);
        // With listed reads on, a path that is neither listed nor in the temporary directory loses
        // everything, execution included. The write bit is added afterwards, for the temporary
        // directory alone.
        if (readsListed && !inTemp && !listedReadable(normal))
            access = 0;
        if (inTemp)
            access |= AccessWrite;
        // Comes after the list test, so these devices stay usable even when they are not listed.
        if (zoneIsNullDevice(normal))
            access = AccessAll;
    }
    // Nothing at all is allowed in a secret, as a write answers with what it replaced or edits it
    // away.
    return isSecret(normal) ? 0 : access;
}

bool QvVirtualTerminalConfig::isSecret(const std::string& path) const
{
    if (secretPaths.empty())
        return false;
    const std::string normal = codeNormalizePath(path);
    std::vector<std::string> zones = {codeNormalizeRoot(zone.rootDir)};
    for (const TrustedDir& dir : zone.trustedDirs)
        zones.push_back(codeNormalizeRoot(dir.path));
    // Runs parallel to `zones`. Empty entries stay empty, and cutOut() finds nothing below a
    // secret in them.
    std::vector<std::string> realZones;
    for (const std::string& place : zones)
        realZones.push_back(place.empty() ? place : QvFileInfo::resolvedPath(place));
    const std::string real = QvFileInfo::resolvedPath(normal);
    // A file with further names (hard links) is matched by its identity too.
    struct stat file = {};
    // Limited to regular files because directories commonly have a link count above one without
    // having a second name.
    const bool linked = ::stat(normal.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_nlink > 1;
    // Matched by name and once links are resolved, each form against zones of the same form, so
    // that no link anywhere reaches a secret.
    for (const std::string& secret : secretPaths) {
        const std::string root = codeNormalizeRoot(secret);
        if (root.empty())
            continue;
        if (isAtOrBelow(normal, root) && !cutOut(normal, root, zones))
            return true;
        const std::string realRoot = QvFileInfo::resolvedPath(root);
        if (!real.empty() && isAtOrBelow(real, realRoot) && !cutOut(real, realRoot, realZones))
            return true;
        struct stat held = {};
        // Inode numbers repeat from one file system to another, so the device must match as well.
        if (linked && ::stat(root.c_str(), &held) == 0 && held.st_dev == file.st_dev && held.st_ino == file.st_ino)
            return true;
    }
    return false;
}

// Expects a path that is already normalised. Empty entries grant nothing.
bool QvVirtualTerminalConfig::listedReadable(const std::string& normal) const
{
    return std::any_of(readablePaths.begin(), readablePaths.end(), [&](const std::string& place) {
        const std::string root = codeNormalizeRoot(place);
        return !root.empty() && codeIsSubPath(normal, root);
    });
}

int QvVirtualTerminalConfig::accessOfPath(const std::string& path) const
{
    return accessOfZone(zoneOfPath(zone, path), path);
}

// Each text returned here is also accepted by permissionProfileFromText(), so a profile survives
// being written and read back.
const char* permissionProfileText(PermissionProfile profile)
{
    switch (profile) {
    case ProfileStrict: return "strict";
    case ProfileLoose: return "loose";
    default: return "standard";
    }
}

// Unknown text returns false and leaves `profile` as it was, so the caller's earlier value stands.
bool permissionProfileFromText(const std::string& text, PermissionProfile& profile)
{
    const std::string lower = asciiLower(text);
    if (lower == "strict" || text == "严格")
        profile = ProfileStrict;
    else if (lower == "standard" || lower == "default" || text == "默认")
        profile = ProfileStandard;
    else if (lower == "loose" || lower == "relaxed" || text == "宽松")
        profile = ProfileLoose;
    else
        return false;
    return true;
}

const char* zoneText(Zone zone)
{
    switch (zone) {
    case ZoneWorkspace: return "工作区";
    case ZoneTrusted: return "授信目录";
    default: return "区域外";
    }
}

const char* denyReasonText(DenyReason reason)
{
    switch (reason) {
    case DenyOutOfBounds: return "路径越界";
    case DenyZoneOperation: return "该区域不允许此操作";
    case DenyNotFound: return "目标不存在";
    case DenyReadOnly: return "只读区域";
    case DenyCommandForbidden: return "命令被禁止";
    case DenyProgramZone: return "程序不在允许区域";
    case DenyEnvironmentChange: return "会修改环境或下载安装";
    case DenyEditFailed: return "编辑失败";
    default: return "调用失败";
    }
}

std::string zoneCheckPath(const std::string& path) { return codeNormalizePath(path); }

// The workspace is tested first, so a trusted directory inside it counts as workspace and gets the
// workspace's access. Roots that are not set match nothing.
Zone zoneOfPath(const ZoneConfig& zone, const std::string& path)
{
    const std::string normal = codeNormalizePath(path);
    const std::string root = codeNormalizeRoot(zone.rootDir);
    if (!root.empty() && codeIsSubPath(normal, root))
        return ZoneWorkspace;
    for (const TrustedDir& dir : zone.trustedDirs) {
        const std::string trusted = codeNormalizeRoot(dir.path);
        if (!trusted.empty() && codeIsSubPath(normal, trusted))
            return ZoneTrusted;
    }
    return ZoneOutside;
}

// Gives the full path and its zone. Success is no permission: a path outside all zones also
// returns true, with ZoneOutside. A relative path is joined to the base, or to the root if there
// is none, so `a.txt` with base /w/src becomes /w/src/a.txt. On failure `full` and `found` are
// left as they were.
bool zoneResolvePath(const ZoneConfig& zone, const std::string& base, const std::string& path, std::string& full,
    Zone& found, std::string& error, bool strict)
{
    const std::string root = codeNormalizeRoot(zone.rootDir);
    if (strict && root.empty()) {
        error = "工作区未配置";
        return false;
    }
    bool escaped = false;
    const std::string normal = codeNormalizePath(path, &escaped);
    // Judged on the path as given, before it is joined to the base.
    if (strict && escaped) {
        error = "路径越界，不能超出所在分区的根: " + path;
        return false;
    }
    const std::string from = base.empty() ? root : base;
    const std::string candidate = normal.empty() ? from : codeIsAbsolutePath(normal) ? normal : from + "/" + normal;
    full = codeNormalizePath(candidate);
    found = zoneOfPath(zone, full);
    error.clear();
    return true;
}

const std::vector<std::string>& zoneSystemReadablePaths()
{
    static const std::vector<std::string> paths = {
        "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/dev"};
    return paths;
}

// TMPDIR comes first if set, then /tmp unless it is the same, so the list is never empty. The
// variable is read on the first call; later changes to it go unnoticed.
const std::vector<std::string>& zoneTempDirs()
{
    // A function-local static is built once, safely against concurrent first calls.
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> out;
        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir && *tmpdir) {
            const std::string dir = codeNormalizeRoot(tmpdir);
            if (!dir.empty())
                out.push_back(dir);
        }
        const std::string tmp = codeNormalizeRoot("/tmp");
        if (std::find(out.begin(), out.end(), tmp) == out.end())
            out.push_back(tmp);
        return out;
    }();
    return dirs;
}

// `wanted` may combine several bits. They are tested in the order read, write, execute, and the
// first one missing is reported. The normalised path is judged, but the message shows the path as
// the caller wrote it.
bool zoneCheckAccess(const QvVirtualTerminalConfig& config, const std::string& path, int wanted, std::string& reason)
{
    reason.clear();
    const std::string normal = codeNormalizePath(path);
    const Zone zone = zoneOfPath(config.zone, normal);
    const int access = config.accessOfZone(zone, normal);
    const std::string where = zoneText(zone);
    if ((wanted & AccessRead) && !(access & AccessRead)) {
        reason = "当前策略不允许读" + where + ": " + path;
        return false;
    }
    if ((wanted & AccessWrite) && !(access & AccessWrite)) {
        reason = "当前策略不允许写" + where
            + "(写只允许工作区、终端自己的临时目录 $TMPDIR, 或被标记为可写的授信目录): " + path;
        return false;
    }
    if ((wanted & AccessExecute) && !(access & AccessExecute)) {
        reason = "当前策略不允许执行" + where + "的程序: " + path;
        return false;
    }
    return true;
}
