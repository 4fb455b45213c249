// Runs a TCP server out of file descriptors: with one descriptor left, a client connection
// takes it, so the listener's accept of that connection fails. The network thread must still
// close an earlier connection, and accept the waiting one once that freed descriptors.
// Prints the name of each step it gets through, the last being "done", or "stuck at" and the
// step. Runs as a child so that the lowered limit stays its own.
#include "QvCore/QvApplication.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestLoop.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

void step(const char* name)
{
    std::printf("%s\n", name);
    std::fflush(stdout);
}

// Pumps the main loop until done(); a network thread that never gets back to its requests ends
// the process here, since its destructor would wait for it forever.
void waitFor(const char* name, const std::function<bool()>& done)
{
    if (!pumpUntil(done, 30000)) {
        std::printf("stuck at %s\n", name);
        std::fflush(stdout);
        std::_Exit(1);
    }
    step(name);
}

} // namespace

int main()
{
    QvApplication app;
    QvTcpServer server;
    std::vector<QvTcpSocket*> accepted;
    connect(&server.newConnection, [&] {
        while (QvTcpSocket* s = server.nextPendingConnection())
            accepted.push_back(s);
    });
    if (!server.listen("127.0.0.1", 0)) {
        step("listen failed");
        return 1;
    }
    auto open = [&](QvTcpSocket& client, const char* name) {
        client.connectToHost("127.0.0.1", server.localPort());
        size_t n = accepted.size() + 1;
        waitFor(name, [&] { return client.isConnected() && accepted.size() == n; });
    };
    auto ping = [&](QvTcpSocket& client, QvTcpSocket* peer, const char* name) {
        client.write("ping", 4);
        QvByteArray got;
        waitFor(name, [&] {
            got.append(peer->readAll());
            return got == QvByteArray("ping", 4);
        });
    };
    // The sanitizers need a spare descriptor the first time they check a type, and none is left
    // later: one round of what follows runs before the limit.
    QvTcpSocket warm, first;
    open(warm, "warm");
    ping(warm, accepted[0], "warm ping");
    warm.close();
    waitFor("warm closed", [&] { return accepted[0]->state() == 0; });
    open(first, "first");

    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 128;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        step("setrlimit failed");
        return 1;
    }
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    close(fillers.back());
    fillers.pop_back();

    QvTcpSocket second;
    second.connectToHost("127.0.0.1", server.localPort()); // takes the last descriptor
    waitFor("connected", [&] { return second.isConnected(); });
    first.close(); // frees two descriptors, if the network thread gets to it
    waitFor("closed", [&] { return accepted[1]->state() == 0; });
    waitFor("accepted", [&] { return accepted.size() == 3; });
    ping(second, accepted[2], "done");
    for (int fd : fillers)
        close(fd);
    return 0;
}
