#pragma once
// Crash reports: a handler for the fatal signals collects the last fatal log text, the raw
// backtrace and the signal, hands them to the program's callback, then lets the signal end
// the process as it would have without the handler.

#include <string>

struct QvCrashReport {
    std::string assertText;  // last fatal log record, empty when there was none
    std::string stackText;   // one backtrace_symbols line per frame, each ended by "\n"
    int signalNo = 0;
    std::string errorText;   // "程序崩溃，信号：%d"
    std::string platform;    // "linux"
};

class QvCrashReportManager
{
public:
    using Callback = void (*)(QvCrashReport);

    static QvCrashReportManager* instance();

    // Stores the callback (replacing an earlier one) and installs the handler for SIGSEGV,
    // SIGABRT, SIGFPE, SIGILL and SIGBUS.
    void init(Callback callback);
    Callback callback() const;

private:
    QvCrashReportManager() = default;
};

// The installed handler; runs on the crashing thread in signal context.
void QvCrashReportSignalHandler(int sig);
