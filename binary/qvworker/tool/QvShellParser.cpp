/*
 * Turns a command line into a syntax tree and, for the audit, flattens that tree into a list of
 * pipelines without running anything. auditParse lexes the line, hands the tokens to Parser, then
 * lets AuditWalker visit the tree. The parser moves one shared cursor, pos, forward over the
 * tokens: lists hold and-or chains, chains hold pipelines, pipelines hold commands, and compound
 * commands call back into lists. A failing method returns false with pos still at the offending
 * token, which is where the reported line comes from. The walker gathers commands in pending and
 * flushes them whenever a pipeline ends.
 */
#include "binary/qvworker/tool/QvShellParser.h"

#include <string_view>

using QvShellAst::Node;
using QvShellAst::NodePtr;
using QvShellAst::Redirect;
using QvShellAst::Word;

namespace qvsh {

namespace {

const char* const kEndOfFile = "syntax error: unexpected end of file";
const char* const kArrayNotClosed = "unexpected EOF while looking for matching `)'";
const char* const kCondBinaryEnd = "syntax error in conditional expression: unexpected end of file";

template <size_t N>
bool isOneOf(const std::string& text, const char* const (&table)[N])
{
    for (const char* entry : table) {
        if (text == entry)
            return true;
    }
    return false;
}

// The descriptor digit belongs to the operator token. parseRedirects later folds the 0 and 1 forms
// into the plain ones, so the tree holds fewer spellings than this table.
constexpr const char* kRedirectOps[] = {">", ">>", "<", "2>", "2>>", "2>&1", "&>", "<<", "<<-", "<<<", ">&", "<&-",
    ">&-", "0<", "0<<", "0<<-", "0<<<", "1>", "1>>", "1>&", "2>&"};
constexpr const char* kCondUnaryOps[] = {
    "-n", "-z", "-f", "-d", "-e", "-r", "-w", "-x", "-s", "-L", "-h", "-t", "-p", "-S", "-b", "-c"};
// `<` and `>` are absent because they arrive as operator tokens, not words; parseCondTerm tests
// for them separately.
constexpr const char* kCondBinaryOps[] = {
    "=", "==", "!=", "=~", "-eq", "-ne", "-lt", "-le", "-gt", "-ge", "-nt", "-ot", "-ef"};
// Words that cannot name a function in the NAME() form.
constexpr const char* kNotFunctionNames[] = {"for", "while", "until", "if", "case", "do", "done", "then", "else",
    "elif", "fi", "esac", "in", "select", "function"};
// Words that close or continue a construct. A list that expects one stops at it before a command
// is parsed, so one that reaches dispatchCommand has no construct to belong to.
constexpr const char* kMisplacedReserved[] = {"then", "elif", "else", "fi", "do", "done", "esac", "}"};
// After one of these, assignments stay among the command's words, and NAME=( ... ) is still read
// as an array although a command word came first.
constexpr const char* kDeclarationWords[] = {"local", "declare", "typeset", "readonly", "export"};
// After `time`, these end the command: there is nothing to time.
constexpr const char* kTimeClosers[] = {"}", "done", "fi", "esac"};

bool isRedirectOp(const std::string& text) { return isOneOf(text, kRedirectOps); }
bool isCondUnaryOp(const std::string& text) { return isOneOf(text, kCondUnaryOps); }
bool isCondBinOp(const std::string& text) { return isOneOf(text, kCondBinaryOps); }

// Tells a descriptor from a file name after ">&". The empty string is not a number.
bool allDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

NodePtr makeNode(int kind)
{
    auto node = std::make_shared<Node>();
    node->kind = kind;
    return node;
}

// The null command ":", for a `time` with nothing to time and an empty `case` arm.
NodePtr makeNullCommand()
{
    NodePtr node = makeNode(QvShellAst::SimpleCommand);
    node->simple.words.push_back(Word{":"});
    return node;
}

// One static token, so that at() can return a reference that stays valid for reads beyond the
// list.
const Token& endToken()
{
    static const Token token{Token::End, std::string(), 0};
    return token;
}

} // namespace

Parser::Parser(const std::vector<Token>* tokenList) : tokens(tokenList) {}

// Reading past the end yields an End token, so lookahead such as pos + 2 needs no bounds check at
// the call site.
const Token& Parser::at(size_t index) const { return index < tokens->size() ? (*tokens)[index] : endToken(); }

bool Parser::isOp(size_t index, const char* text) const
{
    const Token& t = at(index);
    return t.kind == Token::Operator && t.text == text;
}

// Words keep their quotes, so a quoted "if" does not compare equal to the keyword if. The kind is
// compared too: an operator with the same text is no match.
bool Parser::isWord(size_t index, const char* text) const
{
    const Token& t = at(index);
    return t.kind == Token::Word && t.text == text;
}

bool Parser::atEnd() const { return at(pos).kind == Token::End; }

void Parser::skipSeparators()
{
    while (isOp(pos, ";"))
        ++pos;
}

// A newline and a semicolon are the same ";" token, so either one is reported as "newline".
// Running out of tokens gets its own message.
std::string Parser::syntaxNear(size_t index) const
{
    const Token& t = at(index);
    if (t.kind == Token::End)
        return kEndOfFile;
    const std::string shown = t.text == ";" || t.text.empty() ? std::string("newline") : t.text;
    return "syntax error near unexpected token `" + shown + "'";
}

// On a mismatch pos is left on the unexpected token, so that failedLine reports that token's line.
bool Parser::expectWord(const char* text, std::string& error)
{
    if (!isWord(pos, text)) {
        error = syntaxNear(pos);
        return false;
    }
    ++pos;
    return true;
}

// Counts one level of nesting; the caller leaves it again with `--depth`.
bool Parser::enter(std::string& error)
{
    // With the limit at 200, the 200th level is accepted and the 201st refused. After a refusal
    // the count stays raised, as the callers then give up the whole parse.
    if (++depth <= kMaxDepth)
        return true;
    error = "syntax error: 嵌套层数超过上限 " + std::to_string(kMaxDepth);
    return false;
}

int Parser::failedLine() const
{
    if (tokens->empty())
        return 1;
    const Token& t = pos < tokens->size() ? (*tokens)[pos] : tokens->back();
    return t.line > 0 ? t.line : 1;
}

// Good for one call per parser, since pos is not set back to the start. The result goes into a
// local node first, so `root` is left untouched on failure.
bool Parser::parse(NodePtr& root, std::string& error)
{
    NodePtr node;
    std::string message;
    bool ok = parseList(node, {}, message);
    // The top-level list has no terminators and simply stops where it cannot go on. A token left
    // over, such as the `b` in `(a) b`, is therefore an error.
    if (ok && !atEnd()) {
        message = isOp(pos, "&") ? "syntax error near unexpected token `&'" : syntaxNear(pos);
        ok = false;
    }
    if (!ok) {
        error = message;
        errorLine = failedLine();
        return false;
    }
    root = node;
    return true;
}

// Parses commands separated by ";" or "&" until a terminator, the end of the tokens, or an item
// with no separator after it. The terminator is left unread for the caller to check and consume. A
// single item is returned as itself, without a List node around it.
bool Parser::parseList(NodePtr& node, Terminators terminators, std::string& error)
{
    std::vector<NodePtr> items;
    std::vector<std::string> ops;
    while (true) {
        skipSeparators();
        const Token& t = at(pos);
        if (t.kind == Token::End)
            break;
        // Terminators are looked for only where a command could start. In `echo fi` the word has
        // already been taken as an argument by parseSimple and ends nothing.
        if (t.kind == Token::Word || t.kind == Token::Operator) {
            bool terminated = false;
            for (const char* text : terminators)
                terminated = terminated || t.text == text;
            if (terminated)
                break;
        }
        if (isOp(pos, ")")) {
            error = syntaxNear(pos);
            return false;
        }
        NodePtr item;
        if (!parseAndOr(item, error))
            return false;
        items.push_back(item);
        if (isOp(pos, ";")) {
            ++pos;
        } else if (isOp(pos, "&")) {
            ++pos;
            // The mark goes on the whole and-or chain: in `a && b &` it is the List node of a and
            // b that gets it. The separator itself is recorded as ";", like any other.
            item->background = true;
        } else {
            // Without a separator the list is over. This is what lets `if (a) then` work: the list
            // ends after the subshell and the caller then finds its `then`.
            break;
        }
        ops.push_back(";");
    }
    // An empty list before a terminator, as in `if then`, is an error. At the end of the tokens it
    // becomes a Pipeline without stages, which makes an empty line parse successfully; inside a
    // construct, the caller's check for its closing word then reports the end of file.
    if (items.empty()) {
        if (!atEnd()) {
            error = syntaxNear(pos);
            return false;
        }
        node = makeNode(QvShellAst::Pipeline);
    } else if (items.size() == 1) {
        node = items.front();
    } else {
        // A separator after the last item is recorded as well: `a; b` gives two items and one
        // operator, `a; b;` gives two items and two. Code that reads ops must not expect exactly
        // one fewer than items.
        node = makeNode(QvShellAst::List);
        node->items = std::move(items);
        node->ops = std::move(ops);
    }
    return true;
}

// operand (op operand)*: one operand stands for itself; more make a node of `kind` (a pipeline
// keeps its stages in `commands`, the others their operands and operators in `items` and `ops`).
bool Parser::parseJoined(
    NodePtr& node, int kind, Terminators operators, bool newlineAfterOp, const std::function<bool(NodePtr&)>& operand)
{
    NodePtr first;
    if (!operand(first))
        return false;
    // Operands are collected flat and in order, with no precedence among the operators given: `a
    // && b || c` becomes items a, b, c and ops "&&", "||".
    std::vector<NodePtr> items{first};
    std::vector<std::string> ops;
    while (true) {
        const char* op = nullptr;
        for (const char* text : operators)
            op = !op && isOp(pos, text) ? text : op;
        if (!op)
            break;
        ops.push_back(op);
        ++pos;
        // Lets the next operand start on a following line, as in `a &&` with b below it.
        // Conditions pass false here, so a separator after their operators is not skipped.
        if (newlineAfterOp)
            skipSeparators();
        NodePtr next;
        if (!operand(next))
            return false;
        items.push_back(next);
    }
    if (items.size() == 1) {
        node = first;
        return true;
    }
    node = makeNode(kind);
    // The operators of a pipeline are dropped, since "|" is the single one parsePipelineInner
    // passes.
    if (kind == QvShellAst::Pipeline) {
        node->commands = std::move(items);
    } else {
        node->items = std::move(items);
        node->ops = std::move(ops);
    }
    return true;
}

bool Parser::parseAndOr(NodePtr& node, std::string& error)
{
    return parseJoined(node, QvShellAst::List, {"&&", "||"}, true, [&](NodePtr& n) { return parsePipeline(n, error); });
}

bool Parser::parsePipeline(NodePtr& node, std::string& error)
{
    // Repeated `!` cancel out in pairs: `! ! a` leaves negate false.
    bool negate = false;
    while (isWord(pos, "!")) {
        ++pos;
        skipSeparators();
        negate = !negate;
    }
    if (!parsePipelineInner(node, error))
        return false;
    // Flipped, not set, because a lone command is returned as its own node and may carry a
    // negation already. In `! [[ ! -f x ]]` the test node arrives with negate true and ends with
    // false.
    if (negate)
        node->negate = !node->negate;
    return true;
}

bool Parser::parsePipelineInner(NodePtr& node, std::string& error)
{
    return parseJoined(node, QvShellAst::Pipeline, {"|"}, true, [&](NodePtr& n) { return parseCommand(n, error); });
}

// Every recursion of the grammar passes through here, so the nesting bound is kept here.
bool Parser::parseCommand(NodePtr& node, std::string& error)
{
    if (!enter(error))
        return false;
    const bool ok = dispatchCommand(node, error);
    --depth;
    return ok;
}

// Picks the construct from the first tokens. The order matters: the NAME() form is tested before
// the keywords and needs two tokens of lookahead, and whatever no branch claims falls through to a
// simple command.
bool Parser::dispatchCommand(NodePtr& node, std::string& error)
{
    const Token& t = at(pos);
    if (t.kind == Token::ArithCommand) {
        node = makeNode(QvShellAst::ArithCommand);
        node->text = t.text;
        ++pos;
        return true;
    }
    if (isWord(pos, "function"))
        return parseFunction(node, error);
    // "NAME=()" is an empty array assignment, not a function named "NAME=".
    if (t.kind == Token::Word && !t.text.empty() && !isOneOf(t.text, kNotFunctionNames) && !isAssignmentWord(t.text)
        && isOp(pos + 1, "(") && isOp(pos + 2, ")"))
        return parseFunction(node, error);
    // `time` leaves no mark in the tree. The pipeline after it takes its place, so `time a | b`
    // yields the pipeline of a and b with the stages after "|" read here, not by the caller.
    if (isWord(pos, "time")) {
        ++pos;
        while (isWord(pos, "-p") || isWord(pos, "--") || isWord(pos, "-p-"))
            ++pos;
        const Token& next = at(pos);
        if (next.kind == Token::End || isOp(pos, ";") || isOp(pos, ")")
            || (next.kind == Token::Word && isOneOf(next.text, kTimeClosers))) {
            node = makeNullCommand();
            return true;
        }
        return parsePipelineInner(node, error);
    }
    if (isWord(pos, "if"))
        return parseIf(node, error);
    if (isWord(pos, "for"))
        return parseFor(node, error);
    if (isWord(pos, "select")) {
        if (!parseFor(node, error))
            return false;
        // parseFor skips whichever keyword it stands on, so it serves both loops; this flag is
        // what tells them apart in the tree.
        node->select = true;
        return true;
    }
    if (isWord(pos, "while") || isWord(pos, "until")) {
        // parseWhile steps over the keyword without looking at it, so which of the two it was is
        // passed along in this member.
        untilPending = isWord(pos, "until");
        return parseWhile(node, error);
    }
    if (isWord(pos, "case"))
        return parseCase(node, error);
    // Without this test a stray `done` or `fi` would be parsed as a simple command of that name.
    if (t.kind == Token::Word && isOneOf(t.text, kMisplacedReserved)) {
        error = syntaxNear(pos);
        return false;
    }
    if (isWord(pos, "[["))
        return parseCond(node, error);
    if (isWord(pos, "{"))
        return parseCompound(node, error);
    if (isOp(pos, "("))
        return parseSubshell(node, error);
    return parseSimple(node, error);
}

// Collects words, assignments, arrays and redirections in whatever order they come, until an
// operator that is no redirection. `A=1 cmd x >f` gives the assignment A=1, the words cmd and x,
// and one redirection.
bool Parser::parseSimple(NodePtr& node, std::string& error)
{
    node = makeNode(QvShellAst::SimpleCommand);
    node->line = at(pos).line;
    QvShellAst::SimpleCmd& cmd = node->simple;
    while (!atEnd()) {
        const Token& t = at(pos);
        if (t.kind == Token::Operator) {
            if (!isRedirectOp(t.text))
                break;
            if (!parseRedirects(cmd.redirects, error))
                return false;
            continue;
        }
        // Assignments count as such before the command word, or after a declaration word followed
        // by nothing but options: in `declare -a x=(1 2)` the word -a keeps the position open, any
        // other word closes it.
        bool declaration = !cmd.words.empty() && isOneOf(cmd.words.front().text, kDeclarationWords);
        for (size_t i = 1; declaration && i < cmd.words.size(); ++i)
            declaration = !cmd.words[i].text.empty() && cmd.words[i].text[0] == '-';
        const bool assignPosition = cmd.words.empty() || declaration;
        // `t` refers into the token list, which the parser does not change, so it remains valid
        // after the cursor moves on.
        ++pos;
        if (!assignPosition || !isAssignmentWord(t.text)) {
            cmd.words.push_back(Word{t.text});
            continue;
        }
        if (t.text.back() == '=' && isOp(pos, "(")) {
            // The "+" of an appending assignment moves to the front: "a+=" is cut to "a+", then to
            // "a", and stored as "+a".
            std::string name = t.text.substr(0, t.text.size() - 1);
            if (!name.empty() && name.back() == '+') {
                name.pop_back();
                name.insert(name.begin(), '+');
            }
            ++pos;
            std::vector<Word> elements;
            // Newlines may part the elements (a newline is a ";" token that ends its line).
            while (at(pos).kind == Token::Word || (isOp(pos, ";") && at(pos + 1).line > at(pos).line))
                if (at(pos++).kind == Token::Word)
                    elements.push_back(Word{at(pos - 1).text});
            // A ";" followed by a token on its own line stops the loop above, so `a=(1; 2)` fails
            // here just as an array without its closing parenthesis does.
            if (!isOp(pos, ")")) {
                error = kArrayNotClosed;
                return false;
            }
            ++pos;
            cmd.arrays.emplace_back(std::move(name), std::move(elements));
        } else if (declaration) {
            // The declaration command receives a plain assignment as an argument: `export A=1` has
            // the words export and A=1 and no entry in assigns.
            cmd.words.push_back(Word{t.text});
        } else {
            cmd.assigns.push_back(Word{t.text});
        }
    }
    // Nothing was consumed, so the current token cannot start a command, as with the second bar in
    // `a | | b`. A redirection alone, such as `>f`, is accepted.
    if (cmd.words.empty() && cmd.assigns.empty() && cmd.arrays.empty() && cmd.redirects.empty()) {
        error = syntaxNear(pos);
        return false;
    }
    return true;
}

// Reads a run of redirections, possibly none, and appends them in source order. Compound commands
// call it after their closing word, parseSimple whenever it meets a redirection operator.
bool Parser::parseRedirects(std::vector<Redirect>& out, std::string& error)
{
    while (at(pos).kind == Token::Operator && isRedirectOp(at(pos).text)) {
        Redirect r;
        r.op = at(pos).text;
        ++pos;
        // Standard input and output written with their number are the plain forms.
        if (r.op[0] == '0' || r.op[0] == '1')
            r.op.erase(0, 1);
        // These are complete without a target, so the next word must stay unread: in `a 2>&1 b`, b
        // is an argument.
        if (r.op == "2>&1" || r.op == "<&-" || r.op == ">&-") {
            out.push_back(r);
            continue;
        }
        if (at(pos).kind != Token::Word) {
            error = syntaxNear(pos);
            return false;
        }
        const std::string word = at(pos).text;
        ++pos;
        if (r.op == "2>&") {
            // Standard error onto itself changes nothing.
            if (word == "2")
                continue;
            // The same duplication can arrive as one token or as "2>&" and the word 1. Both end as
            // "2>&1" with an empty target, so later code has one form to test.
            r.op = word == "1" ? "2>&1" : "2>";
            r.target = word == "1" ? std::string() : word;
        } else if (r.op == ">&") {
            if (word == "1")
                continue;
            // `1>&2` was cut to ">&" above and becomes ">&2" with no target. A word that is not
            // all digits is kept as the target, and the operator stays ">&".
            if (allDigits(word))
                r.op += word;
            else
                r.target = word;
        } else if (r.op == "<<" || r.op == "<<-") {
            r.op = "<<";
            // A single quote, double quote or backslash anywhere in the delimiter counts as
            // quoting. The delimiter itself is not kept, just this flag and the body.
            r.quoted = word.find_first_of("'\"\\") != std::string::npos;
            if (at(pos).kind == Token::HeredocBody)
                r.target = at(pos++).text;
        } else {
            r.target = word;
        }
        out.push_back(r);
    }
    return true;
}

// conds and bodies grow in step, so conds[i] guards bodies[i]. `if a; then b; elif c; then d; else
// e; fi` gives conds a, c, bodies b, d and elseBody e.
bool Parser::parseIf(NodePtr& node, std::string& error)
{
    node = makeNode(QvShellAst::If);
    bool first = true;
    while (first || isWord(pos, "elif")) {
        first = false;
        // Steps over `if` on the first round and over `elif` on the later ones.
        ++pos;
        NodePtr cond;
        NodePtr body;
        if (!parseList(cond, {"then"}, error) || !expectWord("then", error)
            || !parseList(body, {"elif", "else", "fi"}, error))
            return false;
        node->conds.push_back(cond);
        node->bodies.push_back(body);
    }
    if (isWord(pos, "else")) {
        ++pos;
        if (!parseList(node->elseBody, {"fi"}, error))
            return false;
    }
    return expectWord("fi", error) && parseRedirects(node->redirects, error);
}

bool Parser::parseFor(NodePtr& node, std::string& error)
{
    ++pos;
    const Token& t = at(pos);
    if (t.kind == Token::ArithCommand) {
        node = makeNode(QvShellAst::ForArith);
        node->text = t.text;
        ++pos;
        return parseLoopBody(node->body, error) && parseRedirects(node->redirects, error);
    }
    if (t.kind != Token::Word || t.text.empty() || !isNameStart(t.text[0])) {
        error = syntaxNear(pos);
        return false;
    }
    node = makeNode(QvShellAst::ForIn);
    node->text = t.text;
    ++pos;
    if (isWord(pos, "in")) {
        ++pos;
        // Takes every word up to the first other token. The separator before `do` is thus needed
        // here, or `do` would join the list.
        while (at(pos).kind == Token::Word)
            node->words.push_back(Word{at(pos++).text});
    } else {
        // Keeps `for x; do` apart from `for x in; do`. Both have no words, but in the second the
        // list was given and is empty.
        node->noInList = true;
    }
    return parseLoopBody(node->body, error) && parseRedirects(node->redirects, error);
}

// The body may stand in braces as well as between do and done. The closing word is consumed here,
// the redirections after it by the caller.
bool Parser::parseLoopBody(NodePtr& body, std::string& error)
{
    if (isOp(pos, ";"))
        ++pos;
    if (isWord(pos, "{")) {
        ++pos;
        return parseList(body, {"}"}, error) && expectWord("}", error);
    }
    if (isWord(pos, "do")) {
        ++pos;
        return parseList(body, {"done"}, error) && expectWord("done", error);
    }
    error = syntaxNear(pos);
    return false;
}

bool Parser::parseWhile(NodePtr& node, std::string& error)
{
    ++pos;
    node = makeNode(QvShellAst::WhileUntil);
    // The flag is read and cleared before the condition is parsed, because a loop nested in the
    // condition or the body uses the same member.
    node->until = untilPending;
    untilPending = false;
    return parseList(node->cond, {"do"}, error) && expectWord("do", error) && parseList(node->body, {"done"}, error)
        && expectWord("done", error) && parseRedirects(node->redirects, error);
}

// Each arm adds one entry to words, bodies and ops, so the three stay parallel. `case $x in a|b)
// c;; esac` gives the word "a|b", the body c and the operator ";;".
bool Parser::parseCase(NodePtr& node, std::string& error)
{
    ++pos;
    if (at(pos).kind != Token::Word) {
        error = syntaxNear(pos);
        return false;
    }
    node = makeNode(QvShellAst::Case);
    node->text = at(pos).text;
    ++pos;
    skipSeparators();
    if (!expectWord("in", error))
        return false;
    if (isOp(pos, ";"))
        ++pos;
    while (true) {
        while (isOp(pos, ";;") || isOp(pos, ";;&") || isOp(pos, ";&") || isOp(pos, ";"))
            ++pos;
        if (isWord(pos, "esac")) {
            ++pos;
            return parseRedirects(node->redirects, error);
        }
        if (atEnd()) {
            error = kEndOfFile;
            return false;
        }
        // The parenthesis before a pattern is optional.
        if (isOp(pos, "("))
            ++pos;
        // Alternatives are joined again into one string: the tokens a, | and b become "a|b", and
        // whoever reads the node has to split them.
        std::string pattern;
        while (at(pos).kind == Token::Word || isOp(pos, "|"))
            pattern += at(pos++).text;
        if (!isOp(pos, ")")) {
            error = syntaxNear(pos);
            return false;
        }
        ++pos;
        if (pattern.empty())
            pattern = "*";
        skipSeparators();
        // Empty arms are recognised before parseList is called, since it refuses a list with no
        // commands.
        NodePtr body;
        if (isWord(pos, "esac") || isOp(pos, ";;") || isOp(pos, ";&") || isOp(pos, ";;&"))
            body = makeNullCommand();
        else if (!parseList(body, {";;", ";&", ";;&", "esac"}, error))
            return false;
        // An arm ends only at its terminator or at "esac": `a) x; b) y;;` is no second arm.
        if (!isWord(pos, "esac") && !isOp(pos, ";;") && !isOp(pos, ";&") && !isOp(pos, ";;&")) {
            error = syntaxNear(pos);
            return false;
        }
        node->words.push_back(Word{pattern});
        node->bodies.push_back(body);
        // The last arm may run straight into `esac` without a terminator and is then recorded as
        // if it had ended in ";;".
        std::string terminator = ";;";
        if (isOp(pos, ";;&") || isOp(pos, ";&") || isOp(pos, ";;"))
            terminator = at(pos++).text;
        node->ops.push_back(terminator);
    }
}

// Serves `function f`, `f()` and both combined. The node's text is the name; the body is the list
// inside the braces, or a Subshell node for a body in parentheses.
bool Parser::parseFunction(NodePtr& node, std::string& error)
{
    if (isWord(pos, "function"))
        ++pos;
    if (at(pos).kind != Token::Word) {
        error = syntaxNear(pos);
        return false;
    }
    node = makeNode(QvShellAst::FunctionDef);
    node->text = at(pos).text;
    ++pos;
    if (at(pos).kind == Token::Operator) {
        // The parentheses are skipped only as an empty pair. In `function f (a)` the "(" is kept,
        // because it opens the body.
        if (isOp(pos, "(") && isOp(pos + 1, ")"))
            pos += 2;
        skipSeparators();
    }
    if (isWord(pos, "{")) {
        ++pos;
        if (!parseList(node->body, {"}"}, error) || !expectWord("}", error))
            return false;
    } else if (isOp(pos, "(")) {
        // A body in parentheses runs in a subshell, as one written anywhere else does.
        ++pos;
        NodePtr subshell = makeNode(QvShellAst::Subshell);
        if (!parseList(subshell->body, {")"}, error))
            return false;
        if (!isOp(pos, ")")) {
            error = syntaxNear(pos);
            return false;
        }
        ++pos;
        node->body = subshell;
    } else {
        error = syntaxNear(pos);
        return false;
    }
    // Redirections after the definition are stored on the body, not on the FunctionDef node. With
    // one command in braces the body is that command's own node, so even a simple command can have
    // entries in the node's redirects besides those in `simple`.
    return parseRedirects(node->body->redirects, error);
}

bool Parser::parseSubshell(NodePtr& node, std::string& error)
{
    ++pos;
    node = makeNode(QvShellAst::Subshell);
    if (!parseList(node->body, {")"}, error))
        return false;
    if (!isOp(pos, ")")) {
        error = kEndOfFile;
        return false;
    }
    ++pos;
    return parseRedirects(node->redirects, error);
}

bool Parser::parseCompound(NodePtr& node, std::string& error)
{
    // The closing brace is an ordinary word, recognised where a command could start. `{ a; }`
    // closes, while in `{ a }` the brace becomes an argument of a.
    ++pos;
    node = makeNode(QvShellAst::BraceGroup);
    return parseList(node->body, {"}"}, error) && expectWord("}", error) && parseRedirects(node->redirects, error);
}

bool Parser::parseCond(NodePtr& node, std::string& error)
{
    ++pos;
    return parseCondOr(node, error) && expectWord("]]", error) && parseRedirects(node->redirects, error);
}

// Or calls and, and calls the single terms, which makes && bind tighter: `a || b && c` has two
// items, a and a node for `b && c`.
bool Parser::parseCondOr(NodePtr& node, std::string& error)
{
    return parseJoined(node, QvShellAst::CondExpr, {"||"}, false, [&](NodePtr& n) { return parseCondAnd(n, error); });
}

bool Parser::parseCondAnd(NodePtr& node, std::string& error)
{
    return parseJoined(node, QvShellAst::CondExpr, {"&&"}, false, [&](NodePtr& n) { return parseCondTerm(n, error); });
}

// Which fields are filled tells the forms apart: a group sets cond, a unary test sets text and one
// word, a comparison sets text and two words, and a bare word leaves text empty.
bool Parser::parseCondTerm(NodePtr& node, std::string& error)
{
    bool negate = false;
    while (isWord(pos, "!")) {
        ++pos;
        negate = !negate;
    }
    node = makeNode(QvShellAst::CondExpr);
    node->negate = negate;
    if (isOp(pos, "(")) {
        ++pos;
        // Groups recurse without going through parseCommand, so they have to count their nesting
        // themselves.
        if (!enter(error))
            return false;
        // The inner expression goes into cond, not into the node itself, so that `! ( ! a )` keeps
        // two separate negations.
        const bool ok = parseCondOr(node->cond, error);
        --depth;
        if (!ok)
            return false;
        if (!isOp(pos, ")")) {
            error = kEndOfFile;
            return false;
        }
        ++pos;
        return true;
    }
    const Token& w = at(pos);
    if (w.kind != Token::Word) {
        error = "syntax error in conditional expression: unexpected token `" + w.text + "'";
        return false;
    }
    ++pos;
    const Token& next = at(pos);
    if (isCondUnaryOp(w.text) && next.kind == Token::Word) {
        node->text = w.text;
        node->words.push_back(Word{next.text});
        ++pos;
    } else if ((next.kind == Token::Word && isCondBinOp(next.text)) || isOp(pos, "<") || isOp(pos, ">")) {
        // The operator goes into text and the operands into words, left one first: `a < b` gives
        // "<" and the words a, b.
        node->text = next.text;
        ++pos;
        if (at(pos).kind != Token::Word) {
            error = kCondBinaryEnd;
            return false;
        }
        node->words.push_back(Word{w.text});
        node->words.push_back(Word{at(pos).text});
        ++pos;
    } else {
        node->words.push_back(Word{w.text});
    }
    return true;
}

// ---- the static audit ----

namespace {

// The Part's five characters that mark a command word built by expansion.
bool hasStaticResolutionChar(const std::string& text) { return text.find_first_of("$~*?`") != std::string::npos; }

// Loose on purpose of reporting too much: digits and minus signs in any order pass, so "-5" does
// and so does "1-2". Empty text does not.
bool isSequenceBound(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
}

// The inner text of a brace group yields words: two or more comma parts at its own depth, or a
// sequence A..B[..S] of numbers or single characters.
bool isExpandingGroup(std::string_view inner)
{
    int depth = 0;
    for (char c : inner) {
        if (c == '{')
            ++depth;
        else if (c == '}')
            --depth;
        else if (c == ',' && depth == 0)
            return true;
    }
    // For "1..10..2", from is "1" and the rest "10..2" is cut at its own dots to "10", so the step
    // is not examined. "a..z" passes through the one-character test, "ab..z" fails both.
    const size_t dots = inner.find("..");
    if (dots == std::string_view::npos)
        return false;
    const std::string_view from = inner.substr(0, dots);
    std::string_view to = inner.substr(dots + 2);
    to = to.substr(0, to.find(".."));
    return (isSequenceBound(from) && isSequenceBound(to)) || (from.size() == 1 && to.size() == 1);
}

// Every group is tried, nested ones included: reporting a literal brace too many is harmless.
bool hasBraceExpansion(const std::string& text)
{
    // A stack of the positions of open braces, so that each closing brace is matched with the
    // nearest open one and the text between them is balanced. In "x{a,b}y" the pair is 1 and 5,
    // and the three characters "a,b" are examined.
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '{') {
            open.push_back(i);
        } else if (text[i] == '}' && !open.empty()) {
            const size_t start = open.back();
            open.pop_back();
            if (isExpandingGroup(std::string_view(text).substr(start + 1, i - start - 1)))
                return true;
        }
    }
    return false;
}

