// GCC 12 at -O2 reports the std::function inside std::regex as maybe uninitialized, a known
// false positive of its headers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "QvCore/QvCrashReport.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvFileInfo.h"
#include "QvCore/QvLogManager.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvProcess.h"
#include "QvCore/QvString.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

namespace {

// Bounds the frame arrays and the reserved stack text alike: 30 frames at 256 bytes each reserve
// 7680 bytes.
constexpr int kMaxFrames = 30;
const int crashSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};

// Atomic because init() may store it on one thread while a crash on another reads it. It is null
// until then, and the handler skips the call in that case.
std::atomic<QvCrashReportManager::Callback> g_callback{nullptr};

// Reserved by init so that filling it in the handler does not need the heap for the
// usual sizes; the callback's by-value copy still does.
QvCrashReport g_report;

// SA_SIGINFO demands this three-argument form; just the signal number is passed on.
void trampoline(int sig, siginfo_t*, void*) { QvCrashReportSignalHandler(sig); }

const char kSymbolTool[] = "/usr/bin/addr2line";
constexpr int kSymbolToolWaitMs = 30000;

// A path without a slash comes back whole: "/opt/app" and "app" both give "app".
std::string lastComponent(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The tool prints "??:0" or "??:?" when it knows no line for the address.
bool isResolvedLocation(const std::string& location)
{
    return location != "??" && str_contains(location, ":") && !str_startsWith(location, "??:");
}

} // namespace

QvCrashReportManager* QvCrashReportManager::instance()
{
    static QvCrashReportManager manager;
    return &manager;
}

void QvCrashReportManager::init(Callback callback)
{
    g_report.assertText.reserve(4096);
    g_report.stackText.reserve(kMaxFrames * 256);
    g_report.errorText.reserve(64);
    g_report.platform = "linux";
    // The first backtrace loads the unwinder; later calls inside the handler allocate nothing.
    void* frames[kMaxFrames];
    backtrace(frames, kMaxFrames);
    // Stored before the handlers go in, so a signal that arrives right after sigaction() finds the
    // callback.
    g_callback.store(callback);

    struct sigaction sa = {};
    sa.sa_sigaction = trampoline;
    sigemptyset(&sa.sa_mask);
    // With an empty mask and no SA_NODEFER, the signal being handled is blocked on its thread
    // while the other four can still interrupt the handler.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : crashSignals)
        sigaction(sig, &sa, nullptr);
}

QvCrashReportManager::Callback QvCrashReportManager::callback() const { return g_callback.load(); }

void QvCrashReportSignalHandler(int sig)
{
    QvCrashReportManager::Callback callback = g_callback.load();

    char errorText[64];
    // For signal 11 the text takes 26 bytes of UTF-8, well within the 64.
    std::snprintf(errorText, sizeof errorText, "程序崩溃，信号：%d", sig);
    g_report.platform = "linux";
    g_report.errorText = errorText;
    g_report.signalNo = sig;
    // Read without the log manager's lock: the crash may have happened while it was held.
    g_report.assertText = QvLogManager::instance()->fatalError();
    // Clearing keeps the capacity that init() reserved.
    g_report.stackText.clear();
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    // backtrace_symbols() returns one block from malloc that holds the pointers and the strings,
    // hence the single free().
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) {
            g_report.stackText += symbols[i];
            g_report.stackText += "\n";
        }
        std::free(symbols);
    }
    if (callback)
        callback(g_report);

    // Restoring the default action first keeps the kill() from entering this handler again. When
    // reached through trampoline(), the signal is blocked on this thread, so it stays pending
    // until the handler returns unless another thread takes it; either way the process ends with
    // sig as the cause.
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    kill(getpid(), sig);
}

std::string QvCrashReportManager::makeReport(const QvCrashReport& report) const
{
    const std::string rule(20, '=');
    std::string text = rule + " Crash Report " + rule + "\n";
    if (!report.platform.empty())
        text += "Platform: " + report.platform + "\n";
    text += "Signal: " + std::to_string(report.signalNo) + "\n";
    if (!report.assertText.empty())
        text += "Assert: " + report.assertText + "\n";
    text += "Error: " + report.errorText + "\n\n";
    text += "Backtrace:\n";
    QvOptional<std::string> symbolised = parseCrashReport(report.stackText);
    // The joined frames lack a last newline while the raw text ends each frame with one, so it is
    // added to the first alone.
    text += symbolised ? symbolised.value() + "\n" : report.stackText;
    text += std::string(50, '=') + "\n";
    return text;
}

QvOptional<std::string> QvCrashReportManager::parseCrashReport(const std::string& stackText) const
{
    if (QvPlatform::platform() != "linux")
        return {};
    return parseCrashReportLinux(stackText);
}

QvOptional<std::string> QvCrashReportManager::parseCrashReportLinux(const std::string& stackText) const
{
    if (!QvFileInfo::exists(kSymbolTool))
        return {};
    const std::string exe = QvApplication::applicationFilePath();
    const std::string program = lastComponent(exe);
    // Frames printed with a symbol name before the offset do not match and are left out.
    static const std::regex framePattern(R"(([^\s]+)\(\+0x([0-9a-fA-F]+)\)\s+\[0x([0-9a-fA-F]+)\])");
    // Cuts a suffix the tool may add: "main.cpp:10 (discriminator 3)" becomes "main.cpp:10".
    static const std::regex discriminator(R"(\s*\(discriminator\s+\d+\))");
    std::vector<std::string> frames;
    for (const std::string& line : str_split(stackText, "\n")) {
        if (line == "SymbolizedStack:")
            break;
        std::smatch match;
        if (!std::regex_search(line, match, framePattern))
            continue;
        // "./app(+0x1a2b) [0x5581c0001a2b]" gives the module "./app", the offset "0x1a2b" and the
        // address "0x5581c0001a2b". The offset counts from where the module was loaded and is what
        // the tool looks up; the address is just printed.
        const std::string module = match[1].str();
        const std::string offset = "0x" + match[2].str();
        const std::string address = "0x" + match[3].str();
        // Numbers count the kept frames: if the first two lines do not match, the third still
        // becomes #0.
        std::string frame = "#" + std::to_string(frames.size()) + " " + address + " in ";
        if (!program.empty() && str_contains(lastComponent(module), program)) {
            auto [function, location] = addr2line(offset, kSymbolTool, exe);
            if (isResolvedLocation(location))
                frame += function + " " + std::regex_replace(location, discriminator, "");
            else
                frame += function + " (" + module + "+" + offset + ")";
        } else {
            frame += "(" + module + "+" + offset + ")";
        }
        frames.push_back(std::move(frame));
    }
    return str_join(frames, "\n");
}

std::pair<std::string, std::string> QvCrashReportManager::addr2line(
    const std::string& address, const std::string& tool, const std::string& exe) const
{
    QvProcess process;
    if (!process.start(tool, {"-f", "-C", "-e", exe, address}))
        return {"??", "??"};
    process.waitForFinished(kSymbolToolWaitMs);
    // With -f the tool prints the function on one line and the location on the next, and -C
    // demangles the name. "main\nmain.cpp:10\n" thus splits into the pair returned below; dropping
    // empty parts keeps the final newline from adding an entry.
    std::vector<std::string> lines =
        str_split(str_fromLocal(process.readAllStandardOutput()), "\n", Qv::SkipEmptyParts);
    if (lines.size() < 2)
        return {"??", "??"};
    return {lines[0], lines[1]};
}

QvOptional<QvCrashReport> QvCrashReportManager::takePendingReport() const { return {}; }
