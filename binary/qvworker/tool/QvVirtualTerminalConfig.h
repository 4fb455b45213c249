#pragma once

// What an agent may do with the file system: its workspace and trusted directories, the access
// each kind of place grants, and how strictly the terminal treats programs. Plain data, copied
// into every holder.
#include <map>
#include <string>
#include <vector>

enum Zone : int { ZoneOutside = 0, ZoneWorkspace = 1, ZoneTrusted = 2 };

enum PermissionProfile : int { ProfileStrict = 0, ProfileStandard = 1, ProfileLoose = 2 };

// Why a check refused; the terminal's command policy carries the same kinds in its verdicts.
enum DenyReason : int {
    DenyNone = 0,
    DenyOutOfBounds = 1,
    DenyZoneOperation = 2,
    DenyNotFound = 3,
    DenyReadOnly = 4,
    DenyCommandForbidden = 5,
    DenyProgramZone = 6,
    DenyEnvironmentChange = 7,
    DenyEditFailed = 8,
};

// Access bits.
enum : int { AccessRead = 1, AccessWrite = 2, AccessExecute = 4, AccessAll = 7 };

struct TrustedDir
{
    std::string path;
    bool writable = false;
};

struct ZoneConfig
{
    std::string rootDir;
    std::vector<TrustedDir> trustedDirs;
};

struct QvVirtualTerminalConfig
{
    PermissionProfile profile = ProfileStandard;
    int workspaceAccess = AccessAll;
    int trustedAccess = AccessRead | AccessExecute;
    int outsideAccess = AccessRead;
    bool allowUnknownPrograms = true;
    bool allowPackageManager = false;
    bool allowNetwork = true;
    bool strictProgramNames = false;
    bool strictProgramPaths = false;
    std::map<std::string, std::string> programs;
    std::map<std::string, std::string> extraMap;
    ZoneConfig zone;
    // The terminal's private temporary directory, set by the terminal that holds the record: the
    // one place outside the zones that may be written, by the interpreter as by the programs it
    // starts (the kernel grants them no other); empty: none.
    std::string privateTemp;
    // The system's own secrets (files, or directories with all below them), filled by the owners
    // of the record: no access of any kind in any zone, also not through a symbolic link. A zone
    // that lies inside a secret (never the secret itself) is cut out of it.
    std::vector<std::string> secretPaths;
    // When set, reading outside the zones holds only in these places (with all below them), the
    // private temporary directory and the null devices: the rest of the machine is not the
    // agent's to read. The kernel holds programs to the same where it can.
    bool readsListed = false;
    std::vector<std::string> readablePaths;

    void applyProfile(PermissionProfile profile);
    // Whether the path lies in a secret: by its name, once links are resolved and, for a file with
    // further names (hard links), by its identity, so that no link anywhere reaches one.
    bool isSecret(const std::string& path) const;
    int accessOfZone(Zone zone, const std::string& path) const;
    int accessOfPath(const std::string& path) const;
    // Whether a normalised path lies in one of the readable places.
    bool listedReadable(const std::string& normal) const;
};

const char* permissionProfileText(PermissionProfile profile);
bool permissionProfileFromText(const std::string& text, PermissionProfile& profile);
const char* zoneText(Zone zone);
const char* denyReasonText(DenyReason reason);

// The form in which the command policy compares program paths.
std::string zoneCheckPath(const std::string& path);
Zone zoneOfPath(const ZoneConfig& zone, const std::string& path);
// Resolves a command-line path against `base` (the root when empty) and tells its zone; `strict`
// refuses an unconfigured root and ".." above the start instead of dropping it.
bool zoneResolvePath(const ZoneConfig& zone, const std::string& base, const std::string& path, std::string& full,
    Zone& found, std::string& error, bool strict);
// "TMPDIR" (when set) and "/tmp", built once per process: where terminals make their private
// temporary directories.
const std::vector<std::string>& zoneTempDirs();
// The system's program and library folders, with the configuration and devices that programs
// read to run: what an agent whose reads are listed may read beyond its zones.
const std::vector<std::string>& zoneSystemReadablePaths();
bool zoneCheckAccess(const QvVirtualTerminalConfig& config, const std::string& path, int wanted, std::string& reason);
