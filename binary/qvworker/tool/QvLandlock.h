#pragma once

// Kernel confinement of child processes with Landlock, as far as the running kernel offers it:
// writes only below the writable paths, no reads of the secret files, TCP bind and connect refused
// where the profile forbids the network (version 4), and signals and abstract unix sockets kept
// inside the sandbox (version 6), so that a started program cannot signal any process outside it.
#include <string>
#include <vector>

struct QvVirtualTerminalConfig;

// Whether the kernel offers Landlock; probed once per process, which writes what it offers to the
// agent log.
bool qvLandlockAvailable();
// The kernel's Landlock version, 0 for none.
int qvLandlockAbi();
// What holds under the given version, as one line of text.
std::string qvLandlockFeatures(int abi);

// The places a profile lets programs write to, exactly those the interpreter writes itself: the
// zones with the write bit, the terminal's private temporary directory and the null devices.
// `unconfined` is set when the outside zone is writable, so that there is nothing to confine.
std::vector<std::string> qvLandlockWritablePaths(const QvVirtualTerminalConfig& config, bool& unconfined);

// What a ruleset confines.
struct QvLandlockPlan
{
    // With `confineWrites`, only these directories (with all below them) and files stay writable;
    // paths that do not exist are skipped.
    std::vector<std::string> writable;
    bool confineWrites = false;
    // The files of `unreadable` (and all below them) cannot be read, as long as they exist and lie
    // in no writable place: read rights go to every entry beside the path to them, as they are at
    // the time of the build. Those of `zones` that lie strictly inside a secret stay readable.
    std::vector<std::string> unreadable;
    std::vector<std::string> zones;
    // With `readsListed`, reading and listing hold only in the zones, the writable places and
    // these (with all below them), the secrets still left out.
    bool readsListed = false;
    std::vector<std::string> readable;
    // TCP bind and connect refused.
    bool denyNetwork = false;
};

// The plan of a terminal's configuration, the same for every program it starts; without a
// workspace writes are not confined.
QvLandlockPlan qvLandlockPlanOf(const QvVirtualTerminalConfig& config);

// One prepared ruleset. It is built before the fork, because building allocates; the child only
// applies it.
class QvLandlockRules
{
public:
    QvLandlockRules() = default;
    ~QvLandlockRules();
    QvLandlockRules(const QvLandlockRules&) = delete;
    QvLandlockRules& operator=(const QvLandlockRules&) = delete;

    // Signal scoping applies whenever the kernel has it. False with the reason when the kernel
    // refuses; true with no ruleset when this kernel has nothing to apply.
    bool build(const QvLandlockPlan& plan, std::string& error);
    // The ruleset's descriptor, -1 when there is none.
    int handle() const { return m_fd; }

    // Confines the calling process with a built ruleset. Async-signal-safe, for the child between
    // fork and exec; returns 0 or an errno value.
    static int restrictSelf(int handle);

private:
    int m_fd = -1;
};
