#include "QvNet/engine/QvNetEngine.h"

#include "QvNet/engine/QvNetSendGate.h"
#include "QvNet/engine/QvNetClientTarget.h"
#include "QvNet/engine/QvNetReadBuffers.h"

#include <utility> // Boost 1.74 Asio needs std::exchange declared first

#include <ares.h>
#include <arpa/nameser.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <strings.h>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// The engine's sockets stay out of every program that a thread of the process starts, so a
// child never holds a connection open after the engine closed it.
void closeOnExec(int fd)
{
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

constexpr size_t kReadChunk = 16384; // TLS records are at most this
constexpr size_t kDatagramMax = 65536; // beyond the largest UDP payload
constexpr uint64_t kTrimBytes = 1 << 20; // output discarded at a close from which freed memory is handed back
// A peer that stopped reading keeps the kernel holding what it was sent long after the close; a
// close that discards output resets such a connection, which frees that at once.
void dropKernelOutput(tcp::socket& sock)
{
    int unsent = 0;
    if (::ioctl(sock.native_handle(), SIOCOUTQ, &unsent) == 0 && static_cast<uint64_t>(unsent) >= kTrimBytes) {
        error_code ec;
        sock.set_option(asio::socket_base::linger(true, 0), ec);
    }
}

constexpr int kJoinBytes = 16384; // small sends join the buffer before them, so a write is not many tiny pieces
constexpr size_t kFileTurnBytes = 4 << 20; // sendfile bytes per writable turn, so one transfer does not hold the thread
constexpr size_t kTlsFileBlock = 256 << 10; // a TLS connection reads its files in blocks this large
constexpr auto kDnsTimeout = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100); // pause of a listener out of descriptors
constexpr auto kSpareReadLife = std::chrono::seconds(1); // spare read buffers outlast the last read this long

// Host, port and transport of an address text such as "1.2.3.4:80", "udp://:53",
// "https://example.org/x" or "[::1]:8080".
struct Target
{
    std::string host;
    uint16_t port = 0;
    bool udp = false;
};

uint16_t defaultPort(const std::string& scheme)
{
    static const struct
    {
        const char* scheme;
        uint16_t port;
    } table[] = {
        {"http", 80},
        {"ws", 80},
        {"https", 443},
        {"wss", 443},
        {"mqtt", 1883},
        {"mqtts", 8883},
    };
    for (const auto& e : table)
        if (strcasecmp(scheme.c_str(), e.scheme) == 0)
            return e.port;
    return 0;
}

bool parseTarget(const std::string& url, Target* t)
{
    std::string rest = url;
    std::string scheme;
    size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        scheme = rest.substr(0, sep);
        rest = rest.substr(sep + 3);
    }
    t->udp = scheme == "udp";
    rest = rest.substr(0, rest.find_first_of("/?"));
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        t->host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return false;
            portText = rest.substr(close + 2);
        }
    } else {
        size_t colon = rest.rfind(':');
        t->host = rest.substr(0, colon);
        if (colon != std::string::npos)
            portText = rest.substr(colon + 1);
    }
    if (portText.empty()) {
        t->port = defaultPort(scheme);
        return true;
    }
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long port = std::stoul(portText);
    if (port > 65535)
        return false;
    t->port = static_cast<uint16_t>(port);
    return true;
}

std::optional<asio::ip::address> literalAddress(const std::string& host)
{
    if (host == "localhost")
        return asio::ip::address_v4::loopback();
    error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec)
        return std::nullopt;
    return a;
}

QvNetEngineAddr toAddr(const asio::ip::address& a, uint16_t port)
{
    QvNetEngineAddr r;
    r.port = port;
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(r.ip, b.data(), 4);
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(r.ip, b.data(), 16);
        r.isIp6 = true;
    }
    return r;
}

asio::ip::address fromAddr(const QvNetEngineAddr& a)
{
    if (a.isIp6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), a.ip, 16);
        return asio::ip::address_v6(b);
    }
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), a.ip, 4);
    return asio::ip::address_v4(b);
}

std::string opensslErrors(const std::string& fallback)
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text.empty() ? fallback : text;
}

} // namespace

// sendfile has no MSG_NOSIGNAL: while one lives, a peer that has gone gives EPIPE, not a
// SIGPIPE that ends the process. The signal raised meanwhile is taken before unblocking.
class PipeSignalBlock
{
public:
    PipeSignalBlock()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~PipeSignalBlock()
    {
        const struct timespec now = {0, 0};
        if (broken)
            while (sigtimedwait(&m_pipe, nullptr, &now) > 0) {}
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }

    bool broken = false; // EPIPE seen: a SIGPIPE is pending
    PipeSignalBlock(const PipeSignalBlock&) = delete;
    PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_old;
};

// A range of an open file queued for sending; the descriptor is closed with it.
struct QvNetFileRange
{
    QvNetFileRange(int fd, uint64_t offset, uint64_t length) : fd(fd), offset(offset), left(length) {}
    ~QvNetFileRange() { ::close(fd); }
    QvNetFileRange(const QvNetFileRange&) = delete;
    QvNetFileRange& operator=(const QvNetFileRange&) = delete;

    int fd;
    uint64_t offset;
    uint64_t left;
};

// One piece of queued output: bytes, or a file range.
struct QvNetSendItem
{
    QvByteArray bytes;
    std::unique_ptr<QvNetFileRange> file;
};

// A connection's queued output, taken from the front. A vector read from a moving head: with
// nothing queued it holds no memory, where a deque keeps a block of its own even when empty.
class QvNetSendQueue
{
public:
    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }
    QvNetSendItem& front() { return m_items[m_head]; }
    QvNetSendItem& back() { return m_items.back(); }
    void push_back(QvNetSendItem&& item) { m_items.push_back(std::move(item)); }
    void pop_front()
    {
        m_items[m_head] = QvNetSendItem(); // a file range closes now
        if (++m_head == m_items.size()) {
            clear();
        } else if (m_head >= kCompactAt && m_head * 2 >= m_items.size()) {
            m_items.erase(m_items.begin(), m_items.begin() + static_cast<std::ptrdiff_t>(m_head));
            m_head = 0;
        }
    }
    void clear()
    {
        std::vector<QvNetSendItem>().swap(m_items);
        m_head = 0;
    }

private:
    static constexpr size_t kCompactAt = 64; // taken items that a queue never emptied may hold
    std::vector<QvNetSendItem> m_items;
    size_t m_head = 0;
};

// The connection's socket for bytes that a file range follows: MSG_MORE keeps them back until
// the file's first bytes join them, so that both leave in the same segments.
struct QvNetMoreSocket
{
    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return sock.get_executor(); }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler)
    {
        return sock.async_send(buffers, MSG_MORE, std::forward<Handler>(handler));
    }

    tcp::socket& sock;
};

struct QvNetTlsContext
{
    ssl::context ctx{ssl::context::tls};
};

