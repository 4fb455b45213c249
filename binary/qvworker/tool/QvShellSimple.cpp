// Simple commands: expansion, assignments, aliases and the dispatch to functions, builtins, scripts
// and programs.
#include "binary/qvworker/tool/QvShell.h"

#include <utility>

namespace {

// Special builtins: assignments in front of them stay in posix mode.
const std::set<std::string>& specialBuiltins()
{
    // A set lookup answers whether assignments written before a command outlive it. runSimple asks
    // only in posix mode, after the command has run.
    static const std::set<std::string> names = {":", ".", "break", "continue", "eval", "exec", "exit", "export",
        "readonly", "return", "set", "shift", "times", "trap", "unset"};
    return names;
}

// An index this far beyond the end would allocate without bound: the value goes to the end instead.
constexpr size_t kMaxArrayGrowth = 1 << 20;

// Compared with the written first word, before expansion, so a variable that expands to "export"
// does not count as a declaration.
bool isDeclarationWord(const std::string& word)
{
    return word == "export" || word == "local" || word == "declare" || word == "typeset" || word == "readonly";
}

// One `name=value` or `name+=value` in front of a command, already expanded. The trailing '+' has
// been cut from the name and is kept as `append`.
struct PlainAssign
{
    std::string name;
    std::string value;
    bool append = false;
};

// One `name[index]=value`. The index stays text until assignElement evaluates it, so `a[i+1]=x`
// carries "i+1" here.
struct ElemAssign
{
    std::string name;
    std::string index;
    bool append = false;
    std::string value;
};

} // namespace

// The result of `name+=value`. Plain variables concatenate: "3" and "4" give "34". Integer
// variables add: "3" and "4*2" become "3+(4*2)", which is 11; the parentheses keep the value one
// operand. An empty old value counts as 0, and an expression that fails to evaluate yields "0".
std::string QvShell::appendedValue(const std::string& name, const std::string& old, const std::string& value)
{
    if (!integerVars.count(name))
        return old + value;
    long long number = 0;
    return arithEval((old.empty() ? "0" : old) + "+(" + value + ")", number) ? std::to_string(number) : "0";
}

// Stores one array element and, through `next`, tells a compound assignment where its following
// plain word goes. An index that fails to evaluate or is negative appends at the end. With three
// elements, index 5 grows the array to six, leaves 3 and 4 empty and sets `next` to 6.
void QvShell::assignElement(
    const std::string& name, const std::string& indexText, bool append, const std::string& value, size_t* next)
{
    std::vector<std::string>& array = arrays[name];
    long long index = 0;
    size_t at = array.size();
    if (arithEval(indexText, index) && index >= 0)
        at = static_cast<size_t>(index);
    // A huge index would allocate without bound: it goes to the end like a failed one.
    if (at > array.size() + kMaxArrayGrowth)
        at = array.size();
    // Grown before the old element is read, since an append takes array[at] as its old value,
    // empty for a new slot.
    if (at >= array.size())
        array.resize(at + 1);
    std::string updated = append ? appendedValue(name, array[at], value) : value;
    // The run ends over the limit, and the next one starts afresh.
    if (refuseOversize(name, updated.size()))
        return;
    array[at] = std::move(updated);
    // Drops the scalar of the same name, so the name does not hold a scalar next to the array.
    vars.erase(name);
    if (next)
        *next = at + 1;
}

// Carries out the `name=(...)` parts of a command. Plain fields fill consecutive slots and `[i]=v`
// moves the position: `a=(x [5]=y z)` puts x at 0, y at 5 and z at 6. An append starts behind the
// existing elements.
void QvShell::assignCompoundArrays(const QvShellAst::SimpleCmd& cmd)
{
    for (const auto& [rawName, words] : cmd.arrays) {
        // A leading '+' on the stored name marks `name+=(...)`; it is not part of the name.
        const bool append = !rawName.empty() && rawName[0] == '+';
        const std::string name = append ? rawName.substr(1) : rawName;
        // All words first: a command substitution among them restores the whole array map, and the
        // old value is the one the words see.
        std::vector<std::string> fields;
        for (const QvShellAst::Word& word : words)
            for (std::string& f : expandWord(word, nullptr, true, true, false))
                fields.push_back(std::move(f));
        std::vector<std::string>& array = arrays[name];
        if (!append)
            array.clear();
        size_t next = array.size();
        for (const std::string& f : fields) {
            const size_t eq = f.find("]=", 1);
            const size_t plus = f.find("]+=", 1);
            // npos is the largest size_t, so the minimum picks whichever closing form exists, or
            // the earlier of two. For "[2]+=b" only `plus` is found, at 2; the index text is "2"
            // and the value starts three characters later.
            const size_t close = std::min(eq, plus);
            if (f.size() > 3 && f[0] == '[' && close != std::string::npos) {
                long long index = 0;
                // A field whose bracket text is no valid index falls through and is stored whole,
                // as an ordinary element.
                if (arithEval(f.substr(1, close - 1), index) && index >= 0) {
                    const bool add = close == plus;
                    assignElement(name, f.substr(1, close - 1), add, f.substr(close + (add ? 3 : 2)), &next);
                    continue;
                }
            }
            if (next >= array.size())
                array.resize(next + 1);
            array[next++] = f;
        }
        // Also reached for an empty list, so `a=()` removes a scalar called a.
        vars.erase(name);
    }
}

