/*
 * Tests the project's own test runner and benchmark from outside, with GoogleTest as the judge.
 * Most runner tests build suites, run them with a made-up command line while standard output is
 * captured, and then compare the printed report and the exit code; the report's exact wording is
 * therefore part of what is checked. Cases that fail or throw inside those suites are inputs, not
 * mistakes. The remaining tests cover waiting with a live event loop and the arithmetic of the
 * benchmark.
 */
#include "QvCore/QvApplication.h"
#include "QvCore/QvBenchmark.h"
#include "QvCore/QvTest.h"
#include "QvCore/QvTestMacro.h"
#include "QvCore/QvTimer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Runs `--test <selection>` (none when empty) over the suites; the printed report and the
// exit code.
struct Outcome
{
    std::string report;
    int code = -1;
};

Outcome runWith(const std::vector<std::shared_ptr<QvTestSuite>>& suites, const std::string& selection)
{
    QvTest test;
    for (const auto& suite : suites)
        test.addSuite(suite);
    std::vector<std::string> args = {"prog"};
    if (!selection.empty())
        args.insert(args.end(), {"--test", selection});
    // The pointers refer into the strings of args, so args must be complete first: growing it
    // later could move the strings.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    Outcome out;
    out.code = test.run(int(argv.size()), argv.data());
    out.report = testing::internal::GetCapturedStdout();
    return out;
}

// The "Suite.test" names of the report's result lines, in order ("!" marks a failed one).
std::vector<std::string> ranTests(const std::string& report)
{
    std::vector<std::string> names;
    std::istringstream lines(report);
    std::string line;
    const std::string dots = " ................   ";
    while (std::getline(lines, line)) {
        // A search that starts at npos finds nothing, so one missing marker carries through to end
        // and a single test afterwards is enough. Header and summary lines drop out this way.
        const size_t test = line.find(" Test #");
        const size_t name = line.find(": ", test);
        const size_t end = line.find(dots, name);
        if (test == std::string::npos || name == std::string::npos || end == std::string::npos)
            continue;
        const bool failed = line.compare(end + dots.size(), 6, "Failed") == 0;
        // Skips the colon and the space. A line with ": Math.mul", the dots and "Failed" yields
        // "Math.mul!".
        names.push_back(line.substr(name + 2, end - name - 2) + (failed ? "!" : ""));
    }
    return names;
}

// Chosen for the selection table: "mul" always fails, so the exit code tells whether it ran; "b.c"
// has a dot inside its own name; the last suite has no tests.
std::vector<std::shared_ptr<QvTestSuite>> mathAndStr()
{
    auto math = std::make_shared<QvTestSuite>("Math");
    math->addTestCase("add", [] { return 1 + 1 == 2; });
    math->addTestCase("sub", [] { return 1 - 1 == 0; });
    math->addTestCase("mul", [] { return false; });
    auto str = std::make_shared<QvTestSuite>("Str");
    str->addTestCase("len", [] { return true; });
    str->addTestCase("b.c", [] { return true; });
    auto empty = std::make_shared<QvTestSuite>("Empty");
    return {math, str, empty};
}

} // namespace

TEST(QvTestHarness, SelectionPicksSuitesAndTestsInTheirOrder)
{
    struct Case
    {
        std::string selection;
        std::vector<std::string> ran;
        int code;
    };
    // Suites run in the order they were added, but the tests of one suite run in the order they
    // were selected, and one named twice runs twice. Naming the whole suite wins over single tests
    // of it, so "Math.add,Math" runs each of the three once. Unknown names and empty entries are
    // passed over, and a selection that runs nothing still ends with 0.
    const Case cases[] = {
        {"", {"Math.add", "Math.sub", "Math.mul!", "Str.len", "Str.b.c"}, 1},
        {"Math", {"Math.add", "Math.sub", "Math.mul!"}, 1},
        {"Math.sub,Math.add", {"Math.sub", "Math.add"}, 0},
        {"Math.add,Str", {"Math.add", "Str.len", "Str.b.c"}, 0},
        {"Nope", {}, 0},
        {"Math.nope,Math.add,Math.add", {"Math.add", "Math.add"}, 0},
        {" Str.b.c ,, Math.sub ", {"Math.sub", "Str.b.c"}, 0},
        {"Math.add,Math", {"Math.add", "Math.sub", "Math.mul!"}, 1},
    };
    for (const Case& c : cases) {
        const Outcome out = runWith(mathAndStr(), c.selection);
        EXPECT_EQ(ranTests(out.report), c.ran) << c.selection << "\n" << out.report;
        EXPECT_EQ(out.code, c.code) << c.selection;
    }
}

