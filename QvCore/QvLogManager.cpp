#include "QvCore/QvLogManager.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvDateTime.h"
#include "QvCore/QvLogSink.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Cleared for good once the manager is destroyed at exit; later records go nowhere.
std::atomic<bool> g_loggingAlive{false};

std::unique_ptr<QvLogManager::QvLogModule> makeModule(const QvLogModuleConfig& config)
{
    auto module = std::make_unique<QvLogManager::QvLogModule>();
    module->config = config;
    return module;
}

std::string logFilePathOf(const QvLogConfig& config, const std::string& name, const std::string& stamp)
{
    std::string path = config.dir;
    if (!path.empty() && path.back() != '/' && path.back() != '\\')
        path += '/';
    path += name;
    if (!stamp.empty())
        path += "-" + stamp;
    return path + ".log";
}

// Log files are opened for append: a restart on the same day must not erase the log that
// explains why the process went down.
const char* const LogFileMode = "at";

// The lower layers log through the sink; the manager is made on the first record that needs it.
const QvLogSink g_managerSink{
    [](int module, int level, const std::string& text) { QvLogManager::instance()->log(module, level, text); },
    [] { return QvLogManager::instance()->logLevel(); }};

struct ManagerSinkInstaller
{
    ManagerSinkInstaller() { QvLogManager::installAsSink(); }
} g_managerSinkInstaller;
class LockedLogging;
// The lock this thread holds on the manager's mutex, if any.
thread_local LockedLogging* t_lockedLogging = nullptr;

// Holds the manager's mutex. A record this thread raises meanwhile (QvFile warns while a log
// file opens) cannot take the mutex again, which is not recursive: it waits here and is logged
// once the mutex is released.
class LockedLogging
{
public:
    LockedLogging(QvLogManager* manager, QvMutex* mutex) : m_manager(manager), m_locker(mutex)
    {
        t_lockedLogging = this;
    }
    ~LockedLogging() { unlock(); }
    LockedLogging(const LockedLogging&) = delete;
    LockedLogging& operator=(const LockedLogging&) = delete;

    void unlock()
    {
        if (t_lockedLogging != this)
            return;
        t_lockedLogging = nullptr;
        m_locker.unlock();
        std::vector<Held> held;
        held.swap(m_held);
        for (const Held& record : held)
            m_manager->log(record.module, record.level, record.text);
    }

    // Keeps the record when this thread holds the mutex; false when it does not.
    static bool hold(int module, int level, const std::string& text)
    {
        if (!t_lockedLogging)
            return false;
        t_lockedLogging->m_held.push_back({module, level, text});
        return true;
    }

private:
    struct Held
    {
        int module;
        int level;
        std::string text;
    };

    QvLogManager* m_manager;
    QvMutexLocker m_locker;
    std::vector<Held> m_held;
};

} // namespace

std::shared_ptr<QvLogItem> QvLogItem::makeLog(int module, int level, std::string text)
{
    auto item = std::make_shared<QvLogItem>();
    item->module = module;
    item->level = level;
    item->time = QvDateTime::currentMSecsSinceEpoch();
    item->text = std::move(text);
    return item;
}

void QvLogManager::installAsSink() { qvInstallLogSink(&g_managerSink); }

QvLogManager* QvLogManager::instance()
{
    // A function-local static: built once even under concurrent first calls, destroyed at exit.
    static QvLogManager manager;
    return &manager;
}

QvLogManager::QvLogManager()
{
    m_level = levelFromText(QvPlatform::getEnv("QV_LOG_LEVEL"));
    m_modules[0] = makeModule(QvLogModuleConfig("General", QvLogModuleConfig::Console));
    g_loggingAlive = true;
}

QvLogManager::~QvLogManager()
{
    // Without the application the timer's thread is gone, and the timer with it.
    if (QvApplication::instance())
        delete m_flushTimer;
    m_flushTimer = nullptr;
    {
        LockedLogging locked(this, &m_mutex);
        flushFileLocked();
    }
    QvMutexLocker locker(&m_mutex);
    m_modules.clear();
    g_loggingAlive = false;
    qvRemoveLogSink();
}

