// The builtin commands that work on the shell's own state: options, variables, control flow.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFileInfo.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Base-10 reading that stops at the first non-digit, as the builtins read their numbers.
long long decimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// An optional sign and decimal digits, nothing else.
bool isSignedDecimal(const std::string& text)
{
    // An empty text and a lone sign both fail the size test below, as neither has a character
    // after the optional sign.
    const size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// Clamps instead of cutting bits off: 4294967296 becomes INT32_MAX, where a plain cast to int
// would make it 0.
int statusValue(long long value)
{
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
}

QvShell::StageResult failure(const std::string& message, int status = 1)
{
    QvShell::StageResult r;
    r.status = status;
    r.err = message;
    return r;
}

// Splits at the first '=', so "A=b=c" gives "A" and "b=c". hasValue tells "A" from "A=", which
// both come back with an empty value.
std::pair<std::string, std::string> splitAssignment(const std::string& arg, bool* hasValue = nullptr)
{
    const size_t eq = arg.find('=');
    if (hasValue)
        *hasValue = eq != std::string::npos;
    if (eq == std::string::npos)
        return {arg, {}};
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

} // namespace

// Answers the name queries of builtinCommand and builtinType, while builtinTable decides what
// runs. The two lists are separate, so an entry added to one does not appear in the other.
bool QvShell::isBuiltinName(const std::string& word)
{
    static const std::set<std::string> names = {"cd", "pwd", "export", "unset", "echo", "printf", "exit", "true",
        "false", "test", "[", ":", "local", "return", "trap", "shopt", "set", "read", "source", ".", "eval", "exec",
        "alias", "unalias", "declare", "typeset", "readonly", "shift", "getopts", "pushd", "popd", "dirs", "history",
        "hash", "umask", "wait", "jobs", "times", "ulimit", "disown", "kill", "type", "command", "which"};
    return names.count(word) != 0;
}

// Returns the index of the first operand and fills options with letter or long name, on or off,
// and value. With "ap" as value letters, "read -ra arr x" records r, gives a the value "arr", and
// returns the index of x.
size_t QvShell::parseBuiltinOptions(
    const std::vector<std::string>& argv, size_t start, const std::string& valueLetters, BuiltinOptions& options)
{
    options.clear();
    size_t i = start;
    while (i < argv.size()) {
        const std::string& arg = argv[i];
        if (arg == "--")
            return i + 1;
        // A lone "-" is an operand, not an option, as is a word that starts with neither sign;
        // parsing stops there and the caller sees that word.
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+'))
            return i;
        // "--" by itself was handled above, so this is a long option. It is stored under its name
        // without the dashes, with the text after '=' as its value if there is one.
        if (arg[1] == '-') {
            const size_t eq = arg.find('=', 2);
            const std::string key = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            options[key] = {true, eq == std::string::npos ? std::string() : arg.substr(eq + 1)};
            ++i;
            continue;
        }
        // A minus turns the letters of the word on and a plus turns them off, so "+e" is recorded
        // as e with false.
        const bool on = arg[0] == '-';
        ++i;
        for (size_t k = 1; k < arg.size(); ++k) {
            const std::string letter(1, arg[k]);
            if (valueLetters.find(arg[k]) == std::string::npos) {
                options[letter] = {on, {}};
                continue;
            }
            // A value letter takes the rest of its own word, or the whole next argument if nothing
            // is left in this one. Either way the word is used up, hence the break.
            std::string value = arg.substr(k + 1);
            if (value.empty()) {
                // With no argument left to take, the option is still recorded, with an empty
                // value; parsing ends without an error.
                if (i >= argv.size()) {
                    options[letter] = {on, {}};
                    return i;
                }
                value = argv[i++];
            }
            options[letter] = {on, value};
            break;
        }
    }
    return argv.size();
}

// Several names can share a handler, which then tells them apart by argv[0], as
// builtinLoopControl, builtinReturnExit, builtinDirStack and builtinStatus do. The map is built on
// the first call and only read afterwards.
const std::map<std::string, QvShell::BuiltinRunner>& QvShell::builtinTable()
{
    static const std::map<std::string, BuiltinRunner> table = {
        {"set", &QvShell::builtinSet},
        {"shopt", &QvShell::builtinShopt},
        {"trap", &QvShell::builtinTrap},
        {"declare", &QvShell::builtinDeclare},
        {"typeset", &QvShell::builtinDeclare},
        {"shift", &QvShell::builtinShift},
        {"eval", &QvShell::builtinEval},
        {"let", &QvShell::builtinLet},
        {"readonly", &QvShell::builtinReadonly},
        {"export", &QvShell::builtinExport},
        {"unset", &QvShell::builtinUnset},
        {"break", &QvShell::builtinLoopControl},
        {"continue", &QvShell::builtinLoopControl},
        {"return", &QvShell::builtinReturnExit},
        {"exit", &QvShell::builtinReturnExit},
        {"local", &QvShell::builtinLocal},
        {"read", &QvShell::builtinRead},
        {"mapfile", &QvShell::builtinMapfile},
        {"readarray", &QvShell::builtinMapfile},
        {"echo", &QvShell::builtinEcho},
        {"printf", &QvShell::builtinPrintf},
        {"test", &QvShell::builtinTest},
        {"[", &QvShell::builtinTest},
        {"cd", &QvShell::builtinCd},
        {"pwd", &QvShell::builtinPwd},
        {"pushd", &QvShell::builtinDirStack},
        {"popd", &QvShell::builtinDirStack},
        {"dirs", &QvShell::builtinDirStack},
        {"alias", &QvShell::builtinAlias},
        {"unalias", &QvShell::builtinUnalias},
        {"source", &QvShell::builtinSource},
        {".", &QvShell::builtinSource},
        {"exec", &QvShell::builtinExec},
        {"command", &QvShell::builtinCommand},
        {"type", &QvShell::builtinType},
        {"which", &QvShell::builtinType},
        {"kill", &QvShell::builtinKill},
        {"getopts", &QvShell::builtinStatus},
        {"history", &QvShell::builtinStatus},
        {"hash", &QvShell::builtinStatus},
        {"umask", &QvShell::builtinStatus},
        {"wait", &QvShell::builtinWait},
        {"jobs", &QvShell::builtinStatus},
        {"times", &QvShell::builtinStatus},
        {"ulimit", &QvShell::builtinStatus},
        {"disown", &QvShell::builtinStatus},
        {"true", &QvShell::builtinStatus},
        {":", &QvShell::builtinStatus},
        {"false", &QvShell::builtinStatus},
    };
    return table;
}

bool QvShell::hasBuiltin(const std::string& name) { return builtinTable().count(name) != 0; }

// Looks the handler up by name, but handlers read argv[0] and start their arguments at argv[1], so
// argv must hold the command word as well. An unknown name clears handled and runs nothing, which
// lets the caller try something else, as builtinCommand does with a program.
QvShell::StageResult QvShell::runBuiltin(
    const std::string& name, const std::vector<std::string>& argv, const std::string& input, bool& handled)
{
    handled = true;
    const auto it = builtinTable().find(name);
    if (it == builtinTable().end()) {
        handled = false;
        return {};
    }
    return (this->*(it->second))(argv, input);
}

// Gives a fixed status and does nothing else. getopts reports 1 like false, so a "while getopts"
// loop ends without a pass; the other names routed here succeed.
QvShell::StageResult QvShell::builtinStatus(const std::vector<std::string>& argv, const std::string&)
{
    StageResult r;
    r.status = argv[0] == "false" || argv[0] == "getopts" ? 1 : 0;
    return r;
}

QvShell::StageResult QvShell::builtinSet(const std::vector<std::string>& argv, const std::string&)
{
    BuiltinOptions options;
    // Only o and O take a value, so "-euo pipefail" switches e and u on and leaves "pipefail" as
    // the value of o.
    const size_t first = parseBuiltinOptions(argv, 1, "oO", options);
    for (const auto& [key, option] : options) {
        const bool on = option.first;
        if (key == "e")
            optErrexit = on;
        else if (key == "u")
            optNounset = on;
        else if (key == "x")
            optXtrace = on;
        else if (key != "o" && key != "O")
            continue;
        const std::string& value = option.second;
        if (value == "posix")
            posixMode = on;
        else if (value == "pipefail")
            optPipefail = on;
        else if (value == "errexit")
            optErrexit = on;
        else if (value == "nounset")
            optNounset = on;
        else if (value == "xtrace")
            optXtrace = on;
        else if (value == "lastpipe")
            optLastpipe = on;
    }
    if (first < argv.size()) {
        // The operands replace the parameters from $1 on. Entry 0 is the script's name and is
        // carried over, or filled in if the list was empty, because builtinShift relies on it
        // being there.
        std::vector<std::string> params{positional.empty() ? std::string("qv_shell") : positional[0]};
        params.insert(params.end(), argv.begin() + static_cast<std::ptrdiff_t>(first), argv.end());
        positional = params;
    }
    return {};
}

QvShell::StageResult QvShell::builtinShopt(const std::vector<std::string>& argv, const std::string&)
{
    BuiltinOptions options;
    const size_t first = parseBuiltinOptions(argv, 1, "", options);
    const bool set = options.count("s") != 0;
    // Without -s or -u nothing changes and the call succeeds. Option names not listed below are
    // ignored as well.
    if (!set && !options.count("u"))
        return {};
    for (size_t i = first; i < argv.size(); ++i) {
        if (argv[i] == "extdebug")
            optExtdebug = set;
        else if (argv[i] == "lastpipe")
            optLastpipe = set;
        else if (argv[i] == "nullglob")
            optNullglob = set;
    }
    return {};
}

QvShell::StageResult QvShell::builtinTrap(const std::vector<std::string>& argv, const std::string&)
{
    // Only a DEBUG trap is kept, and "-" as the command removes it. Traps for other signals
    // succeed without any effect.
    if (argv.size() >= 3 && argv.back() == "DEBUG")
        debugTrap = argv[1] == "-" ? std::string() : argv[1];
    return {};
}

QvShell::StageResult QvShell::builtinDeclare(const std::vector<std::string>& argv, const std::string&)
{
    bool integer = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // The letter may stand anywhere in the word, as in "-ri", and it holds for the names
            // that come after it.
            integer = integer || arg.find('i') != std::string::npos;
            continue;
        }
        if ((!arg.empty() && arg[0] == '+') || arg == "--")
            continue;
        bool hasValue = false;
        const auto [var, value] = splitAssignment(arg, &hasValue);
        if (var.empty())
            continue;
        // The mark is set even for a name without a value, and before storeVar runs for this same
        // name.
        if (integer)
            integerVars.insert(var);
        // A bare name keeps the value it has, or stays unset if it has none.
        if (!hasValue)
            continue;
        // Inside a function the previous value is put aside first, as builtinLocal does, because
        // the store below overwrites it in the one shared vars map.
        if (!funcStack.empty())
            saveLocal(var);
        storeVar(var, value);
    }
    return {};
}