// Runs one simple command in a fixed order: take the input, expand the words, replace an alias,
// expand the assignments, collect redirections, set temporary variables, dispatch, then restore
// the variables and deliver the output. Without a command word the assignments are permanent. A
// non-null `expanded` supplies the finished argument list, and the command's words are not
// expanded again.
QvShell::StageResult QvShell::runSimple(
    const QvShellAst::SimpleCmd& cmd, const std::string& stdin, const std::vector<std::string>* expanded)
{
    StageResult r;
    // Starts at 0 so that a bare assignment without a command substitution reports success.
    lastSubstStatus = 0;
    // What a pipeline handed this command is not for the commands it runs in its turn.
    std::shared_ptr<SpillFile> pipeIn = std::move(m_pipeIn);
    m_pipeIn.reset();
    const bool spillOut = std::exchange(m_spillOut, false);
    std::string input = stdin;
    // Input waiting in stdinText is taken when the caller passed none and no pipeline file came
    // along. The swap moves it out, and it is put back below if nothing runs.
    const bool pendingInput = input.empty() && !pipeIn && !stdinText.empty();
    if (pendingInput) {
        input.swap(stdinText);
        stdinText.clear();
    }
    std::string written;
    // The words as written, before expansion. A command of assignments alone leaves currentCommand
    // as it was.
    for (const QvShellAst::Word& word : cmd.words)
        written += (written.empty() ? "" : " ") + word.text;
    if (!written.empty())
        currentCommand = written;

    std::vector<std::string> argv;
    if (expanded)
        argv = *expanded;
    const bool declaration = !cmd.words.empty() && isDeclarationWord(cmd.words[0].text);
    for (size_t i = 0; !expanded && i < cmd.words.size(); ++i) {
        // In `export A=$X` the second word gets the same three expansion flags as an assignment in
        // front of a command, not those of an ordinary argument.
        const bool assign = declaration && i > 0 && qvsh::isAssignmentWord(cmd.words[i].text);
        std::string error;
        std::vector<std::string> fields = expandWord(cmd.words[i], &error, !assign, !assign, assign);
        if (!error.empty() && expandError.empty())
            expandError = error;
        argv.insert(argv.end(), fields.begin(), fields.end());
    }
    if (takeExpandError(r))
        return r;
    // Traced before the alias is replaced, so the line shows the alias name with its expanded
    // arguments.
    if (optXtrace && !argv.empty()) {
        std::string line = "+";
        for (const std::string& a : argv)
            line += " " + a;
        r.err += line + "\n";
    }
    // The end iterator stands in for an empty argv, which has no first word to look up.
    const auto alias = argv.empty() ? aliases.end() : aliases.find(argv[0]);
    if (alias != aliases.end()) {
        std::string error;
        std::vector<std::string> replacement;
        // With `ll` set to `ls -l`, `ll /tmp` becomes `ls -l /tmp`. The new first word is not
        // looked up again, so an alias that names itself cannot loop. Tokens other than words are
        // skipped, and an alias without words leaves the command unchanged.
        for (const qvsh::Token& token : qvsh::lex(alias->second, error)) {
            if (token.kind != qvsh::Token::Word)
                continue;
            std::vector<std::string> fields = expandWord({token.text}, nullptr, true, true, false);
            replacement.insert(replacement.end(), fields.begin(), fields.end());
        }
        if (!replacement.empty()) {
            argv.erase(argv.begin());
            argv.insert(argv.begin(), replacement.begin(), replacement.end());
        }
    }

    std::vector<PlainAssign> plain;
    std::vector<ElemAssign> elems;
    // Expanded after the arguments and stored later still, so in `X=1 echo $X` the argument sees
    // the old X.
    for (const QvShellAst::Word& word : cmd.assigns) {
        const std::vector<std::string> fields = expandWord(word, nullptr, false, false, true);
        if (fields.empty())
            continue;
        const std::string& f = fields[0];
        const size_t eq = f.find('=');
        if (eq == std::string::npos)
            continue;
        std::string name = f.substr(0, eq);
        const std::string value = f.substr(eq + 1);
        const bool append = !name.empty() && name.back() == '+';
        if (append)
            name.pop_back();
        const size_t bracket = name.find('[');
        // For `a[i]+=2` the name is "a[i]" once the '+' is gone; the bracket is at 1, the array is
        // "a" and the index text is "i".
        if (bracket != std::string::npos && bracket > 0 && name.back() == ']')
            elems.push_back(
                {name.substr(0, bracket), name.substr(bracket + 1, name.size() - bracket - 2), append, value});
        else
            plain.push_back({name, value, append});
    }

    if (argv.empty()) {
        // Nothing runs, so the input waiting for the next command stays for it.
        if (pendingInput)
            stdinText.swap(input);
        for (const PlainAssign& a : plain) {
            // Stops at the first readonly name. Assignments to its left have already been made and
            // stay.
            if (readonlyVars.count(a.name)) {
                StageResult refused;
                refused.status = 1;
                refused.err = a.name + ": readonly variable";
                return refused;
            }
            storeVar(a.name, a.append ? appendedValue(a.name, varValue(a.name), a.value) : a.value);
            if (takeExpandError(r))
                return r;
        }
        for (const ElemAssign& e : elems)
            assignElement(e.name, e.index, e.append, e.value, nullptr);
        if (takeExpandError(r))
            return r;
        assignCompoundArrays(cmd);
        // The status of the last command substitution: `x=$(false)` reports 1.
        r.status = lastSubstStatus;
        lastSubstStatus = 0;
        return r;
    }
    // Done before the redirections; arrays are not among the values put back after the command.
    assignCompoundArrays(cmd);

    Redirections redirs;
    redirs.spillOut = spillOut;
    redirs.pipeIn = std::move(pipeIn);
    // An input redirection wins over the pipeline: in `a | b < file`, b does not get a's spilled
    // output.
    for (const QvShellAst::Redirect& redirect : cmd.redirects)
        if (redirect.op == "<" || redirect.op == "<<" || redirect.op == "<<<")
            redirs.pipeIn.reset();
    if (!collectRedirections(cmd.redirects, input, redirs, r))
        return r;

    // What a variable held before the command. `had` tells an unset variable, to be erased again,
    // from one that was empty.
    struct Saved
    {
        std::string name;
        bool had;
        std::string old;
    };
    std::vector<Saved> saved;
    for (const PlainAssign& a : plain) {
        const auto it = vars.find(a.name);
        // Saved once per name. For `X=1 X=2 cmd` a second entry would record 1 as the old value
        // and could bring that back.
        bool seen = false;
        for (const Saved& s : saved)
            seen = seen || s.name == a.name;
        if (!seen)
            saved.push_back({a.name, it != vars.end(), it != vars.end() ? it->second : std::string()});
        const std::string value = a.append ? appendedValue(a.name, varValue(a.name), a.value) : a.value;
        // The run ends over the limit, and the next one starts afresh.
        if (refuseOversize(a.name, value.size()) && takeExpandError(r))
            return r;
        vars[a.name] = value;
        commandEnv[a.name] = value;
    }
    for (const ElemAssign& e : elems)
        assignElement(e.name, e.index, e.append, e.value, nullptr);

    StageResult ran = dispatchCommand(argv, input, redirs);
    // The trace line was written before the command ran, so it goes in front of the command's own
    // errors.
    ran.err.insert(0, r.err);
    commandEnv.clear();
    // argv[0] is the word after alias replacement, the one that was really dispatched.
    if (!(posixMode && specialBuiltins().count(argv[0]))) {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->had)
                vars[it->name] = it->old;
            else
                vars.erase(it->name);
        }
    }
    deliverRedirections(redirs, ran);
    // A builtin's assignment over the limit.
    takeExpandError(ran);
    return ran;
}

