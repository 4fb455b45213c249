/*
 * Passes log records to one process-wide sink, held in an atomic pointer with three states. Null
 * means no sink yet, so records go to standard error; the address of g_removedSink means drop
 * them; anything else is called.
 */
#include "QvCore/QvLogSink.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Stands for "logging torn down": records are dropped.
const QvLogSink g_removedSink{nullptr, nullptr};

std::atomic<const QvLogSink*> g_sink{nullptr};

const char* levelPrefix(int level)
{
    switch (level) {
    case QvLogLevel::Warning: return "[WARNING] ";
    case QvLogLevel::Error: return "[ERROR] ";
    case QvLogLevel::Fatal: return "[FATAL] ";
    default: return "";
    }
}

} // namespace

// Release pairs with the acquire loads below: a thread that sees the pointer also sees the sink's
// contents.
void qvInstallLogSink(const QvLogSink* sink) { g_sink.store(sink, std::memory_order_release); }

void qvRemoveLogSink() { g_sink.store(&g_removedSink, std::memory_order_release); }

bool qvLogEnabled(int level)
{
    if (level == QvLogLevel::Fatal)
        return true;
    const QvLogSink* sink = g_sink.load(std::memory_order_acquire);
    // Must come before the threshold() call, because the removed sink's function pointers are
    // null.
    if (sink == &g_removedSink)
        return false;
    return !sink || level >= sink->threshold();
}

void qvLogWrite(int module, int level, const std::string& text)
{
    const QvLogSink* sink = g_sink.load(std::memory_order_acquire);
    if (sink == &g_removedSink)
        return;
    if (sink) {
        sink->write(module, level, text);
        return;
    }
    std::fprintf(stderr, "%s%s\n", levelPrefix(level), text.c_str());
    if (level == QvLogLevel::Fatal)
        std::abort();
}
