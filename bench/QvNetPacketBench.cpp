// Echo packets across two processes through the packet server and client, plain or sealed, in
// place of bench_asio_peer's frames of the same wire size. bench/run_packet_bench.sh runs it.
// QvNetPacketBench serve PORT TOKEN: a packet server ("-" for no token, no sealing) that sends
// back every packet whose text starts with 'e'.
// QvNetPacketBench frames|trip PORT TOKEN TEXT SECONDS: packets of TEXT text bytes one way in
// batches (then one marked packet whose echo says that all arrived), or marked ones one at a time
// back and forth. Prints "COUNT ELAPSED_NS CPU_NS" (packets or round trips, wall and processor time).
#include "QvCore/QvApplication.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetServer.h"
#include "bench/QvBenchClock.h"
#include "tests/common/QvTestLoop.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr int kBatch = 512;
// Bytes queued before the sender waits. Small packets keep a deep queue; a large one waits for
// the one before it to go, as a sender writing one frame at a time does: megabytes queued would
// be fresh pages and cold copies for every packet.
constexpr int kSendWindow = 8 << 20;
constexpr int kStallMs = 60000; // longer than any wait of a working run

std::string tokenOf(const char* arg) { return std::string(arg) == "-" ? std::string() : std::string(arg); }

int serve(int port, const std::string& token)
{
    QvNetServer server;
    server.setToken(token);
    connect(&server.packetReceived, [&server](uint64_t id, std::shared_ptr<QvNetPack> pack) {
        const std::string& text = static_cast<QvNetPackEcho*>(pack.get())->text;
        if (!text.empty() && text[0] == 'e')
            server.sendPacket(id, pack.get());
    });
    if (!server.listen("127.0.0.1", port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    return qvApp->exec();
}

int run(bool oneWay, int port, const std::string& token, size_t text, double seconds)
{
    QvNetClient client;
    client.setToken(token);
    long echoed = 0;
    connect(&client.packetReceived, [&echoed](std::shared_ptr<QvNetPack>) { ++echoed; });
    client.connectToHost("127.0.0.1", port);
    if (!client.waitForConnected(5000)) {
        std::fprintf(stderr, "no packet connection to port %d\n", port);
        return 1;
    }
    QvNetPackEcho plain, marked;
    plain.text.assign(text, 's');
    marked.text.assign(text, 'e');
    const QvBenchClock clock(seconds);
    uint64_t count = 0;
    bool ok = true;
    if (oneWay) {
        const bool large = text >= 65536;
        const int perBatch = large ? 1 : kBatch;
        const int window = large ? int(text) : kSendWindow;
        while (ok && clock.running()) {
            ok = pumpUntil([&] { return client.pendingWriteBytes() <= window; }, kStallMs);
            QvNetObject::HeldRequests batch; // the batch reaches the network thread in one hand-over
            for (int i = 0; i < perBatch; ++i)
                client.sendPacket(&plain);
            count += perBatch;
        }
        client.sendPacket(&marked);
        ++count;
        ok = ok && pumpUntil([&] { return echoed == 1; }, kStallMs);
    } else {
        // Each echo sends the next packet, as an answering peer would.
        connect(&client.packetReceived, [&](std::shared_ptr<QvNetPack>) {
            ++count;
            if (clock.running())
                client.sendPacket(&marked);
            else
                qvApp->quit();
        });
        connect(&client.disconnected, [&] {
            ok = false;
            qvApp->quit();
        });
        client.sendPacket(&marked);
        qvApp->exec();
    }
    if (!ok) {
        std::fprintf(stderr, "the packets stalled\n");
        return 1;
    }
    return clock.report(count);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    QvApplication app;
    if (mode == "serve" && argc == 4)
        return serve(std::atoi(argv[2]), tokenOf(argv[3]));
    if ((mode == "frames" || mode == "trip") && argc == 6)
        return run(mode == "frames", std::atoi(argv[2]), tokenOf(argv[3]), std::strtoul(argv[4], nullptr, 10),
            std::atof(argv[5]));
    std::fprintf(stderr, "usage: %s serve PORT TOKEN | frames|trip PORT TOKEN TEXT SECONDS\n", argv[0]);
    return 2;
}
