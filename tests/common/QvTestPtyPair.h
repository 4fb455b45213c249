#pragma once
// Two linked pseudo-terminals made by socat: what is written to one comes out of the other. The
// test opens one side through the code under test and drives the other (peerFd) itself.

#include "tests/common/QvTestChildPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

class QvTestPtyPair
{
public:
    // Starts socat and waits (30 s guard) until both names are known; ok() tells whether it worked.
    QvTestPtyPair()
        : m_socat(std::make_unique<ChildPeer>(
            std::vector<std::string>{"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}))
    {
        if (!m_socat->waitForOutput("starting data transfer loop", 30000))
            return;
        const std::string out = m_socat->output();
        const std::string mark = "PTY is ";
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
            const size_t begin = at + mark.size();
            (m_first.empty() ? m_first : m_second) = out.substr(begin, out.find_first_of("\r\n", begin) - begin);
        }
    }
    ~QvTestPtyPair() { closePeer(); }

    bool ok() const { return !m_first.empty() && !m_second.empty(); }
    const std::string& first() const { return m_first; }
    const std::string& second() const { return m_second; }

    // The second side, opened raw by the test; -1 when it cannot be opened.
    int peerFd()
    {
        if (m_peer < 0)
            m_peer = ::open(m_second.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        return m_peer;
    }
    void closePeer()
    {
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }
    bool writePeer(const std::string& bytes)
    {
        return ::write(peerFd(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // Reads from the second side until n bytes came or ms passed.
    std::string readPeer(size_t n, int ms = 30000)
    {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{peerFd(), POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                char buf[512];
                const ssize_t r = ::read(m_peer, buf, sizeof buf);
                if (r > 0)
                    got.append(buf, size_t(r));
            }
        }
        return got;
    }
    // Ends socat: both sides hang up.
    void hangUp()
    {
        closePeer();
        m_socat.reset();
    }

private:
    std::unique_ptr<ChildPeer> m_socat;
    std::string m_first;
    std::string m_second;
    int m_peer = -1;
};
