// Coroutine costs beside their raw material, and a loopback echo served by coroutines beside the
// same served with callbacks on the framework's sockets:
// - a switch round trip (resume and yield) of QvCoCoroutine, of a raw boost::context::fiber and
//   of swapcontext; create-run-destroy of each with a 64 KiB stack;
// - N concurrent TCP echoes (64 bytes each way) against QvCoTcpServer with one coroutine per
//   connection, and against QvTcpServer with slots; the clients run in a child process of their
//   own (plain epoll sockets), so both servers meet the same load and the fd limit holds them.
// Pinned and interleaved, with medians and the spread:
//   taskset -c 2 build/release/bench/QvCoroutineBench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "QvCore/QvApplication.h"
#include "QvCoroutine/QvCoTcpSocket.h"
#include "QvCoroutine/QvCoroutine.h"
#include "QvNet/QvTcpSocket.h"
#include "tests/common/QvTestLoop.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <boost/context/fiber.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kStack = 64 * 1024;
constexpr int kMessage = 64;

void BM_QvCoSwitch(benchmark::State& state)
{
    bool stop = false;
    auto co = qvco_spawn(
        [&] {
            while (!stop)
                qvco_yield();
        },
        kStack);
    qvApp->processEvents(); // its start runs: it yields at once
    for (auto _ : state)
        qvco_resume(co.get());
    stop = true;
    qvco_resume(co.get());
    pumpUntil([&] { return co->isFinish(); });
}
BENCHMARK(BM_QvCoSwitch);

void BM_BoostFiberSwitch(benchmark::State& state)
{
    bool stop = false;
    namespace bc = boost::context;
    bc::fiber f{std::allocator_arg, bc::fixedsize_stack(kStack), [&](bc::fiber&& main) {
                    while (!stop)
                        main = std::move(main).resume();
                    return std::move(main);
                }};
    f = std::move(f).resume();
    for (auto _ : state)
        f = std::move(f).resume();
    stop = true;
    f = std::move(f).resume();
}
BENCHMARK(BM_BoostFiberSwitch);

ucontext_t g_mainContext;
ucontext_t g_fiberContext;
bool g_stopUcontext = false;

void ucontextLoop()
{
    while (!g_stopUcontext)
        swapcontext(&g_fiberContext, &g_mainContext);
}

void BM_SwapcontextSwitch(benchmark::State& state)
{
    std::vector<char> stack(kStack);
    getcontext(&g_fiberContext);
    g_fiberContext.uc_stack.ss_sp = stack.data();
    g_fiberContext.uc_stack.ss_size = stack.size();
    g_fiberContext.uc_link = &g_mainContext;
    makecontext(&g_fiberContext, ucontextLoop, 0);
    g_stopUcontext = false;
    swapcontext(&g_mainContext, &g_fiberContext);
    for (auto _ : state)
        swapcontext(&g_mainContext, &g_fiberContext);
    g_stopUcontext = true;
    swapcontext(&g_mainContext, &g_fiberContext);
}
BENCHMARK(BM_SwapcontextSwitch);

// Spawn, first run, end and release (the end is handled on a later loop pass).
void BM_QvCoCreateDestroy(benchmark::State& state)
{
    int ran = 0;
    for (auto _ : state) {
        auto co = qvco_spawn([&] { ++ran; }, kStack);
        while (!co->isFinish())
            qvApp->processEvents();
    }
    qvApp->processEvents();
    benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_QvCoCreateDestroy);

void BM_BoostFiberCreateDestroy(benchmark::State& state)
{
    namespace bc = boost::context;
    int ran = 0;
    for (auto _ : state) {
        bc::fiber f{std::allocator_arg, bc::fixedsize_stack(kStack), [&](bc::fiber&& main) {
                        ++ran;
                        return std::move(main);
                    }};
        f = std::move(f).resume();
    }
    benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_BoostFiberCreateDestroy);

void BM_SwapcontextCreateDestroy(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<char> stack(kStack);
        getcontext(&g_fiberContext);
        g_fiberContext.uc_stack.ss_sp = stack.data();
        g_fiberContext.uc_stack.ss_size = stack.size();
        g_fiberContext.uc_link = &g_mainContext;
        g_stopUcontext = true;
        makecontext(&g_fiberContext, ucontextLoop, 0);
        swapcontext(&g_mainContext, &g_fiberContext);
    }
}
BENCHMARK(BM_SwapcontextCreateDestroy);

