// The text builtins: echo and printf with their escapes and directives, and test.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvFileInfo.h"
#include "QvCore/QvString.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

// Rewrites the escapes of `echo -e`; false when "\c" ended the text.
bool echoEscapes(const std::string& text, std::string& out)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash that ends the text has nothing to escape and is printed as it is.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[++i];
        // The two tables are paired by position: a letter's index selects its byte, so both must
        // change together.
        static const std::string letters = "abefnrtv";
        static const char bytes[] = {7, 8, 27, 12, 10, 13, 9, 11};
        const size_t letter = letters.find(next);
        if (letter != std::string::npos) {
            out += bytes[letter];
        } else if (next == '\\') {
            out += '\\';
        } else if (next == 'c') {
            return false;
        } else if (next == '0') {
            // Up to three octal digits after the 0: "\0101" gives 1*64 + 0*8 + 1 = 65, an 'A'.
            // Three digits can reach 511, so the mask keeps the low byte. Without digits the
            // result is a zero byte.
            int value = 0;
            for (int k = 0; k < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++k)
                value = value * 8 + (text[++i] - '0');
            out += static_cast<char>(value & 0xff);
        } else if (next == 'x') {
            // Takes at most two hex digits, so "\x414" is 'A' followed by a plain '4'.
            int value = 0;
            for (int k = 0; k < 2 && i + 1 < text.size() && str_hexDigitValue(text[i + 1]) >= 0; ++k)
                value = value * 16 + str_hexDigitValue(text[++i]);
            out += static_cast<char>(value);
        } else {
            // An unknown escape keeps its backslash.
            out += '\\';
            out += next;
        }
    }
    return true;
}

// One escape of a printf format or of %b at text[i] (the backslash); appends its bytes and returns
// the index after it. `stop` is set by "\\c" in %b.
size_t printfEscape(const std::string& text, size_t i, bool inArgument, std::string& out, bool& stop)
{
    // A lone backslash at the end stays literal; the returned index equals the text size, which
    // ends the caller's loop.
    if (i + 1 >= text.size()) {
        out += '\\';
        return i + 1;
    }
    const char next = text[i + 1];
    // Paired by position like the tables in echoEscapes.
    static const std::string letters = "abefnrtv";
    static const char bytes[] = {7, 8, 27, 12, 10, 13, 9, 11};
    const size_t letter = letters.find(next);
    if (letter != std::string::npos) {
        out += bytes[letter];
        return i + 2;
    }
    if (next == '"' || next == '\'' || next == '\\') {
        out += next;
        return i + 2;
    }
    // The first digit counts towards the three, unlike echo's leading 0: "\101" is 65, while
    // "\0101" is byte 8 followed by the character '1'.
    if (next >= '0' && next <= '7') {
        size_t j = i + 1;
        int value = 0;
        const size_t limit = j + 3;
        while (j < text.size() && j < limit && text[j] >= '0' && text[j] <= '7')
            value = value * 8 + (text[j++] - '0');
        out += static_cast<char>(value & 0xff);
        return j;
    }
    if (next == 'x') {
        size_t j = i + 2;
        int value = 0;
        while (j < text.size() && j < i + 4 && str_hexDigitValue(text[j]) >= 0)
            value = value * 16 + str_hexDigitValue(text[j++]);
        // A format's "\x" without a hex digit after it is printed unchanged.
        if (j == i + 2 && !inArgument) {
            out += "\\x";
            return j;
        }
        out += static_cast<char>(value);
        return j;
    }
    // Returning the text size ends the %b loop, and `stop` ends the passes over the format. In the
    // format itself "\c" is no escape and falls through to the literal case below.
    if (next == 'c' && inArgument) {
        stop = true;
        return text.size();
    }
    out += '\\';
    out += next;
    return i + 2;
}

std::string shellQuoted(const std::string& text)
{
    if (text.empty())
        return "''";
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string("-./:_").find(c) != std::string::npos;
        if (!plain)
            out += '\\';
        out += c;
    }
    return out;
}

// Reads a leading number the way strtoll does: "12ab" is 12, "abc" and empty text are 0, "010" is
// 10, and a value out of range is clamped to the nearest long long.
long long decimalValue(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

} // namespace

