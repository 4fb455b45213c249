/*
 * Declares the base class whose objects know their class at run time, belong to a parent and a
 * thread, and receive events. Class identity rests on one static QvObjectMeta per class, linked to
 * its parent's record; the virtual meta() selects the record of the real class. A subclass without
 * QV_META_DECLARE reports the name of its nearest ancestor that has a record. Events enter through
 * event(), which sorts them into the narrower virtual handlers.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QvCore/QvEvent.h"
#include "QvCore/QvObjectPointer.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvVariant.h"

class QvDebug;
class QvThread;

// The record of one class behind className() and inherits().
struct QvObjectMeta
{
    QvObjectMeta(const std::string& className, const QvObjectMeta* parent) : className(className), parent(parent) {}
    bool isChildOf(const QvObjectMeta* other) const;

    const std::string className;
    // Null only at the root record; this ends the walks in isChildOf and inherits.
    const QvObjectMeta* const parent;
};

// Gives a class a meta record of its own; pair it with QV_META_DEFINE in the class's source.
#define QV_META_DECLARE                                                                                                \
public:                                                                                                                \
    static const QvObjectMeta staticMeta;                                                                              \
    static const QvObjectMeta* metaObject() { return &staticMeta; }                                                    \
    const QvObjectMeta* meta() const override { return &staticMeta; }                                                  \
                                                                                                                       \
private:

// Only the address of the parent's record is taken, so it does not matter which of the two static
// records is constructed first.
#define QV_META_DEFINE(Class, Parent) const QvObjectMeta Class::staticMeta(#Class, Parent::metaObject())

class QvObject
{
public:
    // Tag that selects the constructor which does not need qvApp.
    enum MainThreadInit { MainThread };

    explicit QvObject(QvObject* parent = nullptr);
    explicit QvObject(MainThreadInit);
    virtual ~QvObject();
    QvObject(const QvObject&) = delete;
    QvObject& operator=(const QvObject&) = delete;

    static const QvObjectMeta staticMeta;
    static const QvObjectMeta* metaObject() { return &staticMeta; }
    virtual const QvObjectMeta* meta() const;
    virtual void setProperty(const std::string& name, const QvVariant& value);
    virtual QvVariant property(const std::string& name) const;
    virtual bool event(QvEvent* e);
    virtual bool eventFilter(QvObject* watched, QvEvent* e);
    virtual void timerEvent(QvTimerEvent* e);
    virtual void customEvent(QvEvent* e);
    virtual void childEvent(QvChildEvent* e);

    void setParent(QvObject* p);
    // These two change only this object's list and send the child event; the child's own parent
    // pointer stays as it is. Use setParent to change both sides.
    void addChild(QvObject* obj);
    void removeChild(QvObject* obj);
    bool hasChild(QvObject* obj) const;
    QvObject* parent() const { return m_parent; }
    const std::vector<QvObject*>& children() const { return m_children; }
    // Atomic because other threads may ask while moveToThread or destruction changes it.
    QvThread* thread() const { return m_thread.load(std::memory_order_acquire); }

    void setObjectName(const std::string& name);
    std::string objectName() const;
    void blockSignals(bool block) { m_blockSignals.store(block, std::memory_order_relaxed); }
    bool isBlockSignals() const { return m_blockSignals.load(std::memory_order_relaxed); }

    std::string className() const { return meta()->className; }
    bool inherits(const char* name) const;

    void installEventFilter(QvObject* filter);
    void removeEventFilter(QvObject* filter);
    // Returns true as soon as one filter claims the event; the filters after it do not see it.
    bool applyEventFilters(QvEvent* e);

    void moveToThread(QvThread* thread);
    int startTimer(int ms);
    void killTimer(int id);
    void deleteLater();
    QvObject* sender() const;
    // The result shares ownership of the guard block, not of the object, so it can outlive the
    // object and then reads null.
    QvObjectPointer guardPointer() const { return QvObjectPointer(m_guard); }

    QvSignalDestory destroyed;

protected:
    // Updates the member and the guard block's copy together; storing to m_thread alone would
    // leave weak pointers with the old thread.
    void setAffinity(QvThread* thread);
    void deleteChildren();
    // Makes weak pointers read null; a subclass whose destructor tears down what senders
    // use (a thread's queue) calls it first, so no sender gets in after that.
    void releaseGuardPointer();

private:
    void clearGuardPointer();

    // Null while the object has no name.
    std::unique_ptr<std::string> m_name;
    QvObject* m_parent = nullptr;
    std::atomic<QvThread*> m_thread{nullptr};
    std::atomic<bool> m_blockSignals{false};
    // Timers started through startTimer and not killed; without any, destruction skips the
    // thread's timer list.
    int m_timerCount = 0;
    std::vector<QvObject*> m_children;
    std::shared_ptr<QvObjectPointerData> m_guard;
    // Allocated by the first setProperty, so objects without properties pay for one pointer.
    std::unique_ptr<std::map<std::string, QvVariant>> m_properties;
    std::vector<QvObject*> m_filters;
};

QvDebug operator<<(QvDebug debug, const QvObject* object);
