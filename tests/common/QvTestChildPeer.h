#pragma once
// A child program driven through pipes by a test: its standard input, and its standard output and
// error together.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

// A child program with a pipe to its stdin and one from its stdout and stderr together.
class ChildPeer
{
public:
    explicit ChildPeer(const std::vector<std::string>& argv);
    ~ChildPeer();
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;

    void writeInput(const std::string& text);
    void closeInput();
    std::string readAvailable(); // appends what is there to output() and returns all output
    bool waitForOutput(const std::string& text, int ms); // blocks until the output holds text
    bool finished(); // true once the child has exited
    const std::string& output() const { return m_output; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    bool m_exited = false;
    std::string m_output;
};

inline ChildPeer::ChildPeer(const std::vector<std::string>& argv)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Made before fork: the test has other threads, and one of them may hold the allocator's lock
    // at the fork, so the child must not allocate before its exec.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_in = in[1];
    m_out = out[0];
    fcntl(m_out, F_SETFL, O_NONBLOCK);
}

inline ChildPeer::~ChildPeer()
{
    closeInput();
    if (!m_exited) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    close(m_out);
}

inline void ChildPeer::writeInput(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(m_in, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

inline void ChildPeer::closeInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

inline std::string ChildPeer::readAvailable()
{
    char buf[4096];
    ssize_t n;
    while ((n = read(m_out, buf, sizeof buf)) > 0)
        m_output.append(buf, size_t(n));
    return m_output;
}

inline bool ChildPeer::waitForOutput(const std::string& text, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (readAvailable().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || finished())
            return readAvailable().find(text) != std::string::npos;
        pollfd p{m_out, POLLIN, 0};
        poll(&p, 1, 20);
    }
    return true;
}

inline bool ChildPeer::finished()
{
    if (!m_exited && waitpid(m_pid, nullptr, WNOHANG) == m_pid)
        m_exited = true;
    return m_exited;
}