// Asio objects and the in-flight state behind one QvNetConn. Handlers hold a shared_ptr,
// so the state outlives every operation still pending when the connection closes.
struct QvNetConnIo : std::enable_shared_from_this<QvNetConnIo>
{
    explicit QvNetConnIo(asio::io_context& io) : tcpSock(io), udpSock(io), acceptor(io), resolver(io), waitTimer(io) {}

    QvNetConn conn;
    tcp::socket tcpSock;
    QvNetMoreSocket tcpMore{tcpSock};
    udp::socket udpSock;
    tcp::acceptor acceptor;
    tcp::resolver resolver;
    // A client's bound on its query to a custom DNS server (sent on udpSock), or the end of a
    // listener's pause after the process ran out of descriptors.
    asio::steady_timer waitTimer;
    std::chrono::steady_clock::time_point pollDue; // the POLL asked for by pollAfter, if pollArmed
    std::list<std::shared_ptr<QvNetConnIo>>::iterator self; // this entry of the engine's list
    std::shared_ptr<QvNetTlsContext> tlsCtx; // shared by the connections of one listener
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;
    std::shared_ptr<QvNetSendGate> sendGate; // plain accepted HTTP: the socket lent to the owner
    bool lent = false;
    QvNetProtocolFactory acceptProtocol = nullptr;
    std::vector<char> rbuf; // TLS and UDP reads; plain TCP reads share the engine's buffer
    // A plain connection whose last read was large reads straight into a buffer of its own: no
    // readiness wait to arm for each read while a transfer goes on.
    QvByteArray ownBuf;
    bool bulk = false;
    bool bulkIdle = false; // no read ended since the last tick of the spare timer
    QvNetSendQueue sendq; // queued, not yet handed to the socket (conn.queued bytes)
    std::vector<QvByteArray> writing; // handed to the socket by the write in flight
    udp::endpoint from;
    bool closed = false; // sockets closed; CLOSE follows in the sweep
    bool reading = false;
    bool writingNow = false;
    bool accepting = false;
    bool acceptPaused = false;
    bool tlsPending = false; // handshake requested, not started
    size_t plainBeforeTls = 0; // buffers at the front of sendq queued before TLS was requested
    bool handshaking = false;
    bool tlsReady = false;
    bool queued = false; // in the engine's list of connections with activity this pass
    bool polling = false; // in the engine's list of connections polled at every pass
    bool pollArmed = false;
    uint64_t polledPass = 0; // the last pass that raised POLL here
};

struct QvNetEngine::Impl
{
    explicit Impl(QvNetEngine* q) : q(q) {}

    QvNetEngine* q;
    asio::io_context io; // first member: destroyed last, after every connection
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // The wake-up channel: asio's post interrupts the reactor while it holds its own lock, on
    // which the woken thread, run at once on a shared core, would block straight away.
    asio::posix::stream_descriptor wakeChannel{io};
    std::atomic<bool> wakePending{false}; // written since the channel's last wait ended
    uint64_t wakeCount = 0;
    std::list<std::shared_ptr<QvNetConnIo>> conns;
    // A pass looks only at these: idle connections cost nothing.
    std::vector<std::shared_ptr<QvNetConnIo>> active; // activity since the last POLL round
    std::vector<std::shared_ptr<QvNetConnIo>> batch; // the round being raised (kept for its capacity)
    std::vector<std::shared_ptr<QvNetConnIo>> pollers; // pollEveryPass set (dropped lazily once cleared)
    std::vector<std::shared_ptr<QvNetConnIo>> closing; // closed, CLOSE not raised yet
    uint64_t pass = 0;
    // The POLLs asked for by pollAfter, earliest first, and one timer for the earliest: a timer of
    // each connection's own would cost every idle one a timer and its pending wait.
    std::set<std::pair<std::chrono::steady_clock::time_point, QvNetConnIo*>> pollDues;
    asio::steady_timer pollTimer{io};
    std::optional<std::chrono::steady_clock::time_point> pollTimerDue; // when the timer's wait ends
    QvNetReadBuffers plainBufs;
    asio::steady_timer spareTimer{io}; // frees the spare read buffers once reads stop
    bool spareTimerArmed = false;
    uint64_t nextId = 0;
    size_t recvCap = static_cast<size_t>(-1);
    int logLevel = 0;
    std::optional<udp::endpoint> dns4; // custom resolvers; none = the system resolver
    std::optional<udp::endpoint> dns6;
    std::string dnsError; // a resolver URL that could not be used: every lookup fails with it

    std::shared_ptr<QvNetConnIo> create(QvNetHandler fn, void* fnData)
    {
        auto st = std::make_shared<QvNetConnIo>(io);
        st->conn.id = ++nextId;
        st->conn.mgr = q;
        st->conn.fn = fn;
        st->conn.fnData = fnData;
        st->conn.io = st.get();
        st->self = conns.insert(conns.end(), st);
        return st;
    }

    static QvNetConnIo* state(QvNetConn* c) { return static_cast<QvNetConnIo*>(c->io); }

    void openWakeChannel()
    {
        int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        error_code ec;
        if (fd >= 0)
            wakeChannel.assign(fd, ec);
        if (fd >= 0 && ec)
            ::close(fd);
        if (wakeChannel.is_open())
            waitForWake();
    }

    // A read, not a wait: asio arms a wait with an epoll_ctl each time, whereas a read armed again
    // tries the descriptor first and then just waits. Armed again before the mark is cleared, so
    // that no write goes unseen.
    void waitForWake()
    {
        wakeChannel.async_read_some(asio::buffer(&wakeCount, sizeof wakeCount), [this](error_code ec, size_t) {
            if (ec)
                return;
            waitForWake();
            wakePending.store(false);
        });
    }

    void raise(QvNetConnIo* st, int ev, void* evData)
    {
        QvNetConn* c = &st->conn;
        if (c->fn)
            c->fn(c, ev, evData);
        if (c->protocol)
            c->protocol->onEvent(c, ev, evData);
    }

    void fail(QvNetConnIo* st, const std::string& text)
    {
        if (st->closed)
            return;
        if (logLevel >= 1)
            std::fprintf(stderr, "net engine: connection %llu: %s\n", static_cast<unsigned long long>(st->conn.id),
                text.c_str());
        raise(st, QVENG_EV_ERROR, const_cast<char*>(text.c_str()));
        closeNow(st);
    }

    void closeNow(QvNetConnIo* st)
    {
        if (st->closed)
            return;
        const bool discarding = st->conn.isClosing; // asked to close at once, not after its output
        st->closed = true;
        st->conn.isClosing = true;
        withdraw(st); // before the descriptor can be reused
        closing.push_back(st->shared_from_this());
        error_code ec;
        st->resolver.cancel();
        st->waitTimer.cancel();
        disarmPoll(st);
        if (st->acceptor.is_open())
            st->acceptor.close(ec);
        if (st->tcpSock.is_open()) {
            if (discarding)
                dropKernelOutput(st->tcpSock);
            st->tcpSock.close(ec);
        }
        if (st->udpSock.is_open())
            st->udpSock.close(ec);
        const bool held = st->conn.queued >= kTrimBytes;
        st->sendq.clear(); // discarded output; queued files close now
        st->conn.queued = 0;
        if (held)
            malloc_trim(0); // a reader that stopped left much behind: the process gives it back
    }

