/*
 * Turns shell text into a flat token list in one pass over a shared cursor, and offers the bracket
 * and quote matching that this needs. `lex` drives a Scanner: its main loop handles blanks,
 * comments, newlines and operators, and hands everything else to `scanWord`, which copies quotes
 * and expansions into the word nearly as written, for later stages to interpret. A here-document
 * spans several steps: its operator marks the next word as delimiter, that word is queued, and the
 * next newline reads the queued bodies and slots them in behind their delimiters. The free
 * functions work on plain text and indexes, and report a missing closer as npos.
 */
#include "binary/qvworker/tool/QvShellLex.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace qvsh {

namespace {

constexpr size_t npos = std::string::npos;

// Longest operators first: the first entry the text starts with wins.
constexpr const char* kOperators[] = {";;&", "<<<", "<<-", "<&-", ">&-", "&>", ">>", "&&", "||", ";&", "<<", ";;", ">&",
    ">", "<", "|", ";", "&", "(", ")"};

const char* const kSingleQuoteError = "unexpected EOF while looking for matching `''";
const char* const kParenError = "unexpected EOF while looking for matching `)'";
const char* const kBackquoteError = "unexpected EOF while looking for matching ``'";
const char* const kDoubleQuoteError = "unexpected EOF while looking for matching `\"'";
const char* const kBraceError = "unexpected EOF while looking for matching `}'";
// Quotes and `${ }` nest inside each other; past this depth the text is refused instead of
// recursing further.
constexpr int kMaxBraceDepth = 64;
// The number in this text repeats kMaxBraceDepth, so the two must change together.
const char* const kBraceDepthError = "syntax error: 嵌套层数超过上限 64";

// `pos` must not exceed the text's size, as the unsigned subtraction would wrap; `pos` equal to
// the size is fine and yields false for a non-empty `what`.
bool startsAt(const std::string& text, size_t pos, std::string_view what)
{
    return text.size() - pos >= what.size() && text.compare(pos, what.size(), what) == 0;
}

// Redirections of the standard descriptors written with their number, longest first.
constexpr const char* kNumberedOperators[] = {
    "2>&1", "0<<<", "0<<-", "0<<", "0<", "1>>", "1>&", "1>", "2>>", "2>&", "2>"};

// Asked only at the start of a token, so in "a2>f" the digit stays part of the word "a2", while
// "2>f" yields the operator "2>".
const char* numberedOperatorAt(const std::string& text, size_t pos)
{
    for (const char* op : kNumberedOperators)
        if (startsAt(text, pos, op))
            return op;
    return nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A word ends at these characters; "(" is decided separately (extended-glob groups).
bool endsWord(char c)
{
    return isSpaceChar(c) || c == '\n' || c == '&' || c == ')' || c == ';' || c == '<' || c == '>' || c == '|';
}

// A "(" right after one of these continues the word, as in "@(a|b)"; after another character it
// ends the word, as in "f()".
bool isExtglobMark(char c) { return c == '@' || c == '?' || c == '*' || c == '+' || c == '!'; }

// A line continuation (backslash, optional carriage return, newline) at `pos`: its length, else 0.
size_t continuationAt(const std::string& text, size_t pos)
{
    if (text[pos] != '\\')
        return 0;
    if (startsAt(text, pos + 1, "\n"))
        return 2;
    if (startsAt(text, pos + 1, "\r\n"))
        return 3;
    return 0;
}

// One line of a here-document from `pos` up to `newline` (npos: the end), as it is compared with
// the delimiter: one carriage return dropped at its end, and its leading tabs for "<<-".
std::string heredocLine(const std::string& s, size_t pos, size_t newline, bool stripTabs)
{
    std::string line = s.substr(pos, newline == npos ? npos : newline - pos);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // A line of nothing but tabs makes the search return npos; the minimum turns that into the
    // line's length, so the whole line is erased.
    if (stripTabs)
        line.erase(0, std::min(line.find_first_not_of('\t'), line.size()));
    return line;
}

// A here-document whose delimiter has been seen but whose body starts only after the current line.
// `tokenIndex` is the delimiter word's place in m_tokens before any body is inserted.
struct HeredocPending
{
    size_t tokenIndex;
    std::string delimiter;
    bool stripTabs;
};

// The flag tells a ";" that stands for a newline from one that was typed; line numbers are counted
// from it.
struct ScanToken
{
    Token token;
    bool newline = false;
};

// Scans one text once. It keeps references to the text and the error string, so both must outlive
// it. The copy methods start with m_pos on the opening character and, on success, leave it just
// past the closing one; a failure ends the whole scan.
class Scanner
{
public:
    Scanner(const std::string& text, std::string& error) : m_text(text), m_error(error) {}

    bool run(std::vector<Token>& out);

private:
    void push(int kind, std::string text, bool newline = false);
    bool scanWord();
    void copyBackslash(std::string& word);
    bool copyExtglobGroup(std::string& word);
    bool copyDoubleQuoted(std::string& word);
    bool copyBackquoted(std::string& word);
    bool copyDollarParen(std::string& word);
    bool copyDollarBrace(std::string& word);
    size_t readBodies(size_t pos);
    bool fail(const char* message);

    const std::string& m_text;
    std::string& m_error;
    size_t m_pos = 0;
    std::vector<ScanToken> m_tokens;
    std::vector<HeredocPending> m_heredocs;
    // Set by a here-document operator and consumed by the next word that is pushed, whatever
    // blanks lie between them.
    bool m_delimiterNext = false;
    bool m_delimiterStrips = false;
    // Counts copyDollarBrace calls in progress. They nest through copyDoubleQuoted, so the count
    // has to live here rather than in either method.
    int m_braceDepth = 0;
};

// Returns false so that a caller can record the message and give up in one statement.
bool Scanner::fail(const char* message)
{
    m_error = message;
    return false;
}

void Scanner::push(int kind, std::string text, bool newline)
{
    // This must run before the text is moved into the token and before the token is appended,
    // since it needs both the text and the index the word is about to get. The token itself keeps
    // its quotes.
    if (kind == Token::Word && m_delimiterNext) {
        m_heredocs.push_back({m_tokens.size(), unquoteWord(text), m_delimiterStrips});
        m_delimiterNext = false;
    }
    ScanToken t;
    t.token.kind = kind;
    t.token.text = std::move(text);
    t.newline = newline;
    m_tokens.push_back(std::move(t));
}

bool Scanner::run(std::vector<Token>& out)
{
    const std::string& s = m_text;
    const size_t n = s.size();
    while (m_pos < n) {
        const char c = s[m_pos];
        if (isSpaceChar(c)) {
            ++m_pos;
        } else if (c == '#') {
            while (m_pos < n && s[m_pos] != '\n')
                ++m_pos;
        } else if (c == '\n') {
            // A newline separates commands just as ";" does, so it becomes the same operator, with
            // the flag set for line counting.
            push(Token::Operator, ";", true);
            ++m_pos;
            // Bodies begin right after the newline, so they are taken out here, before the loop
            // could read them as commands.
            if (!m_heredocs.empty())
                m_pos = readBodies(m_pos);
        } else if (isDigit(c) && (startsAt(s, m_pos + 1, "<&-") || startsAt(s, m_pos + 1, ">&-"))) {
            // Tested before the numbered operators, because "2>&-" would otherwise match "2>&" and
            // leave "-" behind as a word.
            push(Token::Operator, s.substr(m_pos + 1, 3));
            m_pos += 4;
        } else if (const char* numbered = numberedOperatorAt(s, m_pos)) {
            push(Token::Operator, numbered);
            m_pos += std::strlen(numbered);
            // "0<<<" shares this prefix but takes an ordinary word, so the fourth character rules
            // it out. For a plain "0<<" that character is the string's terminator.
            if (std::strncmp(numbered, "0<<", 3) == 0 && numbered[3] != '<') {
                m_delimiterNext = true;
                m_delimiterStrips = numbered[3] == '-';
            }
        } else if (std::strchr("&();<>|", c) && c != '\0') {
            // strchr also finds the terminating zero, hence the extra test for a zero byte above.
            // When "((" has no balanced closer, it falls through and is read as two "(" operators.
            size_t close = startsAt(s, m_pos, "((") ? findArithClose(s, m_pos) : npos;
            if (close != npos) {
                // `close` is the outer parenthesis, so the text ends one character before it: for
                // "((a+1))" at 0, `close` is 6 and the three characters from index 2 give "a+1".
                push(Token::ArithCommand, s.substr(m_pos + 2, close - 1 - (m_pos + 2)));
                m_pos = close + 1;
                continue;
            }
            // Each character admitted above is also an entry of its own, so some operator matches
            // and the position advances. Removing a single-character entry would leave this loop
            // spinning on that character.
            for (const char* op : kOperators) {
                if (startsAt(s, m_pos, op)) {
                    push(Token::Operator, op);
                    m_pos += std::strlen(op);
                    if (std::strcmp(op, "<<") == 0 || std::strcmp(op, "<<-") == 0) {
                        m_delimiterNext = true;
                        m_delimiterStrips = op[2] == '-';
                    }
                    break;
                }
            }
        } else if (!scanWord()) {
            return false;
        }
    }
    // The end marker is added even for empty text, so a successful scan yields at least one token.
    push(Token::End, "");
    int newlines = 0;
    out.reserve(m_tokens.size());
    for (ScanToken& t : m_tokens) {
        // Numbered after the bodies are in place: a body stands before its line's newline token
        // and so gets the same number as its delimiter.
        t.token.line = 1 + newlines;
        if (t.newline)
            ++newlines;
        out.push_back(std::move(t.token));
    }
    return true;
}

// Collects one word made of adjoining pieces, so that a"b c"$(d) stays a single token. It stops
// without consuming the character that ends the word and fails only on an unclosed piece.
bool Scanner::scanWord()
{
    const std::string& s = m_text;
    const size_t n = s.size();
    std::string word;
    while (m_pos < n) {
        const char c = s[m_pos];
        if (endsWord(c))
            break;
        if (c == '(') {
            if (word.empty() || !isExtglobMark(word.back()))
                break;
            if (!copyExtglobGroup(word))
                return false;
        } else if (c == '\\') {
            copyBackslash(word);
        } else if (c == '\'') {
            // No escapes exist between single quotes, so the next quote closes the string, even
            // after a backslash.
            size_t close = s.find('\'', m_pos + 1);
            if (close == npos)
                return fail(kSingleQuoteError);
            word.append(s, m_pos, close + 1 - m_pos);
            m_pos = close + 1;
        } else if (c == '$' && startsAt(s, m_pos + 1, "'")) {
            // Here a backslash does protect the next character, so $'it\'s' ends at its last
            // quote. The step of two can pass the end of the text, which the check below treats as
            // unclosed.
            size_t i = m_pos + 2;
            while (i < n && s[i] != '\'')
                i += s[i] == '\\' ? 2 : 1;
            if (i >= n)
                return fail(kSingleQuoteError);
            word.append(s, m_pos, i + 1 - m_pos);
            m_pos = i + 1;
        } else if (c == '$' && startsAt(s, m_pos + 1, "(")) {
            if (!copyDollarParen(word))
                return false;
        } else if (c == '$' && startsAt(s, m_pos + 1, "{")) {
            if (!copyDollarBrace(word))
                return false;
        } else if (c == '$' && startsAt(s, m_pos + 1, "[") && findBracketClose(s, m_pos + 1) != npos) {
            // The condition has already established that a closer exists; without one, "$[" is
            // copied as ordinary characters.
            const size_t close = findBracketClose(s, m_pos + 1);
            word.append(s, m_pos, close + 1 - m_pos);
            m_pos = close + 1;
        } else if (c == '"') {
            if (!copyDoubleQuoted(word))
                return false;
        } else if (c == '`') {
            if (!copyBackquoted(word))
                return false;
        } else {
            word += c;
            ++m_pos;
        }
    }
    // A word made only of line continuations is no word.
    if (!word.empty())
        push(Token::Word, std::move(word));
    return true;
}

// A line continuation is dropped; any other backslash is copied with the character after it.
void Scanner::copyBackslash(std::string& word)
{
    // Continuations vanish here, so a word split over two lines comes out joined: "ec\" followed
    // by "ho" on the next line gives "echo".
    if (size_t skip = continuationAt(m_text, m_pos)) {
        m_pos += skip;
        return;
    }
    word += '\\';
    if (m_pos + 1 < m_text.size())
        word += m_text[m_pos + 1];
    // A backslash that is the very last character is copied alone and moves the position by one,
    // not past the end.
    m_pos += m_pos + 1 < m_text.size() ? 2 : 1;
}

// Copies from "(" to its matching ")", so that blanks and "|" inside a group such as "@(a|b c)" do
// not end the word. Escaped parentheses are not counted, and a lone backslash at the end counts as
// an unclosed group.
bool Scanner::copyExtglobGroup(std::string& word)
{
    const std::string& s = m_text;
    int depth = 0;
    size_t i = m_pos;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\\') {
            if (i + 1 >= s.size())
                break;
            i += 2;
            continue;
        }
        if (c == '(')
            ++depth;
        else if (c == ')' && --depth == 0) {
            word.append(s, m_pos, i + 1 - m_pos);
            m_pos = i + 1;
            return true;
        }
        ++i;
    }
    return fail(kParenError);
}

