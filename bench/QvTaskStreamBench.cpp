// The road of a task's events from the agent's event packet to the SSE bytes of the subscribers
// of /api/tasks/subscribe, for bench/task-stream-compare.sh, which runs a node broadcaster
// (bench/task_stream_broadcaster.js) on the same core beside it.
// QvTaskStreamBench serve DIR HTTPPORT HUBPORT: qvcenter's server object (HTTP front end and hub)
// on loopback, its data in DIR, with an administrator's session "benchtoken".
// QvTaskStreamBench drive HTTPPORT HUBPORT SUBSCRIBERS RATE COUNT: an agent on the hub submits
// itself a task over HTTP, opens SUBSCRIBERS streams of it and sends COUNT "reply" events, RATE
// per second (0: as fast as the socket takes them), each stamped with the monotonic clock; prints
// "EVENTS_PER_S P50_MS P99_MS CLOSED" over every event at every subscriber, CLOSED the streams the
// server closed before their last event (each also reported on stderr).
// QvTaskStreamBench pages HTTPPORT STREAMS COUNT: opens STREAMS page streams (/api/events) and
// posts COUNT chat messages, one at a time on one keep-alive connection, each heard on every
// stream before the next; prints COUNT. The compare script takes the server's processor time.
#include "QvCore/QvApplication.h"
#include "QvNet/QvNetPacketProcessor.h"
#include "binary/qvworker/QvAgentHubPacket.h"

#include "QvBenchCenter.h"
#include "QvBenchClock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kCookie = "qv_user=benchtoken";

int serve(const std::string& dir, int httpPort, int hubPort)
{
    QvCliServerConfig config = qvBenchCenterConfig(dir);
    config.httpPort = httpPort;
    config.hubPort = hubPort;
    // The drivers open up to a thousand streams from the one loopback address, with one session.
    config.httpMaxConnections = 4000;
    config.httpMaxConnectionsPerPeer = 4000;
    config.httpMaxConnectionsPerUser = 4000;
    const std::unique_ptr<QvAgentHttpServer> server = qvBenchStartCenter(dir, config);
    if (!server
        || !qvBenchAddAdmin(config.dataDir,
            "INSERT OR IGNORE INTO spaces(id, name, owner_id) VALUES('bench-space', 'bench', 'u1');"
            "INSERT INTO channels(id, space_id, name) VALUES('bench-channel', 'bench-space', 'bench');"))
        return 1;
    return qvApp->exec();
}

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void sendAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        data += n;
        size -= size_t(n);
    }
}

void sendPack(int fd, const QvNetPack& pack)
{
    static QvNetPacketProcessor framer;
    const QvByteArray bytes = framer.formatPacket(&pack);
    sendAll(fd, bytes.constData(), size_t(bytes.size()));
}

// One request on its own connection, read to the end; the whole reply.
std::string request(int port, const std::string& head, const std::string& body)
{
    const int fd = connectTo(port);
    const std::string text = head + "Host: 127.0.0.1\r\nCookie: " + kCookie
        + "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body;
    sendAll(fd, text.data(), text.size());
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, size_t(n));
    close(fd);
    return reply;
}

// The task id of a 202 reply to the submission; empty for any other reply.
std::string submittedTaskId(const std::string& reply)
{
    if (reply.compare(0, 12, "HTTP/1.1 202") != 0)
        return std::string();
    const size_t at = reply.find("\"id\":\"");
    if (at == std::string::npos)
        return std::string();
    const size_t begin = at + 6;
    return reply.substr(begin, reply.find('"', begin) - begin);
}

// The events of one subscriber's stream: each complete one that carries a stamp is one latency.
struct Subscriber
{
    int fd = -1;
    std::string pending;
    int64_t events = 0;
    bool snapshot = false;
    bool closed = false; // the server ended the stream
};

// Takes what the stream has and hands each complete event to `frame` (its text, the time it came).
template <class Frame>
void readFrames(Subscriber& s, Frame&& frame)
{
    char buffer[65536];
    const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
        s.closed = true;
    if (n <= 0)
        return;
    const int64_t now = QvBenchClock::wallNs();
    s.pending.append(buffer, size_t(n));
    size_t from = 0;
    for (size_t end; (end = s.pending.find("\n\n", from)) != std::string::npos; from = end + 2)
        frame(std::string_view(s.pending).substr(from, end - from), now);
    s.pending.erase(0, from);
}

