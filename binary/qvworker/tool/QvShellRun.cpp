// The interpreter's entry and tree walker: lists, conditions, loops, case, subshells and the
// limits that keep a hostile command line from running forever or exhausting the stack.
#include "binary/qvworker/tool/QvShell.h"

#include <chrono>
#include <climits>

namespace {

// Depth counts nested runNode calls, not scripts: a brace group and the list inside it take one
// level each. 64 levels may be open at once, and the 65th aborts the run.
constexpr int kMaxDepth = 64;
// Shared by the while and for (( )) loops. The count is checked after the condition, so exactly
// 100000 bodies may run, and a loop whose condition fails right then still ends normally.
constexpr int kMaxPasses = 100000;

// The steady clock keeps a change of the system time from moving a deadline. Its values mean
// something only when compared with one another.
int64_t steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An abort is more than a failing status: the list, if, loop and case runners return it at once
// instead of carrying on, and runNode leaves lastStatus alone.
QvShell::StageResult aborted(int status, const std::string& message)
{
    QvShell::StageResult r;
    r.status = status;
    r.aborted = true;
    r.abortMessage = message;
    return r;
}

// A command that could not be evaluated: a cancel or the deadline keeps its own status.
int evaluationFailure(const QvShell& sh) { return sh.cancelled.load() ? 130 : sh.remainingTimeoutMs() < 0 ? 124 : 2; }

bool onlyBlanks(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

bool validName(const std::string& name)
{
    if (name.empty() || !qvsh::isNameStart(name[0]))
        return false;
    for (char c : name)
        if (!qvsh::isNameChar(c))
            return false;
    return true;
}

// The line of the text a parser error points at, counted from 1.
std::string sourceLine(const std::string& text, int line)
{
    size_t start = 0;
    for (int i = 1; i < line; ++i) {
        start = text.find('\n', start);
        if (start == std::string::npos)
            return {};
        ++start;
    }
    const size_t end = text.find('\n', start);
    std::string out = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!out.empty() && out.back() == '\r')
        out.pop_back();
    return out;
}

// The alternatives of a case pattern: split at "|" outside parentheses.
std::vector<std::string> patternAlternatives(const std::string& pattern)
{
    std::vector<std::string> out;
    std::string current;
    int parens = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // An escaped character is copied together with its backslash, so `\|` does not split and
        // the matcher still sees the escape. A lone backslash at the end is copied as an ordinary
        // character.
        if (c == '\\' && i + 1 < pattern.size()) {
            current += c;
            current += pattern[++i];
            continue;
        }
        // `@(a|b)|c` splits into `@(a|b)` and `c`. An unmatched `)` is not counted, so the depth
        // cannot go below zero and hide later separators.
        if (c == '(')
            ++parens;
        else if (c == ')' && parens > 0)
            --parens;
        if (c == '|' && parens == 0) {
            out.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    // The last piece is pushed even when empty, so an empty pattern still yields one alternative
    // and `a|` yields `a` and an empty one.
    out.push_back(current);
    return out;
}

// Sets a flag for the time of one scope and puts the earlier value back.
class FlagScope
{
public:
    FlagScope(bool& flag, bool value) : m_flag(flag), m_old(flag) { m_flag = value; }
    ~FlagScope() { m_flag = m_old; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& m_flag;
    bool m_old;
};

// Counts one loop around the commands of a scope.
class LoopScope
{
public:
    // The destructor does the counting down, so loopDepth is right again on each way out of a
    // loop, including early returns for aborts.
    explicit LoopScope(int& depth) : m_depth(depth) { ++m_depth; }
    ~LoopScope() { --m_depth; }
    LoopScope(const LoopScope&) = delete;
    LoopScope& operator=(const LoopScope&) = delete;

private:
    int& m_depth;
};

} // namespace

// Merges both streams of the child into into.out; status and flags are left to the caller. Error
// text starts on a line of its own and ends with a newline: output `a` with error `x` becomes `a`,
// newline, `x`, newline. Plain output is appended unchanged.
void QvShell::fold(StageResult& into, const StageResult& child)
{
    into.out += child.out;
    if (child.err.empty())
        return;
    if (!into.out.empty() && into.out.back() != '\n')
        into.out += '\n';
    into.out += child.err;
    if (into.out.back() != '\n')
        into.out += '\n';
}

// Three kinds of answer: 0 means no deadline is set, -1 means it has passed, and a positive number
// is the time left. Exactly zero milliseconds left must count as passed, or it would read as no
// limit.
int QvShell::remainingTimeoutMs() const
{
    if (deadlineMs <= 0)
        return 0;
    const int64_t left = deadlineMs - steadyNowMs();
    if (left <= 0)
        return -1;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool QvShell::parseShellText(const std::string& text, QvShellAst::NodePtr& root, std::string& error, int* errorLine)
{
    const std::vector<qvsh::Token> tokens = qvsh::lex(text, error);
    // No tokens counts as failure, with whatever message the lexer left in error. errorLine stays
    // untouched here, so exec keeps its 0 and quotes no source line.
    if (tokens.empty())
        return false;
    qvsh::Parser parser(&tokens);
    if (parser.parse(root, error))
        return true;
    if (errorLine)
        *errorLine = parser.errorLine;
    return false;
}

bool QvShell::parseOnly(const std::string& text, std::string* err) const
{
    QvShellAst::NodePtr root;
    std::string error;
    if (parseShellText(text, root, error))
        return true;
    if (err)
        *err = error;
    return false;
}

// May be entered again while a run is in progress; running tells the two cases apart. Only the
// outermost call resets the depth, loop counters and cancel flag, so nested calls still count
// toward the depth limit and cannot clear a cancel.
QvShell::Result QvShell::exec(const std::string& text, bool keepCancel)
{
    Result result;
    exitRequested = false;
    exitCode = 0;
    readBuffer.clear();
    readOffset = 0;
    const bool wasRunning = running;
    const int64_t outerDeadline = deadlineMs;
    if (!wasRunning) {
        depth = 0;
        breakLevels = 0;
        continueLevels = 0;
        loopDepth = 0;
        if (!keepCancel)
            cancelled = false;
        deadlineMs = timeoutMs > 0 ? steadyNowMs() + timeoutMs : 0;
    } else if (timeoutMs > 0) {
        // A nested run may shorten the deadline but not extend it. With an outer deadline at 5000,
        // the clock at 3000 and a timeout of 4000, its own would be 7000, so 5000 stays.
        const int64_t own = steadyNowMs() + timeoutMs;
        deadlineMs = outerDeadline > 0 && outerDeadline < own ? outerDeadline : own;
    } else {
        deadlineMs = outerDeadline > 0 ? outerDeadline : 0;
    }
    running = true;

    // Each return after this point must go through finish, or running would stay set and the next
    // outermost call would be taken for a nested one.
    auto finish = [&]() {
        running = wasRunning;
        deadlineMs = outerDeadline;
        return result;
    };
    auto syntaxError = [&](const std::string& message) {
        result.exitCode = 2;
        result.error = message;
        result.cwd = cwd;
        lastStatus = 2;
        return finish();
    };

    // Blank text succeeds without touching lastStatus, and the exit code reported is that of the
    // previous command.
    if (onlyBlanks(text)) {
        result.ok = true;
        result.exitCode = lastStatus;
        result.cwd = cwd;
        return finish();
    }
    std::string error;
    QvShellAst::NodePtr root;
    int line = 0;
    if (!parseShellText(text, root, error, &line)) {
        // The offending line is quoted only for errors that sit at a place in the text. Input that
        // ends too early has no such line to show.
        if (error.find("unexpected end of file") == std::string::npos
            && error.find("unexpected EOF while looking for matching") == std::string::npos && line > 0) {
            const std::string source = sourceLine(text, line);
            if (!source.empty())
                error += "\n`" + source + "'";
        }
        return syntaxError(error);
    }

    StageResult r = runNode(root);
    // No background job outlives the run that started it, nor anything the job started.
    if (!wasRunning)
        waitBackgroundJobs();
    int status = r.status;
    // A requested exit replaces the status of the last node. The request is cleared here because
    // it ends this run only.
    if (exitRequested) {
        exitRequested = false;
        status = exitCode;
    }
    result.cwd = cwd;
    result.exitCode = status;
    // Both tests are needed, since an abort can carry status 0, as runDebugTrap does for a trap
    // that does not parse.
    result.ok = !r.aborted && status == 0;
    if (r.aborted && !r.abortMessage.empty())
        result.error = r.abortMessage;
    StageResult texts;
    fold(texts, r);
    result.output = std::move(texts.out);
    lastStatus = status;
    return finish();
}

QvShell::StageResult QvShell::runDebugTrap(int line)
{
    std::string text = debugTrap;
    const std::string number = std::to_string(line);
    for (const char* name : {"$LINENO", "${LINENO}"}) {
        const std::string key = name;
        // The search resumes behind the inserted number, so replaced text is not scanned again.
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + number.size()))
            text.replace(at, key.size(), number);
    }
    std::string error;
    QvShellAst::NodePtr root;
    if (parseShellText(text, root, error))
        return runNode(root);
    return aborted(0, error);
}

// Nodes that run in the foreground pass through here, which makes it the one place for depth,
// cancel, deadline, redirects, negation and lastStatus. Each return after the increment must lower
// depth again, or later commands would hit the limit too early.
QvShell::StageResult QvShell::runNode(const QvShellAst::NodePtr& node)
{
    if (!node)
        return {};
    if (node->background)
        return spawnBackground(node);
    if (++depth > kMaxDepth) {
        --depth;
        return aborted(1, "嵌套太深(可能是自引用脚本)");
    }
    // Cancel is tested before the deadline, so a run that meets both reports 130, the same order
    // evaluationFailure uses.
    if (cancelled) {
        --depth;
        cancelBackgroundJobs();
        return aborted(130, "命令已被取消");
    }
    if (remainingTimeoutMs() < 0) {
        --depth;
        return aborted(124, "命令超时, 已被终止");
    }
    StageResult r;
    // When the input cannot be prepared, the node does not run, its outputs are not flushed, and r
    // goes back as prepareNodeInput left it.
    if (!node->redirects.empty() && !prepareNodeInput(*node, r)) {
        --depth;
        return r;
    }
    r = dispatchNode(node);
    if (!node->redirects.empty())
        flushNodeOutputs(*node, r);
    // A CondExpr is left out because condEval receives the whole node, negate flag included; the
    // other kinds are inverted here.
    if (node->negate && node->kind != QvShellAst::CondExpr)
        r.status = r.status == 0 ? 1 : 0;
    // runList decides `&&` and `||` by lastStatus, so it must hold the status after negation.
    if (!r.aborted)
        lastStatus = r.status;
    --depth;
    return r;
}

QvShell::StageResult QvShell::dispatchNode(const QvShellAst::NodePtr& ptr)
{
    const QvShellAst::Node& node = *ptr;
    using namespace QvShellAst;
    switch (node.kind) {
    case SimpleCommand: return runSimpleNode(node);
    case Pipeline: return runPipeline(node.commands);
    case List: return runList(node);
    case If: return runIf(node);
    case ForIn: return runForIn(node);
    case WhileUntil: return runWhile(node);
    case FunctionDef: return defineFunction(node);
    case Subshell: return runSubshell(node);
    case Case: return runCase(node);
    // Truth and status run opposite ways: `(( 5 ))` gives status 0 and `(( 0 ))` gives 1. An
    // expression that cannot be evaluated aborts instead.
    case ArithCommand: {
        long long value = 0;
        std::string error;
        if (!arithExpand(node.text, value, error))
            return aborted(1, error);
        StageResult r;
        r.status = value != 0 ? 0 : 1;
        return r;
    }
    case ForArith: return runForArith(node);
    case CondExpr: {
        std::string error;
        bool truth = false;
        if (!condEval(ptr, truth, error))
            return aborted(evaluationFailure(*this), error);
        StageResult r;
        r.status = truth ? 0 : 1;
        return r;
    }
    case BraceGroup: return runNode(node.body);
    default: return {};
    }
}

QvShell::StageResult QvShell::defineFunction(const QvShellAst::Node& node)
{
    StageResult r;
    // A name that would need expanding names no function.
    if (node.text.find_first_of("$`'\"\\") != std::string::npos) {
        r.status = 1;
        r.err = "`" + node.text + "': not a valid identifier";
        return r;
    }
    // Defining stores the body without running it; a second definition of the same name replaces
    // the first.
    functions[node.text] = node.body;
    return r;
}

QvShell::StageResult QvShell::runSimpleNode(const QvShellAst::Node& node)
{
    // A node without a line number of its own takes the line of the command before it.
    const int line = node.line > 0 ? node.line : lineNo;
    lineNo = line;
    // Commands of the trap itself come through here too; without the inDebugTrap test each would
    // start the trap again.
    if (debugTrap.empty() || inDebugTrap)
        return runSimple(node.simple, {});
    StageResult trap;
    {
        FlagScope scope(inDebugTrap, true);
        trap = runDebugTrap(line);
    }
    if (trap.aborted)
        return trap;
    // With extdebug on, a trap ending in status 2 skips the command. The trap's output is kept and
    // the status becomes 0, so the skip does not look like a failure.
    if (optExtdebug && trap.status == 2) {
        trap.status = 0;
        return trap;
    }
    StageResult r = runSimple(node.simple, {});
    r.out.insert(0, trap.out);
    r.err.insert(0, trap.err);
    return r;
}

QvShell::StageResult QvShell::runCondition(const QvShellAst::NodePtr& cond)
{
    // While the flag is set, runList does not apply errexit. FlagScope restores the earlier value,
    // so an `if` inside a `while` condition does not switch errexit back on for the rest of that
    // condition.
    FlagScope scope(inCondition, true);
    return runNode(cond);
}

QvShell::StageResult QvShell::runList(const QvShellAst::Node& node)
{
    StageResult list;
    for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) {
            // ops[i - 1] stands between members i - 1 and i. A skipped member leaves lastStatus
            // alone: in `false && a || b`, `a` is skipped, the status is still 1, and `b` runs.
            const std::string& op = i - 1 < node.ops.size() ? node.ops[i - 1] : std::string();
            if ((op == "&&" && lastStatus != 0) || (op == "||" && lastStatus == 0)) {
                list.shortCircuited = true;
                continue;
            }
        }
        StageResult member = runNode(node.items[i]);
        if (member.aborted)
            return member;
        fold(list, member);
        list.status = member.status;
        // A failure that `&&` or `||` goes on to test, or that `!` produced, is not an errexit
        // failure.
        const bool exempt =
            (i < node.ops.size() && (node.ops[i] == "&&" || node.ops[i] == "||")) || node.items[i]->negate;
        // shortCircuited covers a nested list such as `{ false && x; }`: its status 1 comes from a
        // tested command, so it must not end the shell here either.
        if (optErrexit && !inCondition && !exempt && member.status != 0 && !member.shortCircuited) {
            exitRequested = true;
            exitCode = member.status;
            break;
        }
        // The requests stay set, so that enclosing lists stop as well until a loop or other owner
        // consumes them.
        if (exitRequested || returnRequested || breakLevels > 0 || continueLevels > 0)
            break;
    }
    return list;
}