    // Something happened on the connection: it gets POLL in this pass, and its I/O is started.
    void service(QvNetConnIo* st)
    {
        mark(st);
        act(st);
    }

    // Queues bytes; `owned`, when given, holds them and moves into the queue unless they are few
    // enough to join the buffer before them.
    void enqueue(QvNetConnIo* st, const char* data, size_t len, QvByteArray* owned)
    {
        if (len == 0)
            return;
        withdraw(st); // nothing the owner writes itself may overtake these
        bool tailOpen =
            !st->sendq.empty() && !st->sendq.back().file && (!st->tlsPending || st->sendq.size() > st->plainBeforeTls);
        if (tailOpen && st->sendq.back().bytes.size() + len <= size_t(kJoinBytes))
            st->sendq.back().bytes.append(data, static_cast<int>(len));
        else if (owned)
            st->sendq.push_back({std::move(*owned), nullptr});
        else
            st->sendq.push_back({QvByteArray(data, static_cast<int>(len)), nullptr});
        st->conn.queued += len;
        st->conn.queuedTotal += len;
        mark(st);
    }

    void armPoll(QvNetConnIo* st, std::chrono::steady_clock::time_point due)
    {
        disarmPoll(st);
        st->pollArmed = true;
        st->pollDue = due;
        pollDues.emplace(due, st);
        armPollTimer();
    }

    void disarmPoll(QvNetConnIo* st)
    {
        if (!st->pollArmed)
            return;
        st->pollArmed = false;
        pollDues.erase({st->pollDue, st});
    }

    // Lets the timer run out at the earliest POLL asked for.
    void armPollTimer()
    {
        if (pollDues.empty() || (pollTimerDue && *pollTimerDue <= pollDues.begin()->first))
            return; // a wait that ends earlier arms the timer again
        pollTimerDue = pollDues.begin()->first;
        pollTimer.expires_at(*pollTimerDue); // a later wait ends as cancelled
        pollTimer.async_wait([this](error_code ec) {
            if (ec)
                return;
            pollTimerDue.reset();
            const auto now = std::chrono::steady_clock::now();
            while (!pollDues.empty() && pollDues.begin()->first <= now) {
                QvNetConnIo* st = pollDues.begin()->second;
                pollDues.erase(pollDues.begin());
                st->pollArmed = false;
                mark(st);
            }
            armPollTimer();
        });
    }

    void mark(QvNetConnIo* st)
    {
        if (st->queued || st->closed)
            return;
        st->queued = true;
        active.push_back(st->shared_from_this());
    }

    // Starts whatever I/O the connection's state and flags call for.
    void act(QvNetConnIo* st)
    {
        QvNetConn& c = st->conn;
        if (st->closed)
            return;
        if (c.pollEveryPass && !st->polling) {
            st->polling = true;
            pollers.push_back(st->shared_from_this());
        }
        if (c.isClosing) {
            closeNow(st);
            return;
        }
        if (c.isListening) {
            if (c.isDraining)
                closeNow(st);
            else if (!c.isUdp && !st->accepting && !st->acceptPaused)
                startAccept(st);
            else if (c.isUdp && !st->reading)
                startUdpRead(st);
            return;
        }
        if (!c.isConnected) {
            if (c.isDraining)
                closeNow(st);
            return;
        }
        if (c.isUdp) {
            if (c.isDraining)
                closeNow(st);
            else if (!st->reading)
                startUdpRead(st);
            return;
        }
        if (st->tlsPending) {
            // Output queued before TLS was requested (a STARTTLS answer) goes out plain first;
            // what was queued since waits for the handshake, so no plain byte precedes the
            // ClientHello. A plain read in flight would take the handshake's bytes: it is
            // cancelled, and the handshake starts once no operation is outstanding.
            error_code ec;
            if (!st->writingNow && st->plainBeforeTls > 0)
                startWrite(st);
            else if (st->reading && !st->writingNow)
                st->tcpSock.cancel(ec);
            else if (!st->reading && !st->writingNow)
                startHandshake(st);
            return;
        }
        if (st->handshaking)
            return;
        if (!st->writingNow && !st->sendq.empty())
            startWrite(st);
        if (!st->reading && !c.isFull && !c.isEof && !c.isDraining)
            startRead(st);
        if (c.isDraining && !st->writingNow && st->sendq.empty())
            closeNow(st);
        if (st->sendGate && !st->lent && !st->closed && !c.isDraining && !st->tls && !st->writingNow
            && st->sendq.empty()) {
            st->lent = true;
            st->sendGate->lend(st->tcpSock.native_handle());
        }
    }

    void withdraw(QvNetConnIo* st)
    {
        if (!st->lent)
            return;
        st->lent = false;
        st->sendGate->withdraw();
    }

