#pragma once

// A plain TCP listener on 127.0.0.1 that tests and benchmarks use as a raw peer, and the free
// ports taken from one (no gtest).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class QvTestListener
{
public:
    // Listens on the port (0: one the system picks); isListening() tells whether it could.
    explicit QvTestListener(int port = 0, int backlog = 16)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Connections accepted earlier on the port may still hold it.
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        socklen_t len = sizeof a;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, backlog) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~QvTestListener() { close(); }
    QvTestListener(const QvTestListener&) = delete;
    QvTestListener& operator=(const QvTestListener&) = delete;

    bool isListening() const { return m_port != 0; }
    int port() const { return m_port; }
    int fd() const { return m_fd; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    // The next connection, or -1 when none came within ms milliseconds (-1: no limit) or the
    // listener was shut down.
    int accept(int ms = -1) const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN))
            return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Ends an accept() waiting on another thread.
    void shutdown() const { ::shutdown(m_fd, SHUT_RDWR); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A TCP port on 127.0.0.1 that is free and stays this process's own until it exits. It comes from
// below the kernel's ephemeral range, so no outgoing connection takes it as its source port, and a
// lock file per port keeps tests running side by side from handing out the same one.
inline int qvTestFreePort()
{
    constexpr int first = 20000, count = 12000;
    const std::string dir = "/tmp/qvtest-ports-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    const int start = int((unsigned(::getpid()) * 7919u) % unsigned(count));
    for (int i = 0; i < count; ++i) {
        const int port = first + (start + i) % count;
        const std::string lock = dir + "/" + std::to_string(port);
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && QvTestListener(port).isListening())
            return port; // the descriptor stays open: the lock lasts as long as the process
        ::close(fd);
    }
    return QvTestListener().port();
}
