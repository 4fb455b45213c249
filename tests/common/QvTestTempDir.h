#pragma once

// A fresh directory for one test inside the process's scratch directory (gtest's TempDir()),
// removed with everything in it afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class QvTestTempDir
{
public:
    QvTestTempDir()
    {
        std::string tmpl = testing::TempDir() + "qvdirXXXXXX";
        const char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        m_path = made ? made : "";
    }
    ~QvTestTempDir()
    {
        if (!m_path.empty())
            std::system(("rm -rf '" + m_path + "'").c_str());
    }
    QvTestTempDir(const QvTestTempDir&) = delete;
    QvTestTempDir& operator=(const QvTestTempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

    void save(const std::string& name, const std::string& data) const
    {
        std::ofstream(file(name), std::ios::binary) << data;
    }
    std::string load(const std::string& name) const
    {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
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