// Notes a variable's state before a function shadows it. The flag keeps "was not set" apart from
// "was set to an empty text", which the saved string alone could not show.
void QvShell::saveLocal(const std::string& name)
{
    const auto it = vars.find(name);
    localSaves.push_back({name, it != vars.end(), it != vars.end() ? it->second : std::string()});
}

QvShell::StageResult QvShell::builtinLocal(const std::vector<std::string>& argv, const std::string&)
{
    for (size_t i = 1; i < argv.size(); ++i) {
        bool hasValue = false;
        const auto [var, value] = splitAssignment(argv[i], &hasValue);
        if (var.empty())
            continue;
        // Declared local again without a value, it keeps the value it has in this function.
        bool localHere = false;
        // Entries before localFrame were saved by the callers. Only those from there on belong to
        // the function now running, so a name that is local in a caller still counts as new here.
        for (size_t k = localFrame; k < localSaves.size(); ++k)
            localHere = localHere || localSaves[k].name == var;
        if (localHere && !hasValue)
            continue;
        // Saved once per function: a second save would record the function's own value over again
        // in place of the one from outside.
        if (!localHere)
            saveLocal(var);
        vars[var] = value;
    }
    return {};
}

QvShell::StageResult QvShell::builtinExport(const std::vector<std::string>& argv, const std::string&)
{
    BuiltinOptions options;
    const size_t first = parseBuiltinOptions(argv, 1, "", options);
    for (size_t i = first; i < argv.size(); ++i) {
        bool hasValue = false;
        const auto [var, value] = splitAssignment(argv[i], &hasValue);
        if (var.empty())
            continue;
        // "export A" marks the name without touching its value. With -n the mark is removed, but a
        // value given in the same word is still stored.
        if (hasValue)
            vars[var] = value;
        if (options.count("n"))
            exportedVars.erase(var);
        else
            exportedVars.insert(var);
    }
    return {};
}

