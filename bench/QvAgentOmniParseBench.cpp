// Cost of one streamed piece of raw model output in the ChatML output parser, for 4-byte pieces
// of text that is held back until its end: reasoning without its closing tag, a tool call without
// its end, and a "<" never closed. The cost per piece must be the same at 4 kB and at 400 kB.
#include "QvAgent/QvAgentOmni.h"

#include "QvBenchAppMain.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr size_t kPiece = 4;

void parseHeld(benchmark::State& state, const std::string& opening)
{
    const size_t bytes = static_cast<size_t>(state.range(0));
    const std::string piece(kPiece, 'x');
    QvAgentOmni omni;
    for (auto _ : state) {
        omni.beginStream();
        omni.parseDelta(opening);
        for (size_t sent = 0; sent < bytes; sent += kPiece)
            benchmark::DoNotOptimize(omni.parseDelta(piece));
        benchmark::DoNotOptimize(omni.endStream("m", QvAgentOmni::Usage()));
    }
    const auto pieces = static_cast<int64_t>(bytes / kPiece);
    state.SetItemsProcessed(state.iterations() * pieces);
    state.counters["ns_per_piece"] = benchmark::Counter(
        static_cast<double>(state.iterations() * pieces), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_OmniReasoningPieces(benchmark::State& state) { parseHeld(state, "<think>"); }
void BM_OmniToolCallPieces(benchmark::State& state) { parseHeld(state, "<tool_call>"); }
void BM_OmniOpenAnglePieces(benchmark::State& state) { parseHeld(state, "5 < "); }

} // namespace

BENCHMARK(BM_OmniReasoningPieces)->Arg(4 << 10)->Arg(400 << 10);
BENCHMARK(BM_OmniToolCallPieces)->Arg(4 << 10)->Arg(400 << 10);
BENCHMARK(BM_OmniOpenAnglePieces)->Arg(4 << 10)->Arg(400 << 10);