bool Scanner::copyDollarParen(std::string& word)
{
    std::string inner;
    // Only the end position is used: the copy below takes the raw text, including "$(" and ")".
    size_t end = consumeDollarParen(m_text, m_pos, inner);
    if (end == npos)
        return fail(kParenError);
    word.append(m_text, m_pos, end - m_pos);
    m_pos = end;
    return true;
}

// Keeps both quotes in the word. Substitutions are copied whole, so a double quote inside "$(...)"
// does not end the string, and a single quote is an ordinary character here.
bool Scanner::copyDoubleQuoted(std::string& word)
{
    const std::string& s = m_text;
    word += '"';
    ++m_pos;
    while (m_pos < s.size()) {
        const char c = s[m_pos];
        if (c == '"') {
            word += c;
            ++m_pos;
            return true;
        }
        if (c == '$' && startsAt(s, m_pos + 1, "(")) {
            if (!copyDollarParen(word))
                return false;
        } else if (c == '$' && startsAt(s, m_pos + 1, "{")) {
            if (!copyDollarBrace(word))
                return false;
        } else if (c == '`') {
            if (!copyBackquoted(word))
                return false;
        } else if (c == '\\') {
            copyBackslash(word);
        } else {
            word += c;
            ++m_pos;
        }
    }
    return fail(kDoubleQuoteError);
}

