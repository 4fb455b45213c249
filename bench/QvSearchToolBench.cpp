// The workspace search tools against the usual programs on the same trees: search_context over a
// 64 MiB source tree against rg and grep -rnF, search_file over 20000 directory entries against
// find. The peers' runs include one process start per iteration; every run reads from a warm page
// cache after the first. Times are wall-clock times.
#include "QvCore/QvDir.h"
#include "bench/QvBenchAppMain.h"
#include "binary/qvworker/tool/QvSearchContextTool.h"
#include "binary/qvworker/tool/QvSearchFileTool.h"
#include "tests/common/QvTestCodeHost.h"
#include "tests/common/QvTestTempDir.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr int kContentDirs = 64;
constexpr int kFilesPerDir = 32;
// 64 x 32 files of 32 KiB less 64 bytes: 64 MiB less 128 KiB, so that the tool's 64 MiB budget
// does not end the search at its last file.
constexpr size_t kFileBytes = 32768 - 64;
constexpr int64_t kTreeBytes = int64_t(kContentDirs) * kFilesPerDir * int64_t(kFileBytes);
constexpr int kNameDirs = 1000;
constexpr int kNamesPerDir = 19; // 1000 directories + 19000 files = 20000 entries
const char* const kNeedle = "QvNeedleMarker";

// Source-like lines; one line in about 4000 carries the needle.
std::string sourceFile(int seed)
{
    std::string text;
    uint32_t state = uint32_t(seed) * 2654435761u + 1;
    for (int line = 0; text.size() < kFileBytes; ++line) {
        state = state * 1103515245u + 12345u;
        const unsigned value = state >> 8;
        if (value % 4000 == 7)
            text += "    auto marker = " + std::string(kNeedle) + "(" + std::to_string(value) + ");\n";
        else if (line % 7 == 0)
            text += "// Computes the value of step " + std::to_string(value % 1000) + " from its inputs.\n";
        else
            text += "    int value_" + std::to_string(value % 100000) + " = compute(input, "
                + std::to_string(value % 97) + ") + offset;\n";
    }
    text.resize(kFileBytes - 1);
    return text + "\n";
}

const QvTestTempDir& contentTree()
{
    static const QvTestTempDir dir("qvsearchbench");
    static const bool filled = [] {
        for (int i = 0; i < kContentDirs; ++i) {
            const std::string sub = "module" + std::to_string(i);
            QvDir(dir.path()).mkdir(sub);
            for (int j = 0; j < kFilesPerDir; ++j)
                dir.save(sub + "/unit" + std::to_string(j) + (j % 2 ? ".cpp" : ".h"), sourceFile(i * kFilesPerDir + j));
        }
        return true;
    }();
    (void)filled;
    return dir;
}

const QvTestTempDir& nameTree()
{
    static const QvTestTempDir dir("qvfindbench");
    static const bool filled = [] {
        for (int i = 0; i < kNameDirs; ++i) {
            const std::string sub = "pkg" + std::to_string(i);
            QvDir(dir.path()).mkdir(sub);
            for (int j = 0; j < kNamesPerDir; ++j)
                dir.save(sub + "/file" + std::to_string(j) + (j % 4 ? ".cpp" : ".h"), "");
        }
        return true;
    }();
    (void)filled;
    return dir;
}

void runTool(benchmark::State& state, QvCodeTool& tool, const std::string& root, const Json::Value& args)
{
    QvTestCodeHost host(root);
    tool.setHost(&host);
    for (auto _ : state) {
        const ToolCallResult result = qvTestCallTool(tool, args);
        if (!result.ok || result.result.find("达到单次搜索上限") != std::string::npos) {
            state.SkipWithError(result.result.substr(0, 200).c_str());
            break;
        }
    }
}

void runCommand(benchmark::State& state, const std::string& command)
{
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            break;
        }
    }
}

// state.range(0): 0 text without regard to case (the default), 1 text with case, 2 a regular expression.
void BM_SearchContext(benchmark::State& state)
{
    const std::string root = contentTree().path();
    Json::Value args;
    args["pattern"] = state.range(0) == 2 ? std::string(kNeedle) + "\\(\\d+\\)" : std::string(kNeedle);
    args["case_sensitive"] = state.range(0) == 1;
    args["regex"] = state.range(0) == 2;
    args["max_files"] = 100000;
    args["max_results"] = 100000;
    QvSearchContextTool tool;
    runTool(state, tool, root, args);
    state.SetBytesProcessed(state.iterations() * kTreeBytes);
    state.SetLabel(state.range(0) == 0 ? "text, any case" : state.range(0) == 1 ? "text" : "regex");
}
BENCHMARK(BM_SearchContext)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// state.range(0): 0 any case, 1 with case; ripgrep on one thread.
void BM_Ripgrep(benchmark::State& state)
{
    runCommand(state,
        std::string("rg -j1 -n -F ") + (state.range(0) == 0 ? "-i " : "") + kNeedle + " " + contentTree().path()
            + " > /dev/null");
    state.SetBytesProcessed(state.iterations() * kTreeBytes);
}
BENCHMARK(BM_Ripgrep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepFixed(benchmark::State& state)
{
    runCommand(state,
        std::string("LC_ALL=C grep -rnF ") + (state.range(0) == 0 ? "-i " : "") + kNeedle + " " + contentTree().path()
            + " > /dev/null");
    state.SetBytesProcessed(state.iterations() * kTreeBytes);
}
BENCHMARK(BM_GrepFixed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchFile(benchmark::State& state)
{
    Json::Value args;
    args["pattern"] = "*.h";
    args["max_results"] = 100000;
    args["max_entries"] = 100000;
    QvSearchFileTool tool;
    runTool(state, tool, nameTree().path(), args);
    state.SetItemsProcessed(state.iterations() * kNameDirs * (kNamesPerDir + 1));
}
BENCHMARK(BM_SearchFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find(benchmark::State& state)
{
    runCommand(state, "find " + nameTree().path() + " -iname '*.h' > /dev/null");
    state.SetItemsProcessed(state.iterations() * kNameDirs * (kNamesPerDir + 1));
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
