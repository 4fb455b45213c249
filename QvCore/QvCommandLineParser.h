/*
 * Declares a parser that binds command-line options and positional arguments to variables owned by
 * the caller. Typed overloads take the destination pointer, and the private helpers below them
 * take the same thing as a type number and an untyped pointer, the form in which a CommandValue
 * keeps it. Options and positionals sit in two separate lists of such records. Variables have to
 * be registered before parse() is called and must still exist while it runs.
 */
#pragma once

#include <string>
#include <vector>

struct QvCommandLineOption
{
    QvCommandLineOption() = default;
    QvCommandLineOption(std::string name, std::string shortName, std::string help, bool required);

    std::string name;
    std::string shortName;
    std::string help;
    // Options may be left out by default, whereas a QvCommandLineArgument is required unless told
    // otherwise.
    bool required = false;
};

struct QvCommandLineArgument
{
    std::string name;
    std::string text;
    bool required = true;
};

// Reads a command line into variables registered beforehand. Help ends the
// process with code 0, every error prints the usage and ends it with code 1.
class QvCommandLineParser
{
public:
    struct CommandValue
    {
        // Tells which type `value` points to. The void pointer carries no type of its own, so the
        // two must always be set together and agree.
        int type = 0;
        void* value = nullptr;
        bool provided = false;
        bool required = false;
        std::string name;
        std::string shortName;
        std::string help;
        std::vector<std::string> enumValues;
    };

    // The implicit copy of a parser copies the raw destination pointers too, so both parsers would
    // refer to the same caller variables.
    QvCommandLineParser() = default;

    void setDescription(const std::string& text);

    void addOption(const QvCommandLineOption& option, std::string* variable);
    // The pointer's type picks the overload, so a destination of another type, such as float or
    // long, does not compile.
    void addOption(const QvCommandLineOption& option, int* variable);
    void addOption(const QvCommandLineOption& option, double* variable);
    void addOption(const QvCommandLineOption& option, bool* variable);
    // The destination is a string, so an enum value reaches the caller as text, not as an index
    // into enumValues.
    void addEnumOption(
        const QvCommandLineOption& option, std::string* variable, const std::vector<std::string>& enumValues);

    void addOption(const std::string& names, std::string* variable, bool required);
    void addOption(const std::string& names, int* variable, bool required);
    void addOption(const std::string& names, double* variable, bool required);
    void addOption(const std::string& names, bool* variable, bool required);
    void addEnumOption(
        const std::string& names, std::string* variable, const std::vector<std::string>& enumValues, bool required);

    void addArgument(const QvCommandLineArgument& argument, std::string* variable);
    void addArgument(const QvCommandLineArgument& argument, int* variable);
    void addArgument(const QvCommandLineArgument& argument, double* variable);
    void addArgument(const QvCommandLineArgument& argument, bool* variable);
    void addArgument(const std::string& name, std::string* variable, bool required);
    void addArgument(const std::string& name, int* variable, bool required);
    void addArgument(const std::string& name, double* variable, bool required);
    void addArgument(const std::string& name, bool* variable, bool required);
    void addArgumentValue(const CommandValue& entry);

    QvCommandLineOption parseOptionName(const std::string& names);
    std::string optionName(const CommandValue& entry) const;
    std::string usage() const;
    void printHelp() const;

    bool parse(int argc, char** argv);
    bool parse(const std::string& text);
    bool parseOptions(const std::string& text);
    std::string errorString() const;
    bool isOptionProvided(const std::string& name);
    bool isArgumentProvided(const std::string& name) const;
    CommandValue* getOptionValue(const std::string& name);
    bool assignOptionValue(CommandValue* entry, const std::string& name, const std::string& text);
    bool valueToPosArg(const std::string& text, int index);
    // Being noreturn, it lets callers omit a return value after it; an implementation that did
    // return would be undefined behaviour.
    [[noreturn]] void reportError(const std::string& message);

private:
    void addOptionValue(const QvCommandLineOption& option, int type, void* variable);
    void addArgumentOf(const QvCommandLineArgument& argument, int type, void* variable);
    std::string typeNote(const CommandValue& entry) const;

    std::string description;
    std::string programName;
    std::vector<CommandValue> options;
    std::vector<CommandValue> positionals;
    std::string errorText;
};