// A `${...}` is one part of its word up to the matching "}": blanks and operator characters inside
// do not end the word, and its quotes and substitutions nest.
bool Scanner::copyDollarBrace(std::string& word)
{
    const std::string& s = m_text;
    // The count grows when braces nest through quotes, as in "${a:-"${b}"}", where each level
    // takes a recursive call.
    if (++m_braceDepth > kMaxBraceDepth)
        return fail(kBraceDepthError);
    word += "${";
    m_pos += 2;
    // Braces nested directly, as in "${a:-${b}}", are counted here in the same loop and take no
    // further call.
    int depth = 1;
    bool ok = true;
    while (ok && depth > 0) {
        if (m_pos >= s.size()) {
            ok = fail(kBraceError);
            break;
        }
        const char c = s[m_pos];
        if (c == '\\') {
            copyBackslash(word);
        } else if (c == '\'') {
            const size_t close = s.find('\'', m_pos + 1);
            if (close == npos) {
                ok = fail(kSingleQuoteError);
                break;
            }
            word.append(s, m_pos, close + 1 - m_pos);
            m_pos = close + 1;
        } else if (c == '"') {
            ok = copyDoubleQuoted(word);
        } else if (c == '`') {
            ok = copyBackquoted(word);
        } else if (c == '$' && startsAt(s, m_pos + 1, "(")) {
            ok = copyDollarParen(word);
        } else {
            // For a nested "${" only the "$" is copied in this branch; the shared line below then
            // adds the "{", just as it adds "}" and plain characters.
            if (c == '$' && startsAt(s, m_pos + 1, "{")) {
                ++depth;
                word += c;
                ++m_pos;
            } else if (c == '}') {
                --depth;
            }
            word += s[m_pos++];
        }
    }
    // Reached from the failures inside the loop too, so the count matches the calls still open.
    --m_braceDepth;
    return ok;
}

