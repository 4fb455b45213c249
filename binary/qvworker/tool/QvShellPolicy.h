#pragma once

// The command policy of the terminal: for each command the static audit lists, whether it may run
// under the permission profile and why, and the zone checks of the paths a line reads, writes or
// changes into. A critical floor holds under every profile; the program table and the profile's
// switches decide the rest.
#include "binary/qvworker/tool/QvShellParser.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

enum class CmdCategory : int {
    DevTool = 0,
    ShellCmd = 1,
    PackageManager = 2,
    Network = 3,
    SystemAdmin = 4,
    Dangerous = 5,
};

// PolicyVerdict::decision.
enum PolicyDecision : int { PolicyAllow = 0, PolicyDeny = 1 };

struct PolicyVerdict
{
    int decision = PolicyAllow;
    DenyReason kind = DenyNone;
    // Allowances carry a text too.
    std::string reason;

    static PolicyVerdict allow(const std::string& reason) { return {PolicyAllow, DenyNone, reason}; }
    static PolicyVerdict deny(DenyReason kind, const std::string& reason) { return {PolicyDeny, kind, reason}; }
};

// One row of the program table; a row filed under an alias key carries its program's name.
struct ProgramSpec
{
    std::string name;
    std::vector<std::string> aliases;
    CmdCategory category = CmdCategory::DevTool;
    // Byte for byte, case-sensitive.
    std::vector<std::string> deniedArgPrefixes;
    // Refused as the word right after "-m".
    std::vector<std::string> deniedModules;
    // Read for package managers only.
    std::vector<std::string> installVerbs;
};

class QvShellPolicy
{
public:
    // The standard profile's values and the default program table.
    QvShellPolicy();

    // Replaces the configuration; its programs add rows, the table keeps every earlier one.
    void setConfig(const QvVirtualTerminalConfig& c);
    // Files the row under the program key of its name and of each alias, replacing what was there.
    void addProgram(const std::string& name, std::vector<std::string> aliases, CmdCategory category,
        std::vector<std::string> deniedArgPrefixes, std::vector<std::string> deniedModules,
        std::vector<std::string> installVerbs);
    void buildDefaultPrograms();

    // Refusals that no profile lifts. `cwd` empty: the policy's own directory.
    PolicyVerdict checkCriticalFloor(const qvsh::AuditCommand& command, const std::string& cwd) const;
    // `args` is the whole word list, command word first.
    PolicyVerdict checkExec(
        const std::string& name, const std::vector<std::string>& args, const std::string& cwd) const;
    PolicyVerdict checkExec(const std::string& name) const;
    // A "cd" target (read) or a redirection target: resolved against `cwd` and checked against the
    // zones. False: `verdict` and `error` say why.
    bool resolvePath(const std::string& path, bool write, std::string& resolved, PolicyVerdict& verdict,
        std::string& error, const std::string& cwd) const;
    static PolicyVerdict checkReadIn(const QvVirtualTerminalConfig& c, const std::string& path);
    static PolicyVerdict checkWriteIn(const QvVirtualTerminalConfig& c, const std::string& path);
    PolicyVerdict checkRead(const std::string& path) const;
    PolicyVerdict checkWrite(const std::string& path) const;

    // Whether deleting `path` stays in the workspace; true without a workspace root. The links above
    // the entry count (and the last one too when the path ends in '/', "/." or "/..", as rm takes it).
    bool isWithinWorkspace(const std::string& path) const;
    bool isDeleteCommand(const std::string& key) const;
    std::string effectiveBase(const std::string& cwd) const;
    // Null when nothing applies; otherwise a static text.
    const char* criticalDangerReason(const std::string& cmd, const std::vector<std::string>& args) const;
    const char* dangerousArgReason(
        const std::string& name, const std::vector<std::string>& args, const std::string& cwd) const;
    // The terminal's own refusals of a command word (detaching programs, compound keywords, script
    // hosts, shells given a command text); null when none applies.
    static const char* terminalReason(const std::string& key, const std::vector<std::string>& argv);
    static bool isShellProgram(const std::string& key);
    // The commands a word list runs: itself, then what each wrapper program in it runs in turn.
    // False with the reason when a wrapper hides its command (a command text, an input list).
    bool unwrapCommands(
        const std::vector<std::string>& argv, std::vector<std::vector<std::string>>& out, std::string& why) const;
    // The program file a command word names; empty when none.
    using ProgramResolver = std::function<std::string(const std::string& word)>;
    // The run-time verdict on an expanded command: every refusal of the terminal and the policy,
    // applied through every wrapper, to the written name and to the resolved file, with the
    // operands of programs that delete or change metadata judged as writes and secrets unreadable.
    PolicyVerdict checkRuntime(
        const std::vector<std::string>& argv, const ProgramResolver& resolve, const std::string& cwd) const;
    // The names of all rows, sorted, each once.
    std::vector<std::string> availablePrograms() const;

    QvVirtualTerminalConfig config;
    // Keyed by program key.
    std::map<std::string, ProgramSpec> programTable;
    // The base of relative paths when a caller passes no directory; the shell keeps it current.
    std::string cwd;

private:
    PolicyVerdict judgeRow(const ProgramSpec& row, const std::string& name, const std::vector<std::string>& args,
        const std::string& cwd) const;
};
