#pragma once

#include <functional>
#include <string>
#include <vector>

// A named list of test cases, each a name and a function that says whether it passed.
class QvTestSuite
{
public:
    struct TestCase
    {
        std::string name;
        std::function<bool()> function;
    };

    explicit QvTestSuite(const std::string& name);
    ~QvTestSuite();

    void addTestCase(const std::string& name, std::function<bool()> function);
    bool hasTest(const std::string& name) const;
    std::string name() const { return m_name; }
    std::vector<std::string> testList() const;
    // Runs every case of that name; true when one of them passed. A standard exception fails its
    // case with a report and the next case of the name still runs.
    bool runTest(const std::string& name) const;

private:
    std::string m_name;
    std::vector<TestCase> m_cases;
};
