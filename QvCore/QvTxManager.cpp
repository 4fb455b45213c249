/*
 * Tracks which trace points are open on each thread and how deep the stack was at each. A tracer's
 * constructor adds an entry and its destructor sends an exit that erases the matching entry, so
 * the records hold open scopes only. An entry deeper than its thread's previous maximum also saves
 * a copy of that thread's open chain. One shared manager holds all of this under one mutex and
 * ignores records until init() is called.
 */
#include "QvCore/QvTxManager.h"

#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <pthread.h>

QvTxManager* QvTxManager::instance()
{
    static QvTxManager manager;
    return &manager;
}

QvTxManager::~QvTxManager()
{
    for (char* name : m_names)
        delete[] name;
}

void QvTxManager::init(QvTxConfig)
{
    QvMutexLocker lock(&m_mutex);
    m_enabled = true;
}

bool QvTxManager::isInit()
{
    QvMutexLocker lock(&m_mutex);
    return m_enabled;
}

uint64_t QvTxManager::currentTid() { return std::hash<std::thread::id>()(QvThread::currentThreadId()); }

// Takes the stack to grow downwards, so the bytes in use run from the current frame up to the high
// end: a stack of 8192 bytes at 65536 ends at 73728, and a frame at 73000 gives 728. 0 means the
// depth could not be determined.
int QvTxManager::currentStackUse()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void* base = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &base, &size);
    // Released before rc is tested, so the failure path frees it as well.
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return 0;
    // The frame address, not a local's: a sanitizer may keep locals on a stack of its own.
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto low = reinterpret_cast<uintptr_t>(base);
    const uintptr_t end = low + size;
    // Code running on a stack other than the thread's own, such as an alternate signal stack, has
    // no meaningful depth here.
    if (here < low || here >= end)
        return 0;
    return int(end - here);
}

QvTxFixedStr QvTxManager::addString(const std::string& name)
{
    QvMutexLocker lock(&m_mutex);
    if (!m_enabled)
        return {"", 0};
    // Records store just the pointer, so the text must outlive the caller's string; the extra byte
    // holds the terminator.
    char* copy = new char[name.size() + 1];
    std::memcpy(copy, name.c_str(), name.size() + 1);
    m_names.push_back(copy);
    return {copy, int(name.size())};
}

void QvTxManager::addLog(const QvTxTraceLog& record)
{
    QvMutexLocker lock(&m_mutex);
    if (!m_enabled)
        return;
    // An exit is not stored. It cancels the newest open entry of its thread, as scopes nest, and
    // does nothing if that entry was already taken or cleared.
    if (record.kind == 2) {
        for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
            if (it->kind == 1 && it->tid == record.tid) {
                // The base of a reverse iterator is one element further on, so it is advanced once
                // to erase the entry it refers to.
                m_records.erase(std::next(it).base());
                break;
            }
        }
        return;
    }
    m_records.push_back(record);
    if (record.kind != 1)
        return;
    // The record is already in m_records, so the saved chain includes it. An equal depth keeps the
    // chain saved first.
    auto it = m_maxStacks.find(record.tid);
    if (it == m_maxStacks.end()) {
        MaxStackInfo& info = m_maxStacks[record.tid];
        info.maxDepth = record.stackDepth;
        collectCallStack(record.tid, info.stack);
    } else if (it->second.maxDepth < record.stackDepth) {
        it->second.maxDepth = record.stackDepth;
        collectCallStack(record.tid, it->second.stack);
    }
}

void QvTxManager::collectCallStack(uint64_t tid, std::vector<QvTxTraceLog>& out)
{
    out.clear();
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
        if (it->tid == tid && it->kind == 1)
            out.push_back(*it);
}

void QvTxManager::printStack(uint64_t tid, const std::vector<QvTxTraceLog>& stack)
{
    if (stack.empty()) {
        std::printf("Current thread(%lu) has no call stack.\n", static_cast<unsigned long>(tid));
        std::fflush(stdout);
        return;
    }
    std::printf("================ Current Thread Call Stack ================\n");
    std::printf("Thread ID: %lu\n\n", static_cast<unsigned long>(tid));
    std::printf("  # | Function                   | Stack Depth (bytes) | Frame Size (bytes)\n");
    std::printf("----|----------------------------|---------------------|-------------------\n");
    const int n = int(stack.size());
    for (int i = 0; i < n; ++i) {
        const QvTxTraceLog& r = stack[size_t(i)];
        std::string name = r.name ? std::string(r.name, size_t(r.nameLen)) : std::string("(null)");
        if (name.size() > 42)
            name = name.substr(0, 39) + "...";
        // The next row is the enclosing scope, so the difference is the stack used since it was
        // entered: depths 900, 600 and 200 give 300, 400 and 200. The outermost row shows its full
        // depth.
        const int frame = i + 1 < n ? r.stackDepth - stack[size_t(i + 1)].stackDepth : r.stackDepth;
        std::printf("  %2d | %-40s | %19d | %17d\n", n - 1 - i, name.c_str(), r.stackDepth, frame);
    }
    std::printf("===========================================================\n\n");
    std::fflush(stdout);
}

void QvTxManager::printCurrentBacktrace()
{
    QvMutexLocker lock(&m_mutex);
    const uint64_t tid = currentTid();
    std::vector<QvTxTraceLog> stack;
    collectCallStack(tid, stack);
    printStack(tid, stack);
}

void QvTxManager::printMaxBacktrace()
{
    QvMutexLocker lock(&m_mutex);
    const uint64_t tid = currentTid();
    auto it = m_maxStacks.find(tid);
    // The saved chain is independent of m_records, so it can be printed after its scopes have
    // closed or the records were taken.
    printStack(tid, it == m_maxStacks.end() ? std::vector<QvTxTraceLog>() : it->second.stack);
}

void QvTxManager::clearLog(const QvTxTraceLog&)
{
    QvMutexLocker lock(&m_mutex);
    // Maximum stacks are kept; scopes still open will find no entry to erase when they exit.
    m_records.clear();
}

std::vector<QvTxTraceLog> QvTxManager::takeRecords()
{
    QvMutexLocker lock(&m_mutex);
    std::vector<QvTxTraceLog> out;
    out.swap(m_records);
    return out;
}

int QvTxManager::recordCount()
{
    QvMutexLocker lock(&m_mutex);
    return int(m_records.size());
}

QvTxTracer::QvTxTracer(const std::string& name) : m_tid(QvTxManager::currentTid())
{
    // addString releases the mutex before enter() reaches addLog, which takes it again.
    enter(QvTxManager::instance()->addString(name));
}

QvTxTracer::QvTxTracer(QvTxFixedStr name) : m_tid(QvTxManager::currentTid()) { enter(name); }

void QvTxTracer::enter(QvTxFixedStr name)
{
    QvTxTraceLog record;
    record.kind = 1;
    record.tick = QvPlatform::getTickCountMs();
    record.tid = m_tid;
    record.name = name.text;
    record.nameLen = name.length;
    // Measured from inside the tracer, so its own call frames count towards the depth.
    record.stackDepth = QvTxManager::currentStackUse();
    QvTxManager::instance()->addLog(record);
}

QvTxTracer::~QvTxTracer()
{
    QvTxTraceLog record;
    record.kind = 2;
    record.tick = QvPlatform::getTickCountMs();
    // The thread id saved at entry is used, so the exit matches its entry even if the tracer is
    // destroyed on another thread. The name stays unset because matching uses the thread alone.
    record.tid = m_tid;
    QvTxManager::instance()->addLog(record);
}
