// File-transfer throughput over loopback, beside socat copying the same file over loopback.
// bench/run_file_trans.sh prints the ratio.
#include "QvCore/QvLogManager.h"
#include "QvNet/QvNetClient.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetServer.h"
#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestTempDir.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// Passed to posix_spawnp so that the children inherit this process's environment.
extern char** environ;

namespace {

// 64 << 20 is 67108864 bytes, or 64 MiB.
constexpr int kFileSize = 64 << 20;

// A scratch directory holding the source file, removed at exit.
struct Scratch
{
    // The body runs after the member initializers, so the directory already exists when the shell
    // fills it. "remote" becomes the root that the serving side writes under.
    Scratch() { files.shell("head -c " + std::to_string(kFileSize) + " /dev/urandom > source.bin && mkdir remote"); }
    // Must stay declared ahead of dir and source, which are initialized from it.
    QvTestTempDir files{"qvftbench"};
    const std::string dir = files.path();
    const std::string source = files.file("source.bin");
};

// Built on first use. Both benchmarks call this before their loops, so writing the source file is
// not timed.
const Scratch& scratch()
{
    static Scratch s;
    return s;
}

// Starts argv[0], looked up on PATH, and returns without waiting; the caller reaps the child with
// waitpid. A stderrFd of 0 or more becomes the child's standard error, while -1 leaves it as
// inherited.
pid_t spawn(const std::vector<std::string>& argv, int stderrFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // The argument array has to end in a null pointer. Its other entries point into argv, which
    // outlives the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Both ends of a packet connection in this process, the requesting one pushing to the served root.
struct Link
{
    // Handlers are connected on each side before its listen or connect call, so no early packet is
    // missed. Port 0 lets the system choose a free port, which localPort() gives only after
    // listen().
    Link()
    {
        QvLogManager::instance()->setLogLevel(3);
        serving.setServer(&server);
        serving.setRootDir(scratch().dir + "/remote");
        connect(&server.packetReceived,
            [this](unsigned long id, std::shared_ptr<QvNetPack> p) { serving.recvPack(id, p); });
        connect(&server.clientDisconnected, [this](unsigned long id) { serving.closeConn(id); });
        server.listen("127.0.0.1", 0);
        requesting.setClient(&client);
        connect(&client.packetReceived, [this](std::shared_ptr<QvNetPack> p) { requesting.recvPack(0, p); });
        client.connectToHost("127.0.0.1", server.localPort());
        client.waitForConnected(5000);
    }
    // Members are destroyed in reverse order, so each transfer object goes before the server or
    // client it was given a pointer to.
    QvNetServer server{nullptr};
    QvNetFileTrans serving{nullptr};
    QvNetClient client{nullptr};
    QvNetFileTrans requesting{nullptr};
};

// The connection is made once, outside the loop, so an iteration times one push from request to
// finished task. Each one sends to the same name, "copy.bin".
void BM_FileTrans_Push(benchmark::State& state)
{
    Link link;
    for (auto _ : state) {
        if (!link.requesting.waitTask(link.requesting.pushFile(0, scratch().source, "copy.bin"))) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_FileTrans_Push)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Socat_Copy(benchmark::State& state)
{
    const std::string target = scratch().dir + "/socat.bin";
    for (auto _ : state) {
        const std::string port = std::to_string(qvTestFreePort());
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        // The doubled -d makes socat report on standard error that it is listening, and that
        // stream is the pipe read below.
        const pid_t listener =
            spawn({"socat", "-d", "-d", "-u", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr", "CREATE:" + target},
                pipeFds[1]);
        ::close(pipeFds[1]);
        // Time only the copy: wait until the listener is up.
        std::string said;
        char buf[256];
        ssize_t n;
        // Text is gathered across reads, since the phrase may arrive in two parts. The parent has
        // closed its copy of the write end, so read returns 0 and ends the loop if the listener
        // exits early.
        while (said.find("listening on") == std::string::npos && (n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
            said.append(buf, size_t(n));
        // The measured span includes starting the sender and lasts until both processes exit, so
        // the receiver has finished writing as well.
        const auto start = std::chrono::steady_clock::now();
        const pid_t sender = spawn({"socat", "-u", "OPEN:" + scratch().source, "TCP:127.0.0.1:" + port});
        ::waitpid(sender, nullptr, 0);
        ::waitpid(listener, nullptr, 0);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::close(pipeFds[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
// Manual time makes the report use the SetIterationTime values, leaving out the listener's start.
BENCHMARK(BM_Socat_Copy)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

#include "bench/QvBenchAppMain.h"