// Turns a pending expansion error into a failed result and ends the shell run with status 1.
// Clearing the text keeps it from being reported twice. True tells the caller to stop.
bool QvShell::takeExpandError(StageResult& r)
{
    if (expandError.empty())
        return false;
    r.status = 1;
    r.err += expandError;
    expandError.clear();
    exitRequested = true;
    exitCode = 1;
    return true;
}

// Saves the shell's input state for the length of a scope and, when `replace` is set, starts
// reading `input` from its beginning. The saved state goes back at the end in both cases.
QvShell::InputScope::InputScope(QvShell& shell, const std::string& input, bool replace)
    : m_shell(shell), m_stdinText(shell.stdinText), m_readBuffer(shell.readBuffer), m_readOffset(shell.readOffset)
{
    if (!replace)
        return;
    shell.stdinText = input;
    shell.readBuffer.clear();
    shell.readOffset = 0;
}

QvShell::InputScope::~InputScope()
{
    m_shell.stdinText = std::move(m_stdinText);
    m_shell.readBuffer = std::move(m_readBuffer);
    m_shell.readOffset = m_readOffset;
}

// Looks for a function first, then a builtin, then a program, so a function hides a builtin of the
// same name. argv must not be empty.
QvShell::StageResult QvShell::dispatchCommand(
    const std::vector<std::string>& argv, const std::string& input, const Redirections& redirs)
{
    const std::string& name = argv[0];
    const bool inProcess = functions.count(name) || hasBuiltin(name);
    // Only a program reads a pipeline's spill file itself; the others take it as text.
    std::string text;
    StageResult refused;
    if (inProcess && redirs.pipeIn && !takeSpill(*redirs.pipeIn, text, refused))
        return refused;
    const std::string& in = inProcess && redirs.pipeIn ? text : input;
    if (functions.count(name)) {
        // Must live until runFunction has returned, as the commands in the body read this input.
        // Empty input leaves the function on the shell's current one.
        const InputScope scope(*this, in, !in.empty());
        return runFunction(name, argv);
    }
    bool handled = false;
    StageResult r = runBuiltin(name, argv, in, handled);
    if (handled)
        return r;
    return runProgram(argv, input, redirs);
}
