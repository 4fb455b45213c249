// Loopback echo latency (1-byte messages) and bulk throughput through QvTcpSocket, next to a
// plain Asio client talking to the same Asio peer with no thread hop.
#include "QvCore/QvApplication.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestLoop.h"

#include <utility> // Boost 1.74 Asio needs std::exchange declared first

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Echo or sink peer on 127.0.0.1 for one connection, served by a blocking thread.
class Peer
{
public:
    explicit Peer(bool echo) : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), m_echo(echo)
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~Peer() { m_thread.join(); } // the client has closed by then
    int port() const { return m_acceptor.local_endpoint().port(); }
    std::atomic<long> received{0};

private:
    void serve()
    {
        boost::system::error_code ec;
        tcp::socket s(m_io);
        m_acceptor.accept(s, ec);
        if (ec)
            return;
        s.set_option(tcp::no_delay(true));
        std::vector<char> buf(65536);
        for (;;) {
            size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec)
                return;
            received += long(n);
            if (m_echo)
                asio::write(s, asio::buffer(buf.data(), n), ec);
        }
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    bool m_echo;
    std::thread m_thread;
};

constexpr int kBulkChunk = 65536;
constexpr int kStallMs = 60000; // longer than any wait of a working run
constexpr long kBulkBytes = 64L << 20;

void BM_EchoLatency_Asio(benchmark::State& state)
{
    Peer peer(true);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
    s.set_option(tcp::no_delay(true));
    char c = 'x';
    for (auto _ : state) {
        asio::write(s, asio::buffer(&c, 1));
        asio::read(s, asio::buffer(&c, 1));
    }
}
BENCHMARK(BM_EchoLatency_Asio)->UseRealTime();

void BM_EchoLatency_QvTcpSocket(benchmark::State& state)
{
    Peer peer(true);
    QvTcpSocket s;
    s.connectToHost("127.0.0.1", peer.port());
    if (!s.waitForConnected(5000)) {
        state.SkipWithError("no connection");
        return;
    }
    bool got = false;
    connect(&s.readyRead, [&] { got = s.readAll().size() > 0; });
    for (auto _ : state) {
        got = false;
        s.write("x", 1);
        if (!pumpUntil([&] { return got; }, kStallMs))
            return state.SkipWithError("no echo");
    }
}
BENCHMARK(BM_EchoLatency_QvTcpSocket)->UseRealTime();

void BM_Bulk_Asio(benchmark::State& state)
{
    Peer peer(false);
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
    std::vector<char> chunk(kBulkChunk, 'b');
    long sent = 0;
    for (auto _ : state) {
        for (long n = 0; n < kBulkBytes; n += kBulkChunk)
            asio::write(s, asio::buffer(chunk));
        sent += kBulkBytes;
        while (peer.received < sent)
            std::this_thread::yield();
    }
    state.SetBytesProcessed(sent);
}
BENCHMARK(BM_Bulk_Asio)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Bulk_QvTcpSocket(benchmark::State& state)
{
    Peer peer(false);
    QvTcpSocket s;
    s.connectToHost("127.0.0.1", peer.port());
    if (!s.waitForConnected(5000)) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<char> chunk(kBulkChunk, 'b');
    long sent = 0;
    for (auto _ : state) {
        for (long n = 0; n < kBulkBytes; n += kBulkChunk) {
            // Keeps the send queue bounded.
            if (!pumpUntil([&] { return s.pendingWriteBytes() <= 8 * kBulkChunk; }, kStallMs))
                return state.SkipWithError("stalled");
            s.write(chunk.data(), kBulkChunk);
        }
        sent += kBulkBytes;
        if (!pumpUntil([&] { return peer.received >= sent; }, kStallMs))
            return state.SkipWithError("stalled");
    }
    state.SetBytesProcessed(sent);
}
BENCHMARK(BM_Bulk_QvTcpSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

#include "bench/QvBenchAppMain.h"