// Rewrites the older form as "$(...)", so that later stages meet one kind of command substitution.
// One level of escaping is removed on the way: `echo \`date\`` becomes $(echo `date`).
bool Scanner::copyBackquoted(std::string& word)
{
    const std::string& s = m_text;
    std::string inner;
    size_t i = m_pos + 1;
    while (true) {
        if (i >= s.size())
            return fail(kBackquoteError);
        const char c = s[i];
        if (c == '`')
            break;
        // Only "$", a backquote, a backslash and a newline are special after a backslash here;
        // before another character the backslash is kept.
        if (c == '\\' && i + 1 < s.size()) {
            const char next = s[i + 1];
            if (next == '\n') {
                i += 2;
                continue;
            }
            if (next == '$' || next == '`' || next == '\\') {
                inner += next;
                i += 2;
                continue;
            }
        }
        inner += c;
        ++i;
    }
    word += "$(";
    word += inner;
    word += ')';
    m_pos = i + 1;
    return true;
}

// Reads the bodies of the here-documents of the line that just ended, each where the previous
// stopped, and files each body right after its delimiter word. Returns where scanning resumes.
size_t Scanner::readBodies(size_t pos)
{
    // Must be called with at least one document pending. A delimiter that does not turn up is no
    // error: the body then runs to the end of the text.
    const std::string& s = m_text;
    std::vector<std::string> bodies;
    for (const HeredocPending& doc : m_heredocs) {
        std::string body;
        while (true) {
            const size_t newline = s.find('\n', pos);
            const std::string line = heredocLine(s, pos, newline, doc.stripTabs);
            if (line == doc.delimiter) {
                pos = newline == npos ? s.size() : newline + 1;
                break;
            }
            // The line is stored as it was compared, so the dropped carriage return and, for
            // "<<-", the leading tabs are absent from the body as well.
            body += line;
            body += '\n';
            if (newline == npos) {
                pos = s.size();
                break;
            }
            pos = newline + 1;
        }
        bodies.push_back(std::move(body));
    }
    // The line's tokens are laid out again once, rather than shifted for every body.
    const size_t first = m_heredocs.front().tokenIndex;
    // For "cat <<A <<B" the tokens from "A" onwards are moved out, and the result reads cat, <<,
    // A, body, <<, B, body.
    std::vector<ScanToken> line(
        std::make_move_iterator(m_tokens.begin() + std::ptrdiff_t(first)), std::make_move_iterator(m_tokens.end()));
    m_tokens.resize(first);
    size_t doc = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        m_tokens.push_back(std::move(line[i]));
        // `first + i` is the token's index before insertion, the same numbering as tokenIndex, so
        // bodies already added do not disturb the match. Documents were queued in token order,
        // which lets a single counter walk them.
        if (doc < m_heredocs.size() && m_heredocs[doc].tokenIndex == first + i) {
            ScanToken body;
            body.token.kind = Token::HeredocBody;
            body.token.text = std::move(bodies[doc++]);
            m_tokens.push_back(std::move(body));
        }
    }
    m_heredocs.clear();
    return pos;
}

