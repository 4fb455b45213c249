#pragma once

// A fresh directory inside the process's scratch directory (TEST_TMPDIR, which the test main sets
// and gtest's TempDir() names; /tmp elsewhere), removed with everything in it afterwards.
// Needs no gtest, so helper programs and benchmarks use it too.
#include "tests/common/QvTestFile.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class QvTestTempDir
{
public:
    explicit QvTestTempDir(const std::string& prefix = "qvdir")
    {
        const char* base = std::getenv("TEST_TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
        if (!mkdtemp(pattern.data())) {
            // Nothing a test does afterwards could be trusted.
            std::perror(("mkdtemp " + pattern).c_str());
            std::abort();
        }
        m_path = pattern;
    }
    ~QvTestTempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    QvTestTempDir(const QvTestTempDir&) = delete;
    QvTestTempDir& operator=(const QvTestTempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

    bool save(const std::string& name, const std::string& data) const { return qvTestWriteFile(file(name), data); }
    std::string load(const std::string& name) const { return qvTestReadFile(file(name)); }
    // Runs a shell command inside the directory; returns the exit code of system().
    int shell(const std::string& command) const { return std::system(("cd '" + m_path + "' && " + command).c_str()); }
    // Runs a python script (Debian's interpreter) inside the directory; returns its exit code.
    int python(const std::string& script) const
    {
        save("script.py", script);
        return shell("/usr/bin/python3 script.py");
    }

private:
    std::string m_path;
};
