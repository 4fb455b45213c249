/*
 * Declares a signal-emitting timer that can be stopped and restarted, and a helper that calls a
 * stored function once; both keep the id from startTimer and react in timerEvent.
 */
#pragma once

#include <functional>

#include "QvCore/QvObject.h"

// A repeating or single-shot timer of the thread that created it.
class QvTimer : public QvObject
{
public:
    explicit QvTimer(QvObject* parent = nullptr);
    ~QvTimer() override;

    void start(int ms);
    void stop();
    void restart();
    bool isActive() const { return m_id != 0; }
    bool isSingleShot() const { return m_singleShot; }
    void setSingleShot(bool singleShot) { m_singleShot = singleShot; }
    int interval() const { return m_interval; }

    static void singleShot(int ms, std::function<void()> fn);
    static void singleShot(int ms, QvObject* context, std::function<void()> fn);

    QvSignal<> timeout;

protected:
    void timerEvent(QvTimerEvent* e) override;

private:
    // 0 while stopped; the queue's ids begin at 1.
    int m_id = 0;
    // Survives stop(), so restart() can use it again.
    int m_interval = 0;
    bool m_singleShot = false;
};

// The object behind QvTimer::singleShot: fires once, then deletes itself.
class QvSingleTimer : public QvObject
{
public:
    QvSingleTimer(int ms, std::function<void()> fn, bool hasContext, QvObjectPointer context);

protected:
    void timerEvent(QvTimerEvent* e) override;

private:
    std::function<void()> m_fn;
    int m_id;
    // Tells a null m_context that was not given from one whose object has died.
    bool m_hasContext;
    QvObjectPointer m_context;
};
