#pragma once

#include "QvCore/QvMutex.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One event of a trace point: its entry (kind 1) or its exit (kind 2).
struct QvTxTraceLog
{
    int kind = 0;
    int64_t tick = 0;
    uint64_t tid = 0;
    const char* name = nullptr; // entry only
    int nameLen = 0;
    int stackDepth = 0; // bytes of the thread's stack in use, entry only
};

// A name passed without copying; the text must outlive tracing (a string literal).
struct QvTxFixedStr
{
    const char* text = nullptr;
    int length = 0;
};

struct QvTxConfig
{};

// The trace points open on every thread and, per thread, the chain of open trace points at its
// deepest stack use. Off until init().
class QvTxManager
{
public:
    struct MaxStackInfo
    {
        int maxDepth = 0;
        std::vector<QvTxTraceLog> stack; // innermost first
    };

    static QvTxManager* instance();
    ~QvTxManager();
    QvTxManager(const QvTxManager&) = delete;
    QvTxManager& operator=(const QvTxManager&) = delete;

    void init(QvTxConfig config);
    bool isInit();
    static uint64_t currentTid();
    static int currentStackUse();

    // A copy of the name kept until the manager goes; an empty name while tracing is off.
    QvTxFixedStr addString(const std::string& name);
    void addLog(const QvTxTraceLog& record);
    // The thread's open entries, innermost first; the caller holds the mutex or owns the records.
    void collectCallStack(uint64_t tid, std::vector<QvTxTraceLog>& out);
    void printStack(uint64_t tid, const std::vector<QvTxTraceLog>& stack);
    void printCurrentBacktrace();
    void printMaxBacktrace();
    void clearLog(const QvTxTraceLog& unused);
    // Takes every open entry out, leaving none (what the uploader sends).
    std::vector<QvTxTraceLog> takeRecords();
    // How many open entries wait for the uploader.
    int recordCount();

private:
    QvTxManager() = default;

    QvMutex m_mutex;
    std::vector<char*> m_names;
    std::vector<QvTxTraceLog> m_records;
    std::map<uint64_t, MaxStackInfo> m_maxStacks;
    bool m_enabled = false;
};

// A scope object: entering records the trace point and the stack in use, leaving its exit.
class QvTxTracer
{
public:
    explicit QvTxTracer(const std::string& name);
    explicit QvTxTracer(QvTxFixedStr name);
    ~QvTxTracer();
    QvTxTracer(const QvTxTracer&) = delete;
    QvTxTracer& operator=(const QvTxTracer&) = delete;

private:
    void enter(QvTxFixedStr name);

    uint64_t m_tid;
};
