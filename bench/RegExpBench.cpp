// Search throughput of QvRegExp over 10 MiB texts, and the time a catastrophic pattern takes
// to exhaust the step budget. bench/regexp-compare.sh runs node and grep -E over the same texts
// (passed in QV_REGEXP_BENCH_TEXT and QV_REGEXP_BENCH_CODE) and the same patterns (printed by
// RegExpBench --patterns) for the side-by-side numbers.
#include "QvCore/QvRegExp.h"
#include "tests/common/QvTestFile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t TextSize = size_t(10) << 20;

std::string makeText()
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "apple", "banana", "cherry", "zebra",
        "Hello", "world", "r\xC3\xA9sum\xC3\xA9", "2024", "na\xC3\xAFve", "x9", "QUICK", "brown", "fox"};
    std::string text;
    text.reserve(TextSize + 16);
    unsigned state = 12345;
    while (text.size() < TextSize) {
        state = state * 1103515245u + 12345u;
        text += words[(state >> 16) % (sizeof words / sizeof words[0])];
        text += (state >> 8) % 11 == 0 ? '\n' : ' ';
    }
    text.resize(TextSize);
    return text;
}

// Lines that look like source code, for runs without the script (which searches the tree's own sources).
std::string makeCode()
{
    static const char* const lines[] = {"    QvByteArray data = reply.readAll();\n",
        "    if (!socket.connectTo(\"10.0.%u.%u\", 8080)) {\n",
        "        qvWarning() << \"connect failed:\" << errorString();\n", "    // TODO: retry with the next address\n",
        "    for (int i = 0; i < count; ++i)\n", "        total += values[size_t(i)] * %u;\n", "}\n", "\n",
        "    return QvResult<int>::error(\"bad value %u\");\n"};
    std::string text;
    text.reserve(TextSize + 128);
    unsigned state = 54321;
    char line[128];
    while (text.size() < TextSize) {
        state = state * 1103515245u + 12345u;
        std::snprintf(line, sizeof line, lines[(state >> 16) % (sizeof lines / sizeof lines[0])], (state >> 8) % 256,
            (state >> 4) % 256);
        text += line;
    }
    text.resize(TextSize);
    return text;
}

std::string readOr(const char* variable, std::string (*make)())
{
    if (const char* path = std::getenv(variable))
        return qvTestReadFile(path);
    return make();
}

const std::string& words()
{
    static const std::string value = readOr("QV_REGEXP_BENCH_TEXT", makeText);
    return value;
}

const std::string& code()
{
    static const std::string value = readOr("QV_REGEXP_BENCH_CODE", makeCode);
    return value;
}

struct Pattern
{
    const char* name;
    const char* pattern;
    int flags;
    // "words": the generated words; "code": source code.
    const char* text;
};

const Pattern patterns[] = {
    {"literal", "zebra brown", 0, "words"},
    {"class", "[0-9]{4}", 0, "words"},
    {"alternation", "apple|banana|cherry", 0, "words"},
    {"ignore-case", "quick fox", QvRegExp::IgnoreCase, "words"},
    {"identifier", "errorString", 0, "code"},
    {"todo", "TODO|FIXME|XXX", 0, "code"},
    {"quoted", "\"[^\"\\n]*\"", 0, "code"},
    {"ipv4", "\\b[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\b", 0, "code"},
};

// Walks every match from the start to the end, as a global search does.
void search(benchmark::State& state, const Pattern& p)
{
    const QvRegExp re(p.pattern, p.flags);
    const std::string& subject = std::strcmp(p.text, "code") == 0 ? code() : words();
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

BENCHMARK(BM_CatastrophicHitsBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileLongPatterns)->Unit(benchmark::kMillisecond);

// --patterns prints the searches, one a line: name, text, node flags ("-" for none) and pattern,
// tab-separated.
int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--patterns") == 0) {
        for (const Pattern& p : patterns)
            std::printf("%s\t%s\t%s\t%s\n", p.name, p.text, p.flags & QvRegExp::IgnoreCase ? "i" : "-", p.pattern);
        return 0;
    }
    // Wall time, as node and grep are timed.
    for (const Pattern& p : patterns)
        benchmark::RegisterBenchmark((std::string("BM_Search/") + p.name).c_str(), search, p)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
