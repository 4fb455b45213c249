#pragma once
// An HTTP server of the tests that answers with byte-exact scripts: each request read on a
// connection gets the next script, sent in the given pieces with a pause between them (so
// they tend to arrive in separate reads), then the connection is closed or kept. Pauses end
// early when the peer is destroyed.
// Runs on a thread of its own with plain sockets, on 127.0.0.1 and a free port.

#include "tests/common/QvTestListener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class RawHttpPeer
{
public:
    struct Script
    {
        std::vector<std::string> pieces;
        bool close = false; // close after the last piece
        int pauseMs = 5; // between pieces
    };

    RawHttpPeer() : m_thread([this] { run(); }) {}
    ~RawHttpPeer()
    {
        m_stop = true;
        m_thread.join();
    }

    int port() const { return m_listener.port(); }
    std::string url(const std::string& path = "/") const { return m_listener.url(path); }
    void add(const Script& script)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scripts.push_back(script);
    }
    void add(const std::string& response, bool close = false) { add(Script{{response}, close}); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    int connections() const { return m_connections; }

private:
    void run()
    {
        while (!m_stop) {
            int fd = m_listener.accept(20);
            if (fd < 0)
                continue;
            ++m_connections;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve(fd);
            ::close(fd);
        }
    }

    // Reads one request head (and a Content-Length body); false when the client left.
    bool readRequest(int fd, std::string& pending, std::string* request)
    {
        while (!m_stop) {
            size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t total = end + 4;
                size_t cl = pending.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    total += std::stoul(pending.substr(cl + 16));
                if (pending.size() >= total) {
                    *request = pending.substr(0, total);
                    pending.erase(0, total);
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            pending.append(buf, size_t(n));
        }
        return false;
    }

    // Waits between pieces; false when the peer is being destroyed, so a long pause
    // never holds up the end of a test.
    bool pause(int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_stop && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
        return !m_stop;
    }

    void serve(int fd)
    {
        std::string pending;
        std::string request;
        while (readRequest(fd, pending, &request)) {
            Script script;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                if (m_scripts.empty())
                    return;
                script = m_scripts.front();
                m_scripts.pop_front();
            }
            for (size_t i = 0; i < script.pieces.size(); ++i) {
                if (i > 0 && !pause(script.pauseMs))
                    return;
                const std::string& piece = script.pieces[i];
                if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
                    return;
            }
            if (script.close)
                return;
        }
    }

    QvTestListener m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    std::deque<Script> m_scripts;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};
