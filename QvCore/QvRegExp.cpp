/*
 * Keeps one compiled pattern and runs it over subjects. compile() stores the bytecode and derives
 * the prefilter and the literal list from it; test(), testResult() and exec() check that a program
 * exists and then go through run(), which works out the step budget and calls qvRegExpExec. The
 * capture slots live on the caller's stack, so the const calls write no member.
 */
#include "QvCore/QvRegExp.h"

#include "QvCore/QvRegExpCompiler.h"
#include "QvCore/QvRegExpLiterals.h"
#include "QvCore/QvRegExpMatcher.h"
#include "QvCore/QvRegExpPrefilter.h"
#include "QvCore/QvRegExpProgram.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int64_t BaseSteps = 10000000;
constexpr int64_t StepsPerByte = 256;

} // namespace

std::string QvRegExpMatch::captured(const std::string& subject, int index) const
{
    if (index < 0 || size_t(index) >= captures.size())
        return std::string();
    // Offsets are clamped to the subject given here, so one shorter than the matched text yields a
    // cut or empty string where substr() could throw.
    const int size = int(std::min<size_t>(subject.size(), INT_MAX));
    const int from = std::min(captures[size_t(index)].first, size);
    const int to = std::min(captures[size_t(index)].second, size);
    if (from < 0 || to < from)
        return std::string();
    return subject.substr(size_t(from), size_t(to - from));
}

QvRegExp::QvRegExp(const std::string& pattern, int flags) { compile(pattern, flags); }

bool QvRegExp::compile(const std::string& pattern, int flags)
{
    // Dropping the old state first means a failed compile leaves no earlier program behind; the
    // step budget survives.
    clear();
    m_program = qvRegExpCompile(pattern, flags, m_error);
    if (m_program) {
        m_prefilter = QvRegExpPrefilter::build(m_program.get());
        m_literals = QvRegExpLiterals::build(m_program.get());
    }
    return isValid();
}

bool QvRegExp::isValid() const { return m_program != nullptr; }

// Group 0 is counted, so a valid pattern without groups gives 1.
int QvRegExp::captureCount() const { return m_program ? m_program.get()[QvRegExpProgram::HeaderCaptureCount] : 0; }

const std::string& QvRegExp::errorString() const { return m_error; }

void QvRegExp::clear()
{
    m_program.reset();
    m_prefilter.reset();
    m_literals.reset();
    m_error.clear();
}

void QvRegExp::setStepBudget(int64_t steps) { m_stepBudget = std::max<int64_t>(0, steps); }

int64_t QvRegExp::stepBudget() const { return m_stepBudget; }

QvRegExp::Result QvRegExp::run(const std::string& subject, int start, int32_t* captures) const
{
    // Byte offsets are int; a larger subject cannot be addressed.
    if (subject.size() > size_t(INT_MAX))
        return OutOfMemory;
    const int size = int(subject.size());
    // By default a 1000-byte subject searched from 0 gets 10000000 + 256 * 1000 = 10256000 steps.
    const int64_t budget = m_stepBudget > 0 ? m_stepBudget : BaseSteps + StepsPerByte * (size - start);
    return Result(qvRegExpExec(
        captures, m_program.get(), m_prefilter.get(), m_literals.get(), subject.data(), size, start, budget));
}

bool QvRegExp::test(const std::string& subject) const { return testResult(subject) == Matched; }

QvRegExp::Result QvRegExp::testResult(const std::string& subject) const
{
    if (!m_program)
        return NoMatch;
    int32_t captures[QvRegExpProgram::CaptureSlots];
    return run(subject, 0, captures);
}

QvRegExpMatch QvRegExp::exec(const std::string& subject, int startOffset) const
{
    QvRegExpMatch match;
    if (!m_program)
        return match;
    const int size = int(std::min<size_t>(subject.size(), INT_MAX));
    int start = 0;
    // An offset at or past the end still runs, at the end, where an empty match is possible; a
    // negative one starts at 0.
    if (startOffset >= size)
        start = size;
    else if (startOffset > 0)
        start = qvRegExpCodepointStart(subject.data(), size, startOffset);
    int32_t captures[QvRegExpProgram::CaptureSlots];
    match.result = run(subject, start, captures);
    if (match.result != Matched)
        return match;
    match.matched = true;
    const int count = captureCount();
    match.captures.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const int from = captures[2 * i], to = captures[2 * i + 1];
        // A group with a start but no end is reported as empty: slots 3 and -1 become (3, 3).
        if (i == 0 || from >= 0)
            match.captures.emplace_back(from, to >= 0 ? to : from);
        else
            match.captures.emplace_back(-1, -1);
    }
    match.start = match.captures[0].first;
    match.end = match.captures[0].second;
    return match;
}
