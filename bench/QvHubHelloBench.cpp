// A reconnect storm on qvcenter's hub: AGENTS agents say hello at once to a server whose
// agents.json already holds RECORD agents (the storm's own among them), for each RECORD given.
// Prints, per record size, the wall time until every hello was accepted and the main thread's
// processor time per hello; a hello should cost the same however many agents are on record.
// Usage: QvHubHelloBench [AGENTS [RECORD...]]   (defaults: 500, then 10 2000 10000)
#include "QvCore/QvApplication.h"
#include "binary/qvworker/QvHubLink.h"

#include "QvBenchCenter.h"
#include "QvBenchClock.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Both ends need this same value: storm() puts it in the server's configuration and in every
// link's.
const char* const kHubToken = "bench-hub-token";

// Names both the records and the links, so link k greets the server under the id of record k, such
// as "agent-7".
std::string agentIdOf(int k) { return "agent-" + std::to_string(k); }

// Counts only the calling thread's processor time, in milliseconds: 2 s and 500000 ns give 2000.5.
// Work done on other threads does not show up here.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void writeRecord(const std::string& path, int record)
{
    Json::Value list(Json::arrayValue);
    for (int k = 0; k < record; ++k) {
        Json::Value o;
        o["agentId"] = agentIdOf(k);
        o["name"] = agentIdOf(k);
        o["version"] = "1.0";
        o["rootDir"] = "/srv/" + agentIdOf(k);
        o["project"] = "proj";
        o["modelName"] = "m1";
        o["firstSeen"] = Json::Int64(1700000000000LL);
        o["lastSeen"] = Json::Int64(1700000000000LL + k);
        o["connects"] = 3;
        list.append(o);
    }
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // storm() starts the server on that directory.
    std::ofstream(path) << list.toStyledString();
}

// Runs one storm from an emptied directory, so nothing carries over from the previous size.
// Returns false if the server does not start or some hello is still not accepted when the guard
// time runs out.
bool storm(const std::string& dir, int agents, int record)
{
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/data");
    writeRecord(dir + "/data/agents.json", record);
    QvCliServerConfig config = qvBenchCenterConfig(dir);
    config.hubToken = kHubToken;
    config.hubMaxHandshaking = agents;
    config.hubMaxHandshakingPerPeer = agents;
    std::unique_ptr<QvAgentHttpServer> server = qvBenchStartCenter(dir, config);
    if (!server)
        return false;
    std::vector<std::unique_ptr<QvHubLink>> links;
    for (int k = 0; k < agents; ++k) {
        QvHubLink::Config c;
        c.agentId = c.name = agentIdOf(k);
        c.version = "1.0";
        c.rootDir = "/srv/" + c.agentId;
        c.host = "127.0.0.1";
        c.port = server->hubServer()->listenPort();
        c.token = kHubToken;
        c.helloTimeoutMs = 120000;
        links.push_back(std::make_unique<QvHubLink>(c));
    }
    // Read after the server has started and the links are built, so neither is part of the cost.
    // The links' own work on this thread and the polling loop below are.
    const double cpuBefore = threadCpuMs();
    const int64_t start = QvBenchClock::wallNs();
    for (auto& link : links)
        link->connectToServer();
    size_t accepted = 0;
    // 300 s in nanoseconds, longer than the 120 s hello timeout given to each link.
    const int64_t guard = start + 300'000'000'000LL;
    while (QvBenchClock::wallNs() < guard) {
        qvApp->processEvents();
        // Counted afresh on each pass, so a link accepted earlier is not added twice.
        accepted = 0;
        for (auto& link : links)
            accepted += link->accepted;
        if (accepted == links.size())
            break;
    }
    const double wallMs = (QvBenchClock::wallNs() - start) / 1e6;
    const double cpuMs = threadCpuMs() - cpuBefore;
    // Milliseconds become microseconds per agent: 250 ms of processor time over 500 agents prints
    // 500.0 us.
    std::printf("on record %6d: %d hellos accepted of %d in %8.1f ms, %7.1f us main-thread CPU per hello\n", record,
        static_cast<int>(accepted), agents, wallMs, cpuMs * 1e3 / agents);
    // The links go before the server they are connected to, and both are gone before the next
    // storm empties the directory.
    links.clear();
    server.reset();
    return accepted == static_cast<size_t>(agents);
}

} // namespace

int main(int argc, char** argv)
{
    QvApplication app;
    const int agents = argc > 1 ? std::atoi(argv[1]) : 500;
    std::vector<int> records;
    for (int i = 2; i < argc; ++i)
        records.push_back(std::atoi(argv[i]));
    if (records.empty())
        records = {10, 2000, 10000};
    // The process id keeps runs going on at the same time out of each other's directory.
    const std::string dir = std::filesystem::temp_directory_path().string() + "/qvhubhello-" + std::to_string(getpid());
    bool ok = true;
    // The record is never smaller than the storm, so every greeting agent is on it: with 500
    // agents, a RECORD of 10 runs and prints as 500. storm() stands left of && so that later sizes
    // still run after a failure.
    for (int record : records)
        ok = storm(dir, agents, std::max(record, agents)) && ok;
    std::filesystem::remove_all(dir);
    return ok ? 0 : 1;
}