TEST(QvTestHarness, ReportHeaderLinesAndSummary)
{
    auto suite = std::make_shared<QvTestSuite>("S");
    // Three of twelve fail, so 9 / 12 gives the 75% of the summary. Going past nine also shows the
    // padding of one-digit numbers.
    for (int i = 1; i <= 12; ++i)
        suite->addTestCase("t" + std::to_string(i), [i] { return i != 5 && i != 9 && i != 12; });
    const Outcome out = runWith({suite, std::make_shared<QvTestSuite>("Idle")}, "");
    const std::string rule(36, '=');
    // The suite without tests counts among the 2 but not among those running. The text is compared
    // up to the first blank line.
    EXPECT_EQ(out.report.substr(0, out.report.find("\n\n") + 2),
        rule + "\nQvTest Framework\nTotal test suites: 2 (running 1)\nTotal tests to run: 12\n" + rule + "\n\n");
    EXPECT_THAT(
        out.report, testing::ContainsRegex("\n 4/12 Test # 4: S\\.t4 \\.{16}   Passed   [0-9]+\\.[0-9]{3} sec\n"));
    EXPECT_THAT(
        out.report, testing::ContainsRegex("\n12/12 Test #12: S\\.t12 \\.{16}   Failed   [0-9]+\\.[0-9]{3} sec\n"));
    const std::string tail =
        "\n\n75% tests passed, 3 tests failed out of 12\n" + rule + "\nAll test suites completed\n" + rule + "\n";
    EXPECT_EQ(out.report.substr(out.report.size() - tail.size()), tail);
    EXPECT_EQ(out.code, 1);

    // With no tests the percentage must not divide by zero; it prints as 0% and the run still
    // counts as a success.
    const Outcome none = runWith({}, "");
    EXPECT_THAT(none.report, testing::HasSubstr("\n0% tests passed, 0 tests failed out of 0\n"));
    EXPECT_EQ(none.code, 0);
}

TEST(QvTestHarness, CasesOfOneNameExceptionsAndAssertionMacros)
{
    auto suite = std::make_shared<QvTestSuite>("X");
    // Two cases share the name "t", and both report lines pass although the first case returns
    // false: the result belongs to the name, not to the single case.
    suite->addTestCase("t", [] { return false; });
    suite->addTestCase("t", [] { return true; });
    suite->addTestCase("throws", []() -> bool { throw std::runtime_error("boom"); });
    suite->addTestCase("throws", [] { return false; });
    // Calling an empty std::function throws bad_function_call, which is reported like an exception
    // from the test's own code.
    suite->addTestCase("empty", std::function<bool()>());
    suite->addTestCase("compare", [] {
        QVTEST_VERIFY(1 + 1 == 2);
        // The failed comparison makes the case fail even though its last line returns true.
        QVTEST_COMPARE(std::string("abc"), std::string("abd"));
        return true;
    });
    EXPECT_EQ(suite->testList(), (std::vector<std::string>{"t", "t", "throws", "throws", "empty", "compare"}));
    EXPECT_TRUE(suite->hasTest("t"));
    EXPECT_FALSE(suite->runTest("missing"));
    const Outcome out = runWith({suite}, "");
    EXPECT_EQ(ranTests(out.report),
        (std::vector<std::string>{"X.t", "X.t", "X.throws!", "X.throws!", "X.empty!", "X.compare!"}));
    // The report of an exception comes before its test's line.
    EXPECT_THAT(out.report, testing::ContainsRegex("Exception\n  Error: boom\n 3/6 Test # 3: X\\.throws"));
    EXPECT_THAT(out.report, testing::HasSubstr("Exception\n  Error: bad_function_call\n"));
    EXPECT_THAT(out.report,
        testing::HasSubstr("QVTEST_COMPARE(std::string(\"abc\"), std::string(\"abd\")) failed: \"abc\" != \"abd\""));
    EXPECT_EQ(QvTestInternal::toString(nullptr), "nullptr");
    EXPECT_EQ(QvTestInternal::toString(42), "42");
}