    void startAccept(QvNetConnIo* st)
    {
        st->accepting = true;
        st->acceptor.async_accept([this, self = st->shared_from_this()](error_code ec, tcp::socket sock) {
            QvNetConnIo* st = self.get();
            st->accepting = false;
            if (st->closed)
                return;
            // Out of descriptors the pending connection stays queued and the next accept fails
            // at once: retrying now would spin this thread, so the listener rests a while.
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system) {
                pauseAccept(st, ec);
                return;
            }
            if (!ec)
                accepted(st, std::move(sock));
            service(st);
        });
    }

    void pauseAccept(QvNetConnIo* st, error_code why)
    {
        if (logLevel >= 1)
            std::fprintf(stderr, "net engine: listener %llu: %s; accepting again in %lld ms\n",
                static_cast<unsigned long long>(st->conn.id), why.message().c_str(),
                static_cast<long long>(kAcceptRetry.count()));
        st->acceptPaused = true;
        st->waitTimer.expires_after(kAcceptRetry);
        st->waitTimer.async_wait([this, self = st->shared_from_this()](error_code) {
            self->acceptPaused = false;
            if (!self->closed)
                service(self.get());
        });
    }

    void accepted(QvNetConnIo* listener, tcp::socket sock)
    {
        closeOnExec(sock.native_handle());
        auto st = create(listener->conn.fn, listener->conn.fnData);
        error_code ec;
        auto local = sock.local_endpoint(ec);
        auto remote = sock.remote_endpoint(ec);
        st->tcpSock = std::move(sock);
        st->tcpSock.set_option(tcp::no_delay(true), ec);
        st->tcpSock.non_blocking(true, ec); // reads after readiness must not wait
        st->conn.loc = toAddr(local.address(), local.port());
        st->conn.rem = toAddr(remote.address(), remote.port());
        st->conn.isConnected = true;
        if (listener->acceptProtocol)
            st->conn.protocol = listener->acceptProtocol();
        raise(st.get(), QVENG_EV_OPEN, nullptr);
        raise(st.get(), QVENG_EV_ACCEPT, &listener->conn);
        service(st.get());
    }

    template <class Stream>
    void readFrom(Stream& stream, QvNetConnIo* st)
    {
        st->reading = true;
        stream.async_read_some(asio::buffer(st->rbuf),
            [this, self = st->shared_from_this()](error_code ec, size_t n) { readDone(self.get(), ec, n); });
    }

    // Plain TCP waits for readiness and reads into the engine's one buffer, so an idle
    // connection holds no read buffer; TLS reads need theirs while they are pending. A plain
    // connection in a transfer reads into a buffer of its own, and arms no readiness wait (a
    // system call of its own) for every read.
    void startRead(QvNetConnIo* st)
    {
        if (!st->bulk && !st->ownBuf.isEmpty())
            plainBufs.giveBack(std::exchange(st->ownBuf, QvByteArray()));
        if (st->tls && !st->tlsPending) {
            st->rbuf.resize(kReadChunk);
            readFrom(*st->tls, st);
            return;
        }
        st->reading = true;
        if (st->bulk) {
            // The read tries the socket at once: asked for outside a pass (an update), it waits
            // for the pass, so that TLS asked for right after comes first.
            if (io.get_executor().running_in_this_thread())
                readOwn(st);
            else
                asio::post(io, [this, self = st->shared_from_this()] { readOwn(self.get()); });
            return;
        }
        st->tcpSock.async_wait(tcp::socket::wait_read,
            [this, self = st->shared_from_this()](error_code ec) { readPlain(self.get(), ec); });
    }

    void readOwn(QvNetConnIo* st)
    {
        if (st->tlsPending || st->closed) {
            readDone(st, st->tlsPending ? asio::error::operation_aborted : error_code(), 0);
            return;
        }
        if (st->ownBuf.isEmpty())
            plainBufs.fill(st->ownBuf);
        st->tcpSock.async_read_some(asio::buffer(st->ownBuf.data(), QvNetReadBuffers::kReadSize),
            [this, self = st->shared_from_this()](error_code ec, size_t n) { readDone(self.get(), ec, n, true); });
    }

    void readPlain(QvNetConnIo* st, error_code ec)
    {
        if (!ec && st->tlsPending)
            ec = asio::error::operation_aborted; // a read due before TLS was asked for would take the handshake
        if (ec || st->closed) {
            readDone(st, ec, 0);
            return;
        }
        size_t n = st->tcpSock.read_some(asio::buffer(plainBufs.data(), QvNetReadBuffers::kReadSize), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            st->reading = false;
            act(st);
            return;
        }
        readDone(st, ec, n);
    }

    void trimSpareLater()
    {
        if (spareTimerArmed)
            return;
        spareTimerArmed = true;
        spareTimer.expires_after(kSpareReadLife);
        spareTimer.async_wait([this](error_code ec) {
            spareTimerArmed = false;
            if (ec)
                return;
            const bool bulk = endIdleTransfers();
            if (plainBufs.trim() || bulk)
                trimSpareLater();
        });
    }

    // A connection whose transfer stopped a whole tick ago goes back to waiting for readiness, and
    // its buffer to the spares; true while transfers go on.
    bool endIdleTransfers()
    {
        bool any = false;
        for (const auto& c : conns) {
            QvNetConnIo* st = c.get();
            if (!st->bulk || st->closed)
                continue;
            if (!st->bulkIdle || (st->reading && st->writingNow)) {
                st->bulkIdle = true; // a cancel would end the write as well: the next tick then
                any = true;
                continue;
            }
            st->bulk = false;
            error_code ec;
            if (st->reading)
                st->tcpSock.cancel(ec); // its read ends as aborted and starts again
            else
                plainBufs.giveBack(std::exchange(st->ownBuf, QvByteArray()));
        }
        return any;
    }

    // True when the receive cap is reached; the connection is then failed.
    bool overCap(QvNetConnIo* st)
    {
        if (static_cast<size_t>(st->conn.recv.size()) < recvCap)
            return false;
        fail(st, "MG_MAX_RECV_SIZE");
        return true;
    }

    // `own`: the bytes are in the connection's own buffer.
    void readDone(QvNetConnIo* st, error_code ec, size_t n, bool own = false)
    {
        const bool plain = !st->tls || st->tlsPending;
        st->reading = false;
        if (st->closed)
            return;
        if (ec == asio::error::operation_aborted) {
            service(st); // cancelled to start TLS on this connection
            return;
        }
        if (ec == asio::error::eof && !st->tls) {
            st->conn.isEof = true;
            raise(st, QVENG_EV_EOF, nullptr);
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
            closeNow(st);
            return;
        } else if (ec) {
            fail(st, ec.message());
            return;
        } else if (!overCap(st)) {
            if (plain) {
                const int got = static_cast<int>(n);
                if (own)
                    plainBufs.moveFrom(st->ownBuf, st->conn.recv, got);
                else
                    plainBufs.moveTo(st->conn.recv, got);
                st->bulk = got >= QvNetReadBuffers::kHandOverBytes;
                st->bulkIdle = false;
                if (st->bulk)
                    trimSpareLater(); // a buffer may have been handed over, and the transfer may stop
            } else {
                st->conn.recv.append(st->rbuf.data(), static_cast<int>(n));
            }
            long count = static_cast<long>(n);
            raise(st, QVENG_EV_READ, &count);
        }
        service(st);
    }

    void startUdpRead(QvNetConnIo* st)
    {
        st->reading = true;
        st->udpSock.async_wait(udp::socket::wait_read, [this, self = st->shared_from_this()](error_code ec) {
            QvNetConnIo* st = self.get();
            st->reading = false;
            if (st->closed)
                return;
            if (!ec)
                receiveDatagram(st);
            service(st);
        });
    }

    // One datagram per read. MSG_TRUNC gives its length on the wire, so one longer than the
    // buffer (bounded by the receive cap) is reported as cut, not passed off as whole.
    void receiveDatagram(QvNetConnIo* st)
    {
        const size_t room = std::clamp<size_t>(recvCap, 1, kDatagramMax);
        st->rbuf.resize(room);
        ssize_t n;
        do {
            socklen_t len = static_cast<socklen_t>(st->from.capacity());
            n = ::recvfrom(
                st->udpSock.native_handle(), st->rbuf.data(), room, MSG_TRUNC | MSG_DONTWAIT, st->from.data(), &len);
            if (n >= 0)
                st->from.resize(len);
        } while (n < 0 && errno == EINTR);
        // Errors on a datagram socket (an ICMP refusal of an earlier send) do not end it.
        if (n < 0)
            return;
        const size_t got = std::min(static_cast<size_t>(n), room);
        st->conn.rem = toAddr(st->from.address(), st->from.port());
        st->conn.datagramCut = static_cast<size_t>(n) > room;
        st->conn.recv.append(st->rbuf.data(), static_cast<int>(got));
        long count = static_cast<long>(got);
        raise(st, QVENG_EV_READ, &count);
    }

    template <class Stream>
    void writeTo(Stream& stream, QvNetConnIo* st)
    {
        // Most writes are one buffer (an event to a stream): it goes without a list of pieces,
        // which the write would copy again.
        if (st->writing.size() == 1) {
            const QvByteArray& only = st->writing.front();
            writePieces(stream, st, asio::const_buffer(only.constData(), static_cast<size_t>(only.size())));
            return;
        }
        std::vector<asio::const_buffer> pieces;
        pieces.reserve(st->writing.size());
        for (const QvByteArray& b : st->writing)
            pieces.emplace_back(b.constData(), static_cast<size_t>(b.size()));
        writePieces(stream, st, pieces);
    }

    template <class Stream, class Buffers>
    void writePieces(Stream& stream, QvNetConnIo* st, const Buffers& pieces)
    {
        // Counted after every partial write, so a peer that reads slowly is told apart from one
        // that stopped, long before a large write completes.
        auto progress = [st, base = st->conn.sentTotal](const error_code& ec, size_t done) {
            st->conn.sentTotal = base + done;
            return asio::transfer_all()(ec, done);
        };
        asio::async_write(stream, pieces, progress,
            [this, self = st->shared_from_this(), base = st->conn.sentTotal](error_code ec, size_t n) {
                QvNetConnIo* st = self.get();
                st->conn.sentTotal = base + n; // the last piece is not seen by the completion condition
                st->writingNow = false;
                st->conn.sending = 0;
                st->writing.clear(); // the buffers go: an idle connection keeps no output
                if (st->closed)
                    return;
                if (ec) {
                    fail(st, ec.message());
                    return;
                }
                long count = static_cast<long>(n);
                raise(st, QVENG_EV_WRITE, &count);
                service(st);
            });
    }

    // Everything queued goes out in one gathered write, but output queued after a TLS request
    // waits for the handshake.
    void startWrite(QvNetConnIo* st)
    {
        if (st->sendq.front().file && !st->tlsPending) {
            startFileWrite(st);
            return;
        }
        size_t take = st->sendq.size();
        if (st->tlsPending) {
            take = st->plainBeforeTls;
            st->plainBeforeTls = 0;
        }
        size_t bytes = 0;
        for (size_t i = 0; i < take && !st->sendq.front().file; ++i) {
            bytes += static_cast<size_t>(st->sendq.front().bytes.size());
            st->writing.push_back(std::move(st->sendq.front().bytes));
            st->sendq.pop_front();
        }
        st->conn.queued -= bytes;
        st->conn.sending = bytes;
        st->writingNow = true;
        if (st->tls && !st->tlsPending)
            writeTo(*st->tls, st);
        else if (!st->tlsPending && !st->sendq.empty() && st->sendq.front().file)
            writeTo(st->tcpMore, st); // an answer's head goes out with its file's first bytes
        else
            writeTo(st->tcpSock, st);
    }

    // A file range at the head of the queue: plain TCP hands it to the kernel (sendfile) as far
    // as the socket takes it; TLS reads a large block of it into one write.
    void startFileWrite(QvNetConnIo* st)
    {
        st->writingNow = true;
        if (!st->tls) {
            sendFileNow(st);
            return;
        }
        QvNetFileRange& f = *st->sendq.front().file;
        size_t want = static_cast<size_t>(std::min<uint64_t>(f.left, kTlsFileBlock));
        QvByteArray block;
        char* at = block.appendUnset(static_cast<int>(want));
        ssize_t n;
        do
            n = ::pread(f.fd, at, want, static_cast<off_t>(f.offset));
        while (n < 0 && errno == EINTR);
        if (!takeFileBytes(st, n))
            return;
        block.resize(static_cast<int>(n));
        st->conn.sending = static_cast<size_t>(n);
        st->writing.push_back(std::move(block));
        writeTo(*st->tls, st);
    }

    // Counts n bytes of the head file range as handed over; false (the connection failed) when
    // the file gave none although the range is not done: it shrank or cannot be read.
    bool takeFileBytes(QvNetConnIo* st, ssize_t n)
    {
        if (n <= 0) {
            st->writingNow = false;
            fail(st,
                n == 0 ? std::string("file ended before the range queued for sending")
                       : "file read failed: " + std::string(std::strerror(errno)));
            return false;
        }
        QvNetFileRange& f = *st->sendq.front().file;
        f.offset += static_cast<uint64_t>(n);
        f.left -= static_cast<uint64_t>(n);
        st->conn.queued -= static_cast<size_t>(n);
        if (f.left == 0)
            st->sendq.pop_front();
        return true;
    }

    void sendFileNow(QvNetConnIo* st)
    {
        size_t done = 0;
        bool full = false;
        int sock = st->tcpSock.native_handle();
        PipeSignalBlock quiet;
        while (done < kFileTurnBytes && !st->sendq.empty() && st->sendq.front().file) {
            QvNetFileRange& f = *st->sendq.front().file;
            off_t offset = static_cast<off_t>(f.offset);
            size_t want = static_cast<size_t>(std::min<uint64_t>(f.left, kFileTurnBytes - done));
            ssize_t n = ::sendfile(sock, f.fd, &offset, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                full = true;
                break;
            }
            if (n < 0) {
                quiet.broken = errno == EPIPE;
                st->writingNow = false;
                fail(st, std::strerror(errno));
                return;
            }
            if (!takeFileBytes(st, n))
                return;
            done += static_cast<size_t>(n);
            st->conn.sentTotal += static_cast<uint64_t>(n);
        }
        bool more = !st->sendq.empty() && st->sendq.front().file;
        if (done > 0) {
            long count = static_cast<long>(done);
            raise(st, QVENG_EV_WRITE, &count);
            if (st->closed)
                return;
        }
        if (!more || !full) {
            // The range is done (the next output goes its own way), or the turn's share is: the
            // socket is asked again once the other connections had theirs.
            st->writingNow = more;
            if (more)
                asio::post(io, [this, self = st->shared_from_this()] {
                    if (!self->closed)
                        sendFileNow(self.get());
                });
            else
                service(st);
            return;
        }
        st->tcpSock.async_wait(tcp::socket::wait_write, [this, self = st->shared_from_this()](error_code ec) {
            QvNetConnIo* st = self.get();
            if (st->closed)
                return;
            if (ec) {
                st->writingNow = false;
                fail(st, ec.message());
                return;
            }
            sendFileNow(st);
        });
    }

    void connected(QvNetConnIo* st)
    {
        error_code ec;
        auto local = st->tcpSock.local_endpoint(ec);
        auto remote = st->tcpSock.remote_endpoint(ec);
        st->conn.loc = toAddr(local.address(), local.port());
        st->conn.rem = toAddr(remote.address(), remote.port());
        st->tcpSock.set_option(tcp::no_delay(true), ec);
        st->tcpSock.non_blocking(true, ec); // reads after readiness must not wait
        st->conn.isConnected = true;
        raise(st, QVENG_EV_CONNECT, nullptr);
        service(st);
    }

    // Tries the addresses in order until one connects; the error is the last one's. Each attempt
    // opens its socket here, so that it is close-on-exec before it connects.
    void startConnect(QvNetConnIo* st, const std::vector<tcp::endpoint>& eps, size_t next = 0)
    {
        const tcp::endpoint& ep = eps[next];
        st->conn.rem = toAddr(ep.address(), ep.port());
        error_code ec;
        st->tcpSock.close(ec);
        st->tcpSock.open(ep.protocol(), ec);
        if (ec) {
            fail(st, ec.message());
            return;
        }
        closeOnExec(st->tcpSock.native_handle());
        st->tcpSock.async_connect(ep, [this, self = st->shared_from_this(), eps, next](error_code ec) {
            QvNetConnIo* st = self.get();
            if (st->closed)
                return;
            if (!ec)
                connected(st);
            else if (next + 1 < eps.size())
                startConnect(st, eps, next + 1);
            else
                fail(st, ec.message());
        });
    }

    void resolved(QvNetConnIo* st, const std::vector<tcp::endpoint>& eps)
    {
        raise(st, QVENG_EV_RESOLVE, nullptr);
        if (!st->closed)
            startConnect(st, eps);
    }

    void startResolve(QvNetConnIo* st, const Target& t)
    {
        if (!dnsError.empty()) {
            fail(st, dnsError);
            return;
        }
        if ((dns4 || dns6) && !qvNetSystemResolves(t.host)) {
            startDnsQuery(st, t);
            return;
        }
        // IPv4 and IPv6 alike, in the resolver's order; IPv6 also on a host whose only IPv6
        // address is the loopback one.
        st->resolver.async_resolve(t.host, std::to_string(t.port), tcp::resolver::numeric_service,
            [this, self = st->shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                QvNetConnIo* st = self.get();
                if (st->closed)
                    return;
                if (ec || results.empty()) {
                    fail(st, "DNS lookup failed: " + (ec ? ec.message() : std::string("no address")));
                    return;
                }
                std::vector<tcp::endpoint> eps;
                for (const auto& r : results)
                    eps.push_back(r.endpoint());
                resolved(st, eps);
            });
    }

    // One A (dns4) or AAAA (dns6 only) query to the custom server; c-ares builds and parses
    // the messages, the connection's idle UDP socket carries them.
    void startDnsQuery(QvNetConnIo* st, const Target& t)
    {
        bool v4 = dns4.has_value();
        udp::endpoint server = v4 ? *dns4 : *dns6;
        unsigned char* query = nullptr;
        int queryLen = 0;
        unsigned short queryId = 0; // random, so a blind spoofer has to guess it
        RAND_bytes(reinterpret_cast<unsigned char*>(&queryId), sizeof queryId);
        int rc = ares_create_query(t.host.c_str(), ns_c_in, v4 ? ns_t_a : ns_t_aaaa, queryId, 1, &query, &queryLen, 0);
        if (rc != ARES_SUCCESS) {
            fail(st, "DNS lookup failed: " + std::string(ares_strerror(rc)));
            return;
        }
        std::string message(reinterpret_cast<char*>(query), static_cast<size_t>(queryLen));
        ares_free_string(query);
        error_code ec;
        st->udpSock.open(server.protocol(), ec);
        closeOnExec(st->udpSock.native_handle());
        if (!ec)
            st->udpSock.connect(server, ec);
        if (!ec)
            st->udpSock.send(asio::buffer(message), 0, ec);
        if (ec) {
            fail(st, "DNS lookup failed: " + ec.message());
            return;
        }
        st->waitTimer.expires_after(kDnsTimeout);
        st->waitTimer.async_wait([this, self = st->shared_from_this(), host = t.host](error_code ec) {
            if (!ec && !self->closed)
                fail(self.get(), "DNS lookup failed: no answer for " + host);
        });
        readDnsAnswer(st, t, v4, queryId);
    }

    void readDnsAnswer(QvNetConnIo* st, const Target& t, bool v4, unsigned short queryId)
    {
        st->rbuf.resize(65536);
        st->udpSock.async_receive(
            asio::buffer(st->rbuf), [this, self = st->shared_from_this(), t, v4, queryId](error_code ec, size_t n) {
                QvNetConnIo* st = self.get();
                if (st->closed)
                    return;
                const auto* answer = reinterpret_cast<const unsigned char*>(st->rbuf.data());
                // Stray datagrams (another id, an ICMP refusal) leave the query waiting for its answer.
                if (ec || n < 2 || ((answer[0] << 8) | answer[1]) != queryId) {
                    readDnsAnswer(st, t, v4, queryId);
                    return;
                }
                st->waitTimer.cancel();
                error_code closeEc;
                st->udpSock.close(closeEc);
                std::optional<asio::ip::address> a;
                int rc;
                if (v4) {
                    ares_addrttl addrs[1];
                    int count = 1;
                    rc = ares_parse_a_reply(answer, static_cast<int>(n), nullptr, addrs, &count);
                    if (rc == ARES_SUCCESS && count > 0) {
                        asio::ip::address_v4::bytes_type b;
                        std::memcpy(b.data(), &addrs[0].ipaddr, 4);
                        a = asio::ip::address_v4(b);
                    }
                } else {
                    ares_addr6ttl addrs[1];
                    int count = 1;
                    rc = ares_parse_aaaa_reply(answer, static_cast<int>(n), nullptr, addrs, &count);
                    if (rc == ARES_SUCCESS && count > 0) {
                        asio::ip::address_v6::bytes_type b;
                        std::memcpy(b.data(), &addrs[0].ip6addr, 16);
                        a = asio::ip::address_v6(b);
                    }
                }
                if (!a) {
                    fail(st,
                        "DNS lookup failed: " + t.host + ": "
                            + (rc == ARES_SUCCESS ? std::string("no address") : std::string(ares_strerror(rc))));
                    return;
                }
                resolved(st, {tcp::endpoint(*a, t.port)});
            });
    }

    void startHandshake(QvNetConnIo* st)
    {
        st->bulk = false; // TLS reads need buffers of their own
        plainBufs.giveBack(std::exchange(st->ownBuf, QvByteArray()));
        st->tlsPending = false;
        st->handshaking = true;
        auto type = st->conn.isClient ? ssl::stream_base::client : ssl::stream_base::server;
        st->tls->async_handshake(type, [this, self = st->shared_from_this()](error_code ec) {
            QvNetConnIo* st = self.get();
            st->handshaking = false;
            if (st->closed)
                return;
            if (ec) {
                fail(st, "TLS handshake failed: " + ec.message());
                return;
            }
            st->tlsReady = true;
            raise(st, QVENG_EV_TLS_HS, nullptr);
            service(st);
        });
    }

    // The stream over the context (a client names the server it expects); the handshake starts
    // once what was queued before goes out.
    void beginTls(QvNetConnIo* st, std::shared_ptr<QvNetTlsContext> ctx, const QvNetTlsOpts& o)
    {
        st->tls = std::make_unique<ssl::stream<tcp::socket&>>(st->tcpSock, ctx->ctx);
        st->tlsCtx = std::move(ctx);
        SSL* s = st->tls->native_handle();
        if (st->conn.isClient && !o.name.empty()) {
            if (literalAddress(o.name) && o.name != "localhost") {
                X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), o.name.c_str());
            } else {
                SSL_set_tlsext_host_name(s, o.name.c_str());
                if (!o.skipVerify)
                    SSL_set1_host(s, o.name.c_str());
            }
        }
        st->conn.isTls = true;
        st->tlsPending = true;
        st->plainBeforeTls = st->sendq.size();
        service(st);
    }
};

