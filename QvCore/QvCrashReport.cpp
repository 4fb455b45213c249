#include "QvCore/QvCrashReport.h"

#include "QvCore/QvLogManager.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxFrames = 30;
const int crashSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};

std::atomic<QvCrashReportManager::Callback> g_callback{nullptr};

// Reserved by init so that filling it in the handler does not need the heap for the
// usual sizes; the callback's by-value copy still does.
QvCrashReport g_report;

void trampoline(int sig, siginfo_t*, void*)
{
    QvCrashReportSignalHandler(sig);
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
    g_callback.store(callback);

    struct sigaction sa = {};
    sa.sa_sigaction = trampoline;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : crashSignals)
        sigaction(sig, &sa, nullptr);
}

QvCrashReportManager::Callback QvCrashReportManager::callback() const
{
    return g_callback.load();
}

void QvCrashReportSignalHandler(int sig)
{
    QvCrashReportManager::Callback callback = g_callback.load();

    char errorText[64];
    std::snprintf(errorText, sizeof errorText, "程序崩溃，信号：%d", sig);
    g_report.platform = "linux";
    g_report.errorText = errorText;
    g_report.signalNo = sig;
    // Read without the log manager's lock: the crash may have happened while it was held.
    g_report.assertText = QvLogManager::instance()->fatalError();
    g_report.stackText.clear();
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) {
            g_report.stackText += symbols[i];
            g_report.stackText += "\n";
        }
        std::free(symbols);
    }
    if (callback)
        callback(g_report);

    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    kill(getpid(), sig);
}