QvShell::StageResult QvShell::builtinReadonly(const std::vector<std::string>& argv, const std::string&)
{
    bool integer = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "-i") {
            integer = true;
            continue;
        }
        if (arg.empty() || arg[0] == '-')
            continue;
        bool hasValue = false;
        const auto [var, value] = splitAssignment(arg, &hasValue);
        // A parenthesized value is an array. It is split at spaces and tabs alone, so "(a b  c)"
        // gives three elements.
        if (value.size() >= 2 && value.front() == '(' && value.back() == ')') {
            std::vector<std::string>& array = arrays[var];
            array.clear();
            const std::string inner = value.substr(1, value.size() - 2);
            size_t at = 0;
            while ((at = inner.find_first_not_of(" \t", at)) != std::string::npos) {
                const size_t end = inner.find_first_of(" \t", at);
                array.push_back(inner.substr(at, end == std::string::npos ? std::string::npos : end - at));
                // After the last element end is npos; searching from there finds nothing, and that
                // ends the loop.
                at = end;
            }
            // The name now belongs to an array, so a plain variable of the same name must not
            // remain beside it.
            vars.erase(var);
        } else if (hasValue) {
            if (integer)
                integerVars.insert(var);
            storeVar(var, value);
        }
        // Marked after the store, so that the mark made here is not yet in place when this word's
        // own value is written. A name without a value is marked too.
        readonlyVars.insert(var);
    }
    return {};
}