QvShell::StageResult QvShell::runIf(const QvShellAst::Node& node)
{
    StageResult gathered;
    // Puts what the conditions printed in front of the branch's output. Inserting out is enough,
    // as fold has already moved error text there.
    auto branch = [&](const QvShellAst::NodePtr& body) {
        StageResult r = runNode(body);
        if (!r.aborted)
            r.out.insert(0, gathered.out);
        return r;
    };
    for (size_t i = 0; i < node.conds.size(); ++i) {
        StageResult cond = runCondition(node.conds[i]);
        if (cond.aborted)
            return cond;
        fold(gathered, cond);
        if (cond.status == 0)
            return branch(i < node.bodies.size() ? node.bodies[i] : nullptr);
    }
    if (node.elseBody)
        return branch(node.elseBody);
    // The last condition failed, yet an `if` that takes no branch succeeds.
    gathered.status = 0;
    return gathered;
}

// Answers whether the current loop must stop, using up one level per loop. With `break 2` the
// inner loop lowers 2 to 1 and stops, then the outer lowers 1 to 0 and stops. With `continue 2`
// the inner stops at 1, while the outer reaches 0 and goes on to its next pass.
bool QvShell::loopPassEnds()
{
    if (exitRequested || returnRequested)
        return true;
    if (breakLevels > 0) {
        --breakLevels;
        return true;
    }
    if (continueLevels > 0)
        return --continueLevels > 0;
    return false;
}

