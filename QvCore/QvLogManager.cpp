#include "QvCore/QvLogManager.h"

#include "QvCore/QvDateTime.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Cleared for good once the manager is destroyed at exit; later records go nowhere.
std::atomic<bool> g_loggingAlive{false};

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

QvLogManager* QvLogManager::instance()
{
    // A function-local static: built once even under concurrent first calls, destroyed at exit.
    static QvLogManager manager;
    return &manager;
}

QvLogManager::QvLogManager()
{
    m_level = levelFromText(QvPlatform::getEnv("QV_LOG_LEVEL"));
    m_modules[0] = std::make_unique<QvLogModule>(QvLogModule{QvLogModuleConfig("General", QvLogModuleConfig::Console)});
    g_loggingAlive = true;
}

QvLogManager::~QvLogManager()
{
    QvMutexLocker locker(&m_mutex);
    m_modules.clear();
    g_loggingAlive = false;
}

int QvLogManager::levelFromText(const std::string& value)
{
    static const std::map<std::string, int> words = {{"debug", 0}, {"d", 0}, {"info", 1}, {"i", 1},
        {"warn", 2}, {"warning", 2}, {"w", 2}, {"error", 3}, {"err", 3}, {"e", 3}, {"fatal", 4}, {"f", 4}};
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
    case 2:
        return "[WARNING]";
    case 3:
        return "[ERROR]";
    case 4:
        return "[FATAL]";
    default:
        return nullptr;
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
    QvMutexLocker locker(&m_mutex);
    m_config = config;
}

void QvLogManager::addModule(int id, const QvLogModuleConfig& config)
{
    QvMutexLocker locker(&m_mutex);
    m_modules[id] = std::make_unique<QvLogModule>(QvLogModule{config});
}

void QvLogManager::setModuleConfig(int id, const QvLogModuleConfig& config)
{
    QvMutexLocker locker(&m_mutex);
    auto it = m_modules.find(id);
    if (it == m_modules.end())
        return;
    it->second->config.name = config.name;
    it->second->config.flags = config.flags;
}

std::string QvLogManager::moduleName(int id)
{
    return moduleConfig(id).name;
}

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
    QvMutexLocker locker(&m_mutex);
    auto it = m_modules.find(module);
    if (it == m_modules.end())
        return;
    std::shared_ptr<QvLogItem> item = QvLogItem::makeLog(module, level, text);
    if (it->second->config.flags & QvLogModuleConfig::Console)
        printConsole(*item);
    locker.unlock();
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
