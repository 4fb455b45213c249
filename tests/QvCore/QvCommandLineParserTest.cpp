/*
 * Tests the command line parser from outside: each case starts the helper program QvCmdLineChild,
 * since parse errors and help end the process and failed assertions abort it. The setup name
 * reaches the child through an environment variable, the arguments through its command line; its
 * wait status and output come back as an Outcome. checkCases compares exit code and trimmed output
 * for whole tables, and values builds the text expected for the "full" set. Tests about signals,
 * the log level or a command line given as one text call runChild directly.
 */
#include "TestOracle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string kCmdLineChild = std::string(QV_TEST_BINARY_DIR) + "/helpers/QvCmdLineChild";
// Ends in a line break so that an error message can follow it directly; values cuts that break
// again because checkCases trims the real output.
const std::string kUsage = "usage: QvCmdLineChild [options] [input]\n";

struct Case
{
    std::string setup;
    std::vector<std::string> args;
    int exitCode;
    std::string output; // whole standard output, trailing line breaks cut
};

// exec replaces the shell, and env in turn becomes the child, so the status is the child's own and
// a SIGABRT stays visible as a signal. Arguments are quoted here, but setup and extraEnv are
// pasted in as they are, so a caller must quote values with spaces itself.
QvTestOracle::Outcome runChild(
    const std::string& setup, const std::vector<std::string>& args, const std::string& extraEnv = "")
{
    std::string command = "exec env QV_CMDLINE_SETUP=" + setup + " " + extraEnv + " " + kCmdLineChild;
    for (const auto& arg : args)
        command += " " + QvTestOracle::shellQuote(arg);
    return QvTestOracle::runRaw(command);
}

std::string trimmed(std::string text)
{
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Builds the child's expected report from "name=value" fields separated by semicolons. The digits
// in given stand for config, count and input, 1 when present on the command line:
// values("count=5", "010") changes count alone and ends its first line in "input=none given=010".
std::string values(const std::string& fields, const std::string& given = "000")
{
    // Defaults of the "full" set, overridden by the fields given.
    std::vector<std::pair<std::string, std::string>> all = {{"config", ""}, {"verbose", "0"}, {"count", "0"},
        {"ratio", "0.5"}, {"mode", "fast"}, {"a", "0"}, {"b", "0"}, {"input", "none"}};
    size_t pos = 0;
    while (pos < fields.size()) {
        size_t end = fields.find(';', pos);
        if (end == std::string::npos)
            end = fields.size();
        const std::string field = fields.substr(pos, end - pos);
        // Splits at the first '=', so a value may contain one. A name that is not in the list is
        // ignored without notice.
        const size_t eq = field.find('=');
        for (auto& [name, value] : all)
            if (name == field.substr(0, eq))
                value = field.substr(eq + 1);
        pos = end + 1;
    }
    std::string line;
    for (const auto& [name, value] : all)
        line += name + "=" + value + " ";
    return line + "given=" + given + "\n" + "usage=" + trimmed(kUsage);
}

void checkCases(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& arg : c.args)
            shown += "[" + arg + "] ";
        const auto outcome = runChild(c.setup, c.args);
        // The exit code has a meaning only after a normal exit. A failure here leaves this helper,
        // so the remaining cases of the table are skipped.
        ASSERT_TRUE(WIFEXITED(outcome.status)) << shown;
        EXPECT_EQ(WEXITSTATUS(outcome.status), c.exitCode) << shown;
        EXPECT_EQ(trimmed(outcome.output), c.output) << shown;
    }
}

} // namespace

