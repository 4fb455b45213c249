// The plain Boost.Asio side of the TCP and packet comparisons, with no framework: one process
// serving loopback connections, and the clients that run against it in place of ours.
//
// bench_asio_peer serve PORT: serves one connection after another; the first byte of each picks
// what it gets: 'e' echo, 's' sink (counts to the end, then answers the count as 8 bytes),
// 'r' source (writes until the reader goes), 'f' frames (4-byte length and body; a body that
// starts with 'e' goes back whole).
// bench_asio_peer echo|send|receive|receive-async PORT SECONDS: the client of 1-byte round trips,
// of a bulk send and of a bulk receive (blocking reads, or reads on the io_context's reactor). bench_asio_peer
// frames|trip PORT FRAME SECONDS: FRAME-byte frames one way in batches, or one at a time back and forth. A client
// prints "COUNT ELAPSED_NS CPU_NS": round trips, bytes or frames, the wall time and the processor time of the process
// over the timed part.
#include "bench/QvBenchClock.h"

#include <utility> // Boost 1.74 Asio needs std::exchange declared first

#include <boost/asio.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kChunk = 65536;
constexpr int kBatch = 512;

// Frames of the 'f' service: a 4-byte length, then the body; frameOf makes one of `size` bytes.
std::string frameOf(size_t size, char mark)
{
    std::string frame(size, 'b');
    uint32_t body = uint32_t(size - 4);
    std::memcpy(frame.data(), &body, 4);
    frame[4] = mark;
    return frame;
}

void serveFrames(tcp::socket& s, boost::system::error_code& ec)
{
    std::vector<char> buf(kChunk);
    std::string pending; // the part of a frame that a read cut
    for (;;) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec)
            return;
        pending.append(buf.data(), n);
        size_t at = 0;
        while (pending.size() - at >= 4) {
            uint32_t body = 0;
            std::memcpy(&body, pending.data() + at, 4);
            if (pending.size() - at < 4 + body)
                break;
            if (body > 0 && pending[at + 4] == 'e')
                asio::write(s, asio::buffer(pending.data() + at, 4 + body), ec);
            at += 4 + body;
        }
        pending.erase(0, at);
    }
}

void serveOne(tcp::socket& s)
{
    boost::system::error_code ec;
    char kind = 0;
    asio::read(s, asio::buffer(&kind, 1), ec);
    std::vector<char> buf(kChunk, 'r');
    if (kind == 'e') {
        while (!ec) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (!ec)
                asio::write(s, asio::buffer(buf.data(), n), ec);
        }
    } else if (kind == 's') {
        uint64_t total = 0;
        while (!ec)
            total += s.read_some(asio::buffer(buf), ec);
        asio::write(s, asio::buffer(&total, sizeof total), ec);
    } else if (kind == 'r') {
        while (!ec)
            asio::write(s, asio::buffer(buf), ec);
    } else if (kind == 'f') {
        serveFrames(s, ec);
    }
}

int serve(int port)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), uint16_t(port)));
    for (;;) {
        tcp::socket s(io);
        acceptor.accept(s);
        s.set_option(tcp::no_delay(true));
        serveOne(s);
    }
}

struct Client
{
    asio::io_context io;
    tcp::socket s{io};
    QvBenchClock clock;

    Client(int port, char kind, double seconds) : clock(seconds)
    {
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), uint16_t(port)));
        s.set_option(tcp::no_delay(true));
        asio::write(s, asio::buffer(&kind, 1));
    }
    bool running() const { return clock.running(); }
    int report(uint64_t count) const { return clock.report(count); }
};

int echo(int port, double seconds)
{
    Client c(port, 'e', seconds);
    char byte = 'x';
    uint64_t trips = 0;
    while (c.running()) {
        asio::write(c.s, asio::buffer(&byte, 1));
        asio::read(c.s, asio::buffer(&byte, 1));
        ++trips;
    }
    return c.report(trips);
}

int send(int port, double seconds)
{
    Client c(port, 's', seconds);
    std::vector<char> chunk(kChunk, 'b');
    while (c.running())
        asio::write(c.s, asio::buffer(chunk));
    c.s.shutdown(tcp::socket::shutdown_send);
    uint64_t total = 0;
    asio::read(c.s, asio::buffer(&total, sizeof total));
    return c.report(total);
}

int receive(int port, double seconds)
{
    Client c(port, 'r', seconds);
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    while (c.running())
        total += c.s.read_some(asio::buffer(buf));
    return c.report(total);
}

// The same reads as an event-driven program makes them: each waits for readiness on the reactor,
// as every read of a framework that serves many connections on one thread does.
int receiveAsync(int port, double seconds)
{
    Client c(port, 'r', seconds);
    std::vector<char> buf(kChunk);
    uint64_t total = 0;
    std::function<void()> next = [&] {
        c.s.async_read_some(asio::buffer(buf), [&](const boost::system::error_code& ec, size_t n) {
            total += n;
            if (!ec && c.running())
                next();
        });
    };
    next();
    c.io.run();
    return c.report(total);
}

int frames(int port, size_t size, double seconds)
{
    Client c(port, 'f', seconds);
    // One write per batch, as a write queue gathers what piled up while the last write ran; each
    // frame is made anew, as a sender makes each packet.
    const std::string body(size - 4, 's');
    const size_t perBatch = size >= kChunk ? 1 : kBatch;
    std::string batch;
    uint64_t sent = 0;
    while (c.running()) {
        batch.clear();
        for (size_t i = 0; i < perBatch; ++i) {
            uint32_t length = uint32_t(body.size());
            batch.append(reinterpret_cast<const char*>(&length), 4);
            batch += body;
        }
        asio::write(c.s, asio::buffer(batch));
        sent += perBatch;
    }
    // The echo of a last marked frame says that all before it arrived.
    std::string last = frameOf(size, 'e');
    asio::write(c.s, asio::buffer(last));
    asio::read(c.s, asio::buffer(last));
    return c.report(sent + 1);
}

int trip(int port, size_t size, double seconds)
{
    Client c(port, 'f', seconds);
    std::string frame = frameOf(size, 'e');
    uint64_t trips = 0;
    while (c.running()) {
        asio::write(c.s, asio::buffer(frame));
        asio::read(c.s, asio::buffer(frame));
        ++trips;
    }
    return c.report(trips);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "serve" && argc == 3)
            return serve(std::atoi(argv[2]));
        if ((mode == "echo" || mode == "send" || mode == "receive" || mode == "receive-async") && argc == 4) {
            int port = std::atoi(argv[2]);
            double seconds = std::atof(argv[3]);
            if (mode == "receive-async")
                return receiveAsync(port, seconds);
            return mode == "echo" ? echo(port, seconds) : mode == "send" ? send(port, seconds) : receive(port, seconds);
        }
        if ((mode == "frames" || mode == "trip") && argc == 5) {
            int port = std::atoi(argv[2]);
            size_t size = std::strtoul(argv[3], nullptr, 10);
            double seconds = std::atof(argv[4]);
            if (size < 5) {
                std::fprintf(stderr, "a frame holds at least 5 bytes\n");
                return 2;
            }
            return mode == "frames" ? frames(port, size, seconds) : trip(port, size, seconds);
        }
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr,
        "usage: %s serve PORT | echo|send|receive|receive-async PORT SECONDS | frames|trip PORT FRAME SECONDS\n",
        argv[0]);
    return 2;
}