std::shared_ptr<QvNetTlsContext> QvNetEngine::makeTlsContext(const QvNetTlsOpts& o, bool client, std::string* why)
{
    auto made = std::make_shared<QvNetTlsContext>();
    ssl::context* ctx = &made->ctx;
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    error_code ec;
    if (!o.cert.empty() || !client) {
        ctx->use_certificate_chain(asio::buffer(o.cert), ec);
        if (!ec)
            ctx->use_private_key(asio::buffer(o.key), ssl::context::pem, ec);
        if (ec) {
            *why = "TLS certificate or key: " + opensslErrors(ec.message());
            return nullptr;
        }
    }
    if (client && o.skipVerify) {
        ctx->set_verify_mode(ssl::verify_none);
    } else if (client || !o.ca.empty()) {
        if (o.ca.empty())
            ctx->set_default_verify_paths(ec);
        else
            ctx->add_certificate_authority(asio::buffer(o.ca), ec);
        if (ec) {
            *why = "TLS CA: " + opensslErrors(ec.message());
            return nullptr;
        }
        ctx->set_verify_mode(client ? ssl::verify_peer : ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    return made;
}

QvNetEngine::QvNetEngine() : d(std::make_unique<Impl>(this)) { d->openWakeChannel(); }

QvNetEngine::~QvNetEngine()
{
    for (auto& st : d->conns)
        d->closeNow(st.get());
    while (!d->conns.empty()) {
        auto st = d->conns.front();
        d->conns.pop_front();
        d->raise(st.get(), QVENG_EV_CLOSE, nullptr);
    }
    d->closing.clear();
    d->active.clear();
    d->pollers.clear();
    d->work.reset();
    d->io.poll(); // lets the aborted handlers run and release their connections
}

void QvNetEngine::poll(int timeoutMs)
{
    // Output queued and flags set since the last pass take effect before the wait.
    for (size_t i = 0; i < d->active.size(); ++i)
        d->act(d->active[i].get());
    // Connections marked or closed outside a pass get their POLL or CLOSE without waiting.
    if (!d->active.empty() || !d->closing.empty())
        timeoutMs = 0;
    if (timeoutMs < 0)
        d->io.run_one();
    else
        d->io.run_one_for(std::chrono::milliseconds(timeoutMs));
    d->io.poll();
    ++d->pass;
    d->batch.clear();
    d->batch.swap(d->active);
    for (auto& st : d->batch) {
        st->queued = false;
        if (!st->closed) {
            st->polledPass = d->pass;
            d->raise(st.get(), QVENG_EV_POLL, nullptr);
            d->act(st.get());
        }
    }
    for (size_t i = 0; i < d->pollers.size();) {
        QvNetConnIo* st = d->pollers[i].get();
        if (st->closed || !st->conn.pollEveryPass) {
            st->polling = false;
            d->pollers[i] = std::move(d->pollers.back());
            d->pollers.pop_back();
            continue;
        }
        ++i;
        if (st->polledPass != d->pass) {
            st->polledPass = d->pass;
            d->raise(st, QVENG_EV_POLL, nullptr);
            d->act(st);
        }
    }
    for (size_t i = 0; i < d->closing.size(); ++i) {
        auto st = d->closing[i];
        d->conns.erase(st->self);
        d->raise(st.get(), QVENG_EV_CLOSE, nullptr);
        st->conn.protocol.reset();
    }
    d->closing.clear();
}

void QvNetEngine::recycle(QvByteArray&& buffer) { d->plainBufs.giveBack(std::move(buffer)); }

void QvNetEngine::wakeUp()
{
    if (!d->wakeChannel.is_open()) {
        asio::post(d->io, [] {});
        return;
    }
    // One write per pass at most: the pass it ends takes whatever was handed over before.
    if (d->wakePending.exchange(true))
        return;
    const uint64_t one = 1;
    ssize_t n;
    do
        n = ::write(d->wakeChannel.native_handle(), &one, sizeof one);
    while (n < 0 && errno == EINTR);
}

QvNetConn* QvNetEngine::connect(const std::string& url, QvNetHandler fn, void* fnData)
{
    Target t;
    if (!parseTarget(url, &t) || t.host.empty() || t.port == 0)
        return nullptr;
    auto literal = literalAddress(t.host);
    if (t.udp) {
        if (!literal)
            return nullptr;
        udp::endpoint ep(*literal, t.port);
        auto st = d->create(fn, fnData);
        error_code ec;
        st->udpSock.open(ep.protocol(), ec);
        closeOnExec(st->udpSock.native_handle());
        if (!ec)
            st->udpSock.connect(ep, ec);
        if (ec) {
            d->conns.pop_back();
            return nullptr;
        }
        auto local = st->udpSock.local_endpoint(ec);
        st->conn.isClient = st->conn.isUdp = true;
        st->conn.loc = toAddr(local.address(), local.port());
        st->conn.rem = toAddr(ep.address(), ep.port());
        d->raise(st.get(), QVENG_EV_OPEN, nullptr);
        asio::post(d->io, [this, st] {
            if (st->closed)
                return;
            st->conn.isConnected = true;
            d->raise(st.get(), QVENG_EV_CONNECT, nullptr);
            d->service(st.get());
        });
        return &st->conn;
    }
    auto st = d->create(fn, fnData);
    st->conn.isClient = true;
    d->raise(st.get(), QVENG_EV_OPEN, nullptr);
    if (literal) {
        d->startConnect(st.get(), {tcp::endpoint(*literal, t.port)});
    } else {
        d->startResolve(st.get(), t);
    }
    return &st->conn;
}

QvNetConn* QvNetEngine::listen(const std::string& url, QvNetHandler fn, void* fnData, QvNetProtocolFactory protocol)
{
    Target t;
    if (!parseTarget(url, &t))
        return nullptr;
    auto literal =
        t.host.empty() ? std::optional<asio::ip::address>(asio::ip::address_v4::any()) : literalAddress(t.host);
    if (!literal)
        return nullptr;
    auto st = d->create(fn, fnData);
    error_code ec;
    if (t.udp) {
        udp::endpoint ep(*literal, t.port);
        st->udpSock.open(ep.protocol(), ec);
        closeOnExec(st->udpSock.native_handle());
        if (!ec)
            st->udpSock.bind(ep, ec);
        if (!ec) {
            auto local = st->udpSock.local_endpoint(ec);
            st->conn.loc = toAddr(local.address(), local.port());
        }
    } else {
        tcp::endpoint ep(*literal, t.port);
        st->acceptor.open(ep.protocol(), ec);
        closeOnExec(st->acceptor.native_handle());
        if (!ec)
            st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec)
            st->acceptor.bind(ep, ec);
        if (!ec)
            st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            auto local = st->acceptor.local_endpoint(ec);
            st->conn.loc = toAddr(local.address(), local.port());
        }
    }
    if (ec) {
        d->conns.pop_back();
        return nullptr;
    }
    st->conn.isListening = true;
    st->conn.isUdp = t.udp;
    st->acceptProtocol = std::move(protocol);
    d->raise(st.get(), QVENG_EV_OPEN, nullptr);
    d->service(st.get());
    return &st->conn;
}

