/*
 * Parses command line arguments straight into variables the caller owns. Registration pairs each
 * option or positional argument with a type tag and an untyped pointer; parse then walks the
 * arguments, finds the entry by name or position, converts the text and writes through the
 * pointer. The bound variables must therefore outlive both parse and printHelp, which reads them
 * for the defaults it shows. Options come before positional arguments: from the first positional
 * on, everything is positional. Bad user input prints the usage and ends the process, while
 * mistakes in the registration are reported as failed checks.
 */
#include "QvCore/QvCommandLineParser.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The tag records which pointer type went into the untyped pointer, and each cast back relies on
// it. KindString and KindEnum both stand for a std::string. A new kind needs a case wherever the
// type is switched on, or it falls into a default branch.
enum Kind {
    KindString = 0,
    KindInt = 1,
    KindDouble = 2,
    KindBool = 3,
    KindEnum = 4,
};

void printToLog(std::string text)
{
    // The help text ends in a newline and the error text does not; at most one is cut.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    qvInfo().noquote() << text;
    std::fflush(stdout);
}

std::string padded(const std::string& text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

std::string fixedSix(double value)
{
    // The largest double has 309 digits before the point; with sign, point, six decimals and the
    // final zero that is 318 bytes, so no finite value is cut short.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", value);
    return buf;
}

// Splits at spaces outside double quotes and drops the quotes themselves, so --name="a b" becomes
// the single token --name=a b. Tabs do not separate, there is no escape for a quote, and an
// unclosed quote runs to the end of the text.
std::vector<std::string> tokenize(const std::string& text)
{
    std::vector<std::string> tokens;
    std::string current;
    bool inQuotes = false;
    for (char c : text) {
        if (c == '"') {
            inQuotes = !inQuotes;
        } else if (c == ' ' && !inQuotes) {
            // Runs of spaces add no empty tokens, and neither does a pair of quotes with nothing
            // inside.
            if (!current.empty())
                tokens.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        tokens.push_back(current);
    return tokens;
}

// Serves the overloads that take the names as one string, such as "-p,--port". These options carry
// no help text of their own, so printHelp falls back to the long name.
QvCommandLineOption namedOption(QvCommandLineParser& parser, const std::string& names, bool required)
{
    QvCommandLineOption option = parser.parseOptionName(names);
    option.required = required;
    return option;
}

// Converts the text for an int or double entry and stores it; false when it does not convert.
bool storeNumber(const QvCommandLineParser::CommandValue& entry, const std::string& text)
{
    // The bound variable is written only after a successful conversion; a text that fails leaves
    // it as it was.
    bool ok = false;
    if (entry.type == KindDouble) {
        const double value = str_toDouble(text, &ok);
        if (ok)
            *static_cast<double*>(entry.value) = value;
    } else {
        const int value = str_toInt(text, &ok, 10);
        if (ok)
            *static_cast<int*>(entry.value) = value;
    }
    return ok;
}

} // namespace

QvCommandLineOption::QvCommandLineOption(std::string name, std::string shortName, std::string help, bool required)
{
    // The checks read the parameters and so must come before the moves below, which leave them
    // unspecified. A long name is mandatory here; an option with just a short name can come only
    // through parseOptionName.
    QV_ASSERT_X(str_startsWith(name, "--", true), "name should starts with --");
    QV_ASSERT_X(shortName.empty() || str_startsWith(shortName, "-", true), "short name should starts with -");
    this->name = std::move(name);
    this->shortName = std::move(shortName);
    this->help = std::move(help);
    this->required = required;
}

void QvCommandLineParser::setDescription(const std::string& text) { description = text; }

// Each typed overload passes the tag that matches its pointer; a mismatch would make parse write
// through the wrong type. Names are not compared with earlier entries.
void QvCommandLineParser::addOptionValue(const QvCommandLineOption& option, int type, void* variable)
{
    CommandValue entry;
    entry.type = type;
    entry.value = variable;
    entry.required = option.required;
    entry.name = option.name;
    entry.shortName = option.shortName;
    entry.help = option.help;
    options.push_back(std::move(entry));
}

void QvCommandLineParser::addOption(const QvCommandLineOption& option, std::string* variable)
{
    addOptionValue(option, KindString, variable);
}

void QvCommandLineParser::addOption(const QvCommandLineOption& option, int* variable)
{
    addOptionValue(option, KindInt, variable);
}

void QvCommandLineParser::addOption(const QvCommandLineOption& option, double* variable)
{
    addOptionValue(option, KindDouble, variable);
}

void QvCommandLineParser::addOption(const QvCommandLineOption& option, bool* variable)
{
    addOptionValue(option, KindBool, variable);
}

void QvCommandLineParser::addEnumOption(
    const QvCommandLineOption& option, std::string* variable, const std::vector<std::string>& enumValues)
{
    QV_ASSERT_X(enumValues.size() > 0, "enumValues.size() > 0");
    addOptionValue(option, KindEnum, variable);
    // The entry just appended is the last one, so this must directly follow addOptionValue.
    options.back().enumValues = enumValues;
}

void QvCommandLineParser::addOption(const std::string& names, std::string* variable, bool required)
{
    addOption(namedOption(*this, names, required), variable);
}

void QvCommandLineParser::addOption(const std::string& names, int* variable, bool required)
{
    addOption(namedOption(*this, names, required), variable);
}

void QvCommandLineParser::addOption(const std::string& names, double* variable, bool required)
{
    addOption(namedOption(*this, names, required), variable);
}

void QvCommandLineParser::addOption(const std::string& names, bool* variable, bool required)
{
    addOption(namedOption(*this, names, required), variable);
}

void QvCommandLineParser::addEnumOption(
    const std::string& names, std::string* variable, const std::vector<std::string>& enumValues, bool required)
{
    addEnumOption(namedOption(*this, names, required), variable, enumValues);
}

// The counterpart of addOptionValue for positional arguments. The order of these calls is the
// order in which parse fills the entries.
void QvCommandLineParser::addArgumentOf(const QvCommandLineArgument& argument, int type, void* variable)
{
    CommandValue entry;
    entry.type = type;
    entry.value = variable;
    entry.required = argument.required;
    entry.name = argument.name;
    addArgumentValue(entry);
}

void QvCommandLineParser::addArgument(const QvCommandLineArgument& argument, std::string* variable)
{
    addArgumentOf(argument, KindString, variable);
}

void QvCommandLineParser::addArgument(const QvCommandLineArgument& argument, int* variable)
{
    addArgumentOf(argument, KindInt, variable);
}

void QvCommandLineParser::addArgument(const QvCommandLineArgument& argument, double* variable)
{
    addArgumentOf(argument, KindDouble, variable);
}

void QvCommandLineParser::addArgument(const QvCommandLineArgument& argument, bool* variable)
{
    addArgumentOf(argument, KindBool, variable);
}

void QvCommandLineParser::addArgument(const std::string& name, std::string* variable, bool required)
{
    addArgument(QvCommandLineArgument{name, {}, required}, variable);
}

void QvCommandLineParser::addArgument(const std::string& name, int* variable, bool required)
{
    addArgument(QvCommandLineArgument{name, {}, required}, variable);
}

void QvCommandLineParser::addArgument(const std::string& name, double* variable, bool required)
{
    addArgument(QvCommandLineArgument{name, {}, required}, variable);
}

void QvCommandLineParser::addArgument(const std::string& name, bool* variable, bool required)
{
    addArgument(QvCommandLineArgument{name, {}, required}, variable);
}

void QvCommandLineParser::addArgumentValue(const CommandValue& entry)
{
    // A required argument after an optional one could never be reached.
    QV_ASSERT_X(!entry.required || positionals.empty() || positionals.back().required, "0");
    positionals.push_back(entry);
}

// Takes one or two names in either order and tells them apart by their dashes: "-p, --port" gives
// the short name -p and the long name --port. Spaces around the comma are trimmed.
QvCommandLineOption QvCommandLineParser::parseOptionName(const std::string& names)
{
    const std::vector<std::string> parts = str_split(names, ",", Qv::SkipEmptyParts);
    QV_ASSERT_X(parts.size() > 0 && parts.size() <= 2, "parts.size() > 0 && parts.size() <= 2");
    QvCommandLineOption option;
    for (const std::string& part : parts) {
        const std::string trimmed = str_trimmed(part);
        if (trimmed.size() == 2 && trimmed[0] == '-') {
            option.shortName = trimmed;
        } else if (trimmed.size() >= 3 && str_startsWith(trimmed, "--", true)) {
            option.name = trimmed;
        } else if (trimmed.size() >= 3 && trimmed[0] == '-') {
            // A name such as -port is refused here, although the QvCommandLineOption constructor
            // accepts it as a short name.
            qvassert_log(__FILE__, __LINE__, "trimmed.size() == 2");
        } else {
            qvassert_log(__FILE__, __LINE__, "false");
        }
    }
    return option;
}

std::string QvCommandLineParser::optionName(const CommandValue& entry) const
{
    if (!entry.shortName.empty() && !entry.name.empty())
        return entry.shortName + ", " + entry.name;
    return entry.shortName.empty() ? entry.name : entry.shortName;
}

std::string QvCommandLineParser::usage() const
{
    std::string text = "usage: " + programName;
    if (!options.empty())
        text += " [options]";
    for (const CommandValue& entry : positionals)
        text += entry.required ? " <" + entry.name + ">" : " [" + entry.name + "]";
    return text;
}

// The default shown is whatever the bound variable holds when the help is printed, so callers set
// it before parsing. The variable is read for a required entry as well, although its value is then
// left out.
std::string QvCommandLineParser::typeNote(const CommandValue& entry) const
{
    std::string word;
    std::string current;
    switch (entry.type) {
    case KindInt:
        word = "int";
        current = std::to_string(*static_cast<int*>(entry.value));
        break;
    case KindDouble:
        word = "float";
        current = fixedSix(*static_cast<double*>(entry.value));
        break;
    case KindBool:
        word = "bool";
        current = *static_cast<bool*>(entry.value) ? "true" : "false";
        break;
    case KindEnum:
        word = "enum{" + str_join(entry.enumValues, ", ") + "}";
        current = inQuotes(*static_cast<std::string*>(entry.value));
        break;
    default:
        word = "string";
        current = inQuotes(*static_cast<std::string*>(entry.value));
        break;
    }
    return " (" + word + (entry.required ? "" : ", default = " + current) + ")";
}

void QvCommandLineParser::printHelp() const
{
    std::string text;
    if (!description.empty())
        text += programName + " - " + description + "\n\n";
    text += usage() + "\n\n";
    if (!options.empty()) {
        text += "options:\n";
        size_t width = 0;
        for (const CommandValue& entry : options)
            width = std::max(width, optionName(entry).size());
        text += "  " + padded("-h, --help", width) + ": show this help message and exit\n";
        for (const CommandValue& entry : options)
            text += "  " + padded(optionName(entry), width) + ": " + (entry.help.empty() ? entry.name : entry.help)
                + typeNote(entry) + "\n";
    }
    if (!positionals.empty()) {
        if (!options.empty())
            text += "\n";
        text += "position arguments:\n";
        for (const CommandValue& entry : positionals)
            text += (entry.required ? "  <" + entry.name + ">" : "  [" + entry.name + "]") + ": " + entry.name
                + typeNote(entry) + "\n";
    }
    printToLog(text);
}

// Returns false only when argc is below 1 and the failed check returns. Errors in the arguments do
// not come back to the caller, because reportError ends the process.
bool QvCommandLineParser::parse(int argc, char** argv)
{
    if (argc < 1) {
        qvassert_log(__FILE__, __LINE__, "argc >= 1");
        return false;
    }
    programName = QvFileInfo(argv[0]).fileName();
    // Help is answered here only as the sole argument. It exits with status 0 before this parse
    // writes any variable, so the defaults shown are still the caller's.
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        printHelp();
        std::exit(0);
    }
    errorText.clear();
    for (CommandValue& entry : options)
        entry.provided = false;

    int index = 0;
    bool positionalMode = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasNext = i + 1 < argc;
        // The first argument without a dash switches to positional mode for good. A negative
        // number can thus be a positional value only after another positional; as the first one,
        // -5 would be looked up as an option.
        if (positionalMode || arg.empty() || arg[0] != '-') {
            valueToPosArg(arg, index++);
            positionalMode = true;
            continue;
        }
        if (arg == "-")
            reportError("Invalid argument: " + arg);
        const size_t eq = arg.find('=');
        // Decides between one whole option and a run of short ones. Two characters, a double dash,
        // an equals sign or an exact match with a registered name mean a whole option; the exact
        // match lets a short name of several letters work. Anything else, such as -vp80, goes to
        // the loop below.
        if (arg.size() <= 2 || arg[1] == '-' || eq != std::string::npos || getOptionValue(arg)) {
            // Without an equals sign eq is npos, and substr then takes the whole argument.
            const std::string name = arg.substr(0, eq);
            CommandValue* entry = getOptionValue(name);
            if (!entry)
                reportError("unrecognized arguments: " + name);
            if (entry->type == KindBool) {
                bool& flag = *static_cast<bool*>(entry->value);
                flag = true;
                if (eq != std::string::npos) {
                    // After an equals sign only the exact text true sets the flag; any other text
                    // clears it.
                    flag = arg.substr(eq + 1) == "true";
                } else if (hasNext && (std::string(argv[i + 1]) == "true" || std::string(argv[i + 1]) == "false")) {
                    // A following true or false belongs to the flag and is consumed, so it cannot
                    // serve as the first positional argument. Any other next argument is left for
                    // the following round.
                    flag = std::string(argv[++i]) == "true";
                }
            } else {
                // The value after the equals sign may be empty. Otherwise the next argument is
                // taken whatever it looks like, so --offset -5 works, and so would a following
                // option name.
                std::string value;
                if (eq != std::string::npos)
                    value = arg.substr(eq + 1);
                else if (hasNext)
                    value = argv[++i];
                else
                    reportError("missing value for option " + name);
                assignOptionValue(entry, name, value);
            }
            entry->provided = true;
            continue;
        }
        // Bool options set their flag and let the run go on; the first option of another type
        // takes the rest as its value and ends it. With v a bool and p an int, -vp80 sets v and
        // stores 80 in p, and -vp 80 does the same through the next argument.
        for (size_t j = 1; j < arg.size(); ++j) {
            const std::string name = std::string("-") + arg[j];
            CommandValue* entry = getOptionValue(name);
            if (!entry)
                reportError("unrecognized arguments: " + name);
            entry->provided = true;
            if (entry->type == KindBool) {
                *static_cast<bool*>(entry->value) = true;
                continue;
            }
            std::string value = arg.substr(j + 1);
            if (value.empty()) {
                if (!hasNext)
                    reportError("missing value for option " + name);
                value = argv[++i];
            }
            assignOptionValue(entry, name, value);
            break;
        }
    }

    // Checked once all arguments are consumed, since the options may come in any order.
    for (const CommandValue& entry : options)
        if (entry.required && !entry.provided)
            reportError("missing required option: " + optionName(entry));
    for (size_t j = 0; j < positionals.size(); ++j)
        if (positionals[j].required && !positionals[j].provided)
            reportError("missing required positional argument #" + std::to_string(j) + ": " + positionals[j].name);
    return true;
}