// Flattens the tree into pipelines. Simple commands pile up in pending until a flush turns them
// into one pipeline, and the first refused redirection clears ok, after which further visits do
// nothing. The result and the message are held by reference and must outlive the walker.
class AuditWalker
{
public:
    AuditWalker(AuditLine& line, std::string& error) : out(line), error(error) {}

    void visit(const NodePtr& node);
    void flushIfPending();
    bool ok = true;

private:
    void addSimple(const QvShellAst::SimpleCmd& cmd);
    void addRedirects(const std::vector<Redirect>& redirects, AuditCommand& command);
    void visitBetweenFlushes(const NodePtr& node);
    void flush();

    AuditLine& out;
    std::string& error;
    std::vector<AuditCommand> pending;
};

void AuditWalker::flush()
{
    out.pipelines.push_back(AuditPipeline{std::move(pending)});
    pending.clear();
}

void AuditWalker::flushIfPending()
{
    if (!pending.empty())
        flush();
}

// Separates a compound part from its neighbours. In `a | { b; } | c` the three commands end up in
// three pipelines instead of one.
void AuditWalker::visitBetweenFlushes(const NodePtr& node)
{
    flushIfPending();
    visit(node);
    flushIfPending();
}

void AuditWalker::visit(const NodePtr& node)
{
    if (!node || !ok || node->kind < QvShellAst::SimpleCommand || node->kind > QvShellAst::BraceGroup)
        return;
    bool fileRedirect = false;
    // The parser stores "<<-" as "<<", so this one comparison is enough to leave out every
    // here-document.
    for (const Redirect& r : node->redirects)
        fileRedirect = fileRedirect || r.op != "<<";
    if (fileRedirect) {
        flushIfPending();
        // Redirections of a compound command are listed as a command with an empty argv, in a
        // pipeline of its own ahead of the body. Readers of the result must therefore expect
        // commands without a command word.
        AuditCommand command;
        addRedirects(node->redirects, command);
        if (!ok)
            return;
        pending.push_back(std::move(command));
        flush();
    }
    switch (node->kind) {
    case QvShellAst::SimpleCommand: addSimple(node->simple); break;
    case QvShellAst::Pipeline:
        for (const NodePtr& stage : node->commands) {
            if (stage->kind == QvShellAst::SimpleCommand)
                addSimple(stage->simple);
            else
                visitBetweenFlushes(stage);
        }
        flushIfPending();
        break;
    case QvShellAst::List:
        // The operators are ignored: for `a && b || c` all three commands are listed, whether or
        // not they would run.
        for (const NodePtr& item : node->items) {
            visit(item);
            flushIfPending();
        }
        break;
    case QvShellAst::If:
        // All conditions come before all bodies, so an if with an elif is listed as a, c, b, d and
        // not in source order.
        for (const NodePtr& cond : node->conds)
            visitBetweenFlushes(cond);
        for (const NodePtr& body : node->bodies)
            visitBetweenFlushes(body);
        if (node->elseBody)
            visitBetweenFlushes(node->elseBody);
        break;
    case QvShellAst::WhileUntil:
        flushIfPending();
        visitBetweenFlushes(node->cond);
        visit(node->body);
        flushIfPending();
        break;
    case QvShellAst::Case:
        flushIfPending();
        for (const NodePtr& body : node->bodies) {
            visit(body);
            flushIfPending();
        }
        break;
    case QvShellAst::ForIn:
    case QvShellAst::FunctionDef:
    case QvShellAst::Subshell:
    case QvShellAst::ForArith:
    case QvShellAst::BraceGroup: visitBetweenFlushes(node->body); break;
    default: // (( )) and [[ ]] start no command
        break;
    }
}

