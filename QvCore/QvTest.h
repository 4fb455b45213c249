#pragma once

#include "QvCore/QvTestSuite.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Runs the suites' tests that the option "--test" selects (all without it) and prints a report.
// "--test" takes a comma-separated list of "Suite" (every test of it) and "Suite.test" entries.
class QvTest
{
public:
    QvTest();
    ~QvTest();

    void addSuite(std::shared_ptr<QvTestSuite> suite);
    // Appends the selection of the command line; false when it could not be parsed.
    bool init(int argc, char** argv);
    // {passed, failed}
    std::pair<int, int> runAllSuites() const;
    // The exit code of a test program: 1 when init failed or a test failed, else 0.
    int run(int argc, char** argv);
    // Turns the calling thread's event loop for ms milliseconds.
    static void exec(int ms);

private:
    struct Selection
    {
        std::string suite;
        std::string test; // empty: the whole suite
    };
    struct TestItem
    {
        std::shared_ptr<QvTestSuite> suite;
        std::string suiteName;
        std::string testName;
    };

    std::vector<TestItem> chosenTests() const;

    std::vector<std::shared_ptr<QvTestSuite>> m_suites;
    std::vector<Selection> m_selection;
};