// The client process: for each "PORT N" line on its input it opens N connections at once, sends
// each 64 bytes, reads the 64 back, closes, and answers "done".
[[noreturn]] void clientProcess(int commands, int answers)
{
    char line[64];
    FILE* in = fdopen(commands, "r");
    while (fgets(line, sizeof line, in)) {
        int port = 0, count = 0;
        if (sscanf(line, "%d %d", &port, &count) != 2)
            break;
        const int ep = epoll_create1(0);
        std::vector<int> received(size_t(count), 0);
        std::vector<int> fds(size_t(count), -1);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        char message[kMessage];
        std::memset(message, 'm', sizeof message);
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd); // the listener's backlog is full: try again
                usleep(100);
                fd = socket(AF_INET, SOCK_STREAM, 0);
            }
            fcntl(fd, F_SETFL, O_NONBLOCK);
            ssize_t ignored = write(fd, message, sizeof message);
            (void)ignored;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = uint32_t(i);
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
            fds[size_t(i)] = fd;
        }
        int done = 0;
        epoll_event events[256];
        while (done < count) {
            const int n = epoll_wait(ep, events, 256, 30000);
            if (n <= 0)
                break;
            for (int k = 0; k < n; ++k) {
                const size_t i = events[k].data.u32;
                char buf[kMessage];
                const ssize_t got = read(fds[i], buf, sizeof buf);
                if (got > 0 && (received[i] += int(got)) >= kMessage) {
                    close(fds[i]);
                    ++done;
                } else if (got == 0) {
                    close(fds[i]);
                    ++done;
                }
            }
        }
        close(ep);
        ssize_t ignored = write(answers, "done\n", 5);
        (void)ignored;
    }
    _exit(0);
}

int g_commands = -1;
int g_answers = -1;

// One batch of echoes: starts the clients and turns the loop until they report.
void runClients(int port, int count)
{
    const std::string line = std::to_string(port) + " " + std::to_string(count) + "\n";
    ssize_t ignored = write(g_commands, line.data(), line.size());
    (void)ignored;
    pumpUntil(
        [] {
            pollfd p{g_answers, POLLIN, 0};
            if (poll(&p, 1, 0) != 1)
                return false;
            char buf[8];
            ssize_t r = read(g_answers, buf, sizeof buf);
            (void)r;
            return true;
        },
        120000);
}

void BM_EchoCoroutines(benchmark::State& state)
{
    QvCoTcpServer server;
    server.listen("127.0.0.1", 0);
    auto acceptor = qvco_spawn(
        [&] {
            while (QvCoTcpSocket* s = server.accept(-1)) {
                s->setParent(nullptr); // the handler owns it
                qvco_spawn(
                    [s] {
                        QvResult<QvByteArray> r = s->read(kMessage, -1);
                        if (r.isOk())
                            s->write(r.value());
                        while (s->readAll(-1).isOk()) {}
                        delete s;
                    },
                    kStack);
            }
        },
        kStack);
    for (auto _ : state)
        runClients(server.port(), int(state.range(0)));
    server.close();
    pumpUntil([&] { return acceptor->isFinish() && g_scheduler->coroutineList().empty(); });
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EchoCallbacks(benchmark::State& state)
{
    QvTcpServer server;
    server.listen("127.0.0.1", 0);
    connect(&server.newConnection, [&] {
        while (QvTcpSocket* s = server.nextPendingConnection()) {
            connect(&s->readyRead, [s] { s->write(s->readAll()); });
            connect(&s->disconnected, [s] { s->deleteLater(); });
        }
    });
    for (auto _ : state)
        runClients(server.localPort(), int(state.range(0)));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void echoCase(benchmark::internal::Benchmark* b)
{
    b->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_EchoCoroutines)->Apply(echoCase);
BENCHMARK(BM_EchoCallbacks)->Apply(echoCase);

} // namespace

int main(int argc, char** argv)
{
    // The client process starts before any thread of the framework exists.
    int commands[2], answers[2];
    if (pipe(commands) != 0 || pipe(answers) != 0)
        return 1;
    if (fork() == 0) {
        close(commands[1]);
        close(answers[0]);
        clientProcess(commands[0], answers[1]);
    }
    close(commands[0]);
    close(answers[1]);
    g_commands = commands[1];
    g_answers = answers[0];
    int rc = 0;
    {
        QvApplication app;
        qvco_init();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    close(g_commands); // the client process ends at the end of its input
    wait(nullptr);
    return rc;
}
