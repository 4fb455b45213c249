#pragma once
// Crash reports: a handler for the fatal signals collects the last fatal log text, the raw
// backtrace and the signal, hands them to the program's callback, then lets the signal end
// the process as it would have without the handler. Outside the handler a report can be
// turned into text whose program frames are symbolised through "/usr/bin/addr2line".

#include "QvCore/QvOptional.h"

#include <string>
#include <utility>

struct QvCrashReport
{
    std::string assertText; // last fatal log record, empty when there was none
    std::string stackText; // one backtrace_symbols line per frame, each ended by "\n"
    int signalNo = 0;
    std::string errorText; // "程序崩溃，信号：%d"
    std::string platform; // "linux"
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

    // The report as text; runs the tool once per program frame, so never from the handler.
    std::string makeReport(const QvCrashReport& report) const;
    // The symbolised stack on Linux, else none.
    QvOptional<std::string> parseCrashReport(const std::string& stackText) const;
    // None when the tool is missing; otherwise one "#n address in ..." line per frame.
    QvOptional<std::string> parseCrashReportLinux(const std::string& stackText) const;
    // (function, location) of one address of exe, ("??", "??") when the tool gives nothing.
    std::pair<std::string, std::string> addr2line(
        const std::string& address, const std::string& tool, const std::string& exe) const;
    // No report survives a restart.
    QvOptional<QvCrashReport> takePendingReport() const;

private:
    QvCrashReportManager() = default;
};

// The installed handler; runs on the crashing thread in signal context.
void QvCrashReportSignalHandler(int sig);