// False means the loop is over. After an abort, loop holds the aborted result in place of what was
// gathered, so callers can simply return it.
bool QvShell::runLoopBody(const QvShellAst::NodePtr& body, StageResult& loop)
{
    StageResult r = runNode(body);
    if (r.aborted) {
        loop = r;
        return false;
    }
    fold(loop, r);
    loop.status = r.status;
    return !loopPassEnds();
}

QvShell::StageResult QvShell::runForIn(const QvShellAst::Node& node)
{
    const LoopScope inLoop(loopDepth);
    StageResult loop;
    if (!validName(node.text)) {
        loop.status = 1;
        loop.err = "`" + node.text + "': not a valid identifier";
        return loop;
    }
    std::vector<std::string> items;
    // Without an `in` list the loop walks the positional parameters from index 1. The items are
    // collected before the first pass, so the body cannot lengthen the loop and no pass limit is
    // needed.
    if (node.select || !node.noInList) {
        for (const QvShellAst::Word& word : node.words) {
            std::vector<std::string> fields = expandWord(word, nullptr, true, true, false);
            items.insert(items.end(), fields.begin(), fields.end());
        }
    } else if (positional.size() > 1) {
        items.assign(positional.begin() + 1, positional.end());
    }
    for (const std::string& item : items) {
        vars[node.text] = item;
        if (!runLoopBody(node.body, loop))
            break;
    }
    return loop;
}

