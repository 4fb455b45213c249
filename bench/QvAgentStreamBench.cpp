// Deltas per second that the agent consumes from the scripted chat-completions endpoint
// (tests/peers/llm_peer.js) streaming one reply of many small SSE chunks, at two reply lengths:
// the cost per delta must stay the same, whatever the length; and one reply that is a single
// event of about 1 MB arriving in pieces of 4 KiB, whose cost must be that of reading it once.
// bench/agent-stream-compare.sh runs node's fetch with an SSE parser on the same stream beside it.
#include "QvAgent/QvAgent.h"
#include "QvCore/QvEventLoop.h"

#include "tests/common/QvTestLlmPeer.h"
#include "tests/common/QvTestTempDir.h"

#include "QvBenchAppMain.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The words of the reply, drawn by the generator the compare script uses too.
std::vector<std::string> replyWords(int count)
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "apple", "banana", "cherry", "zebra",
        "Hello", "world", "résumé", "2024", "naïve", "x9", "QUICK", "brown", "fox"};
    std::vector<std::string> out;
    uint32_t state = 12345;
    for (int i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        out.push_back(std::string(words[(state >> 16) % 17]) + " ");
    }
    return out;
}

// One streamed reply of `chunks` deltas and "[DONE]", written in pieces of 64 events.
QvTestLlmReply streamOf(int chunks)
{
    QvTestLlmReply reply;
    reply.gapMs = 0;
    std::string piece;
    int inPiece = 0;
    for (const std::string& word : replyWords(chunks)) {
        piece += QvTestLlmReply::textDelta(word);
        if (++inPiece == 64) {
            reply.add(piece);
            piece.clear();
            inPiece = 0;
        }
    }
    reply.add(piece + "data: [DONE]\n\n");
    return reply;
}

// One streamed reply whose first event carries about `bytes` of text, written in 4 KiB pieces.
QvTestLlmReply oneLargeEvent(int bytes)
{
    std::string text;
    for (const std::string& word : replyWords(bytes / 6)) {
        if (int(text.size()) >= bytes)
            break;
        text += word;
    }
    const std::string events = QvTestLlmReply::textDelta(text) + "data: [DONE]\n\n";
    QvTestLlmReply reply;
    reply.gapMs = 0;
    for (size_t at = 0; at < events.size(); at += 4096)
        reply.add(events.substr(at, 4096));
    return reply;
}

QvTestLlmPeer& peer()
{
    static QvTestLlmPeer instance;
    return instance;
}

// Runs the reply once per iteration and counts the deltas the agent emitted.
int64_t runReplies(benchmark::State& state, const QvTestLlmReply& reply)
{
    QvTestTempDir dir{"qvbench-agent"};
    QvAgentConfig config;
    config.workDir = dir.path();
    config.url = peer().url();
    config.model = "m";
    config.contextWindow = 1 << 30;
    QvAgent agent;
    agent.init(config);
    agent.setStreamEnabled(true);
    int64_t deltas = 0;
    bool failed = false;
    connect(&agent.sigReply, [&](const std::string&) { ++deltas; });
    connect(&agent.sigError, [&](const std::string&) { failed = true; });
    for (auto _ : state) {
        state.PauseTiming();
        peer().script({reply});
        agent.reset();
        QvEventLoop loop;
        connect(&agent.sigFinished, &loop, [&loop] { loop.quit(); });
        state.ResumeTiming();
        agent.request("go");
        loop.exec();
        if (failed) {
            state.SkipWithError(agent.errorString().c_str());
            return -1;
        }
    }
    return deltas;
}

// state.range(0): deltas in the reply.
void BM_AgentStreamDeltas(benchmark::State& state)
{
    if (!peer().ok()) {
        state.SkipWithError(peer().error().c_str());
        return;
    }
    const int chunks = int(state.range(0));
    const int64_t deltas = runReplies(state, streamOf(chunks));
    if (deltas < 0)
        return;
    state.SetItemsProcessed(deltas);
    state.counters["per_delta"] = benchmark::Counter(
        double(deltas), benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
    state.SetLabel(std::to_string(chunks) + " deltas");
}
BENCHMARK(BM_AgentStreamDeltas)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// state.range(0): bytes of the one event.
void BM_AgentStreamOneLargeEvent(benchmark::State& state)
{
    if (!peer().ok()) {
        state.SkipWithError(peer().error().c_str());
        return;
    }
    if (runReplies(state, oneLargeEvent(int(state.range(0)))) < 0)
        return;
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AgentStreamOneLargeEvent)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