TEST(QvCommandLineParser, OptionSyntaxTable)
{
    // A value is the rest of the option's word or the next word, even one starting with a dash. In
    // a group, flags may precede an option with a value: "-an5" sets a and gives count 5. A
    // repeated option keeps the last value, blanks around a number are dropped, and "--config="
    // counts as given although its value is empty.
    checkCases({
        {"full", {}, 0, values("")},
        {"full", {"--config=x.json", "-v"}, 0, values("config=x.json;verbose=1", "100")},
        {"full", {"-c", "a.json"}, 0, values("config=a.json", "100")},
        {"full", {"-ca.json"}, 0, values("config=a.json", "100")},
        {"full", {"--config", "-dash"}, 0, values("config=-dash", "100")},
        {"full", {"--config="}, 0, values("", "100")},
        {"full", {"-n5"}, 0, values("count=5", "010")},
        {"full", {"-n", "5"}, 0, values("count=5", "010")},
        {"full", {"--count=5"}, 0, values("count=5", "010")},
        {"full", {"--count", "5"}, 0, values("count=5", "010")},
        {"full", {"-n", "-5"}, 0, values("count=-5", "010")},
        {"full", {"-n-5"}, 0, values("count=-5", "010")},
        {"full", {"--count=-5"}, 0, values("count=-5", "010")},
        {"full", {"--count= 42 "}, 0, values("count=42", "010")},
        {"full", {"-n", "1", "-n", "2"}, 0, values("count=2", "010")},
        {"full", {"--ratio=1e3"}, 0, values("ratio=1000")},
        {"full", {"-m", "slow"}, 0, values("mode=slow")},
        {"full", {"-abn", "5"}, 0, values("a=1;b=1;count=5", "010")},
        {"full", {"-an5"}, 0, values("a=1;count=5", "010")},
        {"full", {"-b"}, 0, values("b=1")},
        {"full", {""}, 0, values("input=", "001")},
        {"full", {"file"}, 0, values("input=file", "001")},
    });
}

TEST(QvCommandLineParser, BoolOptionsAreFlags)
{
    // The next word is taken as the flag's value when it is true or false, whereas "file" is left
    // as the positional input. After '=', true gives 1, while 1, yes and false give 0.
    checkCases({
        {"full", {"--verbose"}, 0, values("verbose=1")},
        {"full", {"--verbose=true"}, 0, values("verbose=1")},
        {"full", {"--verbose=1"}, 0, values("verbose=0")},
        {"full", {"--verbose=yes"}, 0, values("verbose=0")},
        {"full", {"--verbose=false"}, 0, values("verbose=0")},
        {"full", {"--verbose", "false"}, 0, values("verbose=0")},
        {"full", {"--verbose", "true", "file"}, 0, values("verbose=1;input=file", "001")},
        {"full", {"--verbose", "file"}, 0, values("verbose=1;input=file", "001")},
        {"full", {"--bee=true", "-v"}, 0, values("verbose=1;b=1")},
    });
}

TEST(QvCommandLineParser, ErrorsPrintUsageAndExitWithOne)
{
    // Usage comes first, then the message. With -v behind it, -h is not help but an unknown
    // option. A bad letter in a group is named alone, -z for "-vz". 2147483648 is one above the
    // largest 32-bit int. Behind a positional argument words are no longer read as options, so
    // "-v" after "file" is one positional too many.
    checkCases({
        {"full", {"-"}, 1, kUsage + "Invalid argument: -"},
        {"full", {"--"}, 1, kUsage + "unrecognized arguments: --"},
        {"full", {"--cnt=3"}, 1, kUsage + "unrecognized arguments: --cnt"},
        {"full", {"-vz"}, 1, kUsage + "unrecognized arguments: -z"},
        {"full", {"-h", "-v"}, 1, kUsage + "unrecognized arguments: -h"},
        {"full", {"--count"}, 1, kUsage + "missing value for option --count"},
        {"full", {"-vn"}, 1, kUsage + "missing value for option -n"},
        {"full", {"--count="}, 1, kUsage + "option --count requires an integer, got \"\""},
        {"full", {"-n", "2147483648"}, 1, kUsage + "option -n requires an integer, got \"2147483648\""},
        {"full", {"--ratio=inf"}, 1, kUsage + "option --ratio requires an double, got \"inf\""},
        {"full", {"-r", "nan"}, 1, kUsage + "option -r requires an double, got \"nan\""},
        {"full", {"--mode", "Fast"}, 1, kUsage + "option --mode must be one of {fast, slow}, got \"Fast\""},
        {"full", {"file", "-v"}, 1,
            kUsage + "too many positional arguments, Expected at most 1 positional argument(s)"},
    });
}

