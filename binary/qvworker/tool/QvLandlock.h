#pragma once

// Write confinement of child processes with the kernel's Landlock: below the writable paths a
// confined child writes as before, everywhere else the file system is read-only for it and its
// descendants. Reading and executing stay free.
#include <string>
#include <vector>

struct QvVirtualTerminalConfig;

// Whether the kernel offers Landlock; probed once per process.
bool qvLandlockAvailable();

// The places a profile lets programs write to: the zones with the write bit, the temporary
// directories and the null devices. `unconfined` is set when the outside zone is writable, so
// that there is nothing to confine.
std::vector<std::string> qvLandlockWritablePaths(const QvVirtualTerminalConfig& config, bool& unconfined);

// One prepared ruleset. It is built before the fork, because building allocates; the child only
// applies it.
class QvLandlockRules
{
public:
    QvLandlockRules() = default;
    ~QvLandlockRules();
    QvLandlockRules(const QvLandlockRules&) = delete;
    QvLandlockRules& operator=(const QvLandlockRules&) = delete;

    // Only the given directories (with all below them) and files stay writable; paths that do not
    // exist are skipped. False with the reason when the kernel refuses.
    bool build(const std::vector<std::string>& writable, std::string& error);
    // The ruleset's descriptor, -1 before a successful build.
    int handle() const { return m_fd; }

    // Confines the calling process with a built ruleset. Async-signal-safe, for the child between
    // fork and exec; returns 0 or an errno value.
    static int restrictSelf(int handle);

private:
    int m_fd = -1;
};
