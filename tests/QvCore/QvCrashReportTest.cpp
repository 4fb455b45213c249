/*
 * Checks the crash handler in child processes that really die, and the report builder inside the
 * test process. The death tests install a callback with init, crash, and then match both the
 * signal that ended the child and what the callback printed or saved. The other tests hand
 * prepared backtrace text to the manager and compare the frames or the report it makes. Tests that
 * expect source lines are skipped when the program has no line tables.
 */
#include "QvCore/QvCrashReport.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvString.h"

#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace {

// What the test's callback saw, printed where the death test reads it.
void printReport(QvCrashReport report)
{
    // The fields are joined by bars so that one pattern can check them all, empty ones included.
    // Frames are counted by the newline that ends each.
    std::fprintf(stderr, "[crash] %s|%d|%s|%s|frames:%d\n", report.errorText.c_str(), report.signalNo,
        report.platform.c_str(), report.assertText.c_str(),
        int(std::count(report.stackText.begin(), report.stackText.end(), '\n')));
    std::fflush(stderr);
}

// A real invalid access (not a null pointer, which the sanitizer reports on its own).
[[gnu::noinline]] void writeToInaccessiblePage()
{
    // No access to this page is allowed, so the store raises SIGSEGV. volatile keeps the store
    // from being optimised away, and noinline keeps the function as a frame of its own, which the
    // symbolising test looks for by name.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

TEST(QvCrashReportDeathTest, SegmentationFaultReachesCallbackAndKills)
{
    // EXPECT_EXIT runs the block in a child and matches the pattern against its standard error.
    // The child must die of the original signal, so after the callback the handler may not return
    // to normal running or exit with a code. The empty field is the assertion text, which a plain
    // fault does not have.
    EXPECT_EXIT(
        {
            QvCrashReportManager::instance()->init(printReport);
            writeToInaccessiblePage();
        },
        testing::KilledBySignal(SIGSEGV), "\\[crash\\] 程序崩溃，信号：11\\|11\\|linux\\|\\|frames:[1-9]");
}

TEST(QvCrashReportDeathTest, FailedAssertionCarriesItsText)
{
    // dup2 sends the child's standard output to standard error, the stream that is matched. The
    // failed assertion ends in SIGABRT, signal 6, and its text has the form file(line): condition.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            QvCrashReportManager::instance()->init(printReport);
            int answer = 41;
            QV_ASSERT(answer == 42);
        },
        testing::KilledBySignal(SIGABRT),
        "\\[crash\\] 程序崩溃，信号：6\\|6\\|linux\\|.*QvCrashReportTest.cpp\\([0-9]+\\): answer == 42\\|frames:[1-9]");
}

// The handler runs on the thread that faulted, not on the main thread.
TEST(QvCrashReportDeathTest, CrashOnAnotherThreadReachesCallbackAndKills)
{
    // join does not return here, because the signal ends the whole process and not just the
    // thread.
    EXPECT_EXIT(
        {
            QvCrashReportManager::instance()->init(printReport);
            std::thread(writeToInaccessiblePage).join();
        },
        testing::KilledBySignal(SIGSEGV), "\\[crash\\] 程序崩溃，信号：11\\|11\\|linux\\|\\|frames:[1-9]");
}

TEST(QvCrashReportDeathTest, WithoutCallbackTheSignalStillKills)
{
    // The pattern demands an empty standard error: with no callback nothing is printed, and the
    // signal keeps its normal effect.
    EXPECT_EXIT(
        {
            QvCrashReportManager::instance()->init(nullptr);
            std::raise(SIGFPE);
        },
        testing::KilledBySignal(SIGFPE), "^$");
}

// Whether this test program carries line tables; a plain Release build has none, and then no
// frame can resolve to a source line.
bool hasLineInformation()
{
    // The static makes readelf run once per process. Output that does not mention the section,
    // even empty output, counts as having no line tables.
    static const bool has =
        qvTestRun("readelf -S --wide '" + QvApplication::applicationFilePath() + "'").find(".debug_line")
        != std::string::npos;
    return has;
}

const char* const kNoLines = "built without debug information: frames carry no source lines";

