// Main-thread processor time of two answers of qvcenter over a long history: the usage report
// ("/api/admin/billing") with 50, 500 and 5000 chat tasks stored, and the first task list
// ("/api/tasks") after a start over 500 stored records; each beside the time the JSON writer takes
// to render the same answer once. The server runs in this process on the main thread; a request
// goes out on a loopback socket from a client thread while the main thread runs its loop. Only
// the main thread's processor time is counted, so neither the client nor any waiting is.
#include "QvCore/QvApplication.h"
#include "QvCore/QvEventLoop.h"
#include "server/QvServerHttp.h"

#include "QvBenchAppMain.h"
#include "QvBenchCenter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace {

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A data directory of its own under /tmp, made once per name.
std::string benchDir(const std::string& name)
{
    const std::string dir = "/tmp/qvchatusage-" + std::to_string(getpid()) + "-" + name;
    run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    return dir;
}

std::unique_ptr<QvAgentHttpServer> startServer(const std::string& dir)
{
    std::unique_ptr<QvAgentHttpServer> server = qvBenchStartCenter(dir, qvBenchCenterConfig(dir));
    if (!server)
        std::exit(1);
    return server;
}

// The administrator's session "benchtoken" in the chat store, written once.
void addAdmin(const std::string& dir)
{
    if (!qvBenchAddAdmin(dir + "/data"))
        std::exit(1);
}

int64_t cpuNsOf(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Tells the main thread's loop from the client thread that the answer is in.
class Done : public QvObject
{
public:
    QvSignal<> fired{this};
};

// One GET on its own connection from a client thread while the main thread runs the server's
// loop (asleep when it has nothing to do); the whole reply, and the main thread's processor time
// from the request to the end of the answer in `cpuNs`.
std::string fetch(int port, const std::string& path, int64_t& cpuNs)
{
    clockid_t mainClock;
    pthread_getcpuclockid(pthread_self(), &mainClock);
    Done done;
    QvEventLoop loop;
    connect(
        &done.fired, &loop, [&loop] { loop.quit(); }, Qv::Queued);
    std::string reply;
    int64_t before = 0;
    int64_t after = 0;
    std::thread client([&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string head =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: qv_user=benchtoken\r\nConnection: close\r\n\r\n";
        before = cpuNsOf(mainClock);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) {
            std::perror("request");
            std::exit(1);
        }
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, size_t(n));
        after = cpuNsOf(mainClock);
        close(fd);
        done.fired.emit();
    });
    loop.exec();
    client.join();
    cpuNs = after - before;
    return reply;
}

Json::Value bodyOf(const std::string& reply)
{
    Json::Value value;
    const size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos || !parseJsonText(reply.substr(at + 4), value)) {
        std::fprintf(stderr, "no JSON answer: %s\n", reply.substr(0, 200).c_str());
        std::exit(1);
    }
    return value;
}

// n chat tasks of 20 members, 4 bots and 30 days, with figures, written while the server is down
// into a database without the usage sums (a server that keeps them rebuilds them at its start).
void writeChatTasks(const std::string& dir, int n)
{
    const std::string sql = "DROP TABLE IF EXISTS usage_days; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                            "FROM k WHERE i < "
        + std::to_string(n)
        + ") INSERT INTO tasks(task_id, agent_id, state, origin, start_ms, submitter_id, billing_json, "
          "payload_json) SELECT 't' || i, 'worker-' || (i % 3), 'TASK_STATE_COMPLETED', 'chat', "
          "(strftime('%s', 'now') - 86400 * (i % 30)) * 1000 - i, 'm' || (i % 20), json_object('channelId', 'ch' || (i "
          "% 7), 'botKey', 'b' || (i % 4), 'lastMsgSeq', i, 'requests', 1 + i % 3, 'prompt', 1000 + i, 'cached', i, "
          "'completion', 50 + i % 90, 'cost', 0.001 * i), '{}' FROM k;";
    if (!run("sqlite3 '" + dir + "/data/tasks.db' \"" + sql + "\""))
        std::exit(1);
}

// A server started over n stored chat tasks, in a directory of its own.
std::unique_ptr<QvAgentHttpServer> serverWithChatTasks(const std::string& dir, int n)
{
    startServer(dir).reset();
    addAdmin(dir);
    writeChatTasks(dir, n);
    return startServer(dir);
}

