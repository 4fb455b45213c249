#pragma once

// The terminal's in-process interpreter: its state, the environment its children get, what a
// parameter name stands for, and the expansion of words, patterns and arithmetic.
#include "QvCore/QvObject.h"
#include "binary/qvworker/tool/QvShellParser.h"
#include "binary/qvworker/tool/QvShellPattern.h"
#include "binary/qvworker/tool/QvShellPolicy.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QvShell : public QvObject
{
public:
    // One variable saved by `local`, restored when its function returns.
    struct LocalSave
    {
        std::string name;
        bool wasSet = false;
        std::string oldValue;
    };

    explicit QvShell(QvObject* parent = nullptr);
    ~QvShell() override;

    // Rebuilds the run layer from the base layer before a run; `cwd` (when usable) becomes the
    // directory.
    void resetState(const std::string& cwd);
    bool setCwd(const std::string& path, std::string* err = nullptr);
    std::string absolutePath(const std::string& path) const;

    // Scalar assignment with the special names; read-only names are the caller's business.
    void storeVar(const std::string& name, const std::string& value);
    std::string dynamicVar(const std::string& name, bool& found) const;
    std::string argv0() const;
    void syncFuncName();

    std::string envVar(const std::string& name) const;
    std::map<std::string, std::string> envAll() const;
    void setEnvVar(const std::string& name, const std::string& value);
    void unsetEnvVar(const std::string& name);
    void addExportedEnv(const std::string& name, const std::string& value);
    // The entries of one child's environment; takes over and empties `commandEnv`.
    std::map<std::string, std::string> childEnv();

    std::string varValue(const std::string& name) const;
    bool varIsSet(const std::string& name) const;
    // An array element or assigned text with the integer attribute of `name` applied.
    std::string arrayElemValue(const std::string& name, const std::string& value) const;
    // The lookup of a plain `$name`: under `set -u` an unset name is recorded in `expandError`.
    std::string strictLookup(const std::string& name);

    // One field of a word under expansion; `pattern` says an unquoted pattern character went in.
    struct Field
    {
        std::string text;
        bool pattern = false;
    };
    // The full expansion of a word into fields: braces, the left-to-right pass, pathnames.
    std::vector<std::string> expandWord(
        const QvShellAst::Word& word, std::string* error, bool splitFields, bool globPaths, bool assignContext);
    // The pass of one word after brace expansion; no fields when it failed.
    std::vector<Field> expandFields(const std::string& text, std::string* error, bool splitFields, bool assignContext);
    std::string expandString(const std::string& text);
    std::string expandPattern(const std::string& text);
    std::string expandHeredocBody(const std::string& body);
    // The default, assign and alternative operators of `${...}`; false when the inner text has none.
    bool resolveDefaultOps(const std::string& inner, bool quoted, std::string& out);
    // Lengths, slices, subscripts, affix removal and replacement; false when not handled.
    bool expandBraced(const std::string& inner, std::vector<std::string>& out);
    // What a tilde prefix stands for (empty: HOME, "+": PWD, "-": OLDPWD, else the user's home).
    std::string tildeValue(const std::string& prefix) const;
    // Runs the text of a command substitution through `commandCapture`; the output loses its
    // trailing line ends.
    bool captureCommand(const std::string& text, std::string& output, std::string* error);

    // One arithmetic expression; `value` always receives the result, `error` only a failure.
    bool arithEval(const std::string& expr, long long& value, std::string* error = nullptr) const;
    // The comma-separated items of `(( ))`, `let` and `for (( ))`, assignments included.
    bool arithRun(const std::string& text, long long& value, std::string* error = nullptr);
    // The file names a field with pattern characters stands for, in byte order; no match leaves the
    // field itself, or nothing under nullglob.
    std::vector<std::string> expandPathname(const std::string& field);
    // A cancel request or a passed deadline: long operations poll this between steps.
    bool interruptRequested() const;
    // The bounds of one matching operation, polling this shell's cancel and deadline.
    qvsh::GlobBudget matchBudget() const;
    // Records in `expandError` why a matching operation stopped early, if it did.
    void noteMatchStop(const qvsh::GlobBudget& budget);

    // Lexical normalisation: no file-system access, symbolic links kept.
    static std::string normalizePath(const std::string& path);
    // The server's own environment as the terminal may see it: only the allow-listed names, so
    // that tokens and keys in the server's environment never reach a command line.
    static std::string envGet(const std::string& name);

    std::string cwd;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> baseVars;
    std::set<std::string> baseExported;
    std::map<std::string, std::vector<std::string>> arrays;
    std::vector<std::string> pathDirs;
    std::map<std::string, std::string> programPaths;
    // The terminal runs its checks through it; its directory follows the shell's.
    QvShellPolicy policy;
    std::map<std::string, std::string> aliases;
    std::vector<std::string> dirStack;
    int timeoutMs = 900000;
    int lastStatus = 0;
    int lastSubstStatus = 0;
    bool exitRequested = false;
    int exitCode = 0;
    int depth = 0;
    std::string stdinText;
    std::atomic<bool> cancelled{false};
    int64_t deadlineMs = 0;
    bool running = false;
    std::map<std::string, std::shared_ptr<QvShellAst::Node>> functions;
    std::vector<std::string> positional;
    std::vector<LocalSave> localSaves;
    bool returnRequested = false;
    int returnStatus = 0;
    int shellPid = 0;
    int64_t startMs = 0;
    int64_t secondsOffset = 0;
    int64_t epochSecondsOffset = 0;
    int64_t epochRealtimeOffsetUs = 0;
    std::string scriptName;
    std::string currentCommand;
    int lineNo = 1;
    bool posixMode = false;
    int breakLevels = 0;
    int continueLevels = 0;
    int lastBackgroundPid = 0;
    std::string readBuffer;
    bool optPipefail = false;
    bool optLastpipe = false;
    bool optErrexit = false;
    bool optNounset = false;
    bool optXtrace = false;
    bool optNullglob = false;
    bool inCondition = false;
    std::string expandError;
    std::set<std::string> integerVars;
    std::set<std::string> readonlyVars;
    std::set<std::string> exportedVars;
    std::map<std::string, std::string> commandEnv;
    std::string debugTrap;
    bool inDebugTrap = false;
    bool optExtdebug = false;
    std::vector<std::string> funcStack;
    // Runs a command substitution for expansion; the tree walker installs it. Fills the output, or
    // returns false with the failure text.
    std::function<bool(const std::string& text, std::string& output, std::string& error)> commandCapture;
};