// The first token stands for the program name and is not parsed as an argument. An empty text
// gives no tokens and so fails the argc check.
bool QvCommandLineParser::parse(const std::string& text)
{
    std::vector<std::string> tokens = tokenize(text);
    std::vector<char*> argv;
    for (std::string& token : tokens)
        argv.push_back(token.data());
    // The pointers lead into the token strings, which must stay unchanged until parse returns. The
    // closing null mirrors the argv of main and is not counted in argc.
    argv.push_back(nullptr);
    return parse(static_cast<int>(tokens.size()), argv.data());
}

// The prefix fills the place of the program name, so the text can begin with the first option. It
// also appears as the program name in usage and help.
bool QvCommandLineParser::parseOptions(const std::string& text) { return parse("parseOptions " + text); }

std::string QvCommandLineParser::errorString() const { return errorText; }

// Takes the name with its dashes, short or long. Asking for an option that was not registered is a
// failed check, whereas isArgumentProvided simply answers false for an unknown name.
bool QvCommandLineParser::isOptionProvided(const std::string& name)
{
    const CommandValue* entry = getOptionValue(name);
    if (!entry) {
        qvassert_log(__FILE__, __LINE__, "cmd");
        return false;
    }
    return entry->provided;
}

bool QvCommandLineParser::isArgumentProvided(const std::string& name) const
{
    for (const CommandValue& entry : positionals)
        if (entry.name == name)
            return entry.provided;
    return false;
}