void billing(benchmark::State& state)
{
    const std::string dir = benchDir("billing" + std::to_string(state.range(0)));
    std::unique_ptr<QvAgentHttpServer> server = serverWithChatTasks(dir, int(state.range(0)));
    int64_t cpu = 0;
    const std::string first = fetch(server->httpListenPort(), "/api/admin/billing", cpu);
    for (auto _ : state) {
        fetch(server->httpListenPort(), "/api/admin/billing", cpu);
        state.SetIterationTime(double(cpu) / 1e9);
    }
    state.counters["answer_bytes"] = double(first.size());
    server.reset();
    run("rm -rf '" + dir + "'");
}

// A small answer of the same server, for the fixed cost of a request.
void baseline(benchmark::State& state)
{
    const std::string dir = benchDir("baseline");
    std::unique_ptr<QvAgentHttpServer> server = serverWithChatTasks(dir, 0);
    int64_t cpu = 0;
    for (auto _ : state) {
        fetch(server->httpListenPort(), "/api/auth/me", cpu);
        state.SetIterationTime(double(cpu) / 1e9);
    }
    server.reset();
    run("rm -rf '" + dir + "'");
}

// The JSON writer on the same answer: what any report of it costs at the least.
void renderBilling(benchmark::State& state)
{
    const std::string dir = benchDir("render" + std::to_string(state.range(0)));
    std::unique_ptr<QvAgentHttpServer> server = serverWithChatTasks(dir, int(state.range(0)));
    int64_t cpu = 0;
    const Json::Value answer = bodyOf(fetch(server->httpListenPort(), "/api/admin/billing", cpu));
    for (auto _ : state)
        benchmark::DoNotOptimize(toJsonLine(answer));
    server.reset();
    run("rm -rf '" + dir + "'");
}

// 500 finished task records with a prompt, events and an answer, stored by a first run.
std::string storedRecords()
{
    static const std::string dir = [] {
        const std::string made = benchDir("records");
        std::unique_ptr<QvAgentHttpServer> server = startServer(made);
        addAdmin(made);
        QvAgentTaskRecords& records = server->hubServer()->taskRecords;
        for (int i = 0; i < int(QvAgentTaskRecords::kMaxTasks); ++i) {
            const std::string id = "task" + std::to_string(i);
            Json::Value request;
            request["message"]["parts"][0]["text"] = "please look at file " + std::to_string(i) + " and fix it";
            request["submitter"] = "u1";
            records.recordCreate(id, "worker-" + std::to_string(i % 3), request, "user", "");
            for (int e = 0; e < 10; ++e)
                records.recordEvent(id, "tool_call", R"({"id":"c)" + std::to_string(e) + R"(","name":"read_file"})");
            records.recordEvent(id, "reply", R"({"text":"the answer of task )" + std::to_string(i) + R"("})");
            Json::Value end;
            end["status"] = "success";
            end["agent_reply"] = "the answer of task " + std::to_string(i);
            end["usage"]["prompt_tokens"] = 1000 + i;
            end["usage"]["completion_tokens"] = 40;
            records.recordEnd(id, end);
        }
        return made;
    }();
    return dir;
}

void firstTaskList(benchmark::State& state)
{
    const std::string dir = storedRecords();
    std::string answer;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<QvAgentHttpServer> server = startServer(dir);
        state.ResumeTiming();
        int64_t cpu = 0;
        answer = fetch(server->httpListenPort(), "/api/tasks", cpu);
        state.SetIterationTime(double(cpu) / 1e9);
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
    state.counters["answer_bytes"] = double(answer.size());
}

void renderTaskList(benchmark::State& state)
{
    std::unique_ptr<QvAgentHttpServer> server = startServer(storedRecords());
    int64_t cpu = 0;
    const Json::Value answer = bodyOf(fetch(server->httpListenPort(), "/api/tasks", cpu));
    for (auto _ : state)
        benchmark::DoNotOptimize(toJsonLine(answer));
}

} // namespace

BENCHMARK(baseline)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(billing)->Arg(50)->Arg(500)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(renderBilling)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(firstTaskList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(renderTaskList)->Unit(benchmark::kMillisecond);