// Reads leading options, joins the rest with single spaces and rewrites escapes on the joined text
// if asked to.
QvShell::StageResult QvShell::builtinEcho(const std::vector<std::string>& argv, const std::string&)
{
    bool newline = true;
    bool escapes = false;
    size_t i = 1;
    for (; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // An option must consist of n, e and E alone. "-", "--" or "-nx" is text and ends the
        // options, so a later "-n" is printed too.
        if (arg.size() < 2 || arg[0] != '-' || arg.find_first_not_of("neE", 1) != std::string::npos)
            break;
        for (size_t k = 1; k < arg.size(); ++k) {
            if (arg[k] == 'n')
                newline = false;
            else
                escapes = arg[k] == 'e';
        }
    }
    std::string text;
    for (size_t k = i; k < argv.size(); ++k)
        text += (k > i ? " " : "") + argv[k];
    StageResult r;
    if (escapes)
        echoEscapes(text, r.out);
    else
        r.out = std::move(text);
    if (newline)
        r.out += '\n';
    return r;
}

// Runs through the format again while arguments remain: `printf '%s-%s\n' a b c` prints "a-b" and
// then "c-". Output gathers in `out` and is handed over at the end, to the variable named by -v or
// as the result's output.
QvShell::StageResult QvShell::builtinPrintf(const std::vector<std::string>& argv, const std::string&)
{
    size_t formatAt = 1;
    std::string target;
    if (argv.size() >= 3 && argv[1] == "-v") {
        target = argv[2];
        formatAt = 3;
    }
    StageResult r;
    if (formatAt >= argv.size()) {
        r.status = 1;
        r.err = "printf: usage: printf [-v var] format [arguments]";
        return r;
    }
    const std::string& format = argv[formatAt];
    size_t next = formatAt + 1;
    std::string out;
    bool stop = false;
    while (!stop) {
        // Remembered so that a pass which used no argument can be recognised; without it `printf
        // hi a` would repeat forever.
        const size_t passStart = next;
        for (size_t i = 0; i < format.size() && !stop;) {
            const char c = format[i];
            if (c == '\\') {
                i = printfEscape(format, i, false, out, stop);
                continue;
            }
            if (c != '%') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 < format.size() && format[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            size_t j = i + 1;
            std::string flags;
            while (j < format.size() && std::string("-+ 0#'").find(format[j]) != std::string::npos)
                flags += format[j++];
            size_t width = 0;
            while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
                // Widths beyond the capture bound cannot be kept anyway.
                width = std::min<size_t>(width * 10 + static_cast<size_t>(format[j++] - '0'), kMaxCaptureBytes);
            }
            std::string precision;
            if (j < format.size() && format[j] == '.') {
                precision = ".";
                ++j;
                // The size includes the dot, so seven digits are kept; the next loop steps over
                // the rest to reach the conversion letter.
                while (j < format.size() && format[j] >= '0' && format[j] <= '9' && precision.size() < 8)
                    precision += format[j++];
                while (j < format.size() && format[j] >= '0' && format[j] <= '9')
                    ++j;
            }
            // The format ended inside a directive: a bare '%' is printed, and flags or width read
            // so far are dropped.
            if (j >= format.size()) {
                out += '%';
                break;
            }
            const char conv = format[j];
            i = j + 1;
            // Missing arguments read as empty text, so %d prints 0 and %s nothing. The argument is
            // taken before the letter is looked at, so an unknown letter uses one up too.
            const std::string arg = next < argv.size() ? argv[next] : std::string();
            if (next < argv.size())
                ++next;
            std::string text;
            char buffer[128];
            switch (conv) {
            case 'd':
            case 'i': text = std::to_string(decimalValue(arg)); break;
            // The cast wraps negative numbers: -1 prints as 18446744073709551615.
            case 'u': text = std::to_string(static_cast<unsigned long long>(decimalValue(arg))); break;
            case 'o':
            case 'x':
            case 'X': {
                // Builds "%llx" and its like, matching the unsigned long long passed below. Width
                // is left out because padding is done in one place after the switch.
                const char spec[] = {'%', 'l', 'l', conv, '\0'};
                std::snprintf(buffer, sizeof buffer, spec, static_cast<unsigned long long>(decimalValue(arg)));
                text = buffer;
                break;
            }
            case 'e':
            case 'f':
            case 'g':
            case 'E':
            case 'G': {
                // "%.2f" arrives here as ".2" and 'f'. Text that is no number reads as 0.
                const std::string spec = "%" + precision + conv;
                std::snprintf(buffer, sizeof buffer, spec.c_str(), std::strtod(arg.c_str(), nullptr));
                text = buffer;
                break;
            }
            case 's': text = arg; break;
            case 'c': text = arg.substr(0, 1); break;
            case 'b':
                // Escapes in the argument are rewritten here, while %s leaves them alone. After
                // "\c" the text gathered so far is still padded and appended before the passes
                // end.
                for (size_t k = 0; k < arg.size() && !stop;) {
                    if (arg[k] == '\\') {
                        k = printfEscape(arg, k, true, text, stop);
                    } else {
                        text += arg[k++];
                    }
                }
                break;
            case 'q': text = shellQuoted(arg); break;
            default: text = std::string("%") + conv; break;
            }
            // Pads the finished text of whichever conversion ran: "%-5s" with "ab" gives "ab" and
            // three spaces. '-' overrides '0', since zeros on the right would change a number.
            if (text.size() < width) {
                const bool left = flags.find('-') != std::string::npos;
                const char fill = flags.find('0') != std::string::npos && !left ? '0' : ' ';
                const std::string pad(width - text.size(), fill);
                text = left ? text + pad : pad + text;
            }
            out += text;
            // Checked after each directive. The gathered output is discarded on this path, and a
            // -v variable is not set.
            if (out.size() > kMaxCaptureBytes) {
                r.status = 1;
                r.err = "printf: 输出超过上限 " + std::to_string(kMaxCaptureBytes);
                return r;
            }
        }
        // Ends when "\c" was met, the arguments are used up, or the pass took none.
        if (stop || next >= argv.size() || next == passStart)
            break;
        // Long loops of passes stop on cancel and deadline like any other long operation.
        if (interruptRequested())
            break;
    }
    if (!target.empty())
        storeVar(target, out);
    else
        r.out = std::move(out);
    return r;
}

