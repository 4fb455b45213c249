// libFuzzer target for the shell front end: the input is one command line, lexed, parsed and
// audited. Built with -DQV_FUZZ=ON by scripts/fuzz-shell.sh.
#include "binary/qvworker/tool/QvShellParser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Traps on its own instead of using assert, so a broken condition stops the fuzzer in builds with
// NDEBUG too.
void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// The shape each kind promises its readers; returns the depth of the tree.
int checkTree(const QvShellAst::NodePtr& node)
{
    // Comes first because the next line dereferences the node; it also makes a missing required
    // child a failure, since children come through here too.
    check(node != nullptr);
    // Relies on the order of the enumerators: a kind placed outside this range would trap here.
    check(node->kind >= QvShellAst::SimpleCommand && node->kind <= QvShellAst::BraceGroup);
    int depth = 0;
    auto child = [&depth](const QvShellAst::NodePtr& n) {
        const int d = checkTree(n);
        depth = d > depth ? d : depth;
    };
    switch (node->kind) {
    case QvShellAst::Pipeline:
        // One command must stand by itself, not be wrapped in a pipeline; zero stages pass this
        // check.
        check(node->commands.size() != 1);
        for (const auto& stage : node->commands)
            child(stage);
        break;
    case QvShellAst::List:
        check(node->items.size() >= 2);
        // Operators sit between items, with an optional one after the last: three items carry two
        // or three operators.
        check(node->ops.size() + 1 == node->items.size() || node->ops.size() == node->items.size());
        for (const auto& item : node->items)
            child(item);
        break;
    case QvShellAst::If:
        // Conditions and bodies pair up by index; the else part is kept apart and may be null.
        check(!node->conds.empty() && node->conds.size() == node->bodies.size());
        for (size_t i = 0; i < node->conds.size(); ++i) {
            child(node->conds[i]);
            child(node->bodies[i]);
        }
        if (node->elseBody)
            child(node->elseBody);
        break;
    case QvShellAst::WhileUntil:
        child(node->cond);
        child(node->body);
        break;
    case QvShellAst::Case:
        // Three parallel arrays, one entry per clause; a case without clauses passes.
        check(node->words.size() == node->bodies.size() && node->ops.size() == node->bodies.size());
        for (const auto& body : node->bodies)
            child(body);
        break;
    case QvShellAst::ForIn:
    case QvShellAst::FunctionDef:
    case QvShellAst::Subshell:
    case QvShellAst::ForArith:
    case QvShellAst::BraceGroup: child(node->body); break;
    case QvShellAst::CondExpr:
        // One of three forms: items joined by operators, with no trailing one as in a list; a
        // single nested condition; or a leaf test of one or two words.
        if (!node->items.empty()) {
            check(node->items.size() >= 2 && node->ops.size() + 1 == node->items.size());
            for (const auto& item : node->items)
                child(item);
        } else if (node->cond) {
            child(node->cond);
        } else {
            check(node->words.size() == 1 || node->words.size() == 2);
        }
        break;
    default: break;
    }
    // A leaf counts as 1, so a pipeline of two simple commands has depth 2.
    return depth + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built from pointer and size, so NUL bytes in the input stay part of the line.
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string lexError;
    const std::vector<qvsh::Token> tokens = qvsh::lex(line, lexError);
    // Either tokens or an error, not both and not neither: even an empty line must yield the End
    // token or a message.
    check(tokens.empty() == !lexError.empty());

    std::string parseError;
    bool parsed = false;
    if (!tokens.empty()) {
        check(tokens.back().kind == qvsh::Token::End);
        int lastLine = 1;
        for (const qvsh::Token& t : tokens) {
            // Line numbers start at 1 or later and do not go backwards.
            check(t.line >= lastLine);
            lastLine = t.line;
            // Compares addresses, not kinds, so that an End token anywhere but in the last place
            // traps.
            check(t.kind != qvsh::Token::End || &t == &tokens.back());
        }
        qvsh::Parser parser(&tokens);
        QvShellAst::NodePtr root;
        parsed = parser.parse(root, parseError);
        if (parsed) {
            check(parser.errorLine == 0);
            // Nesting is bounded: a few tree levels per level of commands.
            check(checkTree(root) <= 5 * qvsh::Parser::kMaxDepth);
        } else {
            // A failed parse must give a message and a line that lies within the token range.
            check(!parseError.empty() && parser.errorLine >= 1 && parser.errorLine <= tokens.back().line);
        }
    }

    qvsh::AuditLine audit;
    std::string auditError;
    // The audit gets the raw line, and its result must agree with the separate lexing and parsing
    // above: the same error text if either failed, otherwise success or an unresolvable
    // redirection target.
    const bool audited = qvsh::auditParse(line, audit, auditError);
    if (!lexError.empty())
        check(!audited && auditError == lexError);
    else if (!parsed)
        check(!audited && auditError == parseError);
    else if (audited)
        check(auditError.empty());
    else
        check(auditError.rfind("cannot statically resolve redirection target", 0) == 0);
    // Runs after a failed audit as well, so whatever was collected until then must keep these
    // rules.
    for (const qvsh::AuditPipeline& pipeline : audit.pipelines) {
        check(!pipeline.commands.empty());
        for (const qvsh::AuditCommand& command : pipeline.commands) {
            for (const qvsh::AuditRedirect& r : command.redirects)
                check(r.op != "<<" && (r.dup || !qvsh::hasExpansionSyntax(r.target)));
            // The counterpart of the redirect rule: a target is listed as unknown because it
            // contains expansion syntax.
            for (const std::string& target : command.unknownTargets)
                check(qvsh::hasExpansionSyntax(target));
        }
    }

    // Substitutions starting anywhere in the line end inside it.
    for (size_t at = line.find("$("); at != std::string::npos; at = line.find("$(", at + 1)) {
        // For "$(ls)" at 0, inner is "ls" and end is 5: two characters plus the three of "$(" and
        // ")". The search resumes at at + 1, so nested substitutions are tried as well.
        std::string inner;
        const size_t end = qvsh::consumeDollarParen(line, at, inner);
        check(end == std::string::npos || (end <= line.size() && inner.size() + 3 == end - at));
    }
    return 0;
}