void AuditWalker::addRedirects(const std::vector<Redirect>& redirects, AuditCommand& command)
{
    for (const Redirect& r : redirects) {
        if (r.op == "<<" || r.op == "<<-")
            continue;
        AuditRedirect audited;
        audited.fd = r.op == "2>" || r.op == "2>>" ? 2 : -1;
        audited.op = r.op;
        audited.dup = r.op == "2>&1";
        audited.input = r.op == "<";
        audited.target = unquoteWord(r.target);
        // A duplication has no target to resolve. For anything else, a target whose value depends
        // on expansion ends the whole audit with an error instead of being listed as unknown.
        if (!audited.dup && hasExpansionSyntax(audited.target)) {
            error = "cannot statically resolve redirection target (contains a variable or wildcard): " + audited.target;
            ok = false;
            return;
        }
        command.redirects.push_back(std::move(audited));
    }
}

void AuditWalker::addSimple(const QvShellAst::SimpleCmd& cmd)
{
    AuditCommand command;
    for (const Word& w : cmd.words)
        command.argv.push_back(unquoteWord(w.text));
    // Judged on the command word alone: `$CMD x` is dynamic, `echo $x` is not.
    command.dynamic = !command.argv.empty() && hasStaticResolutionChar(command.argv.front());
    if (!command.argv.empty()) {
        const std::vector<std::string>& argv = command.argv;
        if (argv[0] == "cd") {
            if (argv.size() > 1 && hasExpansionSyntax(argv[1]))
                command.unknownTargets.push_back(argv[1]);
        } else if (isDeleteCommand(programKey(argv[0]))) {
            // Words starting with "-" are taken as options and skipped: `rm -rf $d b` reports "$d"
            // and nothing else.
            for (size_t i = 1; i < argv.size(); ++i) {
                if (!argv[i].empty() && argv[i][0] != '-' && hasExpansionSyntax(argv[i]))
                    command.unknownTargets.push_back(argv[i]);
            }
        }
    }
    addRedirects(cmd.redirects, command);
    if (ok)
        pending.push_back(std::move(command));
}

} // namespace