// The here-document part of a "$(" scan: at `pos` stands "<<" followed by a character other than
// "<". Returns the index after the delimiter line, `pos` + 1 when the "<" is an ordinary
// character, or npos when the body runs to the end of the text.
size_t skipInnerHeredoc(const std::string& s, size_t pos)
{
    // Works out the delimiter by itself, since no tokens exist at this point, and drops quotes and
    // backslashes from it as unquoteWord does.
    size_t i = pos + 2;
    const bool stripTabs = i < s.size() && s[i] == '-';
    if (stripTabs)
        ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    std::string delimiter;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n' || c == ' ' || c == '\t' || c == '\r' || c == ';' || c == '|' || c == '&')
            break;
        if (c == '\\') {
            if (i + 1 < s.size())
                delimiter += s[i + 1];
            i += 2;
            continue;
        }
        if (c != '\'' && c != '"')
            delimiter += c;
        ++i;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    // Going on at `pos` + 1 cannot find the same "<<" again, because the caller has already passed
    // over "<<<" and so the second "<" is not followed by another.
    if (delimiter.empty() || (i < s.size() && s[i] != '\n'))
        return pos + 1;
    if (i >= s.size())
        return npos;
    size_t line = i + 1;
    while (line < s.size()) {
        const size_t newline = s.find('\n', line);
        // Lines are compared through the same helper as in readBodies, so both treat carriage
        // returns and tabs alike.
        if (heredocLine(s, line, newline, stripTabs) == delimiter)
            return newline == npos ? s.size() : newline + 1;
        if (newline == npos)
            break;
        line = newline + 1;
    }
    return npos;
}

// Skips a quoted string whose opening quote is at `pos`; returns the index after its closing
// quote, or npos when it is not closed.
size_t skipQuoted(const std::string& s, size_t pos)
{
    // Backslashes count only between double quotes. One at the end of the text carries the index
    // past it, which ends the loop as unclosed.
    const char quote = s[pos];
    size_t i = pos + 1;
    while (i < s.size()) {
        if (s[i] == quote)
            return i + 1;
        i += quote == '"' && s[i] == '\\' ? 2 : 1;
    }
    return npos;
}