void readStream(Subscriber& s, std::vector<int64_t>& latencies)
{
    readFrames(s, [&](std::string_view event, int64_t now) {
        const size_t stamp = event.find("\"t\":");
        if (stamp != std::string_view::npos) {
            latencies.push_back(now - std::strtoll(event.data() + stamp + 4, nullptr, 10));
            ++s.events;
        } else if (event.find("event: task") != std::string_view::npos) {
            s.snapshot = true;
        }
    });
}

double percentileMs(std::vector<int64_t>& values, double p)
{
    if (values.empty())
        return 0;
    const size_t at = std::min(values.size() - 1, size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(at), values.end());
    return double(values[at]) / 1e6;
}

int drive(int httpPort, int hubPort, int subscribers, double rate, int count)
{
    const int hub = connectTo(hubPort);
    QvNetPackHand hand;
    sendPack(hub, hand);
    QvHubPackHello hello;
    hello.agentId = "bench-agent";
    hello.name = "bench";
    sendPack(hub, hello);
    const std::string submission =
        R"({"agentId":"bench-agent","returnImmediately":true,"message":{"parts":[{"text":"bench"}]}})";
    std::string taskId;
    for (int attempt = 0; taskId.empty() && attempt < 300; ++attempt) {
        taskId = submittedTaskId(request(httpPort, "POST /api/tasks HTTP/1.1\r\n", submission));
        if (taskId.empty())
            usleep(10000);
    }
    if (taskId.empty()) {
        std::fprintf(stderr, "the submission was not accepted\n");
        return 1;
    }

    const int poll = epoll_create1(0);
    std::vector<Subscriber> subs(static_cast<size_t>(subscribers));
    for (size_t i = 0; i < subs.size(); ++i) {
        subs[i].fd = connectTo(httpPort);
        const std::string head = "GET /api/tasks/subscribe?id=" + taskId
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCookie: " + kCookie + "\r\n\r\n";
        sendAll(subs[i].fd, head.data(), head.size());
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(poll, EPOLL_CTL_ADD, subs[i].fd, &ev);
    }
    // The hub's own packets to the agent (hello ack, the submission) are read and dropped.
    epoll_event hubEvent{};
    hubEvent.events = EPOLLIN;
    hubEvent.data.u64 = subs.size();
    epoll_ctl(poll, EPOLL_CTL_ADD, hub, &hubEvent);

    std::vector<int64_t> latencies;
    latencies.reserve(size_t(count) * subs.size());
    int64_t expected = int64_t(count) * int64_t(subs.size());
    int64_t received = 0;
    int64_t lastAt = 0;
    int closedStreams = 0;
    bool sending = false;
    auto pump = [&](int timeoutMs) {
        epoll_event ready[128];
        const int n = epoll_wait(poll, ready, 128, timeoutMs);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.u64 == subs.size()) {
                char drop[4096];
                if (::recv(hub, drop, sizeof drop, MSG_DONTWAIT) == 0) {
                    std::fprintf(stderr, "the hub closed the agent's connection\n");
                    std::exit(1);
                }
                continue;
            }
            Subscriber& s = subs[ready[i].data.u64];
            const int64_t before = s.events;
            readStream(s, latencies);
            received += s.events - before;
            if (s.events > before && sending)
                lastAt = QvBenchClock::wallNs();
            if (s.closed) { // what it was still owed never comes
                epoll_ctl(poll, EPOLL_CTL_DEL, s.fd, nullptr);
                expected -= count - s.events;
                ++closedStreams;
                std::fprintf(stderr, "the server closed stream %d after %lld of %d events\n", int(ready[i].data.u64),
                    static_cast<long long>(s.events), count);
            }
        }
    };
    const int64_t guard = QvBenchClock::wallNs() + int64_t(30e9);
    while (std::any_of(subs.begin(), subs.end(), [](const Subscriber& s) { return !s.snapshot && !s.closed; })) {
        if (QvBenchClock::wallNs() > guard) {
            std::fprintf(stderr, "not every stream opened\n");
            return 1;
        }
        pump(100);
    }

    // The sender on its own thread, so that reading the streams never delays a send.
    const int64_t start = QvBenchClock::wallNs();
    sending = true;
    std::thread sender([&] {
        QvHubPackTaskEvent event;
        event.taskId = taskId;
        event.type = "reply";
        static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "résumé ", "naïve ", "x9 "};
        for (int k = 0; k < count; ++k) {
            if (rate > 0) {
                const int64_t due = start + int64_t(double(k) * 1e9 / rate);
                while (QvBenchClock::wallNs() < due)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            event.data = std::string(R"({"id":"r1","text":")") + words[k % 7] + R"(","t":)"
                + std::to_string(QvBenchClock::wallNs()) + "}";
            sendPack(hub, event);
        }
    });
    while (received < expected && QvBenchClock::wallNs() < guard + int64_t(60e9))
        pump(100);
    sender.join();
    if (received < expected) {
        std::fprintf(stderr, "%lld of %lld events arrived\n", static_cast<long long>(received),
            static_cast<long long>(expected));
        return 1;
    }
    const double seconds = double(std::max(lastAt - start, int64_t(1))) / 1e9;
    std::printf("%.1f %.4f %.4f %d\n", double(count) / seconds, percentileMs(latencies, 0.5),
        percentileMs(latencies, 0.99), closedStreams);
    for (const Subscriber& s : subs)
        close(s.fd);
    close(hub);
    return 0;
}

