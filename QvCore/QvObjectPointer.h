#pragma once

#include <atomic>
#include <memory>

class QvObject;
class QvDebug;
class QvThread;

// The one block every weak pointer to an object shares; the object clears it when it dies.
struct QvObjectPointerData
{
    explicit QvObjectPointerData(QvObject* o) : object(o) {}
    std::atomic<QvObject*> object;
    // The object's thread, kept here too so that an emitter can tell without touching the object
    // whether it lives in the emitting thread (and so cannot die meanwhile).
    std::atomic<QvThread*> thread{nullptr};
};

class QvObjectPointer
{
public:
    QvObjectPointer() = default;
    explicit QvObjectPointer(std::shared_ptr<QvObjectPointerData> data) : m_data(std::move(data)) {}

    QvObject* object() const { return m_data ? m_data->object.load(std::memory_order_acquire) : nullptr; }
    explicit operator bool() const { return object() != nullptr; }
    // The object's thread as it was last set, null for an empty pointer; never touches the object.
    QvThread* thread() const { return m_data ? m_data->thread.load(std::memory_order_acquire) : nullptr; }

private:
    std::shared_ptr<QvObjectPointerData> m_data;
};

// Holds the application's global lock so that the guarded object cannot finish dying meanwhile.
class QvObjectPointerGuard
{
public:
    explicit QvObjectPointerGuard(QvObjectPointer* p);
    ~QvObjectPointerGuard();
    QvObjectPointerGuard(const QvObjectPointerGuard&) = delete;
    QvObjectPointerGuard& operator=(const QvObjectPointerGuard&) = delete;

    QvObject* object() const { return m_pointer->object(); }
    void unlock();
    void relock();

private:
    QvObjectPointer* m_pointer;
    bool m_locked = false;
};

QvDebug operator<<(QvDebug debug, const QvObjectPointer& pointer);