// The index of the `down` that closes the `up` at `pos`, counting nested pairs only, or npos.
size_t closingOf(const std::string& text, size_t pos, char up, char down)
{
    // The text must have `up` at `pos`: the depth then starts at one and reaches zero at the
    // partner. If `down` comes first, the depth turns negative and the search stops.
    int depth = 0;
    for (size_t i = pos; i < text.size(); ++i) {
        if (text[i] == up) {
            ++depth;
        } else if (text[i] == down) {
            if (--depth == 0)
                return i;
            if (depth < 0)
                return npos;
        }
    }
    return npos;
}

// Whether "#" opens a comment depends on the character before it: it does at the start of the
// text, after a blank or after an operator, but not in "a#b" or "$#".
bool startsComment(const std::string& s, size_t pos)
{
    if (s[pos] != '#')
        return false;
    if (pos == 0)
        return true;
    const char before = s[pos - 1];
    return std::strchr(" \t\n;&|(", before) && before != '\0';
}

} // namespace

// The carriage return counts as a blank, so lines ending in CR LF give the same tokens as plain
// ones. The newline is left out because it ends a command.
bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Unlike endsWord, this includes "(" and leaves out blanks.
bool isOpStart(char c)
{
    return c == '\n' || c == '&' || c == '(' || c == ')' || c == ';' || c == '<' || c == '>' || c == '|';
}

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

// `error` is written only on failure, and the result is then empty. Success gives at least the end
// token, so an empty list means the text was refused.
std::vector<Token> lex(const std::string& text, std::string& error)
{
    std::vector<Token> tokens;
    std::string message;
    Scanner scanner(text, message);
    if (!scanner.run(tokens)) {
        error = message;
        return {};
    }
    return tokens;
}

// Nested substitutions inside "case" patterns are scanned with an explicit stack instead of by
// recursion: the audit runs on the task's thread, and a hostile line must not exhaust its stack.
size_t consumeDollarParen(const std::string& text, size_t pos, std::string& inner)
{
    // `inner` is set only when the closer is found; the result is then the index just after it.
    if (!startsAt(text, pos, "$("))
        return npos;
    // An arithmetic expansion holds no commands: its "<<" is a shift, not a here-document.
    if (startsAt(text, pos, "$((")) {
        // Arithmetic requires the two closers to be adjacent. In "$((1<<2))" they are at 7 and 8,
        // so `inner` becomes "(1<<2)" with one pair of parentheses kept. In "$((a);(b))" the inner
        // one closes at 4 and the outer at 9, so the text is scanned as commands.
        const size_t close = findArithClose(text, pos + 1);
        if (close != npos && findArithClose(text, pos + 2) == close - 1) {
            inner = text.substr(pos + 2, close - pos - 2);
            return close + 1;
        }
    }
    // One open "$(": `depth` counts its unclosed parentheses, and `caseMode` is set between "case"
    // and "esac", where the ")" after a pattern has no partner and must not be counted.
    struct Level
    {
        int depth;
        bool caseMode;
    };
    std::vector<Level> levels{{1, false}};
    size_t i = pos + 2;
    while (i < text.size()) {
        Level& level = levels.back();
        const char c = text[i];
        if (startsComment(text, i)) {
            // Text in a comment is skipped, so a ")" or quote there has no effect. A comment that
            // runs to the end leaves the substitution unclosed.
            i = text.find('\n', i);
            if (i == npos)
                return npos;
            continue;
        }
        // A here-string "<<<" is passed over whole, so that its last two "<" do not open a
        // here-document.
        if (startsAt(text, i, "<<<")) {
            i += 3;
            continue;
        }
        if (startsAt(text, i, "<<") && i + 2 < text.size()) {
            i = skipInnerHeredoc(text, i);
            if (i == npos)
                return npos;
            continue;
        }
        if (c == '"' || c == '\'') {
            i = skipQuoted(text, i);
            if (i == npos)
                return npos;
            continue;
        }
        if (c == '\\') {
            if (i + 1 >= text.size())
                return npos;
            i += 2;
            continue;
        }
        // In "$(case x in a) b;; esac)" the ")" after "a" is passed over here, and the last one
        // closes the substitution.
        if (level.caseMode) {
            if (startsAt(text, i, "$(")) {
                // A substitution inside a case gets its own level, so its parentheses are counted
                // again. The push may move the levels in memory, so `level` must not be used after
                // it.
                levels.push_back({1, false});
                i += 2;
            } else if (isKeywordAt(text, i, "esac")) {
                level.caseMode = false;
                i += 4;
            } else {
                ++i;
            }
            continue;
        }
        if (isKeywordAt(text, i, "case")) {
            level.caseMode = true;
            i += 4;
            continue;
        }
        if (c == '(') {
            ++level.depth;
        } else if (c == ')' && --level.depth == 0) {
            // When a nested level ends, scanning continues in the level around it, which is still
            // in case mode.
            levels.pop_back();
            if (levels.empty()) {
                inner = text.substr(pos + 2, i - (pos + 2));
                return i + 1;
            }
        }
        ++i;
    }
    return npos;
}