// Evaluates one expression: a single word, a file or string check, or a comparison of two
// operands, with an optional leading "!". `status` starts at 2, meaning not understood, and is
// replaced by 0 or 1 once a form matches.
QvShell::StageResult QvShell::builtinTest(const std::vector<std::string>& argv, const std::string&)
{
    std::vector<std::string> ops(argv.begin() + 1, argv.end());
    if (argv[0] == "[" && !ops.empty() && ops.back() == "]")
        ops.pop_back();
    StageResult r;
    // Without an expression the answer is false, so `[ ]` gives 1.
    if (ops.empty()) {
        r.status = 1;
        return r;
    }
    bool negate = false;
    // A "!" standing alone is not a negation but a non-empty word, and so true.
    if (ops[0] == "!" && ops.size() > 1) {
        negate = true;
        ops.erase(ops.begin());
    }
    int status = 2;
    // Shell statuses are the reverse of bool: 0 is true.
    auto truth = [](bool value) { return value ? 0 : 1; };
    const bool unary = ops.size() >= 2 && ops[0].size() == 2 && ops[0][0] == '-'
        && std::string("efdsrwxzn").find(ops[0][1]) != std::string::npos;
    if (unary) {
        const char letter = ops[0][1];
        const std::string& operand = ops[1];
        if (letter == 'z' || letter == 'n') {
            // One comparison serves both letters: for -n with an empty operand, true == false
            // gives false, hence status 1.
            status = truth(operand.empty() == (letter == 'z'));
        } else {
            const QvFileInfo info(absolutePath(operand));
            const bool value = letter == 'f' ? info.isFile()
                : letter == 'd'              ? info.isDir()
                : letter == 's'              ? info.isFile() && info.size() > 0
                                             : info.exists();
            // An empty operand is false whatever the path lookup said.
            status = truth(!operand.empty() && value);
        }
    } else if (ops.size() == 1) {
        // One word is true when not empty, so `test -f` without an operand succeeds.
        status = truth(!ops[0].empty());
    } else if (ops.size() >= 3) {
        const std::string& op = ops[1];
        // Read for the numeric operators; = and != compare the text. "01" and "1" are therefore
        // equal for -eq and different for =.
        const long long a = decimalValue(ops[0]);
        const long long b = decimalValue(ops[2]);
        if (op == "=" || op == "!=")
            status = truth((ops[0] == ops[2]) == (op == "="));
        else if (op == "-eq")
            status = truth(a == b);
        else if (op == "-ne")
            status = truth(a != b);
        else if (op == "-lt")
            status = truth(a < b);
        else if (op == "-le")
            status = truth(a <= b);
        else if (op == "-gt")
            status = truth(a > b);
        else if (op == "-ge")
            status = truth(a >= b);
    }
    // Comes before the negation, so "!" cannot turn an unsupported expression into a result.
    if (status == 2) {
        r.status = 2;
        r.err = "test: 不支持的表达式(当前只支持 -e/-f/-d/-z/-n/= /!= 和数值比较)";
        return r;
    }
    r.status = negate ? 1 - status : status;
    return r;
}