bool QvNetEngine::send(QvNetConn* c, const void* data, size_t len)
{
    QvNetConnIo* st = Impl::state(c);
    if (st->closed)
        return false;
    if (!c->isUdp) {
        d->enqueue(st, static_cast<const char*>(data), len, nullptr);
        return true;
    }
    error_code ec;
    udp::endpoint to(fromAddr(c->rem), c->rem.port);
    if (c->isListening || !c->isClient)
        st->udpSock.send_to(asio::buffer(data, len), to, 0, ec);
    else
        st->udpSock.send(asio::buffer(data, len), 0, ec);
    return !ec;
}

bool QvNetEngine::send(QvNetConn* c, QvByteArray&& data)
{
    QvNetConnIo* st = Impl::state(c);
    if (st->closed || c->isUdp)
        return send(c, data.constData(), static_cast<size_t>(data.size()));
    d->enqueue(st, data.constData(), static_cast<size_t>(data.size()), &data);
    return true;
}

bool QvNetEngine::sendFile(QvNetConn* c, int fd, uint64_t offset, uint64_t length)
{
    auto range = std::make_unique<QvNetFileRange>(fd, offset, length);
    QvNetConnIo* st = Impl::state(c);
    if (st->closed || c->isUdp || c->isListening)
        return false;
    if (length == 0)
        return true;
    d->withdraw(st);
    st->sendq.push_back({QvByteArray(), std::move(range)});
    c->queued += static_cast<size_t>(length);
    c->queuedTotal += length;
    d->mark(st);
    return true;
}