size_t findArithClose(const std::string& text, size_t pos) { return closingOf(text, pos, '(', ')'); }

size_t findBracketClose(const std::string& text, size_t pos) { return closingOf(text, pos, '[', ']'); }

// `pos` is the index of the "{" itself. Nesting is held in a stack instead of recursion: in
// {x:-"}"} the "}" at 5 is skipped because a quote is awaited, and the result is 7.
size_t findBraceClose(const std::string& text, size_t pos)
{
    // One entry per open `${` or double quote: the closer it waits for.
    std::vector<char> open{'}'};
    size_t i = pos + 1;
    while (i < text.size()) {
        const char c = text[i];
        // Between double quotes an apostrophe is plain text and opens nothing.
        const bool inQuotes = open.back() == '"';
        if (c == '\\') {
            i += 2;
        } else if (c == open.back()) {
            // This branch must come before the one for double quotes, or a closing quote would be
            // taken for a new opening one.
            open.pop_back();
            if (open.empty())
                return i;
            ++i;
        } else if (c == '\'' && !inQuotes) {
            i = text.find('\'', i + 1);
            if (i == npos)
                return npos;
            ++i;
        } else if (c == '"') {
            open.push_back('"');
            ++i;
        } else if (c == '`') {
            i = text.find('`', i + 1);
            if (i == npos)
                return npos;
            ++i;
        } else if (c == '$' && startsAt(text, i + 1, "(")) {
            std::string inner;
            i = consumeDollarParen(text, i, inner);
            if (i == npos)
                return npos;
        } else if (c == '$' && startsAt(text, i + 1, "{")) {
            open.push_back('}');
            i += 2;
        } else {
            ++i;
        }
    }
    return npos;
}

// Gives the form in which a here-document delimiter is compared with lines: 'EOF' and E\OF both
// become EOF. An escaped quote is kept as a character, and so is a backslash at the very end.
std::string unquoteWord(const std::string& word)
{
    std::string out;
    out.reserve(word.size());
    for (size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (c == '\'' || c == '"')
            continue;
        if (c == '\\' && i + 1 < word.size())
            ++i;
        out += word[i];
    }
    return out;
}

// True for words such as a=1, a+=1 and a[i]=1. A bare name fails, as does a word that starts with
// a digit.
bool isAssignmentWord(const std::string& word)
{
    if (word.empty() || !isNameStart(word[0]))
        return false;
    size_t i = 1;
    while (i < word.size() && isNameChar(word[i]))
        ++i;
    if (i >= word.size())
        return false;
    auto endsAssignment = [&word](size_t at) { return startsAt(word, at, "=") || startsAt(word, at, "+="); };
    if (word[i] != '[')
        return endsAssignment(i);
    // Brackets are counted so that an index may contain another one: in a[b[1]]=2 the test for "="
    // is made after the second "]".
    int depth = 0;
    for (; i < word.size(); ++i) {
        if (word[i] == '[')
            ++depth;
        else if (word[i] == ']' && --depth == 0)
            return endsAssignment(i + 1);
    }
    return false;
}

bool isKeywordAt(const std::string& text, size_t pos, const char* word)
{
    const size_t length = std::strlen(word);
    // The position is checked first because startsAt relies on it being within the text.
    if (pos > text.size() || !startsAt(text, pos, word))
        return false;
    // The neighbours on both sides must not be name characters, so "case" is not found in
    // "my_case" or "cases".
    if (pos > 0 && isNameChar(text[pos - 1]))
        return false;
    return pos + length >= text.size() || !isNameChar(text[pos + length]);
}

} // namespace qvsh
