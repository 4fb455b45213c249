/*
 * Moves virtual terminals between an idle and a lent list. acquire drops stale idle terminals,
 * reuses one from the back of the idle list, or builds a new one below the cap; release puts it
 * back or destroys it when enough are idle. m_live counts the terminals in both lists. The mutex
 * guards lists, count and settings, and the private helpers rely on their caller for it.
 */
#include "binary/qvworker/tool/QvTerminalPool.h"

#include "QvCore/QvDateTime.h"
#include "binary/qvworker/tool/QvVirtualTerminal.h"

#include <algorithm>

QvTerminalPool::QvTerminalPool(int maxLive) : m_maxLive(maxLive), m_self(std::make_shared<QvTerminalPool*>(this)) {}

QvTerminalPool::~QvTerminalPool()
{
    // Goes first: a completion running while the terminals are deleted then finds the weak
    // reference empty and does not call back into release.
    m_self.reset();
    QvMutexLocker locker(&m_mutex);
    for (QvVirtualTerminal* terminal : m_idle)
        destroyTerminal(terminal);
    m_idle.clear();
    // Lent terminals go too: their borrowers learn through their completions never coming.
    for (QvVirtualTerminal* terminal : m_busy)
        destroyTerminal(terminal);
    m_busy.clear();
}

QvVirtualTerminal* QvTerminalPool::acquire(const std::string& cwd, std::string& error)
{
    QvMutexLocker locker(&m_mutex);
    retireStaleIdle();
    while (!m_idle.empty()) {
        QvVirtualTerminal* terminal = m_idle.back();
        m_idle.pop_back();
        std::string ignored;
        if (cwd.empty() || terminal->changeDir(cwd, ignored)) {
            m_busy.push_back(terminal);
            return terminal;
        }
        // A terminal that cannot enter the directory is dropped and the next idle one tried. Its
        // error is ignored because a new terminal reports its own below.
        destroyTerminal(terminal);
    }
    // The idle list is empty here, so the terminals counted are lent ones. With a cap of 2 and two
    // lent, the third request is refused.
    if (m_maxLive >= 1 && m_live >= m_maxLive) {
        error = "并发上限 " + std::to_string(m_maxLive) + " 已满: 等前面的命令结束再来(长任务建议串行跑)";
        return nullptr;
    }
    auto* terminal = new QvVirtualTerminal(nullptr);
    terminal->setTerminalConfig(m_config);
    if (m_recycleMs > 0)
        terminal->setRecycleMs(m_recycleMs);
    if (m_landlockAvailable)
        terminal->setLandlockAvailable(m_landlockAvailable.value());
    if (!terminal->changeDir(cwd, error)) {
        // Deleted directly: it is not counted yet, and destroyTerminal would lower m_live for it.
        delete terminal;
        return nullptr;
    }
    ++m_live;
    m_busy.push_back(terminal);
    return terminal;
}

void QvTerminalPool::release(QvVirtualTerminal* terminal)
{
    if (!terminal)
        return;
    QvMutexLocker locker(&m_mutex);
    const auto it = std::find(m_busy.begin(), m_busy.end(), terminal);
    if (it != m_busy.end())
        m_busy.erase(it);
    // With m_maxIdle at 2, a third terminal coming back while two wait is destroyed. A negative
    // limit keeps them all.
    if (m_maxIdle >= 0 && static_cast<int>(m_idle.size()) >= m_maxIdle)
        destroyTerminal(terminal);
    else
        m_idle.push_back(terminal);
}

int QvTerminalPool::cancelAll()
{
    // Cancels from a copy, with the mutex released, because a cancelled run's completion may call
    // release, which locks the mutex and changes m_busy.
    std::vector<QvVirtualTerminal*> lent;
    {
        QvMutexLocker locker(&m_mutex);
        lent = m_busy;
    }
    int cancelled = 0;
    for (QvVirtualTerminal* terminal : lent)
        if (terminal && terminal->cancel())
            ++cancelled;
    return cancelled;
}

int QvTerminalPool::liveCount() const
{
    QvMutexLocker locker(&m_mutex);
    return m_live;
}

void QvTerminalPool::setConfig(const QvVirtualTerminalConfig& c)
{
    QvMutexLocker locker(&m_mutex);
    m_config = c;
}

void QvTerminalPool::setRecycleMs(int ms)
{
    QvMutexLocker locker(&m_mutex);
    m_recycleMs = ms;
}

int QvTerminalPool::recycleMs() const
{
    QvMutexLocker locker(&m_mutex);
    return m_recycleMs;
}

void QvTerminalPool::setLandlockAvailable(bool available)
{
    QvMutexLocker locker(&m_mutex);
    m_landlockAvailable = available;
}

void QvTerminalPool::destroyTerminal(QvVirtualTerminal* terminal)
{
    --m_live;
    delete terminal;
}

void QvTerminalPool::retireStaleIdle()
{
    if (m_recycleMs <= 0)
        return;
    // With a limit of 60000 ms at time 1000000, terminals last used before 940000 go; one used
    // exactly then stays.
    const int64_t oldest = QvDateTime::currentMSecsSinceEpoch() - m_recycleMs;
    std::erase_if(m_idle, [&](QvVirtualTerminal* terminal) {
        if (terminal->info().lastUsedMs >= oldest)
            return false;
        destroyTerminal(terminal);
        return true;
    });
}