TEST(QvCommandLineParser, RequiredEntriesAreCheckedLastInOrder)
{
    const std::string usage = "usage: QvCmdLineChild [options] <input> [level]\n";
    // Missing options are reported before missing positionals, config ahead of name. Conversion
    // errors come earlier still: in the last case "--name" stands behind "in", so it is taken as
    // level and fails as an int before the missing option is noticed.
    checkCases({
        {"required", {}, 1, usage + "missing required option: -c, --config"},
        {"required", {"in"}, 1, usage + "missing required option: -c, --config"},
        {"required", {"-c", "x"}, 1, usage + "missing required option: --name"},
        {"required", {"-c", "x", "--name", "y"}, 1, usage + "missing required positional argument #0: input"},
        {"required", {"-c", "x", "--name", "y", "in"}, 0, "config=x name=y input=in level=7"},
        {"required", {"--name", "y", "-c", "x", "in", "3"}, 0, "config=x name=y input=in level=3"},
        {"required", {"-c", "x", "in", "--name"}, 1,
            usage + "positional argument #1: level requires an int, got \"--name\""},
    });
}

TEST(QvCommandLineParser, PositionalConversions)
{
    const std::string usage = "usage: QvCmdLineChild [num] [frac] [flag] [rest]\n";
    // A leading "-5" is read as an option, but behind the first positional "-1.5" and "-v" are
    // plain values. A bool accepts 1, 0, true and false here, and "yes" is an error.
    checkCases({
        {"positional", {"5", "0.25", "1", "x"}, 0, "num=5 frac=0.25 flag=1 rest=x"},
        {"positional", {"5", "-1.5", "true", "-v"}, 0, "num=5 frac=-1.5 flag=1 rest=-v"},
        {"positional", {"5", "1", "0"}, 0, "num=5 frac=1 flag=0 rest="},
        {"positional", {"5", "1", "false"}, 0, "num=5 frac=1 flag=0 rest="},
        {"positional", {"-5"}, 1, usage + "unrecognized arguments: -5"},
        {"positional", {"x"}, 1, usage + "positional argument #0: num requires an int, got \"x\""},
        {"positional", {"1", "nan"}, 1, usage + "positional argument #1: frac requires an double, got \"nan\""},
        {"positional", {"1", "2", "yes"}, 1, usage + "positional argument #2: flag requires an bool, got \"yes\""},
        {"positional", {"1", "2", "1", "x", "y"}, 1,
            usage + "too many positional arguments, Expected at most 4 positional argument(s)"},
    });
}

TEST(QvCommandLineParser, HelpTexts)
{
    // Labels are padded to the widest registered option, here "-v, --verbose". An option without a
    // description shows its long name; -a has no long name and shows nothing.
    const std::string full = "QvCmdLineChild - demo tool\n\n" + kUsage
        + "\n"
          "options:\n"
          "  -h, --help   : show this help message and exit\n"
          "  -c, --config : config file (string, default = \"\")\n"
          "  -v, --verbose: be chatty (bool, default = false)\n"
          "  -n, --count  : how many (int, default = 0)\n"
          "  -r, --ratio  : --ratio (float, default = 0.500000)\n"
          "  -m, --mode   : speed (enum{fast, slow}, default = \"fast\")\n"
          "  -a           :  (bool, default = false)\n"
          "  -b, --bee    : --bee (bool, default = false)\n"
          "\n"
          "position arguments:\n"
          "  [input]: input (string, default = \"none\")";
    // The "narrow" set shows that the help row does not count for the width: -x is padded to the
    // three characters of --y, though "-h, --help" is longer. Positional entries are not padded,
    // and the required ones show no default.
    checkCases({
        {"full", {"-h"}, 0, full},
        {"full", {"--help"}, 0, full},
        {"example", {"-h"}, 0,
            "usage: QvCmdLineChild [options]\n\noptions:\n"
            "  -h, --help  : show this help message and exit\n"
            "  -c, --config: config file (string, default = \"\")\n"
            "  --init      : write defaults (bool, default = false)"},
        {"count", {"--help"}, 0,
            "usage: QvCmdLineChild [options]\n\noptions:\n"
            "  -h, --help : show this help message and exit\n"
            "  -n, --count: count (int)"},
        {"narrow", {"-h"}, 0,
            "usage: QvCmdLineChild [options]\n\noptions:\n"
            "  -h, --help: show this help message and exit\n"
            "  -x :  (bool, default = false)\n"
            "  --y: --y (int, default = 0)"},
        {"positional", {"-h"}, 0,
            "usage: QvCmdLineChild [num] [frac] [flag] [rest]\n\nposition arguments:\n"
            "  [num]: num (int, default = 0)\n"
            "  [frac]: frac (float, default = 0.000000)\n"
            "  [flag]: flag (bool, default = false)\n"
            "  [rest]: rest (string, default = \"\")"},
        {"required", {"-h"}, 0,
            "usage: QvCmdLineChild [options] <input> [level]\n\noptions:\n"
            "  -h, --help  : show this help message and exit\n"
            "  -c, --config: config file (string)\n"
            "  --name      : --name (string)\n"
            "\nposition arguments:\n"
            "  <input>: input (string)\n"
            "  [level]: level (int, default = 7)"},
    });
    // Without entries the text ends in two line breaks, of which one is cut.
    EXPECT_EQ(runChild("empty", {"-h"}).output, "usage: QvCmdLineChild\n\n");
}