// One keep-alive request; false when the reply is not a 200 with a Content-Length body.
bool exchange(int fd, const std::string& text, std::string& pending)
{
    sendAll(fd, text.data(), text.size());
    for (char buffer[4096];;) {
        const size_t head = pending.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t length = pending.find("Content-Length: ");
            if (pending.compare(0, 12, "HTTP/1.1 200") != 0 || length > head)
                return false;
            const size_t total = head + 4 + std::strtoul(pending.c_str() + length + 16, nullptr, 10);
            if (pending.size() >= total) {
                pending.erase(0, total);
                return true;
            }
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, size_t(n));
    }
}

int pages(int httpPort, int streams, int count)
{
    const int poll = epoll_create1(0);
    std::vector<Subscriber> subs(static_cast<size_t>(streams));
    const std::string open = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCookie: "
        + std::string(kCookie) + "\r\n\r\n";
    for (size_t i = 0; i < subs.size(); ++i) {
        subs[i].fd = connectTo(httpPort);
        sendAll(subs[i].fd, open.data(), open.size());
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(poll, EPOLL_CTL_ADD, subs[i].fd, &ev);
    }
    int64_t heard = 0;
    int opened = 0;
    // Reads what came until `done`; false after 30 s without it.
    auto pumpUntil = [&](auto done) {
        const int64_t guard = QvBenchClock::wallNs() + int64_t(30e9);
        while (!done()) {
            if (QvBenchClock::wallNs() > guard)
                return false;
            epoll_event ready[128];
            const int n = epoll_wait(poll, ready, 128, 100);
            for (int i = 0; i < n; ++i) {
                Subscriber& s = subs[ready[i].data.u64];
                readFrames(s, [&](std::string_view event, int64_t) {
                    if (event.find("event: chat") != std::string_view::npos)
                        ++heard;
                    else if (!s.snapshot && event.find("event: hello") != std::string_view::npos) {
                        s.snapshot = true;
                        ++opened;
                    }
                });
            }
        }
        return true;
    };
    if (!pumpUntil([&] { return opened == streams; })) {
        std::fprintf(stderr, "%d of %d page streams opened\n", opened, streams);
        return 1;
    }
    const int poster = connectTo(httpPort);
    std::string pending;
    for (int k = 0; k < count; ++k) {
        const std::string body = R"({"channelId":"bench-channel","text":"message )" + std::to_string(k) + R"("})";
        const std::string text = "POST /api/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(kCookie)
            + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"
            + body;
        const int64_t expected = int64_t(k + 1) * streams;
        if (!exchange(poster, text, pending) || !pumpUntil([&] { return heard >= expected; })) {
            std::fprintf(stderr, "message %d was refused or not heard on every stream\n", k);
            return 1;
        }
    }
    std::printf("%d\n", count);
    for (const Subscriber& s : subs)
        close(s.fd);
    close(poster);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    QvApplication app;
    if (mode == "serve" && argc == 5)
        return serve(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "drive" && argc == 7)
        return drive(
            std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
    if (mode == "pages" && argc == 5)
        return pages(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr,
        "usage: %s serve DIR HTTPPORT HUBPORT | drive HTTPPORT HUBPORT SUBSCRIBERS RATE COUNT"
        " | pages HTTPPORT STREAMS COUNT\n",
        argv[0]);
    return 2;
}