QvShell::StageResult QvShell::builtinUnset(const std::vector<std::string>& argv, const std::string&)
{
    for (size_t i = 1; i < argv.size(); ++i)
        vars.erase(argv[i]);
    return {};
}

QvShell::StageResult QvShell::builtinShift(const std::vector<std::string>& argv, const std::string&)
{
    long long n = argv.size() > 1 ? decimal(argv[1]) : 1;
    // A negative count is treated as 0, which also makes the unsigned comparison below valid.
    if (n < 0)
        n = 0;
    // Entry 0 stays, so at most size - 1 parameters can go: with the name, a and b in the list, 2
    // is accepted and 3 refused. An empty list is refused even for 0, which keeps begin() + 1
    // below from passing the end.
    if (static_cast<unsigned long long>(n) >= positional.size())
        return failure("shift: " + std::to_string(n) + ": shift count out of range");
    positional.erase(positional.begin() + 1, positional.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    return {};
}

QvShell::StageResult QvShell::builtinEval(const std::vector<std::string>& argv, const std::string&)
{
    // The arguments are joined by single spaces before parsing, so a construct may be spread over
    // several of them.
    std::string text;
    for (size_t i = 1; i < argv.size(); ++i)
        text += (text.empty() ? "" : " ") + argv[i];
    if (text.empty())
        return {};
    QvShellAst::NodePtr root;
    std::string error;
    if (parseShellText(text, root, error))
        return runNode(root);
    StageResult r;
    r.status = 2;
    // Text that does not parse gives status 2 and marks the result as aborted, with the parser's
    // message or a general one if that is empty.
    r.aborted = true;
    r.abortMessage = error.empty() ? "eval 解析失败" : error;
    return r;
}

QvShell::StageResult QvShell::builtinLet(const std::vector<std::string>& argv, const std::string&)
{
    if (argv.size() < 2)
        return failure("");
    long long value = 0;
    for (size_t i = 1; i < argv.size(); ++i) {
        std::string error;
        if (!arithRun(argv[i], value, &error))
            return failure("let: " + (error.empty() ? "语法错误: " + argv[i] : error));
    }
    StageResult r;
    // The status turns the arithmetic sense around: a last value of 0 reports 1, so "let x=0"
    // counts as false although the assignment was made.
    r.status = value == 0 ? 1 : 0;
    return r;
}

// Runs no jump itself: it leaves a number of levels in breakLevels or continueLevels. That number
// is capped at loopDepth, so "break 5" inside two loops sets 2, and outside a loop it sets 0.
QvShell::StageResult QvShell::builtinLoopControl(const std::vector<std::string>& argv, const std::string&)
{
    if (argv.size() > 1 && !isSignedDecimal(argv[1])) {
        // A count that is no number ends the script, so that the loop cannot spin on.
        exitRequested = true;
        exitCode = 128;
        return failure(argv[0] + ": " + argv[1] + ": numeric argument required", 128);
    }
    const long long n = argv.size() > 1 ? decimal(argv[1]) : 1;
    // Only a given argument can be below 1, as the default is 1, so argv[1] exists here. A count
    // such as 0 leaves all the loops, for continue as well as for break.
    if (n < 1) {
        breakLevels = loopDepth;
        return failure(argv[0] + ": " + argv[1] + ": loop count out of range");
    }
    (argv[0] == "break" ? breakLevels : continueLevels) = static_cast<int>(std::min<long long>(n, loopDepth));
    return {};
}

QvShell::StageResult QvShell::builtinReturnExit(const std::vector<std::string>& argv, const std::string&)
{
    // Without an argument the status of the last command is passed on.
    const int status = argv.size() > 1 ? statusValue(decimal(argv[1])) : lastStatus;
    // Only requests are set here. return leaves its status in returnStatus, which builtinSource
    // checks after a file has run, while exit asks for the end of the whole script.
    if (argv[0] == "return") {
        returnRequested = true;
        returnStatus = status;
    } else {
        exitRequested = true;
        exitCode = status;
    }
    StageResult r;
    r.status = status;
    return r;
}

// Hands out one line per call from readBuffer and keeps the position between calls, so that
// successive reads walk through the text. For "a\nb" the first call gives "a" and moves the offset
// to 2, the second gives "b" and moves it to 3, the end.
bool QvShell::nextInputLine(const std::string& input, std::string& line)
{
    // New text is taken only after the old one is used up; until then input is not looked at.
    // Input given to the command goes before stdinText, which is moved out and so is delivered
    // once.
    if (readOffset >= readBuffer.size()) {
        readBuffer.clear();
        readOffset = 0;
        if (!input.empty()) {
            readBuffer = input;
        } else {
            readBuffer.swap(stdinText);
            stdinText.clear();
        }
    }
    if (readBuffer.empty())
        // The process's own standard input is not the command's: it is always at its end.
        return false;
    // The consumed lines stay in place behind the offset: erasing them would copy the rest each time.
    const size_t nl = readBuffer.find('\n', readOffset);
    // A last piece without a newline still counts as a line.
    const size_t end = nl == std::string::npos ? readBuffer.size() : nl;
    line.assign(readBuffer, readOffset, end - readOffset);
    readOffset = nl == std::string::npos ? readBuffer.size() : nl + 1;
    return true;
}

QvShell::StageResult QvShell::builtinRead(const std::vector<std::string>& argv, const std::string& input)
{
    BuiltinOptions options;
    // The letters a and p take a value, so the array name and the prompt text are not mistaken for
    // variable names.
    const size_t first = parseBuiltinOptions(argv, 1, "ap", options);
    std::string line;
    // At the end of the input read fails with status 1 and no message, which is what ends a "while
    // read" loop.
    if (!nextInputLine(input, line))
        return failure("");
    // Text with CRLF line ends would otherwise leave a carriage return at the end of the last
    // field.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const auto ifs = vars.find("IFS");
    const std::string seps = ifs != vars.end() ? ifs->second : std::string(" \t\n");
    // An IFS set to an empty text switches off both trimming and splitting, so the line keeps its
    // blanks.
    if (!seps.empty()) {
        const size_t start = line.find_first_not_of(seps);
        line = start == std::string::npos ? std::string() : line.substr(start, line.find_last_not_of(seps) - start + 1);
    }
    // Takes the next field and moves at to its end. Past the last field it gives an empty string
    // and puts at on the line's end, so the callers' loops finish.
    auto nextField = [&](size_t& at) {
        const size_t start = line.find_first_not_of(seps, at);
        if (start == std::string::npos) {
            at = line.size();
            return std::string();
        }
        const size_t end = line.find_first_of(seps, start);
        at = end == std::string::npos ? line.size() : end;
        return line.substr(start, at - start);
    };
    const auto array = options.find("a");
    if (array != options.end()) {
        std::vector<std::string> fields;
        // With no separators a line that is not empty becomes a single element.
        if (seps.empty() && !line.empty())
            fields.push_back(line);
        for (size_t at = 0; !seps.empty() && at < line.size();) {
            std::string f = nextField(at);
            if (!f.empty())
                fields.push_back(f);
        }
        arrays[array->second.second] = fields;
        // The name now stands for an array, so the plain variable is dropped, as in builtinMapfile
        // and builtinReadonly.
        vars.erase(array->second.second);
        return {};
    }
    if (first >= argv.size()) {
        storeVar("REPLY", line);
        return {};
    }
    // A single name takes the whole line. Without separators the first name does so as well, and
    // the others are set empty so that no old value shows through.
    if (first + 1 == argv.size() || seps.empty()) {
        storeVar(argv[first], line);
        for (size_t i = first + 1; i < argv.size(); ++i)
            storeVar(argv[i], "");
        return {};
    }
    // With the default separators, reading "one two three" into x and y gives x "one" and y "two
    // three". If the fields run out early, the remaining names become empty.
    size_t at = 0;
    for (size_t i = first; i + 1 < argv.size(); ++i)
        storeVar(argv[i], nextField(at));
    const size_t rest = line.find_first_not_of(" \t\n", at);
    storeVar(argv.back(), rest == std::string::npos ? std::string() : line.substr(rest));
    return {};
}

QvShell::StageResult QvShell::builtinMapfile(const std::vector<std::string>& argv, const std::string& input)
{
    std::string name = "MAPFILE";
    // Words starting with a dash are skipped, and the last other word names the array; without one
    // it is MAPFILE.
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i].empty() || argv[i][0] != '-')
            name = argv[i];
    std::string text = input;
    if (text.empty()) {
        // Without input of its own, the command goes on where an earlier read stopped; stdinText
        // is used only if nothing is left in the buffer.
        if (readOffset < readBuffer.size())
            text = readBuffer.substr(readOffset);
        else
            text.swap(stdinText);
        // These lines are now consumed, so a later read must not find them again.
        readBuffer.clear();
        readOffset = 0;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        if (nl > start)
            lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    arrays[name] = lines;
    vars.erase(name);
    return {};
}

