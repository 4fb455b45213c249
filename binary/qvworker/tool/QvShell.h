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

class QvLandlockRules;
class QvProcess;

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

    // A temporary file that holds the output one pipeline stage hands the next, so that output of
    // any size passes without being held in memory; removed with its last holder.
    class SpillFile
    {
    public:
        // Null when no temporary file could be made.
        static std::shared_ptr<SpillFile> create();
        ~SpillFile();
        SpillFile(const SpillFile&) = delete;
        SpillFile& operator=(const SpillFile&) = delete;
        const std::string& path() const { return m_path; }
        int64_t size() const;
        bool append(const std::string& text);
        // The whole content, for a stage that takes its input as text; false (and nothing read)
        // when it is larger than `limit`.
        bool readAll(uint64_t limit, std::string& text) const;

    private:
        explicit SpillFile(std::string path) : m_path(std::move(path)) {}
        std::string m_path;
    };

    // The outcome of one node, stage or command.
    struct StageResult
    {
        int status = 0;
        std::string out;
        std::string err;
        // Set only for a pipeline stage that was asked to spill: its standard output is this file's
        // content followed by `out`.
        std::shared_ptr<SpillFile> outSpill;
        // The run must stop (limits, cancel, deadline, evaluation errors); `abortMessage` says why.
        bool aborted = false;
        std::string abortMessage;
        // An "&&"/"||" list skipped a member: its status does not trigger `set -e`.
        bool shortCircuited = false;
    };

    // What one run of a command string gives its caller.
    struct Result
    {
        bool ok = false;
        int exitCode = -1;
        // Standard output text, then standard error text.
        std::string output;
        // A syntax error or the reason of an aborted run.
        std::string error;
        std::string cwd;
    };

    // The output targets of one simple command.
    struct Redirections
    {
        std::string outFile;
        std::string errFile;
        std::string bothFile;
        bool outAppend = false;
        bool errAppend = false;
        bool merge = false;
        bool toStderr = false;
        // From a pipeline: the previous stage's output as a file, and whether a program's output
        // should go into a spill file for the next stage.
        std::shared_ptr<SpillFile> pipeIn;
        bool spillOut = false;
    };

    explicit QvShell(QvObject* parent = nullptr);
    ~QvShell() override;

    // Lexes, parses and runs a command string. keepCancel keeps a cancel request that arrived before
    // an outermost call.
    Result exec(const std::string& text, bool keepCancel = false);
    bool parseOnly(const std::string& text, std::string* err = nullptr) const;
    StageResult runNode(const QvShellAst::NodePtr& node);
    // `expanded`: the command's words already expanded (a pipeline that tried to run as programs
    // did it), so that they are not expanded a second time.
    StageResult runSimple(
        const QvShellAst::SimpleCmd& cmd, const std::string& stdin, const std::vector<std::string>* expanded = nullptr);
    // Stages run one after another, each with the previous stage's output as its input text.
    StageResult runPipeline(const std::vector<QvShellAst::NodePtr>& stages);
    StageResult runDebugTrap(int line);
    // Runs a builtin; handled false when the name is none.
    StageResult runBuiltin(
        const std::string& name, const std::vector<std::string>& argv, const std::string& input, bool& handled);
    // 0: no deadline; -1: passed; else the milliseconds left.
    int remainingTimeoutMs() const;
    // Appends a child's texts to a compound node's output text, its error text on lines of its own.
    static void fold(StageResult& into, const StageResult& child);

    // Rebuilds the run layer from the base layer before a run; `cwd` (when usable) becomes the
    // directory.
    void resetState(const std::string& cwd);
    bool setCwd(const std::string& path, std::string* err = nullptr);
    std::string absolutePath(const std::string& path) const;

    // Scalar assignment with the special names; read-only names are the caller's business. A value
    // above kMaxVarBytes is not stored: the refusal waits in `expandError`, and ends the run.
    void storeVar(const std::string& name, const std::string& value);
    // The largest value one variable holds, so that a doubling loop stops long before memory does.
    static constexpr size_t kMaxVarBytes = 64u << 20;
    // True, with the refusal recorded in `expandError`, when a value of that size is too large.
    bool refuseOversize(const std::string& name, size_t size);
    // False when no error waits in `expandError`; else the command ends with it, and the run too.
    bool takeExpandError(StageResult& r);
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
    // A word as a pattern: its quoted parts and backslash pairs match literally.
    std::string expandPattern(const std::string& text);
    std::string expandHeredocBody(const std::string& body);
    // The default, assign and alternative operators of `${...}`: either the variable's value
    // stands, or the operand `word`, still to expand (and to assign for `=`).
    struct ParamOp
    {
        std::string name;
        std::string word;
        std::string value;
        bool useWord = false;
        bool assign = false;
    };
    // False when the inner text has none of these operators.
    bool paramOperator(const std::string& inner, ParamOp& op) const;
    // Lengths, slices, subscripts, affix removal and replacement; false when not handled.
    bool expandBraced(const std::string& inner, std::vector<std::string>& out);
    // What a tilde prefix stands for (empty: HOME, "+": PWD, "-": OLDPWD, else the user's home).
    std::string tildeValue(const std::string& prefix) const;
    // Runs the text of a command substitution through `commandCapture`; the output loses its
    // trailing line ends.
    bool captureCommand(const std::string& text, std::string& output, std::string* error);

    // One arithmetic expression; `value` always receives the result, `error` only a failure.
    bool arithEval(const std::string& expr, long long& value, std::string* error = nullptr) const;
    // arithEval at a depth of variables whose values are themselves expressions.
    bool arithNested(const std::string& expr, long long& value, std::string* error, int nesting) const;
    static constexpr int kMaxArithNesting = 64;
    // The comma-separated items of `(( ))`, `let` and `for (( ))`, assignments included.
    bool arithRun(const std::string& text, long long& value, std::string* error = nullptr);
    // Arithmetic as written in `$(( ))`, `$[ ]`, `(( ))` and `for (( ))`: the text's parameters,
    // substitutions and quotes are expanded first, then its items run.
    bool arithExpand(const std::string& text, long long& value, std::string& error);
    // The file names a field with pattern characters stands for, in byte order; no match leaves the
    // field itself, or nothing under nullglob.
    std::vector<std::string> expandPathname(const std::string& field);
    // A cancel request or a passed deadline: long operations poll this between steps.
    bool interruptRequested() const;
    // The bounds of one matching operation, polling this shell's cancel and deadline.
    qvsh::GlobBudget matchBudget() const;
    // Why a matching operation stopped early; empty when it did not.
    std::string matchStopMessage(const qvsh::GlobBudget& budget) const;
    // Records in `expandError` why a matching operation stopped early, if it did.
    void noteMatchStop(const qvsh::GlobBudget& budget);

    // The shell's own streams by name ("/dev/stdout", "/proc/self/fd/2"...): 0, 1, 2, or -1.
    static int ownStream(const std::string& path);
    // Lexical normalisation: no file-system access, symbolic links kept.
    static std::string normalizePath(const std::string& path);
    // The server's own environment as the terminal may see it: only the allow-listed names, so
    // that tokens and keys in the server's environment never reach a command line.
    static std::string envGet(const std::string& name);
    // The allow-listed part of the server's environment: the base of every child's environment.
    static std::map<std::string, std::string> serverEnv();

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
    // Where the running function's own entries of `localSaves` begin.
    size_t localFrame = 0;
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
    // The loops around the running command: a `break` or `continue` count stops at the outermost.
    int loopDepth = 0;
    int lastBackgroundPid = 0;
    std::string readBuffer;
    // Where the unread part of `readBuffer` begins.
    size_t readOffset = 0;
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

    // Option key to {written with '-', value}.
    using BuiltinOptions = std::map<std::string, std::pair<bool, std::string>>;
    // Reads builtin options from `start` on; returns the index of the first operand.
    static size_t parseBuiltinOptions(
        const std::vector<std::string>& argv, size_t start, const std::string& valueLetters, BuiltinOptions& options);
    StageResult runFunction(const std::string& name, const std::vector<std::string>& argv);
    // Evaluates a `[[ ]]` expression; false with the message when evaluation failed.
    bool condEval(const QvShellAst::NodePtr& node, bool& value, std::string& error);

    StageResult runScriptFile(const std::string& path, const std::vector<std::string>& argv);
    // Starts a background job on a copy of the shell; status 0.
    StageResult spawnBackground(const QvShellAst::NodePtr& node);
    std::shared_ptr<QvShell> forkForBackground() const;
    bool hasRunningBackgroundJobs() const;
    // Sets the cancel flag of every job still running.
    void cancelBackgroundJobs();
    // Cancels the jobs and waits until they have ended.
    void waitBackgroundJobs();
    // One of the builtin names that `type` and `command -v` report.
    static bool isBuiltinName(const std::string& word);
    // A command that runBuiltin runs.
    static bool hasBuiltin(const std::string& name);

    void addPathDir(const std::string& dir);
    void addProgramPath(const std::string& name, const std::string& path);
    std::string programPath(const std::string& name) const;
    // The program file a command word names; empty when none.
    std::string resolveProgram(const std::string& name) const;
    // The policy's zones for a path the line reads or writes after expansion, relative to the
    // shell's real directory; always true while the policy has no workspace root.
    bool zonePermits(const std::string& path, bool write, std::string& error) const;
    // The PATH a child receives.
    std::string childPathValue(const std::string& pathValue) const;
    // A readable "#!" text file of the sh family: it runs inside the interpreter.
    static bool looksLikeShellScript(const std::string& path);
    // Runs one child to its end with the input text, the deadline and the cancel flag.
    StageResult runExternal(const std::string& program, const std::vector<std::string>& argv, const std::string& input,
        bool mergeStderr, const Redirections* streams = nullptr);

    // Input redirections and `source` read no more than this.
    static constexpr uint64_t kMaxInputFileBytes = 64ull << 20;
    // The most output one `printf` builds.
    static constexpr uint64_t kMaxCaptureBytes = 8388608;
    // The most output a child may leave in memory, and in a pipeline's spill file: past either the
    // child is stopped and the command fails with a message, so that a program writing without end
    // exhausts neither memory nor disk. The spill bound is also the largest file a program writes.
    static constexpr uint64_t kMaxGatheredBytes = 256ull << 20;
    static constexpr uint64_t kMaxSpillBytes = 4ull << 30;
    // The processes at once one program may have below it, itself included: past it the program
    // and all of them end, and so does the run.
    static constexpr int kMaxProgramProcesses = 256;
    // This shell's in-memory bound, kMaxGatheredBytes unless lowered.
    uint64_t maxGatheredBytes = kMaxGatheredBytes;
    // Runs in every child before exec (the write confinement); empty: none.
    std::function<int()> childSetup;
    // Background jobs running at once for one run, shared with the jobs' own copies.
    static constexpr int kMaxBackgroundJobs = 64;
    std::shared_ptr<std::atomic<int>> liveJobs = std::make_shared<std::atomic<int>>(0);

