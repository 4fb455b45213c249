// Shell text run in a context of its own: function calls and command substitution.
#include "binary/qvworker/tool/QvShell.h"

namespace {

// The check in runSubstitution is "greater than", so a substitution met at depth 32 still runs and
// one met at depth 33 is refused.
constexpr int kMaxSubstitutionDepth = 32;

} // namespace

// Runs the body in the current shell, so its changes to variables stay, apart from those recorded
// in localSaves. An unknown name gives status 127 and an aborted result before any state is
// touched.
QvShell::StageResult QvShell::runFunction(const std::string& name, const std::vector<std::string>& argv)
{
    const auto fn = functions.find(name);
    if (fn == functions.end()) {
        StageResult r;
        r.status = 127;
        r.aborted = true;
        r.abortMessage = name + ": command not found";
        return r;
    }
    // The table entry may be replaced while the body runs; the body stays alive through this copy.
    const QvShellAst::NodePtr body = fn->second;
    const std::vector<std::string> savedPositional = positional;
    const size_t savedLocals = localSaves.size();
    const size_t savedFrame = localFrame;
    // Saves from this index upwards belong to this call; those below it belong to its callers and
    // must survive it.
    localFrame = savedLocals;
    const bool savedReturn = returnRequested;
    const int savedReturnStatus = returnStatus;
    // The caller's first positional stays in front and argv[0], the function's name, is dropped:
    // {"sh", "x"} with argv {"f", "a", "b"} becomes {"sh", "a", "b"}.
    std::vector<std::string> params{positional.empty() ? name : positional[0]};
    params.insert(params.end(), argv.begin() + (argv.empty() ? 0 : 1), argv.end());
    positional = params;
    returnRequested = false;
    funcStack.push_back(name);
    syncFuncName();
    StageResult r = runNode(body);
    funcStack.pop_back();
    syncFuncName();
    // A return ends here: the abort mark is cleared so that the caller carries on, with the
    // requested status.
    if (returnRequested) {
        r.aborted = false;
        r.status = returnStatus;
        returnRequested = false;
    }
    // Undone newest first, so a name saved twice ends with its oldest value.
    while (localSaves.size() > savedLocals) {
        const LocalSave& save = localSaves.back();
        if (save.wasSet)
            vars[save.name] = save.oldValue;
        else
            vars.erase(save.name);
        localSaves.pop_back();
    }
    localFrame = savedFrame;
    positional = savedPositional;
    returnRequested = savedReturn;
    returnStatus = savedReturnStatus;
    return r;
}

// Parses and runs the text in this same object, then puts back the saved state on success and
// failure alike. `out` is written only on success, `error` only on failure.
bool QvShell::runSubstitution(const std::string& text, std::string& out, std::string& error)
{
    if (depth > kMaxSubstitutionDepth) {
        error = "command substitution nested too deeply";
        return false;
    }
    const std::string savedCwd = cwd;
    const std::map<std::string, std::string> savedVars = vars;
    const std::map<std::string, std::vector<std::string>> savedArrays = arrays;
    const int savedStatus = lastStatus;
    const bool savedExit = exitRequested;
    const int savedExitCode = exitCode;
    const int savedPid = shellPid;
    const bool savedErrexit = optErrexit;
    const bool savedCondition = inCondition;
    optErrexit = false;
    inCondition = false;
    ++shellPid;
    ++depth;
    QvShellAst::NodePtr root;
    bool ok = parseShellText(text, root, error);
    if (ok) {
        StageResult r = runNode(root);
        // Kept apart from lastStatus, which is restored below. After an exit inside the
        // substitution, its code counts instead of the tree's status.
        lastSubstStatus = exitRequested ? exitCode : r.status;
        if (r.aborted) {
            error = r.abortMessage;
            ok = false;
        } else {
            out = std::move(r.out);
        }
    }
    --depth;
    cwd = savedCwd;
    vars = savedVars;
    arrays = savedArrays;
    lastStatus = savedStatus;
    exitRequested = savedExit;
    exitCode = savedExitCode;
    shellPid = savedPid;
    optErrexit = savedErrexit;
    inCondition = savedCondition;
    return ok;
}

// The zone check comes first, so a refused path is not read; both failures give 126, a parse error
// gives 2.
QvShell::StageResult QvShell::runScriptFile(const std::string& path, const std::vector<std::string>& argv)
{
    StageResult r;
    std::string text;
    std::string err;
    if (!zonePermits(path, false, err) || !readWholeFile(path, text, err)) {
        r.aborted = true;
        r.status = 126;
        r.abortMessage = err;
        return r;
    }
    // Without a newline the first line is the whole text, and everything is erased.
    if (text.compare(0, 2, "#!") == 0) {
        const size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
    }
    const std::string savedCwd = cwd;
    const std::map<std::string, std::string> savedVars = vars;
    const std::vector<std::string> savedPositional = positional;
    positional = argv;
    QvShellAst::NodePtr root;
    if (parseShellText(text, root, err)) {
        r = runNode(root);
        // An exit in the script ends the script, not the shell that runs it.
        if (exitRequested) {
            exitRequested = false;
            r.status = exitCode;
        }
    } else {
        r.aborted = true;
        r.status = 2;
        r.abortMessage = err;
    }
    cwd = savedCwd;
    vars = savedVars;
    positional = savedPositional;
    return r;
}