// Where saveStack writes; set before the crash, read by the parent afterwards.
std::string g_stackFile;

void saveStack(QvCrashReport report) { qvTestWriteFile(g_stackFile, report.stackText); }

TEST(QvCrashReportDeathTest, CrashedChildsStackSymbolisesToTheFaultingFunction)
{
    if (!hasLineInformation())
        GTEST_SKIP() << kNoLines;
    // The re-executed child runs this body too, so the path must come out the same in both.
    g_stackFile = testing::TempDir() + "crash_stack.txt";
    // A file left by an earlier run would otherwise pass for this child's stack if the callback
    // failed to write one.
    std::remove(g_stackFile.c_str());
    EXPECT_EXIT(
        {
            QvCrashReportManager::instance()->init(saveStack);
            writeToInaccessiblePage();
        },
        testing::KilledBySignal(SIGSEGV), "");
    // The child's memory is gone, so the file carries the stack over. The parent can still resolve
    // it because it runs the same program and frames hold offsets within their module.
    const std::string stack = qvTestReadFile(g_stackFile);
    std::remove(g_stackFile.c_str());
    ASSERT_FALSE(stack.empty());
    QvCrashReport report;
    report.stackText = stack;
    report.signalNo = SIGSEGV;
    std::string text = QvCrashReportManager::instance()->makeReport(report);
    EXPECT_THAT(text,
        testing::ContainsRegex("\n#[0-9]+ 0x[0-9a-f]+ in \\(anonymous namespace\\)::"
                               "writeToInaccessiblePage\\(\\) /[^\n]*QvCrashReportTest\\.cpp:[0-9]+\n"));
}

const QvCrashReportManager& manager() { return *QvCrashReportManager::instance(); }

const std::string kOpening = "==================== Crash Report ====================\n";
const std::string kClosing = std::string(50, '=') + "\n";

TEST(QvCrashReportTest, ReportTextHasItsLinesInOrderAndOptionalOnesOnlyWhenSet)
{
    // The values are the assertion text, stack, signal, error text and platform, in this order. A
    // stack line that is no frame is dropped and leaves the backtrace empty, but its heading
    // stays.
    QvCrashReport full{"a.cpp(3): x > 0", "no frame here\n", 6, "程序崩溃，信号：6", "linux"};
    EXPECT_EQ(manager().makeReport(full),
        kOpening
            + "Platform: linux\nSignal: 6\nAssert: a.cpp(3): x > 0\n"
              "Error: 程序崩溃，信号：6\n\nBacktrace:\n\n"
            + kClosing);
    QvCrashReport bare{"", "", 11, "程序崩溃，信号：11", ""};
    EXPECT_EQ(
        manager().makeReport(bare), kOpening + "Signal: 11\nError: 程序崩溃，信号：11\n\nBacktrace:\n\n" + kClosing);
}

TEST(QvCrashReportTest, LibraryFramesKeepModuleAndOffsetAndNamedFramesAreLeftOut)
{
    // Five lines give two frames. The first names a function and is left out, the garbage and the
    // empty line are skipped, and the rest are numbered from 0 without gaps. Hex digits keep their
    // case, and the last line needs no newline.
    const std::string stack = "/usr/lib/libQvFramework.so(_Z20QvCrashReportSignalHandleri+0x5c) [0x7f00000010]\n"
                              "/lib/x86_64-linux-gnu/libc.so.6(+0x3bfd0) [0x7f0003bfd0]\n"
                              "garbage\n"
                              "\n"
                              "/lib/x86_64-linux-gnu/libm.so.6(+0x1A) [0x7F1A]";
    QvOptional<std::string> out = manager().parseCrashReportLinux(stack);
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value(),
        "#0 0x7f0003bfd0 in (/lib/x86_64-linux-gnu/libc.so.6+0x3bfd0)\n"
        "#1 0x7F1A in (/lib/x86_64-linux-gnu/libm.so.6+0x1A)");
    QvOptional<std::string> viaPlatform = manager().parseCrashReport(stack);
    ASSERT_TRUE(viaPlatform);
    EXPECT_EQ(viaPlatform.value(), out.value());
}