int QvLogManager::levelFromText(const std::string& value)
{
    static const std::map<std::string, int> words = {{"debug", 0}, {"d", 0}, {"info", 1}, {"i", 1}, {"warn", 2},
        {"warning", 2}, {"w", 2}, {"error", 3}, {"err", 3}, {"e", 3}, {"fatal", 4}, {"f", 4}};
    std::string text = str_toLower(str_trimmed(value));
    if (text.empty())
        return 0;
    auto it = words.find(text);
    if (it != words.end())
        return it->second;
    bool ok = false;
    int level = str_toInt(text, &ok, 10);
    return ok && level >= 0 && level <= 4 ? level : 0;
}

const char* QvLogManager::getLevelPrefix(int level)
{
    switch (level) {
    case 2: return "[WARNING]";
    case 3: return "[ERROR]";
    case 4: return "[FATAL]";
    default: return nullptr;
    }
}

void QvLogManager::setLogLevel(int level)
{
    if (level >= 0 && level <= 4)
        m_level = level;
}

QvLogConfig QvLogManager::config()
{
    QvMutexLocker locker(&m_mutex);
    return m_config;
}

void QvLogManager::setConfig(const QvLogConfig& config)
{
    {
        QvMutexLocker locker(&m_mutex);
        m_config = config;
    }
    updateFlushTimer();
}

void QvLogManager::addModule(int id, const QvLogModuleConfig& config)
{
    QvMutexLocker locker(&m_mutex);
    m_modules[id] = makeModule(config);
}

void QvLogManager::setModuleConfig(int id, const QvLogModuleConfig& config)
{
    {
        LockedLogging locked(this, &m_mutex);
        auto it = m_modules.find(id);
        if (it == m_modules.end())
            return;
        QvLogModule& module = *it->second;
        module.config.name = config.name;
        module.config.flags = config.flags;
        if (config.flags & QvLogModuleConfig::File) {
            module.stamp = m_config.dailySplit ? dailyStamp() : std::string();
            // A file already open stays; QvFile refuses the second open with its warning.
            module.file.open(logFilePathOf(m_config, config.name, module.stamp), LogFileMode);
        } else {
            module.file.close();
            module.stamp.clear();
        }
    }
    updateFlushTimer();
}

std::string QvLogManager::moduleName(int id) { return moduleConfig(id).name; }

QvLogModuleConfig QvLogManager::moduleConfig(int id)
{
    QvMutexLocker locker(&m_mutex);
    auto it = m_modules.find(id);
    return it == m_modules.end() ? QvLogModuleConfig() : it->second->config;
}

void QvLogManager::logFmt(int module, int level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string text = str_vasprintf(fmt, args);
    va_end(args);
    log(module, level, text);
}

void QvLogManager::log(int module, int level, const std::string& text)
{
    if (!g_loggingAlive)
        return;
    if (level != 4 && level < logLevel())
        return;
    if (LockedLogging::hold(module, level, text))
        return;
    LockedLogging locked(this, &m_mutex);
    auto it = m_modules.find(module);
    if (it == m_modules.end())
        return;
    std::shared_ptr<QvLogItem> item = QvLogItem::makeLog(module, level, text);
    if (it->second->config.flags & QvLogModuleConfig::File)
        it->second->pending.push_back(item);
    if (it->second->config.flags & QvLogModuleConfig::Console)
        printConsole(*item);
    // The process is about to abort: the buffered lines and the fatal line go to the files now.
    if (level == 4)
        flushFileLocked();
    const std::vector<QvObject*> observers = it->second->observers;
    locked.unlock();
    for (auto obs = observers.rbegin(); obs != observers.rend(); ++obs) {
        auto* event = new QvLogEvent();
        event->item = item;
        QvApplication::postEvent(*obs, event);
    }
    if (level == 4) {
        m_fatalError = text;
        abort();
    }
}