void QvNetEngine::initTls(QvNetConn* c, const QvNetTlsOpts& opts)
{
    QvNetConnIo* st = Impl::state(c);
    if (st->closed || c->isUdp || c->isListening || st->tls)
        return;
    std::string why;
    auto ctx = makeTlsContext(opts, c->isClient, &why);
    if (!ctx) {
        d->fail(st, why);
        return;
    }
    d->beginTls(st, std::move(ctx), opts);
}

void QvNetEngine::initTls(QvNetConn* c, std::shared_ptr<QvNetTlsContext> ctx)
{
    QvNetConnIo* st = Impl::state(c);
    if (st->closed || c->isUdp || c->isListening || st->tls || !ctx)
        return;
    d->beginTls(st, std::move(ctx), QvNetTlsOpts());
}

void QvNetEngine::lendSocket(QvNetConn* c, std::shared_ptr<QvNetSendGate> gate)
{
    QvNetConnIo* st = Impl::state(c);
    if (!st->closed && !c->isUdp && !c->isListening && !st->tls)
        st->sendGate = std::move(gate);
}

void QvNetEngine::update(QvNetConn* c) { d->service(Impl::state(c)); }

void QvNetEngine::pollAfter(QvNetConn* c, int ms)
{
    QvNetConnIo* st = Impl::state(c);
    if (st->closed)
        return;
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    if (st->pollArmed && st->pollDue <= due)
        return; // an earlier POLL comes anyway; the handler asks again then
    d->armPoll(st, due);
}

