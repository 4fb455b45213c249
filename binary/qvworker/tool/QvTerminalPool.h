#pragma once

// Lends virtual terminals to concurrent command lines of one agent task: at most a fixed number
// exist at once, an idle terminal is lent before a new one is made (the last one handed back
// first), a few idle ones are kept and the rest destroyed when they come back. The terminals live
// on the thread that acquires them, which is the thread of every call here.
#include "QvCore/QvMutex.h"
#include "QvCore/QvOptional.h"
#include "binary/qvworker/tool/QvVirtualTerminalConfig.h"

#include <memory>
#include <string>
#include <vector>

class QvVirtualTerminal;

class QvTerminalPool
{
public:
    // Below 1: no cap.
    explicit QvTerminalPool(int maxLive);
    // Destroys every terminal, the lent ones too: a run still going is cancelled and its
    // completion never comes.
    ~QvTerminalPool();
    QvTerminalPool(const QvTerminalPool&) = delete;
    QvTerminalPool& operator=(const QvTerminalPool&) = delete;

    // A terminal in `cwd` (empty: a reused terminal keeps its directory, a new one starts at the
    // root), or null with `error`.
    QvVirtualTerminal* acquire(const std::string& cwd, std::string& error);
    // Hands a lent terminal back; it may be destroyed here. Null is ignored.
    void release(QvVirtualTerminal* terminal);
    // Cancels the running command of every lent terminal; does not wait. How many were cancelled.
    int cancelAll();
    int liveCount() const;
    // For terminals created from now on.
    void setConfig(const QvVirtualTerminalConfig& c);
    // Idle terminals unused for longer than this are retired; 0 or less: kept however long.
    void setRecycleMs(int ms);
    int recycleMs() const;
    // Handed to the terminals created from now on, in place of the kernel's answer.
    void setLandlockAvailable(bool available);

    // Reads null once the pool is gone; for borrowers that may outlive it.
    std::weak_ptr<QvTerminalPool*> weakRef() const { return m_self; }

private:
    void destroyTerminal(QvVirtualTerminal* terminal);
    void retireStaleIdle();

    mutable QvMutex m_mutex;
    QvVirtualTerminalConfig m_config;
    std::vector<QvVirtualTerminal*> m_busy;
    std::vector<QvVirtualTerminal*> m_idle;
    int m_live = 0;
    int m_maxLive;
    int m_maxIdle = 2;
    int m_recycleMs = 0;
    // None: each terminal asks the kernel.
    QvOptional<bool> m_landlockAvailable;
    std::shared_ptr<QvTerminalPool*> m_self;
};
