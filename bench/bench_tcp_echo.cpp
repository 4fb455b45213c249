// QvTcpSocket as the client of bench_asio_peer's services in another process, in place of the
// plain Asio client: 1-byte round trips, a bulk send and a bulk receive, each for SECONDS.
// bench/run_tcp_echo.sh runs both clients in turn on the same core.
// Usage: bench_tcp_echo echo|send|receive PORT SECONDS
// Prints "COUNT ELAPSED_NS CPU_NS" (round trips or bytes, wall time, processor time of the process).
#include "QvCore/QvApplication.h"
#include "QvNet/QvTcpSocket.h"
#include "bench/QvBenchClock.h"
#include "tests/common/QvTestLoop.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kChunk = 65536;
constexpr int kSendWindow = 8 * kChunk; // bytes queued before the sender waits
constexpr int kStallMs = 60000; // longer than any wait of a working run

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "echo" && mode != "send" && mode != "receive") {
        std::fprintf(stderr, "usage: %s echo|send|receive PORT SECONDS\n", argv[0]);
        return 2;
    }
    QvApplication app;
    QvTcpSocket s;
    s.connectToHost("127.0.0.1", std::atoi(argv[2]));
    if (!s.waitForConnected(5000)) {
        std::fprintf(stderr, "no connection to port %s\n", argv[2]);
        return 1;
    }
    s.write(mode == "echo" ? "e" : mode == "send" ? "s" : "r", 1);
    const QvBenchClock clock(std::atof(argv[3]));
    uint64_t count = 0;
    bool stalled = false;
    connect(&s.disconnected, [&] { app.quit(); });
    if (mode == "echo") {
        connect(&s.readyRead, [&] {
            count += s.readAll().size();
            if (clock.running())
                s.write("x", 1);
            else
                app.quit();
        });
        s.write("x", 1);
        app.exec();
    } else if (mode == "receive") {
        connect(&s.readyRead, [&] {
            count += s.readAll().size();
            if (!clock.running())
                app.quit();
        });
        app.exec();
    } else {
        // The socket reports no written bytes: the sender looks at its queue between writes.
        std::vector<char> chunk(kChunk, 'b');
        while (!stalled && clock.running()) {
            stalled = !pumpUntil([&] { return s.pendingWriteBytes() <= kSendWindow; }, kStallMs);
            s.write(chunk.data(), kChunk);
        }
        s.shutdownWrite();
        QvByteArray answer;
        stalled = stalled
            || !pumpUntil(
                [&] {
                    answer.append(s.readAll());
                    return answer.size() >= int(sizeof count);
                },
                kStallMs);
        if (!stalled)
            std::memcpy(&count, answer.data(), sizeof count);
    }
    if (stalled) {
        std::fprintf(stderr, "the %s stalled\n", mode.c_str());
        return 1;
    }
    return clock.report(count);
}
