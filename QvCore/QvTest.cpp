/*
 * Turns a command-line selection into an ordered list of tests, runs them one after another on the
 * calling thread and reports on standard output. init() fills m_selection, chosenTests() matches
 * it against the registered suites, and runAllSuites() runs and times the result; run() chains
 * these into an exit code. Suites must be added before the run, since the list is built once when
 * it begins. exec() stands apart: it lets a test keep events flowing while it waits.
 */
#include "QvCore/QvTest.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvCommandLineParser.h"
#include "QvCore/QvElapsedTimer.h"
#include "QvCore/QvString.h"
#include "QvCore/QvThread.h"

#include <iomanip>
#include <iostream>
#include <set>

namespace {

const std::string Rule(36, '=');

} // namespace

QvTest::QvTest() = default;

QvTest::~QvTest() = default;

// The suite must not be null: chosenTests() dereferences it without a check.
void QvTest::addSuite(std::shared_ptr<QvTestSuite> suite) { m_suites.push_back(std::move(suite)); }

bool QvTest::init(int argc, char** argv)
{
    std::string value;
    QvCommandLineParser parser;
    parser.addOption("--test", &value, false);
    if (!parser.parse(argc, argv)) {
        std::cerr << "Error parsing command line: " << parser.errorString() << std::endl;
        return false;
    }
    for (const std::string& part : str_split(value, ",", Qv::SkipEmptyParts)) {
        // Trimming allows blanks after the commas: "A.x, B" selects test x of A and the whole of
        // B. An entry of blanks alone ends up empty and is dropped.
        const std::string entry = str_trimmed(part);
        if (entry.empty())
            continue;
        // Only the first dot separates, so "Net.v1.2" means test "v1.2" of suite "Net". "Net."
        // leaves the test name empty and thus selects the whole suite.
        const size_t dot = entry.find('.');
        if (dot == std::string::npos)
            m_selection.push_back({entry, std::string()});
        else
            m_selection.push_back({entry.substr(0, dot), entry.substr(dot + 1)});
    }
    return true;
}

std::vector<QvTest::TestItem> QvTest::chosenTests() const
{
    std::vector<TestItem> items;
    for (const std::shared_ptr<QvTestSuite>& suite : m_suites) {
        const std::string name = suite->name();
        bool whole = m_selection.empty();
        for (const Selection& s : m_selection)
            whole = whole || (s.suite == name && s.test.empty());
        // A suite named alone runs whole, whatever tests of it are named besides.
        if (whole) {
            for (const std::string& test : suite->testList())
                items.push_back({suite, name, test});
            continue;
        }
        // Tests named singly run in the order of the command line, and one named twice runs twice.
        for (const Selection& s : m_selection)
            if (s.suite == name && suite->hasTest(s.test))
                items.push_back({suite, name, s.test});
    }
    return items;
}

std::pair<int, int> QvTest::runAllSuites() const
{
    const std::vector<TestItem> items = chosenTests();
    std::set<std::string> running;
    for (const TestItem& item : items)
        running.insert(item.suiteName);
    const int total = int(items.size());
    std::cout << Rule << std::endl
              << "QvTest Framework" << std::endl
              << "Total test suites: " << m_suites.size() << " (running " << running.size() << ")" << std::endl
              << "Total tests to run: " << total << std::endl
              << Rule << std::endl
              << std::endl;
    int passed = 0;
    int failed = 0;
    for (int i = 0; i < total; ++i) {
        const TestItem& item = items[size_t(i)];
        QvElapsedTimer timer;
        timer.start();
        const bool ok = item.suite->runTest(item.testName);
        const int64_t ms = timer.elapsed();
        (ok ? passed : failed) += 1;
        std::cout << std::setw(2) << i + 1 << "/" << total << " Test #" << std::setw(2) << i + 1 << ": "
                  << item.suiteName << "." << item.testName << " ................   " << (ok ? "Passed" : "Failed")
                  << "   " << std::fixed << std::setprecision(3) << double(ms) / 1000.0 << " sec" << std::endl;
    }
    // Without tests the division would be 0/0 and print as NaN.
    const double rate = total == 0 ? 0.0 : double(passed) / double(total) * 100.0;
    std::cout << std::endl
              << std::fixed << std::setprecision(0) << rate << "% tests passed, " << failed << " tests failed out of "
              << total << std::endl
              << Rule << std::endl
              << "All test suites completed" << std::endl
              << Rule << std::endl;
    // Puts std::cout back to its default number format; otherwise later output would stay fixed
    // with no decimals.
    std::cout.unsetf(std::ios::floatfield);
    std::cout << std::setprecision(6);
    return {passed, failed};
}

int QvTest::run(int argc, char** argv)
{
    if (!init(argc, argv))
        return 1;
    return runAllSuites().second > 0 ? 1 : 0;
}

void QvTest::exec(int ms)
{
    QvElapsedTimer timer;
    timer.start();
    // The sleep keeps the wait from spinning, at the price of returning some 10 ms late, or later
    // after a long handler. With ms at 0 no event is processed.
    while (timer.elapsed() < ms) {
        qvApp->processEvents();
        QvThread::msleep(10);
    }
}
