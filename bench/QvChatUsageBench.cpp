// Main-thread processor time of two answers of qvcenter over a long history: the usage report
// ("/api/admin/billing") with 50, 500 and 5000 chat tasks stored, and the first task list
// ("/api/tasks") after a start over 500 stored records as a busy server keeps them, beside the
// cost of parsing those records once; each beside the time the JSON writer takes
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
#include <set>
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

// A text of about `bytes` bytes, different for each seed.
std::string filler(const std::string& seed, size_t bytes)
{
    std::string text;
    while (text.size() < bytes)
        text += seed + " reads the module, weighs the change and writes the next step of the plan; ";
    return text;
}

// One conversation entry of a task as its agent reports it, with what `entry` holds already.
void reportEntry(QvAgentTaskRecords& records, const std::string& id, const char* role, const std::string& content,
    Json::Value entry = Json::Value(Json::objectValue))
{
    entry["role"] = role;
    entry["content"] = content;
    records.applyContextMessage(id, entry);
}

// One model round of a task as its agent reports it: the thinking and the tool call streamed as
// events, the assistant entry with the call's answer into the context.
void recordRound(QvAgentTaskRecords& records, const std::string& id, int round)
{
    const std::string tag = id + "/" + std::to_string(round);
    const std::string thinking = filler("thinking " + tag, 1000);
    for (int piece = 0; piece < 10; ++piece)
        records.recordEvent(id, "thinking", qvTaskEventData(thinking.substr(size_t(piece) * 100, 100)));
    Json::Value call;
    call["id"] = "c" + tag;
    call["name"] = "read_file";
    call["args"] = filler("args " + tag, 300);
    records.recordEvent(id, "tool_call", call);
    Json::Value result;
    result["id"] = call["id"];
    result["ok"] = true;
    result["result"] = filler("file " + tag, 2000);
    records.recordEvent(id, "tool_result", result);
    reportEntry(records, id, "thinking", thinking);
    Json::Value entry;
    entry["tool_calls"][0]["id"] = call["id"];
    entry["tool_calls"][0]["function"]["name"] = "read_file";
    entry["tool_calls"][0]["function"]["arguments"] = call["args"];
    entry["tool_response"][0] = result;
    reportEntry(records, id, "assistant", "", entry);
}

// 500 finished task records as a busy server keeps them, stored by a first run: every five tasks
// continue one conversation; each has a long prompt, eight model rounds with thinking and tool
// calls, a long streamed reply, the reply and verify artifacts, usage and a compression.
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
            request["message"]["parts"][0]["text"] = filler("please look at file " + std::to_string(i), 600);
            request["submitter"] = "u1";
            request["contextId"] = "conversation-" + std::to_string(i / 5);
            records.recordCreate(id, "worker-" + std::to_string(i % 3), request, "user", "");
            reportEntry(records, id, "user", messageText(request));
            records.recordEvent(id, "system_prompt", qvTaskEventData(R"({"text":"you are a careful engineer"})"));
            for (int round = 0; round < 8; ++round)
                recordRound(records, id, round);
            records.recordEvent(
                id, "context_compress", qvTaskEventData(R"({"prompt_tokens":9000,"completion_tokens":300})"));
            const std::string reply = filler("the answer of task " + std::to_string(i), 4000);
            for (size_t at = 0; at < reply.size(); at += 200)
                records.recordEvent(id, "reply", qvTaskEventData(reply.substr(at, 200)));
            reportEntry(records, id, "assistant", reply);
            Json::Value end;
            end["status"] = "success";
            end["agent_reply"] = reply;
            end["last_verify_output"] = filler("verify " + std::to_string(i), 1500);
            end["usage"]["prompt_tokens"] = 20000 + i;
            end["usage"]["completion_tokens"] = 1400;
            end["usage"]["total_tokens"] = 21400 + i;
            end["usage"]["cached_tokens"] = 12000;
            records.recordEnd(id, end);
        }
        return made;
    }();
    return dir;
}

// The first list of `limit` tasks after a start (50 is the task page's, 500 the server tools').
void firstTaskList(benchmark::State& state)
{
    const std::string dir = storedRecords();
    const std::string path = "/api/tasks?limit=" + std::to_string(state.range(0));
    std::string answer;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<QvAgentHttpServer> server = startServer(dir);
        state.ResumeTiming();
        int64_t cpu = 0;
        answer = fetch(server->httpListenPort(), path, cpu);
        state.SetIterationTime(double(cpu) / 1e9);
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
    state.counters["answer_bytes"] = double(answer.size());
}

// The start itself: opening the store and loading its records, on the main thread.
void startOverRecords(benchmark::State& state)
{
    const std::string dir = storedRecords();
    clockid_t mainClock;
    pthread_getcpuclockid(pthread_self(), &mainClock);
    for (auto _ : state) {
        const int64_t before = cpuNsOf(mainClock);
        std::unique_ptr<QvAgentHttpServer> server = startServer(dir);
        state.SetIterationTime(double(cpuNsOf(mainClock) - before) / 1e9);
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
}

// Parsing what the first list of `limit` tasks rests on, once: the stored rows' payloads and the
// context files they name, each file once.
void parseListedOnce(benchmark::State& state)
{
    const std::string dir = storedRecords();
    QvAgentTaskStore store(dir + "/data");
    std::vector<QvAgentTaskRecord> rows;
    if (!store.open() || !store.load(rows))
        std::exit(1);
    QvAgentContextHistory contexts;
    contexts.setDir(dir + "/data/ctx");
    const size_t listed = std::min(rows.size(), size_t(state.range(0)));
    for (auto _ : state) {
        std::set<std::string> seen;
        for (size_t i = rows.size() - listed; i < rows.size(); ++i) {
            Json::Value payload;
            benchmark::DoNotOptimize(parseJsonText(rows[i].payload, payload));
            if (seen.insert(rows[i].contextId).second)
                benchmark::DoNotOptimize(contexts.loadContextFile(rows[i].contextId));
        }
    }
}

void renderTaskList(benchmark::State& state)
{
    std::unique_ptr<QvAgentHttpServer> server = startServer(storedRecords());
    int64_t cpu = 0;
    const Json::Value answer =
        bodyOf(fetch(server->httpListenPort(), "/api/tasks?limit=" + std::to_string(state.range(0)), cpu));
    for (auto _ : state)
        benchmark::DoNotOptimize(toJsonLine(answer));
}

} // namespace

BENCHMARK(baseline)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(billing)->Arg(50)->Arg(500)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(renderBilling)->Arg(50)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(startOverRecords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(firstTaskList)->Arg(50)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(parseListedOnce)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(renderTaskList)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
