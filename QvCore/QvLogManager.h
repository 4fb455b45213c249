#pragma once

#include "QvCore/QvMutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

// Global log settings, copied by value.
struct QvLogConfig
{
    bool consoleTime = false;  // console lines begin with "[HH:mm:ss.zzz] "
    std::string dir;           // directory of the module log files
    bool dailySplit = false;   // one file per module and day
    int flushIntervalMs = 1000; // period of the file flush; 0 or less: no timer
};

// Per-module settings, copied by value.
struct QvLogModuleConfig
{
    enum Flag { File = 1, Console = 2 };

    QvLogModuleConfig() = default;
    QvLogModuleConfig(std::string moduleName, int moduleFlags)
        : name(std::move(moduleName)), flags(moduleFlags)
    {
    }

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
    };

    static QvLogManager* instance();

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

    // Level named by a QV_LOG_LEVEL value: a level word or a number 0 to 4, else 0.
    static int levelFromText(const std::string& value);

    ~QvLogManager();
    QvLogManager(const QvLogManager&) = delete;
    QvLogManager& operator=(const QvLogManager&) = delete;

private:
    QvLogManager();

    void printConsole(const QvLogItem& item);

    std::map<int, std::unique_ptr<QvLogModule>> m_modules;
    QvLogConfig m_config;
    std::atomic<int> m_level{0};
    QvMutex m_mutex;
    std::string m_fatalError;
};
