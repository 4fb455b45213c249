// Packets over loopback through the packet client and server, plain and sealed, beside raw
// TCP through the same engine and network thread (QvTcpSocket/QvTcpServer): small-packet round
// trips, small-packet throughput and 1 MiB packets. Both ends run on this thread's loop.
#include "QvCore/QvApplication.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetServer.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestLoop.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kSmallText = 16;
constexpr int kBatch = 512;
constexpr int kBigText = 1 << 20;
constexpr int kSendWindow = 8 << 20; // bytes queued before the sender waits

// Longer than any wait of a working run.
constexpr int kStallMs = 60000;

// Packet side: a server that echoes or counts, and one connected client.
struct PacketPair
{
    QvNetServer server;
    QvNetClient client;
    bool echo = false;
    long received = 0; // packets at the server
    long receivedBytes = 0; // their payload text bytes
    long echoed = 0; // packets back at the client
    bool announced = false;
    bool ok = false;

    explicit PacketPair(const std::string& token)
    {
        server.setToken(token);
        client.setToken(token);
        connect(&server.packetReceived, [this](unsigned long id, std::shared_ptr<QvNetPack> pack) {
            ++received;
            receivedBytes += long(static_cast<QvNetPackEcho*>(pack.get())->text.size());
            if (echo)
                server.sendPacket(id, pack.get());
        });
        connect(&client.packetReceived, [this](std::shared_ptr<QvNetPack>) { ++echoed; });
        connect(&server.newConnection, [this](unsigned long) { announced = true; });
        if (!server.listen("127.0.0.1", 0))
            return;
        client.connectToHost("127.0.0.1", server.localPort());
        if (!client.waitForConnected(5000))
            return;
        ok = pumpUntil([this] { return announced; });
    }
};

// Raw side: the same engine and thread hops, bytes only.
struct RawPair
{
    QvTcpServer server;
    QvTcpSocket client;
    QvTcpSocket* peer = nullptr;
    bool echo = false;
    long received = 0; // bytes at the server
    long echoed = 0; // bytes back at the client
    bool ok = false;

    RawPair()
    {
        connect(&server.newConnection, [this] {
            peer = server.nextPendingConnection();
            connect(&peer->readyRead, [this] {
                QvByteArray bytes = peer->readAll();
                received += bytes.size();
                if (echo)
                    peer->write(bytes);
            });
        });
        connect(&client.readyRead, [this] { echoed += client.readAll().size(); });
        if (!server.listen("127.0.0.1", 0))
            return;
        client.connectToHost("127.0.0.1", server.localPort());
        ok = client.waitForConnected(5000) && pumpUntil([this] { return peer != nullptr; });
    }
};

// Mode 0 raw, 1 plain packets, 2 sealed packets.
const char* modeName(int mode) { return mode == 0 ? "raw" : mode == 1 ? "plain" : "sealed"; }

std::string tokenOf(int mode) { return mode == 2 ? "bench-token" : ""; }

// The bytes of one echo packet's frame: 9 header bytes, the text's length and the text.
int frameBytes(int text) { return 9 + 4 + text; }

void BM_RoundTrip(benchmark::State& state)
{
    int mode = int(state.range(0));
    state.SetLabel(modeName(mode));
    QvNetPackEcho echo;
    echo.text.assign(kSmallText, 's');
    if (mode == 0) {
        RawPair raw;
        raw.echo = true;
        std::string bytes(size_t(frameBytes(kSmallText)), 's');
        for (auto _ : state) {
            long want = raw.echoed + long(bytes.size());
            raw.client.write(bytes.data(), int(bytes.size()));
            if (!pumpUntil([&] { return raw.echoed >= want; }, kStallMs))
                return state.SkipWithError("stalled");
        }
        return;
    }
    PacketPair pair(tokenOf(mode));
    if (!pair.ok) {
        state.SkipWithError("no connection");
        return;
    }
    pair.echo = true;
    for (auto _ : state) {
        long want = pair.echoed + 1;
        pair.client.sendPacket(&echo);
        if (!pumpUntil([&] { return pair.echoed >= want; }, kStallMs))
            return state.SkipWithError("stalled");
    }
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// Batches of small packets one way; items are packets.
void BM_SmallPackets(benchmark::State& state)
{
    int mode = int(state.range(0));
    state.SetLabel(modeName(mode));
    QvNetPackEcho echo;
    echo.text.assign(kSmallText, 's');
    long packets = 0;
    if (mode == 0) {
        RawPair raw;
        std::string bytes(size_t(frameBytes(kSmallText)), 's');
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i)
                raw.client.write(bytes.data(), int(bytes.size()));
            packets += kBatch;
            if (!pumpUntil([&] { return raw.received >= packets * long(bytes.size()); }, kStallMs))
                return state.SkipWithError("stalled");
        }
    } else {
        PacketPair pair(tokenOf(mode));
        if (!pair.ok) {
            state.SkipWithError("no connection");
            return;
        }
        for (auto _ : state) {
            for (int i = 0; i < kBatch; ++i)
                pair.client.sendPacket(&echo);
            packets += kBatch;
            if (!pumpUntil([&] { return pair.received >= packets; }, kStallMs))
                return state.SkipWithError("stalled");
        }
    }
    state.SetItemsProcessed(packets);
}
BENCHMARK(BM_SmallPackets)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// 1 MiB packets one way, with a bounded send queue; bytes are payload bytes.
void BM_BigPackets(benchmark::State& state)
{
    int mode = int(state.range(0));
    state.SetLabel(modeName(mode));
    constexpr int kPerIteration = 32;
    long bytes = 0;
    if (mode == 0) {
        RawPair raw;
        std::string chunk(size_t(frameBytes(kBigText)), 'b');
        for (auto _ : state) {
            for (int i = 0; i < kPerIteration; ++i) {
                if (!pumpUntil([&] { return raw.client.pendingWriteBytes() <= kSendWindow; }, kStallMs))
                    return state.SkipWithError("stalled");
                raw.client.write(chunk.data(), int(chunk.size()));
            }
            bytes += long(kPerIteration) * kBigText;
            if (!pumpUntil([&] { return raw.received >= bytes / kBigText * long(chunk.size()); }, kStallMs))
                return state.SkipWithError("stalled");
        }
    } else {
        PacketPair pair(tokenOf(mode));
        if (!pair.ok) {
            state.SkipWithError("no connection");
            return;
        }
        QvNetPackEcho big;
        big.text.assign(size_t(kBigText), 'b');
        for (auto _ : state) {
            for (int i = 0; i < kPerIteration; ++i) {
                if (!pumpUntil([&] { return pair.client.pendingWriteBytes() <= kSendWindow; }, kStallMs))
                    return state.SkipWithError("stalled");
                pair.client.sendPacket(&big);
            }
            bytes += long(kPerIteration) * kBigText;
            if (!pumpUntil([&] { return pair.receivedBytes >= bytes; }, kStallMs))
                return state.SkipWithError("stalled");
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BigPackets)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

#include "bench/QvBenchAppMain.h"