TEST(QvCrashReportTest, SymbolisedStackMarkerEndsTheFrames)
{
    // The second frame is well formed but follows the marker, so it must not appear as #1.
    QvOptional<std::string> out = manager().parseCrashReportLinux(
        "/lib/libc.so.6(+0x10) [0x20]\nSymbolizedStack:\n/lib/libc.so.6(+0x30) [0x40]\n");
    ASSERT_TRUE(out);
    EXPECT_EQ(out.value(), "#0 0x20 in (/lib/libc.so.6+0x10)");
}

[[gnu::noinline]] int knownFrame(int x) { return x * 3 + 1; }

// A frame of this test program as backtrace_symbols prints it, for an address inside f.
std::string programFrame(const void* f, const std::string& address)
{
    // dladdr gives the address where the module is loaded, and subtracting it leaves the offset
    // within the file. With a base of 0x5000, a function at 0x5120 gives +0x120. The result is
    // empty if no module holds the address.
    Dl_info info{};
    if (!dladdr(f, &info))
        return {};
    char offset[32];
    std::snprintf(offset, sizeof offset, "%jx",
        std::uintmax_t(static_cast<const char*>(f) - static_cast<const char*>(info.dli_fbase)));
    return QvApplication::applicationFilePath() + "(+0x" + offset + ") [" + address + "]\n";
}

TEST(QvCrashReportTest, ProgramFramesResolveThroughTheTool)
{
    if (!hasLineInformation())
        GTEST_SKIP() << kNoLines;
    const std::string exe = QvApplication::applicationFilePath();
    // Lookup goes by the offset in parentheses; the bracketed addresses are invented and must come
    // through unchanged. Offset 0 is the start of the file, where no function lies.
    const std::string stack =
        programFrame(reinterpret_cast<const void*>(&knownFrame), "0xabc") + exe + "(+0x0) [0xdef]\n";
    QvOptional<std::string> out = manager().parseCrashReportLinux(stack);
    ASSERT_TRUE(out);
    std::vector<std::string> lines = str_split(out.value(), "\n");
    ASSERT_EQ(lines.size(), 2u) << out.value();
    EXPECT_THAT(lines[0],
        testing::MatchesRegex("#0 0xabc in \\(anonymous namespace\\)::knownFrame\\(int\\) "
                              "/[^ ]*QvCrashReportTest\\.cpp:[0-9]+"));
    // No line for the address: the tool answers "??:0", which counts as unresolved.
    EXPECT_EQ(lines[1], "#1 0xdef in ?? (" + exe + "+0x0)");
}

TEST(QvCrashReportTest, ToolOutputGivesFunctionAndLocationOrQuestionMarks)
{
    QvTestTempDir dir;
    // Prints its arguments back, between empty lines that must be skipped.
    const std::string tool = dir.file("tool.sh");
    // The tool receives -f, -C, -e, the program and the address, in that order. The script prints
    // the address first and the rest second, so the first non-empty line must become the function
    // and the second the location.
    dir.save("tool.sh", "#!/bin/sh\nprintf '\\n%s\\n\\n%s:%s %s %s\\n' \"$5\" \"$4\" \"$1\" \"$2\" \"$3\"\n");
    // The script is started as a program, so it needs execute permission.
    chmod(tool.c_str(), 0755);
    dir.save("short.sh", "#!/bin/sh\necho only-one-line\n");
    chmod(dir.file("short.sh").c_str(), 0755);

    using Pair = std::pair<std::string, std::string>;
    EXPECT_EQ(manager().addr2line("0x12", tool, "/bin/prog"), Pair("0x12", "/bin/prog:-f -C -e"));
    // One line is not enough: both halves become question marks, just as when the tool is missing.
    EXPECT_EQ(manager().addr2line("0x12", dir.file("short.sh"), "/bin/prog"), Pair("??", "??"));
    EXPECT_EQ(manager().addr2line("0x12", dir.file("missing"), "/bin/prog"), Pair("??", "??"));
}

TEST(QvCrashReportTest, NoReportIsPendingAfterStart) { EXPECT_TRUE(manager().takePendingReport().isNone()); }

} // namespace
