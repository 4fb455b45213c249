#pragma once

#include "QvCore/QvEvent.h"
#include "QvCore/QvFile.h"
#include "QvCore/QvMutex.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QvObject;
class QvTimer;

// Global log settings, copied by value.
struct QvLogConfig
{
    bool consoleTime = false; // console lines begin with "[HH:mm:ss.zzz] "
    std::string dir; // directory of the module log files
    bool dailySplit = false; // one file per module and day
    int flushIntervalMs = 1000; // period of the file flush; 0 or less: no timer
};

// Per-module settings, copied by value.
struct QvLogModuleConfig
{
    enum Flag { File = 1, Console = 2 };

    QvLogModuleConfig() = default;
    QvLogModuleConfig(std::string moduleName, int moduleFlags) : name(std::move(moduleName)), flags(moduleFlags) {}

    std::string name; // also the base name of the module's log file
    int flags = 0;
};

// One record, shared between the outlets that keep it.
struct QvLogItem
{
    int module = 0;
    int level = 0;
    int64_t time = 0; // ms since the Unix epoch, wall clock
    std::string text;

    static std::shared_ptr<QvLogItem> makeLog(int module, int level, std::string text);
};

// The process-wide sink of every log record. Levels: 0 debug, 1 info, 2 warning, 3 error,
// 4 fatal (always passes the filter and ends the process).
class QvLogManager
{
public:
    struct QvLogModule
    {
        QvLogModuleConfig config;
        QvFile file; // the open log file, if any
        std::string stamp; // "yyyyMMdd" the file was opened for; empty without the daily split
        std::vector<QvObject*> observers;
        std::vector<std::shared_ptr<QvLogItem>> pending; // waiting for the next flush, oldest first
        bool writeFailing = false; // the last flush lost records; reported once until one succeeds
    };

    static QvLogManager* instance();
    // Makes the manager the sink of the lower layers' records; done when the library loads.
    static void installAsSink();

    void log(int module, int level, const std::string& text);
    void logFmt(int module, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

    int logLevel() const { return m_level.load(std::memory_order_relaxed); }
    void setLogLevel(int level);

    QvLogConfig config();
    void setConfig(const QvLogConfig& config);

    void addModule(int id, const QvLogModuleConfig& config);
    void setModuleConfig(int id, const QvLogModuleConfig& config);
    std::string moduleName(int id);
    QvLogModuleConfig moduleConfig(int id);

    const std::string& fatalError() const { return m_fatalError; }

    static const char* getLevelPrefix(int level);

    // Observers receive every record of the module as a QvLogEvent in their own thread; an
    // observer must be removed before it is destroyed.
    void addObserver(int id, QvObject* obj);
    void removeObserver(int id, QvObject* obj);
    // Writes the pending records to the module files (reopening them at a day change).
    void flushFile();
    void updateFlushTimer();
    // Replaces the local date ("yyyyMMdd") that the daily split follows, a seam for tests;
    // an empty function restores the local date.
    void setDailyStampSource(std::function<std::string()> source);

    // Level named by a QV_LOG_LEVEL value: a level word or a number 0 to 4, else 0.
    static int levelFromText(const std::string& value);

    ~QvLogManager();
    QvLogManager(const QvLogManager&) = delete;
    QvLogManager& operator=(const QvLogManager&) = delete;

private:
    QvLogManager();

    void printConsole(const QvLogItem& item);
    void flushFileLocked();
    void noteWriteResult(QvLogModule& module, bool written);
    std::string dailyStamp() const;

    std::map<int, std::unique_ptr<QvLogModule>> m_modules;
    QvLogConfig m_config;
    std::atomic<int> m_level{0};
    QvMutex m_mutex;
    std::string m_fatalError;
    QvTimer* m_flushTimer = nullptr;
    std::function<std::string()> m_stampSource;
};

// A log record delivered to an observer.
class QvLogEvent : public QvEvent
{
public:
    QvLogEvent() : QvEvent(Log) {}

    std::shared_ptr<QvLogItem> item;
};

// The log directory named by a configured log path: the path itself when its last component has
// no dot, else the directory that holds that file.
std::string qvLogDirOf(const std::string& path, const std::string& fallback);

// Removes every element equal to value, keeping the order of the rest.
template <typename T>
void vec_removeAll(std::vector<T>& v, const T& value)
{
    v.erase(std::remove(v.begin(), v.end(), value), v.end());
}
