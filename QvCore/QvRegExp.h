#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QvRegExpLiterals;
class QvRegExpPrefilter;

// The outcome of one match: byte offsets into the subject, one pair per capture group
// (group 0 first, (-1, -1) for a group that took no part).
struct QvRegExpMatch
{
    bool matched = false;
    int start = -1;
    int end = -1;
    std::vector<std::pair<int, int>> captures;
    // QvRegExp::Result of the run: a match that was aborted is not "no match".
    int result = 0;

    QvRegExpMatch() = default;

    // The subject's bytes of one capture; empty for a group that took no part.
    std::string captured(const std::string& subject, int index) const;
    bool aborted() const { return result < 0; }
};

// An ECMAScript regular expression compiled to bytecode and matched over the code points of
// UTF-8 text. Matching is const and keeps its state per call, so threads may share one object.
class QvRegExp
{
public:
    enum Flag : int {
        Global = 1,
        IgnoreCase = 2,
        Multiline = 4,
        DotAll = 8,
        Unicode = 16,
        Sticky = 32,
        UnicodeSets = 256,
    };

    enum Result : int {
        OutOfMemory = -1,
        StepBudgetExhausted = -2,
        NoMatch = 0,
        Matched = 1,
    };

    QvRegExp() = default;
    QvRegExp(const std::string& pattern, int flags);

    bool compile(const std::string& pattern, int flags);
    bool isValid() const;
    int captureCount() const;
    const std::string& errorString() const;
    void clear();

    bool test(const std::string& subject) const;
    // Like test, with the reason when nothing matched: NoMatch, OutOfMemory or StepBudgetExhausted.
    Result testResult(const std::string& subject) const;
    QvRegExpMatch exec(const std::string& subject, int startOffset = 0) const;

    // Steps one run may take before it ends with StepBudgetExhausted. 0 (the default) allows
    // 10 million steps plus 256 per byte of the subject after the start.
    void setStepBudget(int64_t steps);
    int64_t stepBudget() const;

private:
    Result run(const std::string& subject, int start, int32_t* captures) const;

    std::string m_error;
    std::shared_ptr<const uint8_t> m_program;
    // Built with the program; null when the pattern gives no prefilter.
    std::shared_ptr<const QvRegExpPrefilter> m_prefilter;
    // The texts of a pattern that is literal alternatives only, else null.
    std::shared_ptr<const QvRegExpLiterals> m_literals;
    int64_t m_stepBudget = 0;
};