QvShell::StageResult QvShell::runWhile(const QvShellAst::Node& node)
{
    const LoopScope inLoop(loopDepth);
    StageResult loop;
    for (int passes = kMaxPasses;; --passes) {
        StageResult cond = runCondition(node.cond);
        if (cond.aborted)
            return cond;
        fold(loop, cond);
        // One test serves both forms: `while` stops when the condition's status is not 0, `until`
        // when it is 0.
        if ((cond.status == 0) == node.until)
            break;
        if (passes == 0)
            return aborted(1, "while 循环超过 100000 次, 已中止(防止把进程卡死)");
        if (!runLoopBody(node.body, loop))
            break;
    }
    return loop;
}

QvShell::StageResult QvShell::runForArith(const QvShellAst::Node& node)
{
    std::string parts[3];
    size_t start = 0;
    for (std::string& part : parts) {
        if (start > node.text.size())
            break;
        const size_t end = node.text.find(';', start);
        part = node.text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // One past the end marks that no part is left, while a start equal to the size still
        // yields an empty last part, as in `i=0;;`.
        start = end == std::string::npos ? node.text.size() + 1 : end + 1;
        if (onlyBlanks(part))
            part.clear();
    }
    long long value = 0;
    std::string error;
    auto evaluate = [&](const std::string& part) { return part.empty() || arithExpand(part, value, error); };
    if (!evaluate(parts[0]))
        return aborted(1, error);
    const LoopScope inLoop(loopDepth);
    StageResult loop;
    for (int passes = kMaxPasses;; --passes) {
        // A blank test leaves value as it is, so presetting 1 makes `for ((;;))` run until a break
        // or the pass limit.
        value = 1;
        if (!evaluate(parts[1]))
            return aborted(1, error);
        if (value == 0)
            break;
        if (passes == 0)
            return aborted(1, "for (( )) 循环超过 100000 次, 已中止(防止把进程卡死)");
        if (!runLoopBody(node.body, loop))
            break;
        // The update also runs after a `continue` meant for this loop, since loopPassEnds then
        // answers false; a `break` skips it.
        if (!evaluate(parts[2]))
            return aborted(1, error);
    }
    return loop;
}