TEST(QvTestHarness, AnUnknownOptionEndsTheProgramWithCodeOne)
{
    // The parser ends the program itself; were it to return, run() must still say 1.
    const auto runBogus = [] {
        QvTest test;
        std::string a0 = "prog";
        std::string a1 = "--bogus";
        char* argv[] = {a0.data(), a1.data()};
        // Exit code 3 stands for any other return value of run, so a wrong one cannot pass for the
        // expected 1.
        std::exit(test.run(2, argv) == 1 ? 1 : 3);
    };
    // GoogleTest runs this in a child process, so the exit does not end the test program. The
    // empty pattern accepts any error output.
    EXPECT_EXIT(runBogus(), testing::ExitedWithCode(1), "");
}

TEST(QvTestHarness, ExecTurnsTheEventLoopMeanwhile)
{
    QvObject context;
    bool fired = false;
    QvTimer::singleShot(0, &context, [&] { fired = true; });
    // A zero delay still needs a turn of the event loop. Waiting 0 ms does not provide one, so the
    // callback must not have run yet.
    QvTest::exec(0);
    EXPECT_FALSE(fired);
    QvTest::exec(50);
    EXPECT_TRUE(fired);
}

TEST(QvTestHarness, BenchmarkPlanCallsAndPrintedUnits)
{
    QvBenchmark bench(100, 0.01, 1.0);
    // 1 ms a call against a 100 ms target: three samples of 33 calls.
    QvBenchmarkPlan p = bench.plan(1000000);
    EXPECT_EQ(p.samples, 3);
    EXPECT_EQ(p.batch, 33);
    // An upper bound of 0 leaves no time at all, yet the batch does not fall below one call.
    bench.setTimeBounds(0.01, 0);
    EXPECT_EQ(bench.plan(1000000).batch, 1);
    // A call dearer than the target: one sample of one call; a cheap one: the lower bound decides.
    bench.setTimeBounds(0.01, 1.0);
    EXPECT_EQ(bench.plan(200000000).samples, 1);
    EXPECT_EQ(bench.plan(200000000).batch, 1);
    bench.setTimeBounds(0.5, 1.0);
    // One call takes 0.2 s and the lower bound asks for 0.5 s: 2.5 calls, rounded up to 3.
    EXPECT_EQ(bench.plan(200000000).batch, 3);
    p = bench.plan(1000000);
    EXPECT_EQ(p.batch, 167); // ceiling of 0.5 s / 3 ms
    bench.setTargetMs(1);
    bench.setTimeBounds(0, 10);
    p = bench.plan(1);
    // 1 ms is 1000000 ns; shared by three samples of 1 ns calls, that is 333333 each.
    EXPECT_EQ(p.batch, 333333);

    // Every call is counted: 5 warm-up, 10 calibration, then the measured ones.
    QvBenchmark quick(1, 0, 0.001);
    long calls = 0;
    const QvBenchmarkResult r = quick.run("count", [&] { ++calls; });
    EXPECT_EQ(r.name, "count");
    // The reported count leaves out the 15 calls made before measuring.
    EXPECT_EQ(calls, 15 + r.iters);
    EXPECT_GE(r.max, r.min);

    // The unit changes at exact powers of 1000, and 999999999 stays in ms without rounding up to a
    // second. Negative values are printed as plain ns.
    const std::pair<long, std::string> units[] = {{999, "999 ns"}, {1000, "1.000000 us"}, {1500000, "1.500000 ms"},
        {999999999, "999.999999 ms"}, {2000000000, "2.000000 s"}, {-5, "-5 ns"}};
    for (const auto& [ns, text] : units)
        EXPECT_EQ(QvBenchmark::formatNs(ns), text);

    testing::internal::CaptureStdout();
    // With no iterations the average must print as 0 instead of dividing by zero.
    QvBenchmark::printResult({"idle", 0, 0, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "  [bench] idle\n    iters : 0\n    total : 0 ns\n    avg   : 0 ns\n    min   : 0 ns\n    max   : 0 ns\n");
}
