#pragma once

// The syntax tree of the terminal's command language, its parser, and the static audit that lists
// every command, argument and redirection of a command line before anything runs.
#include "binary/qvworker/tool/QvShellLex.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace QvShellAst {

// Node::kind.
enum NodeKind : int {
    SimpleCommand = 0,
    Pipeline = 1,
    List = 2,
    If = 3,
    ForIn = 4,
    WhileUntil = 5,
    FunctionDef = 6,
    Subshell = 7,
    Case = 8,
    ArithCommand = 9,
    ForArith = 10,
    CondExpr = 11,
    BraceGroup = 12,
};

// A word exactly as written: quotes, backslashes and "$" forms kept.
struct Word
{
    std::string text;
};

struct Redirect
{
    // Always -1 from the parser: the descriptor is part of the operator ("2>").
    int fd = -1;
    // "<<-" is recorded as "<<"; ">&" followed by descriptor digits carries them (">&2").
    std::string op;
    // The target word as written, the here-document body, or empty.
    std::string target;
    // "<<" only: the delimiter was quoted, so the body is used literally.
    bool quoted = false;
};

struct SimpleCmd
{
    std::vector<Word> assigns;
    // NAME=( ... ): the name, with "+" in front for "+=", and the element words.
    std::vector<std::pair<std::string, std::vector<Word>>> arrays;
    std::vector<Word> words;
    std::vector<Redirect> redirects;
};

// One node of the tree; which fields a kind uses is listed with NodeKind's users.
struct Node
{
    int kind = SimpleCommand;
    int line = 0;
    bool negate = false;
    bool until = false;
    bool select = false;
    bool noInList = false;
    bool background = false;
    SimpleCmd simple;
    std::vector<std::shared_ptr<Node>> commands;
    std::vector<Redirect> redirects;
    std::vector<std::shared_ptr<Node>> items;
    std::vector<std::string> ops;
    std::vector<std::shared_ptr<Node>> conds;
    std::vector<std::shared_ptr<Node>> bodies;
    std::shared_ptr<Node> elseBody;
    std::string text;
    std::vector<Word> words;
    std::shared_ptr<Node> cond;
    std::shared_ptr<Node> body;
};

using NodePtr = std::shared_ptr<Node>;

} // namespace QvShellAst

namespace qvsh {

// Recursive-descent parser over one token list, for one parse.
class Parser
{
public:
    // Nested commands and `[[ ]]` groups deeper than this are a syntax error, so that a hostile
    // line cannot exhaust the stack of the thread that parses it.
    static constexpr int kMaxDepth = 200;

    // `tokens` must end with the End token and outlive the parser.
    explicit Parser(const std::vector<Token>* tokens);

    // True: `root` holds the tree. False: `error` holds the message and errorLine the line.
    bool parse(QvShellAst::NodePtr& root, std::string& error);
    // The line of the current token (the last one when beyond), at least 1.
    int failedLine() const;

    // The line to report after a failed parse; 0 until then.
    int errorLine = 0;

private:
    using Terminators = std::initializer_list<const char*>;

    const Token& at(size_t index) const;
    bool isOp(size_t index, const char* text) const;
    bool isWord(size_t index, const char* text) const;
    bool atEnd() const;
    void skipSeparators();
    std::string syntaxNear(size_t index) const;
    bool expectWord(const char* text, std::string& error);
    bool enter(std::string& error);

    bool parseJoined(QvShellAst::NodePtr& node, int kind, Terminators operators, bool newlineAfterOp,
        const std::function<bool(QvShellAst::NodePtr&)>& operand);
    bool parseList(QvShellAst::NodePtr& node, Terminators terminators, std::string& error);
    bool parseAndOr(QvShellAst::NodePtr& node, std::string& error);
    bool parsePipeline(QvShellAst::NodePtr& node, std::string& error);
    bool parsePipelineInner(QvShellAst::NodePtr& node, std::string& error);
    bool parseCommand(QvShellAst::NodePtr& node, std::string& error);
    bool dispatchCommand(QvShellAst::NodePtr& node, std::string& error);
    bool parseSimple(QvShellAst::NodePtr& node, std::string& error);
    bool parseRedirects(std::vector<QvShellAst::Redirect>& out, std::string& error);
    bool parseIf(QvShellAst::NodePtr& node, std::string& error);
    bool parseFor(QvShellAst::NodePtr& node, std::string& error);
    bool parseLoopBody(QvShellAst::NodePtr& body, std::string& error);
    bool parseWhile(QvShellAst::NodePtr& node, std::string& error);
    bool parseCase(QvShellAst::NodePtr& node, std::string& error);
    bool parseFunction(QvShellAst::NodePtr& node, std::string& error);
    bool parseSubshell(QvShellAst::NodePtr& node, std::string& error);
    bool parseCompound(QvShellAst::NodePtr& node, std::string& error);
    bool parseCond(QvShellAst::NodePtr& node, std::string& error);
    bool parseCondOr(QvShellAst::NodePtr& node, std::string& error);
    bool parseCondAnd(QvShellAst::NodePtr& node, std::string& error);
    bool parseCondTerm(QvShellAst::NodePtr& node, std::string& error);

    const std::vector<Token>* tokens;
    size_t pos = 0;
    bool untilPending = false;
    int depth = 0;
};

struct AuditRedirect
{
    // 2 for "2>" and "2>>", else -1.
    int fd = -1;
    std::string op;
    // After quote removal; empty for operators without a target.
    std::string target;
    bool dup = false;
    bool input = false;
};

struct AuditCommand
{
    // The words after quote removal, command word first; assignments are not listed.
    std::vector<std::string> argv;
    // Here-documents left out.
    std::vector<AuditRedirect> redirects;
    // The command word holds a variable, tilde, wildcard or substitution.
    bool dynamic = false;
    // Operands of a deletion and the target of `cd` that hold expansion syntax (after quote
    // removal): what they name is known only at run time.
    std::vector<std::string> unknownTargets;
};

struct AuditPipeline
{
    std::vector<AuditCommand> commands;
};

struct AuditLine
{
    std::vector<AuditPipeline> pipelines;
    // The line holds the operator "&" somewhere.
    bool background = false;
};

// Lexes, parses and walks one command line. False: `error` holds the lexer's or the parser's
// message, or the refusal of a redirection target that cannot be known before run time.
bool auditParse(const std::string& line, AuditLine& out, std::string& error);

// The text holds something that expansion may change: "$", a backquote, "~", "*", "?", "[", or a
// brace group that brace expansion would expand ({a,b}, {1..3}). Such a path is not static.
bool hasExpansionSyntax(const std::string& text);

// The name a command word is judged by: the part after the last "/" (backslashes count as "/"),
// ASCII letters lowered, one trailing ".exe" removed.
std::string programKey(const std::string& word);

} // namespace qvsh