// Compares exactly, so callers pass the word through programKey first; "/bin/rm" itself would not
// match.
bool isDeleteCommand(const std::string& key)
{
    return key == "rm" || key == "rmdir" || key == "rmtrash" || key == "trash" || key == "trash-put";
}

bool hasExpansionSyntax(const std::string& text)
{
    return text.find_first_of("$`~*?[") != std::string::npos || hasBraceExpansion(text);
}

// "C:\Tools\RM.EXE" becomes "c:/tools/rm.exe", then "rm.exe", then "rm". A word that ends in a
// slash gives an empty key.
std::string programKey(const std::string& word)
{
    std::string key = word;
    for (char& c : key) {
        if (c == '\\')
            c = '/';
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    const size_t slash = key.rfind('/');
    if (slash != std::string::npos)
        key.erase(0, slash + 1);
    if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".exe") == 0)
        key.resize(key.size() - 4);
    return key;
}

// The old contents of `out` are dropped first. When the walk is refused midway, the pipelines
// flushed until then remain in `out`, so it is complete only if the result is true.
bool auditParse(const std::string& line, AuditLine& out, std::string& error)
{
    out.pipelines.clear();
    out.background = false;
    std::string lexError;
    const std::vector<Token> tokens = lex(line, lexError);
    if (!lexError.empty()) {
        error = lexError;
        return false;
    }
    // Scanning the tokens finds "&" at any depth, and it is done before parsing, so the flag is
    // set even for a line that then fails to parse.
    for (const Token& t : tokens)
        out.background = out.background || (t.kind == Token::Operator && t.text == "&");
    NodePtr root;
    Parser parser(&tokens);
    if (!parser.parse(root, error))
        return false;
    AuditWalker walker(out, error);
    walker.visit(root);
    // The walk leaves a lone simple command in pending, since visiting one does not flush; without
    // this call the line `ls` would yield no pipeline.
    walker.flushIfPending();
    return walker.ok;
}

} // namespace qvsh
