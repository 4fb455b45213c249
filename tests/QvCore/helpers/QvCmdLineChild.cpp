// Child program for the command-line tests: registers the option set named by
// QV_CMDLINE_SETUP, parses its own command line and prints what it read.
#include "QvCore/QvCommandLineParser.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Without the variable the child behaves as the "full" setup.
std::string setupName()
{
    const char* name = std::getenv("QV_CMDLINE_SETUP");
    return name ? name : "full";
}

// The variables hold the defaults, and the parser writes through the pointers it was given. An
// option that is not on the command line therefore prints its starting value, such as ratio=0.5 or
// mode=fast.
int runFull(int argc, char** argv, const std::string& setup)
{
    std::string config;
    bool verbose = false, a = false, b = false;
    int count = 0;
    double ratio = 0.5;
    std::string mode = "fast";
    std::string input = "none";
    QvCommandLineParser parser;
    parser.setDescription("demo tool");
    parser.addOption(QvCommandLineOption("--config", "-c", "config file", false), &config);
    parser.addOption(QvCommandLineOption("--verbose", "-v", "be chatty", false), &verbose);
    parser.addOption(QvCommandLineOption("--count", "-n", "how many", false), &count);
    parser.addOption(QvCommandLineOption("--ratio", "-r", "", false), &ratio);
    parser.addEnumOption(QvCommandLineOption("--mode", "-m", "speed", false), &mode, {"fast", "slow"});
    parser.addOption("-a", &a, false);
    parser.addOption("-b, --bee", &b, false);
    parser.addArgument("input", &input, false);
    // The "text" and "options" setups take their input from QV_CMDLINE_TEXT, which must be set for
    // them; argv is then left unread.
    if (setup == "text")
        parser.parse(std::getenv("QV_CMDLINE_TEXT"));
    else if (setup == "options")
        parser.parseOptions(std::getenv("QV_CMDLINE_TEXT"));
    else
        parser.parse(argc, argv);
    // The three digits after "given" tell a value that was passed from a default that happens to
    // be equal. They ask by long name, by short name and by argument name, so a run with only
    // --count prints 010.
    std::printf("config=%s verbose=%d count=%d ratio=%g mode=%s a=%d b=%d input=%s given=%d%d%d\n", config.c_str(),
        verbose, count, ratio, mode.c_str(), a, b, input.c_str(), parser.isOptionProvided("--config"),
        parser.isOptionProvided("-n"), parser.isArgumentProvided("input"));
    std::printf("usage=%s\n", parser.usage().c_str());
    return 0;
}

// Mixes both ways of registering a required option, by object and by bare name. The result line
// appears only if parse() returns; level prints 7 when it is left out.
int runRequired(int argc, char** argv)
{
    std::string config, name, input;
    int level = 7;
    QvCommandLineParser parser;
    parser.addOption(QvCommandLineOption("--config", "-c", "config file", true), &config);
    parser.addOption("--name", &name, true);
    parser.addArgument("input", &input, true);
    parser.addArgument("level", &level, false);
    parser.parse(argc, argv);
    std::printf("config=%s name=%s input=%s level=%d\n", config.c_str(), name.c_str(), input.c_str(), level);
    return 0;
}

// Positional values have no names on the command line, so the order of these registrations decides
// which variable each one fills. One target of each type shows how the text is converted.
int runPositional(int argc, char** argv)
{
    int num = 0;
    double frac = 0;
    bool flag = false;
    std::string rest;
    QvCommandLineParser parser;
    parser.addArgument("num", &num, false);
    parser.addArgument("frac", &frac, false);
    parser.addArgument("flag", &flag, false);
    parser.addArgument(QvCommandLineArgument{"rest", "ignored", false}, &rest);
    parser.parse(argc, argv);
    std::printf("num=%d frac=%g flag=%d rest=%s\n", num, frac, flag, rest.c_str());
    return 0;
}

// Prints nothing itself, so all output comes from the parser. The "empty" setup matches no branch
// and parses with nothing registered.
int runHelpOnly(int argc, char** argv, const std::string& setup)
{
    std::string config;
    bool init = false;
    int count = 0;
    QvCommandLineParser parser;
    if (setup == "example") {
        parser.addOption(QvCommandLineOption("--config", "-c", "config file", false), &config);
        parser.addOption(QvCommandLineOption("--init", "", "write defaults", false), &init);
    } else if (setup == "count") {
        parser.addOption(QvCommandLineOption("--count", "-n", "count", true), &count);
    } else if (setup == "narrow") {
        parser.addOption("-x", &init, false);
        parser.addOption("--y", &count, false);
    }
    parser.parse(argc, argv);
    return 0;
}

// Registration mistakes, each ending the process through an assertion.
int runMistake(const std::string& setup)
{
    std::string text;
    bool flag = false;
    QvCommandLineParser parser;
    // The spelling of a name is checked while the option object is built, so a temporary is enough
    // and no parser takes part in these first two cases.
    if (setup == "bad-name")
        QvCommandLineOption("config", "", "", false);
    else if (setup == "bad-short")
        QvCommandLineOption("--config", "c", "", false);
    else if (setup == "bad-enum")
        parser.addEnumOption(QvCommandLineOption("--mode", "", "", false), &text, {});
    else if (setup == "bad-order") {
        // An optional argument may follow a required one, but a required one may not follow an
        // optional one. The second call has to pass and the third has to fail.
        parser.addArgument("first", &text, true);
        parser.addArgument("second", &text, false);
        std::printf("optional after required accepted\n");
        // A process ended by an abort does not flush its buffered output, so without this the line
        // proving that the second call passed could be lost.
        std::fflush(stdout);
        parser.addArgument("third", &text, true);
    } else if (setup == "bad-word")
        parser.addOption("v", &flag, false);
    else if (setup == "bad-long-short")
        parser.addOption("-ab", &flag, false);
    else if (setup == "bad-parts")
        parser.addOption("-a,--b,--c", &flag, false);
    else if (setup == "unknown-provided")
        parser.isOptionProvided("--nope");
    else if (setup == "no-args")
        parser.parse(std::string("  \"\" "));
    // Reached only when no assertion ended the process, so this status tells the parent that the
    // mistake went unnoticed.
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string setup = setupName();
    if (setup == "full" || setup == "text" || setup == "options")
        return runFull(argc, argv, setup);
    if (setup == "required")
        return runRequired(argc, argv);
    if (setup == "positional")
        return runPositional(argc, argv);
    if (setup == "example" || setup == "count" || setup == "narrow" || setup == "empty")
        return runHelpOnly(argc, argv, setup);
    // A setup name that is not known also ends up here, matches no case and exits with 3 instead
    // of passing for a success.
    return runMistake(setup);
}
