#pragma once
// A server on loopback for the tests, handlers made of functions, outside programs run
// beside the test thread's loop, and a raw socket client read while the loop turns.

#include "QvHttpServer/QvHttpHandler.h"
#include "QvHttpServer/QvHttpRequest.h"
#include "QvHttpServer/QvHttpRespone.h"
#include "QvHttpServer/QvHttpServer.h"
#include "QvHttpServer/QvHttpServerClient.h"
#include "QvNet/QvNetConfig.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestNetConfig.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Heap bytes the process holds in live allocations, all threads together. Under a sanitizer
// its allocator counts them (freed blocks it keeps in quarantine are not counted).
inline size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

inline QvByteArray bytesOf(const std::string& text) { return QvByteArray(text.data(), static_cast<int>(text.size())); }

inline std::string textOf(const QvByteArray& bytes)
{
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

class FnHandler : public QvHttpHandler
{
public:
    using Fn = std::function<void(QvHttpServerClient*, const QvHttpRequest&)>;
    explicit FnHandler(Fn fn) : m_fn(std::move(fn)) {}
    void handle(QvHttpServerClient* client, const QvHttpRequest& request) override
    {
        ++calls;
        m_fn(client, request);
    }

    int calls = 0;

private:
    Fn m_fn;
};

// A head filter raising every request's body cap to `cap`, for uploads beyond the default.
inline QvHttpServer::HeadFilter raiseBodyCap(int64_t cap)
{
    return [cap](QvHttpServerClient*, const QvHttpRequest&, int64_t& bodyCap, QvHttpRespone&) {
        bodyCap = cap;
        return true;
    };
}

// The bytes of the answer textHandler(text) gives.
inline std::string textAnswer(const std::string& text)
{
    return "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nserver: QvHttpServer\r\n"
           "Content-Length: "
        + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// A handler answering the text with status 200.
inline FnHandler* textHandler(const std::string& text)
{
    return new FnHandler([text](QvHttpServerClient* client, const QvHttpRequest& request) {
        QvHttpRespone respone;
        respone.setText(text);
        client->response(std::move(respone), request);
    });
}

// A shell command on a thread of its own; wait() turns the test thread's loop meanwhile.
class AsyncCommand
{
public:
    explicit AsyncCommand(const std::string& command)
        : m_thread([this, command] {
              m_output = qvTestRun(command, &m_status);
              m_done = true;
          })
    {}
    ~AsyncCommand() { m_thread.join(); }

    // The command's standard output once it ended (empty when it did not end in time).
    std::string wait(int ms = 30000)
    {
        EXPECT_TRUE(pumpUntil([this] { return m_done.load(); }, ms)) << "command did not end";
        return m_done ? m_output : std::string();
    }
    int status() const { return m_status; }
    bool done() const { return m_done; }

private:
    std::string m_output;
    int m_status = -1;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A plain TCP client of 127.0.0.1 whose reads never block the loop.
class RawClient
{
public:
    // A receive buffer given here is set before connecting, so the window stays that small;
    // `source` is another loopback address to connect from (all of 127/8 is loopback).
    explicit RawClient(int port, int receiveBuffer = 0, const char* source = nullptr)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            inet_pton(AF_INET, source, &from.sin_addr);
            EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~RawClient() { close(); }

    void send(const std::string& bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    }
    // Reads until done(received) holds or the peer closed; false on time-out.
    bool readUntil(const std::function<bool(const std::string&)>& done, int ms = 30000)
    {
        return pumpUntil([&] { return readSome() || done(received); }, ms) && (done(received) || m_closed);
    }
    bool readBytes(size_t n, int ms = 30000)
    {
        return readUntil([n](const std::string& r) { return r.size() >= n; }, ms);
    }
    // True once the peer has closed the connection (all it sent is in `received`).
    bool waitClosed(int ms = 30000)
    {
        pumpUntil([&] { return readSome(); }, ms);
        return m_closed;
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }

    std::string received;

private:
    // Takes what is there; true once the peer closed.
    bool readSome()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                m_closed = true;
            return m_closed;
        }
    }

    int m_fd = -1;
    bool m_closed = false;
};

// A server listening on a free loopback port.
class HttpServerTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.listen("127.0.0.1", 0)); }

    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server.port()) + path;
    }
    std::string curl(const std::string& args) const { return "curl -s --max-time 20 " + args; }

    QvHttpServer server;
};