void QvNetEngine::shutdownWrite(QvNetConn* c)
{
    QvNetConnIo* st = Impl::state(c);
    error_code ec;
    if (st->tcpSock.is_open())
        st->tcpSock.shutdown(tcp::socket::shutdown_send, ec);
}

size_t QvNetEngine::unacked(QvNetConn* c)
{
    QvNetConnIo* st = Impl::state(c);
    int unsent = 0;
    if (!st->tcpSock.is_open() || ::ioctl(st->tcpSock.native_handle(), SIOCOUTQ, &unsent) != 0)
        return 0;
    return static_cast<size_t>(std::max(unsent, 0));
}

void QvNetEngine::setBroadcast(QvNetConn* c, bool on)
{
    QvNetConnIo* st = Impl::state(c);
    error_code ec;
    if (st->udpSock.is_open())
        st->udpSock.set_option(asio::socket_base::broadcast(on), ec);
}

void QvNetEngine::setRecvCap(size_t bytes) { d->recvCap = bytes; }

bool QvNetEngine::setDnsServers(const std::string& dns4, const std::string& dns6)
{
    std::optional<udp::endpoint> servers[2];
    const std::string* urls[2] = {&dns4, &dns6};
    d->dnsError.clear();
    for (int i = 0; i < 2; ++i) {
        if (urls[i]->empty())
            continue;
        Target t;
        std::optional<asio::ip::address> a;
        if (parseTarget(*urls[i], &t) && t.udp)
            a = literalAddress(t.host);
        if (!a) {
            d->dnsError = "DNS lookup failed: bad resolver URL \"" + *urls[i] + "\" (want udp://ip:port)";
            return false;
        }
        servers[i] = udp::endpoint(*a, t.port ? t.port : 53);
    }
    d->dns4 = servers[0];
    d->dns6 = servers[1];
    return true;
}

void QvNetEngine::setLogLevel(int level) { d->logLevel = level; }

void QvNetEngine::callHandler(QvNetConn* c, int ev, void* evData)
{
    if (c->fn)
        c->fn(c, ev, evData);
}

void QvNetEngine::error(QvNetConn* c, const std::string& text) { d->fail(Impl::state(c), text); }

bool QvNetEngine::parseAddr(const std::string& text, QvNetEngineAddr* addr)
{
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto a = literalAddress(host);
    if (!a)
        return false;
    uint16_t port = addr->port;
    *addr = toAddr(*a, port);
    return true;
}

std::string QvNetEngine::ipText(const QvNetEngineAddr& a)
{
    char buf[64];
    if (!a.isIp6) {
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", a.ip[0], a.ip[1], a.ip[2], a.ip[3]);
        return buf;
    }
    unsigned g[8];
    for (int i = 0; i < 8; ++i)
        g[i] = (unsigned(a.ip[2 * i]) << 8) | a.ip[2 * i + 1];
    std::snprintf(buf, sizeof buf, "[%x:%x:%x:%x:%x:%x:%x:%x]", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
    return buf;
}