// Compares the short and the long name exactly, dashes included. When a name was registered twice,
// the earlier entry wins.
QvCommandLineParser::CommandValue* QvCommandLineParser::getOptionValue(const std::string& name)
{
    for (CommandValue& entry : options)
        if (entry.shortName == name || entry.name == name)
            return &entry;
    return nullptr;
}

// The name is the one the user typed and serves the error messages. Bool options are stored by
// parse itself and fall through to the default branch here.
bool QvCommandLineParser::assignOptionValue(CommandValue* entry, const std::string& name, const std::string& text)
{
    if (!entry)
        return false;
    switch (entry->type) {
    case KindDouble:
    case KindInt:
        if (!storeNumber(*entry, text))
            reportError("option " + name
                + (entry->type == KindDouble ? " requires an double, got " : " requires an integer, got ")
                + inQuotes(text));
        break;
    case KindString: *static_cast<std::string*>(entry->value) = str_ensure_utf8(text); break;
    case KindEnum: {
        const std::string value = str_ensure_utf8(text);
        // The text is compared exactly, case included, after its conversion to UTF-8, while the
        // candidates are used as they were registered.
        bool allowed = false;
        for (const std::string& candidate : entry->enumValues)
            allowed = allowed || candidate == value;
        if (!allowed)
            reportError("option " + name + " must be one of {" + str_join(entry->enumValues, ", ") + "}, got "
                + inQuotes(text));
        *static_cast<std::string*>(entry->value) = value;
        break;
    }
    default: break;
    }
    return true;
}