// Keeps two views of the directory: cwd gets the resolved absolute path, while PWD gets the path
// as the user spelled it, with "." and ".." worked out on the text alone. With PWD at /a/b, "cd
// ../c" builds /a/b/../c and sets /a/c.
QvShell::StageResult QvShell::builtinCd(const std::vector<std::string>& argv, const std::string&)
{
    const bool dash = argv.size() > 1 && argv[1] == "-";
    const std::string target = dash ? envVar("OLDPWD") : argv.size() > 1 ? argv[1] : processHome();
    // Covers an empty OLDPWD, argument or HOME alike. It also guarantees the first character that
    // is read from logical below.
    if (target.empty())
        return failure("cd: HOME not set");
    const std::string abs = absolutePath(target);
    if (!QvFileInfo(abs).isDir())
        return failure("cd: " + target + ": No such file or directory");
    std::string refusal;
    // The directory and permission checks come before any state is changed, so a refused cd leaves
    // cwd, PWD and OLDPWD as they were.
    if (!zonePermits(abs, false, refusal))
        return failure("cd: " + refusal);
    std::string old = envVar("PWD");
    if (old.empty())
        old = cwd;
    std::string logical = target;
    // Backslashes become slashes, so that Windows spellings split into parts like the others.
    for (char& c : logical)
        if (c == '\\')
            c = '/';
    const bool drive = logical.size() >= 3 && logical[1] == ':' && logical[2] == '/';
    // A relative target continues from the old PWD; a leading slash or a drive such as "C:/" makes
    // it absolute.
    if (logical[0] != '/' && !drive)
        logical = old + "/" + logical;
    std::string prefix;
    // The drive is set aside so that ".." cannot remove it as if it were a directory, and it is
    // put back in front at the end.
    if (logical.size() >= 2 && logical[1] == ':') {
        prefix = logical.substr(0, 2);
        logical.erase(0, 2);
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= logical.size()) {
        size_t end = logical.find('/', at);
        if (end == std::string::npos)
            end = logical.size();
        const std::string part = logical.substr(at, end - at);
        if (part == "..") {
            // At the root there is nothing to remove, so a further ".." stays there.
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string pwd = prefix + "/";
    for (size_t i = 0; i < parts.size(); ++i)
        pwd += (i ? "/" : "") + parts[i];
    cwd = abs;
    vars["OLDPWD"] = old;
    vars["PWD"] = pwd;
    StageResult r;
    // Only "cd -" prints where it went, since the user did not name that directory.
    if (dash)
        r.out = pwd + "\n";
    return r;
}

std::string QvShell::processHome()
{
    // Read from the environment of the process, not from the shell's vars. getenv returns null for
    // an unset name, which must not reach std::string, so it becomes an empty text that builtinCd
    // refuses.
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

QvShell::StageResult QvShell::builtinPwd(const std::vector<std::string>&, const std::string&)
{
    const std::string pwd = envVar("PWD");
    StageResult r;
    // PWD is preferred, as it holds the path the way the user spelled it; cwd stands in while PWD
    // is empty.
    r.out = (pwd.empty() ? cwd : pwd) + "\n";
    return r;
}

QvShell::StageResult QvShell::builtinDirStack(const std::vector<std::string>& argv, const std::string&)
{
    if (argv[0] == "pushd") {
        const std::string dir = argv.size() > 1 ? argv[1] : processHome();
        const std::string abs = absolutePath(dir);
        if (!QvFileInfo(abs).isDir())
            return failure("pushd: 不是目录: " + dir);
        std::string refusal;
        if (!zonePermits(abs, false, refusal))
            return failure("pushd: " + refusal);
        // The directory being left goes on the stack only after both checks, so a refused pushd
        // changes nothing.
        dirStack.push_back(cwd);
        cwd = abs;
    } else if (argv[0] == "popd") {
        if (dirStack.empty())
            return failure("popd: 目录栈是空的");
        cwd = dirStack.back();
        dirStack.pop_back();
    }
    StageResult r;
    // All three commands end by listing the current directory, then the stack with its newest
    // entry first. From A, "pushd B" prints B and then A.
    r.out = cwd;
    for (auto it = dirStack.rbegin(); it != dirStack.rend(); ++it)
        r.out += " " + *it;
    r.out += "\n";
    return r;
}

QvShell::StageResult QvShell::builtinAlias(const std::vector<std::string>& argv, const std::string&)
{
    StageResult r;
    if (argv.size() < 2) {
        for (const auto& [name, value] : aliases)
            r.out += "alias " + name + "='" + value + "'\n";
        return r;
    }
    for (size_t i = 1; i < argv.size(); ++i) {
        const size_t eq = argv[i].find('=');
        // A word without '=' or with nothing before it defines no alias and is skipped without an
        // error.
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string value = argv[i].substr(eq + 1);
        // Takes off one matching pair of quotes that is still part of the value. The size test
        // keeps a lone quote from being treated as a pair.
        if (value.size() > 1 && (value[0] == '\'' || value[0] == '"') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        aliases[argv[i].substr(0, eq)] = value;
    }
    return r;
}

QvShell::StageResult QvShell::builtinUnalias(const std::vector<std::string>& argv, const std::string&)
{
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-a")
            aliases.clear();
        else
            aliases.erase(argv[i]);
    }
    return {};
}

QvShell::StageResult QvShell::builtinSource(const std::vector<std::string>& argv, const std::string&)
{
    if (argv.size() < 2)
        return failure("source: 缺少文件名");
    const std::string path = absolutePath(argv[1]);
    std::string text;
    std::string err;
    // The file is read only if the zone permits its path; whichever step fails leaves its reason
    // in err.
    if (!zonePermits(path, false, err) || !readWholeFile(path, text, err))
        return failure("source: " + err);
    // Remembered so that only a return raised while the file runs is taken back below, and not one
    // that was already pending.
    const bool returning = returnRequested;
    // The text runs in this same shell, so the variables and functions it defines stay available
    // to the caller.
    const Result run = exec(text, false);
    StageResult r;
    r.status = run.exitCode;
    // A `return` at the file's top level ends the file, not the caller.
    if (returnRequested && !returning) {
        returnRequested = false;
        r.status = returnStatus;
    }
    r.out = run.output;
    r.err = run.error;
    return r;
}

QvShell::StageResult QvShell::builtinExec(const std::vector<std::string>& argv, const std::string& input)
{
    if (argv.size() < 2)
        return {};
    for (size_t i = 1; i < argv.size(); ++i)
        if (!argv[i].empty() && argv[i][0] == '>')
            return {};
    const std::vector<std::string> command(argv.begin() + 1, argv.end());
    const std::string path = resolveProgram(command[0]);
    // When no program is found the script goes on after status 127, since no exit has been
    // requested yet.
    if (path.empty())
        return failure(command[0] + ": command not found", 127);
    StageResult r = runChecked(path, command, input, false);
    // A real exec replaces the shell and never comes back. Here the program runs to its end first,
    // and then the script is ended with the program's status.
    exitRequested = true;
    exitCode = r.status;
    return r;
}

QvShell::StageResult QvShell::builtinCommand(const std::vector<std::string>& argv, const std::string& input)
{
    size_t i = 1;
    bool lookup = false;
    // Words starting with a dash are passed over up to the first other word. -v and -V both turn
    // the call into a lookup that runs nothing.
    for (; i < argv.size() && !argv[i].empty() && argv[i][0] == '-'; ++i)
        lookup = lookup || argv[i] == "-v" || argv[i] == "-V";
    StageResult r;
    if (lookup) {
        for (; i < argv.size(); ++i) {
            const std::string& name = argv[i];
            // A name the shell itself knows is printed as it is, anything else as the path of its
            // program. A name that is not found sets status 1, but the names after it are still
            // looked up.
            if (isBuiltinName(name) || functions.count(name) || aliases.count(name)) {
                r.out += name + "\n";
                continue;
            }
            const std::string path = resolveProgram(name);
            if (path.empty())
                r.status = 1;
            else
                r.out += path + "\n";
        }
        return r;
    }
    if (i >= argv.size())
        return r;
    // Functions are passed over: `command ls` inside a function named ls reaches the program.
    const std::vector<std::string> command(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    bool handled = false;
    // Builtins are tried before programs, and handled tells whether one was found; an empty result
    // alone could not show that.
    r = runBuiltin(command[0], command, input, handled);
    if (handled)
        return r;
    const std::string path = resolveProgram(command[0]);
    if (path.empty())
        return failure(command[0] + ": command not found", 127);
    return runChecked(path, command, input, false);
}

QvShell::StageResult QvShell::builtinType(const std::vector<std::string>& argv, const std::string&)
{
    static const std::set<std::string> keywords = {"if", "then", "else", "elif", "fi", "for", "while", "until", "do",
        "done", "case", "esac", "in", "function", "select", "{", "}", "!", "[[", "]]"};
    // which shares this code but leaves functions and aliases out; builtins and keywords count for
    // both commands.
    const bool isType = argv[0] == "type";
    bool typeMode = false;
    bool pathMode = false;
    bool all = false;
    size_t i = 1;
    for (; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        // Letters are searched for anywhere in the word, so "-at" sets two modes at once. If both
        // t and p are given, t is served first.
        typeMode = typeMode || arg.find('t') != std::string::npos;
        pathMode = pathMode || arg.find('p') != std::string::npos;
        all = all || arg.find('a') != std::string::npos;
    }
    StageResult r;
    for (; i < argv.size(); ++i) {
        const std::string& name = argv[i];
        const bool function = isType && functions.count(name);
        const auto alias = isType ? aliases.find(name) : aliases.end();
        const bool builtin = isBuiltinName(name);
        const bool keyword = keywords.count(name) != 0;
        const std::string path = resolveProgram(name);
        if (typeMode) {
            // The order of these tests is the precedence: a function hides an alias of the same
            // name, and so on down to a program file. Only the first kind that fits is printed.
            const char* kind = function  ? "function"
                : alias != aliases.end() ? "alias"
                : builtin                ? "builtin"
                : keyword                ? "keyword"
                : !path.empty()          ? "file"
                                         : nullptr;
            if (kind)
                r.out += std::string(kind) + "\n";
            else
                r.status = 1;
            continue;
        }
        if (pathMode) {
            // A path is given only when nothing in the shell itself claims the name; otherwise
            // status 1 is set and nothing is printed for it.
            if (function || alias != aliases.end() || builtin || keyword || path.empty())
                r.status = 1;
            else
                r.out += path + "\n";
            continue;
        }
        // Collected in the same order of precedence as above, so that the first line is the
        // leading meaning and -a shows the others after it.
        std::vector<std::string> lines;
        if (function)
            lines.push_back(name + " is a function\n");
        if (alias != aliases.end())
            lines.push_back(name + " is aliased to `" + alias->second + "'\n");
        if (builtin)
            lines.push_back(name + " is a shell builtin\n");
        if (keyword)
            lines.push_back(name + " is a shell keyword\n");
        if (!path.empty())
            lines.push_back(name + " is " + path + "\n");
        if (lines.empty()) {
            r.out += name + ": not found\n";
            r.status = 1;
            continue;
        }
        // lines has at least one entry here, as the empty case was handled just before.
        for (size_t k = 0; k < (all ? lines.size() : 1); ++k)
            r.out += lines[k];
    }
    return r;
}

QvShell::StageResult QvShell::builtinKill(const std::vector<std::string>& argv, const std::string&)
{
    // Only words starting with a dash pass, so "kill -l" succeeds and does nothing, while "kill -9
    // 123" is refused at 123. No signal is sent in either case.
    for (size_t i = 1; i < argv.size(); ++i)
        if (argv[i].empty() || argv[i][0] != '-')
            return failure("kill: 不支持按 pid 杀进程(终端不跟踪进程归属, 判不出这个 pid 是不是自己起的)。"
                           "要限时请给 terminal_run 设 timeout_ms, 或在命令里自己加超时");
    return {};
}
