#pragma once

#include <string>

// The bottom of logging: assertions and the debug stream write here, and the log manager, which
// lives higher up, installs itself as the sink. Without a sink, records go to standard error.
namespace QvLogLevel {
enum : int { Debug = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };
}

struct QvLogSink
{
    // Takes one record; a fatal one does not return.
    void (*write)(int module, int level, const std::string& text);
    // The lowest level that is recorded; fatal records always are.
    int (*threshold)();
};

// Installs the process-wide sink; the sink must outlive every record written to it.
void qvInstallLogSink(const QvLogSink* sink);
// Called when the sink goes away at exit: later records go nowhere, as logging is torn down.
void qvRemoveLogSink();

// Whether a record of this level would be kept.
bool qvLogEnabled(int level);
// Hands one record to the sink. Without one it is printed to standard error and a fatal record
// aborts; after the sink was removed it is dropped.
void qvLogWrite(int module, int level, const std::string& text);