// Runs the body in the same interpreter and undoes its effects from copies, so changes to
// variables, arrays, positional parameters and the directory end with it.
QvShell::StageResult QvShell::runSubshell(const QvShellAst::Node& node)
{
    const bool errexit = optErrexit;
    const bool condition = inCondition;
    const std::string dir = cwd;
    const std::map<std::string, std::string> savedVars = vars;
    const std::map<std::string, std::vector<std::string>> savedArrays = arrays;
    const std::vector<std::string> savedPositional = positional;
    const bool exiting = exitRequested;
    const bool returning = returnRequested;
    const int breaking = breakLevels;
    const int continuing = continueLevels;
    const int pid = shellPid;
    ++shellPid;
    StageResult r = runNode(node.body);
    optErrexit = errexit;
    inCondition = condition;
    cwd = dir;
    vars = savedVars;
    arrays = savedArrays;
    positional = savedPositional;
    exitRequested = exiting;
    // `break`, `continue` and `return` end the subshell alone.
    returnRequested = returning;
    breakLevels = breaking;
    continueLevels = continuing;
    shellPid = pid;
    // An abort inside becomes an ordinary status for the parent. A cancel or a passed deadline
    // still stops the run, because runNode tests both again at the next foreground node.
    r.aborted = false;
    r.abortMessage.clear();
    return r;
}

