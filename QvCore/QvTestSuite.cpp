/*
 * Keeps test cases in the order they were added and runs them by name. Names need not be unique:
 * testList() repeats a shared name, and runTest() goes through all cases that bear it.
 */
#include "QvCore/QvTestSuite.h"

#include <exception>
#include <iostream>

QvTestSuite::QvTestSuite(const std::string& name) : m_name(name) {}

QvTestSuite::~QvTestSuite() = default;

void QvTestSuite::addTestCase(const std::string& name, std::function<bool()> function)
{
    m_cases.push_back({name, std::move(function)});
}

bool QvTestSuite::hasTest(const std::string& name) const
{
    for (const TestCase& c : m_cases)
        if (c.name == name)
            return true;
    return false;
}

std::vector<std::string> QvTestSuite::testList() const
{
    std::vector<std::string> names;
    for (const TestCase& c : m_cases)
        names.push_back(c.name);
    return names;
}

bool QvTestSuite::runTest(const std::string& name) const
{
    // Stays false when no case has the name, so an unknown test counts as failed.
    bool passed = false;
    for (const TestCase& c : m_cases) {
        if (c.name != name)
            continue;
        try {
            // An empty function throws std::bad_function_call here, which is reported like any
            // other standard exception.
            if (c.function())
                passed = true;
        } catch (const std::exception& e) {
            std::cout << "Exception" << std::endl << "  Error: " << e.what() << std::endl;
        }
    }
    return passed;
}