// Called under the mutex, so lines of different threads never interleave.
void QvLogManager::printConsole(const QvLogItem& item)
{
    std::string line;
    line.reserve(item.text.size() + 32);
    if (m_config.consoleTime)
        line += QvDateTime::fromMSecsSinceEpoch(item.time).toString("[HH:mm:ss.zzz] ");
    if (const char* prefix = getLevelPrefix(item.level)) {
        line += prefix;
        line += ' ';
    }
    line += item.text;
    line += '\n';
    // Flushed per line: a fatal record aborts right after, and the console must show it.
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
}

void QvLogManager::addObserver(int id, QvObject* obj)
{
    QvMutexLocker locker(&m_mutex);
    auto it = m_modules.find(id);
    if (it != m_modules.end())
        it->second->observers.push_back(obj);
}

void QvLogManager::removeObserver(int id, QvObject* obj)
{
    QvMutexLocker locker(&m_mutex);
    auto it = m_modules.find(id);
    if (it != m_modules.end())
        vec_removeAll(it->second->observers, obj);
}

void QvLogManager::setDailyStampSource(std::function<std::string()> source)
{
    QvMutexLocker locker(&m_mutex);
    m_stampSource = std::move(source);
}

std::string QvLogManager::dailyStamp() const
{
    return m_stampSource ? m_stampSource() : QvDateTime::currentDateTime().toString("yyyyMMdd");
}

void QvLogManager::flushFile()
{
    LockedLogging locked(this, &m_mutex);
    flushFileLocked();
}

void QvLogManager::flushFileLocked()
{
    const std::string today = m_config.dailySplit ? dailyStamp() : std::string();
    for (auto& entry : m_modules) {
        QvLogModule& module = *entry.second;
        if (m_config.dailySplit && module.file.isOpen() && module.stamp != today) {
            module.file.close();
            module.stamp = today;
            module.file.open(logFilePathOf(m_config, module.config.name, module.stamp), LogFileMode);
        }
        if (module.file.isOpen()) {
            bool written = true;
            for (const std::shared_ptr<QvLogItem>& item : module.pending) {
                std::string line = QvDateTime::fromMSecsSinceEpoch(item->time).toString("[yyyy-MM-dd HH:mm:ss zzz] ");
                line += item->text;
                line += '\n';
                written = module.file.write(line.data(), int(line.size())) == int(line.size()) && written;
            }
            written = module.file.flush() && written;
            noteWriteResult(module, written);
        }
        module.pending.clear();
    }
}

// A log file that cannot take its records (a full disk) cannot say so itself: standard error
// gets one line when the losses begin, none while they go on.
void QvLogManager::noteWriteResult(QvLogModule& module, bool written)
{
    if (!written && !module.writeFailing) {
        const std::string path = logFilePathOf(m_config, module.config.name, module.stamp);
        std::fprintf(
            stderr, "QvLogManager: log file %s write failed: %s\n", path.c_str(), module.file.errorString().c_str());
    }
    module.writeFailing = !written;
}

void QvLogManager::updateFlushTimer()
{
    if (!QvApplication::instance())
        return;
    bool wanted = false;
    int interval = 0;
    {
        QvMutexLocker locker(&m_mutex);
        interval = m_config.flushIntervalMs;
        for (const auto& entry : m_modules)
            wanted = wanted || (entry.second->config.flags & QvLogModuleConfig::File);
    }
    if (!wanted || interval <= 0) {
        // Deleted rather than only stopped, so no timer outlives the configuration that needed it.
        delete m_flushTimer;
        m_flushTimer = nullptr;
        return;
    }
    if (!m_flushTimer) {
        m_flushTimer = new QvTimer();
        connect(
            &m_flushTimer->timeout, [this] { flushFile(); }, Qv::Direct);
    }
    m_flushTimer->stop();
    m_flushTimer->start(interval);
}

std::string qvLogDirOf(const std::string& path, const std::string& fallback)
{
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    if (p.empty())
        return fallback;
    if (p == "/" || p == "\\")
        return p;
    const size_t sep = p.find_last_of("/\\");
    const std::string last = sep == std::string::npos ? p : p.substr(sep + 1);
    if (last.find('.') == std::string::npos)
        return p;
    if (sep == std::string::npos)
        return ".";
    return sep == 0 ? "/" : p.substr(0, sep);
}