QvShell::StageResult QvShell::runCase(const QvShellAst::Node& node)
{
    const std::vector<std::string> fields = expandWord({node.text}, nullptr, true, true, false);
    // Only the first field of the expansion is compared. If there is none, the subject is the
    // empty string, which `*` still matches.
    const std::string subject = fields.empty() ? std::string() : fields[0];
    StageResult r;
    bool fallThrough = false;
    // One budget serves all arms, so a long `case` does not get a fresh allowance for each
    // pattern.
    qvsh::GlobBudget budget = matchBudget();
    for (size_t i = 0; i < node.words.size() && i < node.bodies.size(); ++i) {
        if (!fallThrough) {
            const std::vector<std::string> alternatives = patternAlternatives(expandPattern(node.words[i].text));
            const bool matched = qvsh::matchAnyAlt(alternatives, subject.c_str(), subject.size(), budget);
            // A match that gave up decides nothing: the later arms, `*)` too, must not run.
            if (budget.stopped)
                return aborted(evaluationFailure(*this), matchStopMessage(budget));
            if (!matched)
                continue;
        }
        StageResult body = runNode(node.bodies[i]);
        if (body.aborted)
            return body;
        fold(r, body);
        r.status = body.status;
        // `;&` runs the next body without testing its pattern, `;;&` goes on testing the later
        // patterns, and anything else, including a missing operator, ends the case.
        const std::string op = i < node.ops.size() ? node.ops[i] : ";;";
        if (op == ";&") {
            fallThrough = true;
        } else if (op == ";;&") {
            fallThrough = false;
        } else {
            break;
        }
    }
    return r;
}
