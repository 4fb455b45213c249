// Cost of the text loop detector: one full examination of a 4096-byte tail (all four checks run
// and none trips), and the gated call that almost every streamed piece makes.

#include "QvAgent/QvLoopDetect.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Text that trips no check: sentences with changing numbers, line breaks now and then, and
// optionally three-byte characters.
std::string varied(size_t bytes, bool cjk)
{
    std::string out;
    uint32_t seed = 1;
    for (int i = 0; out.size() < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        out += cjk ? "第" + std::to_string(seed % 100000) + "步：读取文件并检查结果，"
                   : "step " + std::to_string(seed % 100000) + " reads the file and checks it, ";
        if (i % 5 == 4)
            out += "\n";
    }
    return out;
}

// state.range(0): 0 ASCII, 1 CJK.
void BM_TextLoopFullCheck(benchmark::State& state)
{
    const std::string text = varied(64 * 1024, state.range(0) == 1);
    QvTextLoopDetector d;
    for (auto _ : state) {
        d.reset();
        QvTextLoopEvent ev = d.check(text, "回复");
        if (ev.tripped)
            state.SkipWithError("the sample text tripped the detector");
        benchmark::DoNotOptimize(ev);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(d.config.tailChars));
    state.SetLabel(state.range(0) == 1 ? "4096-byte tail, CJK" : "4096-byte tail, ASCII");
}
BENCHMARK(BM_TextLoopFullCheck)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A reply streamed in 8-byte pieces: check after every piece, as the agent does; the gate lets
// one call in 16 examine the tail.
void BM_TextLoopStreamedPieces(benchmark::State& state)
{
    const std::string full = varied(64 * 1024, false);
    QvTextLoopDetector d;
    std::string text = full.substr(0, 8192);
    size_t at = text.size();
    for (auto _ : state) {
        if (at + 8 > full.size()) {
            text.resize(8192);
            at = text.size();
            d.reset();
        }
        text.append(full, at, 8);
        at += 8;
        benchmark::DoNotOptimize(d.check(text, "回复"));
    }
    state.SetLabel("mean cost per piece");
}
BENCHMARK(BM_TextLoopStreamedPieces)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