private:
    // Handed by the pipeline runner to the next simple command it runs, which takes them.
    std::shared_ptr<SpillFile> m_pipeIn;
    bool m_spillOut = false;
    // A spill file's content as the text input of an in-process stage, within maxGatheredBytes;
    // past it `refused` is the stage's failure.
    bool takeSpill(const SpillFile& file, std::string& text, StageResult& refused) const;
    struct BackgroundJob;
    void pruneBackgroundJobs();
    std::vector<std::shared_ptr<BackgroundJob>> m_jobs;

    static bool parseShellText(
        const std::string& text, QvShellAst::NodePtr& root, std::string& error, int* errorLine = nullptr);
    StageResult dispatchNode(const QvShellAst::NodePtr& node);
    StageResult runSimpleNode(const QvShellAst::Node& node);
    StageResult defineFunction(const QvShellAst::Node& node);
    StageResult runCondition(const QvShellAst::NodePtr& cond);
    StageResult runList(const QvShellAst::Node& node);
    StageResult runIf(const QvShellAst::Node& node);
    // After one pass of a loop body: true when the loop ends.
    bool loopPassEnds();
    // Runs one pass and folds it into `loop`; false when the loop ends.
    bool runLoopBody(const QvShellAst::NodePtr& body, StageResult& loop);
    StageResult runForIn(const QvShellAst::Node& node);
    StageResult runWhile(const QvShellAst::Node& node);
    StageResult runForArith(const QvShellAst::Node& node);
    StageResult runSubshell(const QvShellAst::Node& node);
    StageResult runCase(const QvShellAst::Node& node);
    bool condUnary(const std::string& op, const std::string& operand, bool& value, std::string& error);
    bool condBinary(const QvShellAst::Node& node, const std::string& left, bool& value, std::string& error);

    std::string appendedValue(const std::string& name, const std::string& old, const std::string& value);
    void assignElement(
        const std::string& name, const std::string& indexText, bool append, const std::string& value, size_t* next);
    void assignCompoundArrays(const QvShellAst::SimpleCmd& cmd);
    StageResult dispatchCommand(
        const std::vector<std::string>& argv, const std::string& input, const Redirections& redirs);

    // In-process files: opened once per use without following any link, never blocking, regular
    // files only; "/dev/null" reads empty and swallows writes.
    static bool readWholeFile(const std::string& path, std::string& content, std::string& err);
    // False also when the file cannot be read.
    static bool fileBegins(const std::string& path, const std::string& prefix);
    // `path` as it is, no link in it followed: the descriptor, or -1 with the reason.
    static int openInProcess(const std::string& path, int flags, std::string& err);
    // A redirection to the shell's own stream becomes a change of streams; false when `stream` is -1.
    static bool mapOwnStream(const std::string& op, int stream, Redirections& out);
    static bool writeWholeFile(const std::string& path, const std::string& text, bool append, std::string& err);
    // The expanded target made absolute; empty when it expands to nothing.
    std::string redirectTarget(const QvShellAst::Redirect& redirect);
    // "<<" and "<<<": the text they supply; false for every other operator.
    bool redirectInput(const QvShellAst::Redirect& redirect, std::string& input);
    bool collectRedirections(
        const std::vector<QvShellAst::Redirect>& redirects, std::string& input, Redirections& out, StageResult& r);
    void deliverRedirections(const Redirections& redirs, StageResult& r);
    bool prepareNodeInput(const QvShellAst::Node& node, StageResult& r);
    void flushNodeOutputs(const QvShellAst::Node& node, StageResult& r);

    StageResult runProgram(const std::vector<std::string>& argv, const std::string& input, const Redirections& redirs);
    // A pipeline stage that can run as an operating-system process: `program` receives its path.
    bool pipeStage(const QvShellAst::NodePtr& node, std::string& program) const;
    std::map<std::string, std::string> childEnvironment();
    // Confines the writes of this shell's children to the policy's writable zones, where there is
    // a workspace and the kernel offers Landlock; false with the reason when it cannot.
    bool prepareConfinement(QvLandlockRules& rules, std::string& error) const;
    // `confinement`: the descriptor of the built rules, -1 for none. The child runs supervised,
    // within the process and file-size limits; `reportFd` is where its supervisor reports the end
    // of a program over the process limit (-1: nowhere).
    void prepareChild(QvProcess& process, int confinement, int reportFd);
    // Ends a started child with everything below it.
    static void stopChild(QvProcess& process);
    // False when the pipeline must run stage by stage; `expanded` then holds every stage's words
    // when they were expanded already (a stage the policy refused), else nothing.
    bool tryRunExternalPipe(const std::vector<QvShellAst::NodePtr>& stages, StageResult& r,
        std::vector<std::vector<std::string>>& expanded);
    // What a pipeline stage changes in the shell is put back when it ends, except for the last
    // stage under lastpipe.
    class StageIsolation
    {
    public:
        StageIsolation(QvShell& shell, size_t stage, size_t stages);
        ~StageIsolation();
        StageIsolation(const StageIsolation&) = delete;
        StageIsolation& operator=(const StageIsolation&) = delete;

    private:
        QvShell& m_shell;
        bool m_isolated;
        std::string m_cwd;
        std::map<std::string, std::string> m_vars;
        std::map<std::string, std::vector<std::string>> m_arrays;
        std::vector<std::string> m_positional;
        bool m_exitRequested;
        int m_exitCode;
    };
    // A compound stage or a function gets its own input text (when `replace`); the caller's
    // pending input comes back afterwards.
    class InputScope
    {
    public:
        InputScope(QvShell& shell, const std::string& input, bool replace);
        ~InputScope();
        InputScope(const InputScope&) = delete;
        InputScope& operator=(const InputScope&) = delete;

    private:
        QvShell& m_shell;
        std::string m_stdinText;
        std::string m_readBuffer;
        size_t m_readOffset;
    };
    bool runSubstitution(const std::string& text, std::string& out, std::string& error);

    void saveLocal(const std::string& name);
    using BuiltinRunner = StageResult (QvShell::*)(const std::vector<std::string>&, const std::string&);
    static const std::map<std::string, BuiltinRunner>& builtinTable();
    StageResult builtinStatus(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinSet(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinShopt(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinTrap(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinDeclare(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinLocal(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinExport(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinReadonly(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinUnset(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinShift(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinEval(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinLet(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinLoopControl(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinReturnExit(const std::vector<std::string>& argv, const std::string& input);
    // The next line for `read`: pending input, then the command's input text, then `stdinText`.
    bool nextInputLine(const std::string& input, std::string& line);
    StageResult builtinRead(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinMapfile(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinCd(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinPwd(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinDirStack(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinAlias(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinUnalias(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinSource(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinExec(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinCommand(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinType(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinKill(const std::vector<std::string>& argv, const std::string& input);
    // Waits for every background job (the jobs end with the run otherwise); 130 or 124 when the
    // run is cancelled or out of time first.
    StageResult builtinWait(const std::vector<std::string>& argv, const std::string& input);
    // The process environment's HOME, which `cd` and `pushd` use without an argument.
    static std::string processHome();
    // The run-time policy check, then the program.
    StageResult runChecked(const std::string& path, const std::vector<std::string>& argv, const std::string& input,
        bool merge, const Redirections* streams = nullptr);
    StageResult builtinEcho(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinPrintf(const std::vector<std::string>& argv, const std::string& input);
    StageResult builtinTest(const std::vector<std::string>& argv, const std::string& input);
};
