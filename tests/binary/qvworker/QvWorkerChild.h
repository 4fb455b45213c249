#pragma once
// The worker program as a child process: started in a directory on a configuration file there,
// its console going to a file, and ended with kill -9.

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class QvWorkerChild
{
public:
    QvWorkerChild() = default;
    QvWorkerChild(const QvWorkerChild&) = delete;
    QvWorkerChild& operator=(const QvWorkerChild&) = delete;
    ~QvWorkerChild() { stop(); }

    // Runs `program -c config` (`program` alone when config is empty) in `dir` with its output in
    // `console`; false when fork fails.
    bool start(const char* program, const std::string& dir, const std::string& config, const std::string& console)
    {
        m_pid = ::fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            if (::chdir(dir.c_str()) == 0) {
                const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                if (config.empty())
                    ::execl(program, "qvworker", static_cast<char*>(nullptr));
                else
                    ::execl(program, "qvworker", "-c", config.c_str(), static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        return true;
    }
    // Kill -9 and reap; true when the worker was still running.
    bool stop()
    {
        if (m_pid <= 0)
            return false;
        const bool alive = ::kill(m_pid, SIGKILL) == 0;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = 0;
        return alive;
    }

private:
    pid_t m_pid = 0;
};