TEST(QvCommandLineParser, LogLevelAboveInfoSilencesButKeepsExitCodes)
{
    // Raising the log level to warning removes the help text and the error text alike, which
    // leaves the exit code as the one sign of the result.
    auto help = runChild("full", {"-h"}, "QV_LOG_LEVEL=warning");
    EXPECT_EQ(help.output, "");
    EXPECT_EQ(WEXITSTATUS(help.status), 0);
    auto error = runChild("full", {"--nope"}, "QV_LOG_LEVEL=warning");
    EXPECT_EQ(error.output, "");
    EXPECT_EQ(WEXITSTATUS(error.status), 1);
}

TEST(QvCommandLineParser, CommandLineAsOneText)
{
    // Double quotes keep words together, and the double space yields no empty argument, which
    // would have become the positional input.
    auto quotedWords =
        runChild("text", {}, "QV_CMDLINE_TEXT=" + QvTestOracle::shellQuote("prog --config \"two words\"  -v"));
    EXPECT_EQ(quotedWords.output,
        "config=two words verbose=1 count=0 ratio=0.5 mode=fast a=0 b=0 input=none given=100\n"
        "usage=usage: prog [options] [input]\n");
    // Adjacent quoted pieces join into one word, here "a b" plus nothing, and the program name
    // loses its directory.
    auto joined = runChild("text", {}, "QV_CMDLINE_TEXT=" + QvTestOracle::shellQuote("/bin/prog \"a b\"\"\""));
    EXPECT_EQ(joined.output,
        "config= verbose=0 count=0 ratio=0.5 mode=fast a=0 b=0 input=a b given=001\n"
        "usage=usage: prog [options] [input]\n");
    // The text for this setup has no program name: its first word is already an option, and usage
    // shows parseOptions instead.
    auto options = runChild("options", {}, "QV_CMDLINE_TEXT=" + QvTestOracle::shellQuote("--count 1"));
    EXPECT_EQ(options.output,
        "config= verbose=0 count=1 ratio=0.5 mode=fast a=0 b=0 input=none given=010\n"
        "usage=usage: parseOptions [options] [input]\n");
}

TEST(QvCommandLineParser, RegistrationMistakesAreAssertions)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bad-name", "name should starts with --"},
        {"bad-short", "short name should starts with -"},
        {"bad-enum", "enumValues.size() > 0"},
        {"bad-order", "0"},
        {"bad-word", "false"},
        {"bad-long-short", "trimmed.size() == 2"},
        {"bad-parts", "parts.size() > 0 && parts.size() <= 2"},
        {"unknown-provided", "cmd"},
        {"no-args", "argc >= 1"},
    };
    for (const auto& [setup, text] : cases) {
        const auto outcome = runChild(setup, {});
        ASSERT_TRUE(WIFSIGNALED(outcome.status)) << setup;
        EXPECT_EQ(WTERMSIG(outcome.status), SIGABRT) << setup;
        // File and line precede the text in the record, so just its end is compared. The "): " in
        // front keeps a short text such as "0" from matching the end of a longer one.
        const std::string tail = "): " + text + "\n";
        EXPECT_GE(outcome.output.size(), tail.size()) << setup;
        // Without the min, output shorter than the tail would make the start wrap around to a huge
        // value and substr throw.
        EXPECT_EQ(outcome.output.substr(outcome.output.size() - std::min(tail.size(), outcome.output.size())), tail)
            << setup << ": " << outcome.output;
    }
    // The output must begin with this line, so an optional entry after a required one was accepted
    // before the abort.
    EXPECT_EQ(runChild("bad-order", {}).output.rfind("optional after required accepted\n", 0), 0u);
}
