#pragma once

// The terminal's in-process interpreter: its state, the environment its children get, and what a
// parameter name stands for during expansion.
#include "QvCore/QvObject.h"
#include "binary/qvworker/tool/QvShellParser.h"

#include <atomic>
#include <cstdint>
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
};
