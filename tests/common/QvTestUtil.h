#pragma once

// Small helpers the test programs share: running outside programs and capturing console records.
#include "QvCore/QvLogManager.h"
#include "tests/common/QvTestFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Runs a shell command, returns its standard output; `status` receives the wait status.
inline std::string qvTestRun(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
    int rc = pclose(pipe);
    if (status)
        *status = rc;
    return out;
}

// The word in single quotes for a shell command line.
inline std::string qvTestShellQuote(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a python script (Debian's interpreter) with the given standard input; returns its output.
inline std::string qvTestPython(const std::string& script, const std::string& input)
{
    std::string scriptPath = testing::TempDir() + "/qv_oracle.py";
    std::string inputPath = testing::TempDir() + "/qv_oracle_input.txt";
    EXPECT_TRUE(qvTestWriteFile(scriptPath, script) && qvTestWriteFile(inputPath, input));
    int status = -1;
    std::string out = qvTestRun("/usr/bin/python3 " + scriptPath + " < " + inputPath, &status);
    EXPECT_EQ(status, 0) << script;
    return out;
}

// Captures what log module 0 prints while it lives, with the log level set for the test.
class QvTestConsole
{
public:
    explicit QvTestConsole(int level = 0) : m_savedLevel(QvLogManager::instance()->logLevel())
    {
        QvLogManager::instance()->setLogLevel(level);
        testing::internal::CaptureStdout();
    }
    ~QvTestConsole()
    {
        if (!m_taken)
            testing::internal::GetCapturedStdout();
        QvLogManager::instance()->setLogLevel(m_savedLevel);
    }
    QvTestConsole(const QvTestConsole&) = delete;
    QvTestConsole& operator=(const QvTestConsole&) = delete;

    // The captured text; capturing stops.
    std::string take()
    {
        m_taken = true;
        return testing::internal::GetCapturedStdout();
    }

private:
    int m_savedLevel;
    bool m_taken = false;
};

// Runs fn and returns what it printed on standard output (where module 0 logs).
template <typename Fn>
std::string stdoutOf(Fn fn)
{
    QvTestConsole console;
    fn();
    return console.take();
}
