// Search throughput of QvRegExp over a 10 MiB text, and the time a catastrophic pattern takes
// to exhaust the step budget. bench/regexp-compare.sh runs node and grep -E over the same text
// (passed in QV_REGEXP_BENCH_TEXT) for the side-by-side numbers.
#include "QvCore/QvRegExp.h"
#include "tests/common/QvTestFile.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

std::string makeText()
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "apple", "banana", "cherry", "zebra",
        "Hello", "world", "r\xC3\xA9sum\xC3\xA9", "2024", "na\xC3\xAFve", "x9", "QUICK", "brown", "fox"};
    const size_t size = size_t(10) << 20;
    std::string text;
    text.reserve(size + 16);
    unsigned state = 12345;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % (sizeof words / sizeof words[0])];
        text += (state >> 8) % 11 == 0 ? '\n' : ' ';
    }
    text.resize(size);
    return text;
}

const std::string& text()
{
    static const std::string value = [] {
        if (const char* path = std::getenv("QV_REGEXP_BENCH_TEXT"))
            return qvTestReadFile(path);
        return makeText();
    }();
    return value;
}

// Walks every match from the start to the end, as a global search does.
void search(benchmark::State& state, const char* pattern, int flags)
{
    const QvRegExp re(pattern, flags);
    const std::string& subject = text();
    int64_t matches = 0;
    for (auto _ : state) {
        int offset = 0;
        for (;;) {
            const QvRegExpMatch m = re.exec(subject, offset);
            if (!m.matched)
                break;
            ++matches;
            offset = m.end > m.start ? m.end : m.end + 1;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(subject.size()));
    state.counters["matches"] = benchmark::Counter(double(matches) / double(state.iterations()));
}

void BM_Literal(benchmark::State& state) { search(state, "zebra brown", 0); }

void BM_Class(benchmark::State& state) { search(state, "[0-9]{4}", 0); }

void BM_Alternation(benchmark::State& state) { search(state, "apple|banana|cherry", 0); }

void BM_IgnoreCase(benchmark::State& state) { search(state, "quick fox", QvRegExp::IgnoreCase); }

void BM_CatastrophicHitsBudget(benchmark::State& state)
{
    const QvRegExp re("(a+)+b", 0);
    const std::string subject(100000, 'a');
    for (auto _ : state) {
        if (re.testResult(subject) != QvRegExp::StepBudgetExhausted)
            state.SkipWithError("the run was not stopped by the step budget");
    }
}

// Compiling must stay linear in the pattern: long alternations and lookbehinds.
void BM_CompileLongPatterns(benchmark::State& state)
{
    std::string alternation, lookbehind = "(?<=";
    for (int i = 0; i < 100000; ++i) {
        alternation += (i ? "|w" : "w") + std::to_string(i);
        lookbehind += char('a' + i % 26);
    }
    lookbehind += ")x";
    for (auto _ : state) {
        QvRegExp a(alternation, 0), b(lookbehind, 0);
        if (!a.isValid() || !b.isValid())
            state.SkipWithError("the patterns did not compile");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(alternation.size() + lookbehind.size()));
}

} // namespace

BENCHMARK(BM_Literal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Class)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Alternation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IgnoreCase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatastrophicHitsBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileLongPatterns)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
