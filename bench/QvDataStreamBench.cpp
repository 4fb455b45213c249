// Data stream write and read throughput, next to memcpy of the same bytes.
#include "QvCore/QvDataStream.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// 65536 values; with 4-byte ints that is 262144 bytes per pass.
constexpr int Values = 1 << 16;

void BM_MemcpyInts(benchmark::State& state)
{
    std::vector<int> src(Values, 7);
    std::vector<char> dst(Values * sizeof(int));
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), dst.size());
        // Makes the copied bytes count as used; otherwise the compiler could drop the memcpy,
        // since nothing reads dst.
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

void BM_WriteInts(benchmark::State& state)
{
    const auto order = static_cast<QvDataStream::ByteOrder>(state.range(0));
    for (auto _ : state) {
        // A fresh array each pass, so its allocation is timed with the writes; the memcpy baseline
        // reuses one buffer.
        QvByteArray bytes;
        bytes.reserve(Values * int(sizeof(int)));
        QvDataStream out(&bytes, Qv::WriteOnly);
        out.setByteOrder(order);
        for (int i = 0; i < Values; ++i)
            out << i;
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Values * int64_t(sizeof(int)));
}

void BM_ReadInts(benchmark::State& state)
{
    const auto order = static_cast<QvDataStream::ByteOrder>(state.range(0));
    QvByteArray bytes;
    QvDataStream out(&bytes, Qv::WriteOnly);
    for (int i = 0; i < Values; ++i)
        out << i;
    for (auto _ : state) {
        // A new stream each pass starts reading at the beginning of the same bytes again.
        QvDataStream in(&bytes);
        in.setByteOrder(order);
        int v = 0;
        // The sum only keeps the reads from being optimized away. Adding 0 to 65535 gives
        // 2147450880, barely under the int limit, so long leaves room for larger values.
        long sum = 0;
        for (int i = 0; i < Values; ++i) {
            in >> v;
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Values * int64_t(sizeof(int)));
}

void BM_VectorBlock(benchmark::State& state)
{
    const auto order = static_cast<QvDataStream::ByteOrder>(state.range(0));
    const std::vector<int> values(Values, 3);
    for (auto _ : state) {
        QvByteArray bytes;
        QvDataStream out(&bytes, Qv::WriteOnly);
        out.setByteOrder(order);
        // The whole vector goes through a single operator call, unlike the one call per int in the
        // benchmarks above.
        out << values;
        QvDataStream in(&bytes);
        in.setByteOrder(order);
        std::vector<int> back;
        in >> back;
        benchmark::DoNotOptimize(back.data());
    }
    // Doubled because each pass writes and then reads the values: 65536 * 4 * 2 = 524288 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * Values * int64_t(sizeof(int)) * 2);
}

} // namespace

BENCHMARK(BM_MemcpyInts);
// One of the two orders differs from the host's own, so the pair shows what byte swapping costs.
BENCHMARK(BM_WriteInts)->Arg(QvDataStream::LittleEndian)->Arg(QvDataStream::BigEndian);
BENCHMARK(BM_ReadInts)->Arg(QvDataStream::LittleEndian)->Arg(QvDataStream::BigEndian);
BENCHMARK(BM_VectorBlock)->Arg(QvDataStream::LittleEndian)->Arg(QvDataStream::BigEndian);
BENCHMARK_MAIN();