// The index counts from 0, and the messages show it that way: the first argument is #0. One value
// beyond the registered arguments is an error.
bool QvCommandLineParser::valueToPosArg(const std::string& text, int index)
{
    if (index >= static_cast<int>(positionals.size()))
        reportError("too many positional arguments, Expected at most " + std::to_string(positionals.size())
            + " positional argument(s)");
    CommandValue& entry = positionals[index];
    const std::string prefix = "positional argument #" + std::to_string(index) + ": " + entry.name;
    switch (entry.type) {
    case KindDouble:
    case KindInt:
        if (!storeNumber(entry, text))
            reportError(prefix + (entry.type == KindDouble ? " requires an double, got " : " requires an int, got ")
                + inQuotes(text));
        break;
    case KindBool:
        // Stricter than the option form: four spellings are accepted, and any other text is an
        // error instead of false.
        if (text != "true" && text != "1" && text != "false" && text != "0")
            reportError(prefix + " requires an bool, got " + inQuotes(text));
        *static_cast<bool*>(entry.value) = text == "true" || text == "1";
        break;
    default: *static_cast<std::string*>(entry.value) = str_ensure_utf8(text); break;
    }
    entry.provided = true;
    return true;
}

// Does not return, and its callers depend on that: they use the looked-up entry or the converted
// value right after it without another check. Replacing the exit with a return would let them go
// on with a null entry or an index out of range. Status 1 sets this end apart from the help's 0.
void QvCommandLineParser::reportError(const std::string& message)
{
    errorText = message;
    printToLog(usage() + "\n" + message);
    std::exit(1);
}
