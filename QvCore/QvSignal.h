#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "QvCore/QvAssert.h"
#include "QvCore/QvEvent.h"
#include "QvCore/QvObjectPointer.h"
#include "QvCore/QvVariant.h"

class QvObject;
class QvThread;

namespace Qv {
enum ConnectType : std::int32_t { Auto = 0, Direct = 1, Queued = 2, BlockingQueued = 3 };
}

// The callable a queued call carries to the receiving thread.
class QvBaseSlotCallback
{
public:
    virtual ~QvBaseSlotCallback() = default;
    virtual void invoke(QvObject* receiver, const std::vector<QvVariant>& args) = 0;
};

// A queued signal delivery or a posted function; it carries everything the receiving loop needs.
class QvAsyncSignalEvent : public QvEvent
{
public:
    QvAsyncSignalEvent() : QvEvent(AsyncSignal) {}
    ~QvAsyncSignalEvent() override { delete callback; }
    QvAsyncSignalEvent(const QvAsyncSignalEvent&) = delete;
    QvAsyncSignalEvent& operator=(const QvAsyncSignalEvent&) = delete;

    QvObject* sender = nullptr;
    bool hasReceiver = false;
    QvObjectPointer receiver;
    QvBaseSlotCallback* callback = nullptr;
    std::vector<QvVariant> args;
};

namespace qvsignal {

// An argument travels queued only when its type has a fixed variant type id.
template <class T>
inline constexpr bool is_packable_v = QvHasMetaTypeId<T>;

template <class... Args>
inline constexpr bool all_packable_v = (is_packable_v<Args> && ...);

template <class R, class T, class... SlotArgs>
auto make_slot_call(R (T::*slot)(SlotArgs...))
{
    return [slot](QvObject* receiver, auto&&... args) {
        (static_cast<T*>(receiver)->*slot)(std::forward<decltype(args)>(args)...);
    };
}

} // namespace qvsignal

template <class R, class... Args>
class QvSlotCallback;

template <class... Args>
class QvSlotCallback<void, Args...> : public QvBaseSlotCallback
{
public:
    QvSlotCallback(std::function<void(QvObject*, Args...)> slotCall, std::function<void(Args...)> func)
        : slotCall(std::move(slotCall)), func(std::move(func))
    {}

    void invoke(QvObject* receiver, const std::vector<QvVariant>& args) override
    {
        if constexpr (qvsignal::all_packable_v<Args...>) {
            call(receiver, args, std::index_sequence_for<Args...>{});
        } else {
            qvassert_log(__FILE__, __LINE__, "0");
        }
    }

    std::function<void(QvObject*, Args...)> slotCall;
    std::function<void(Args...)> func;

private:
    template <std::size_t... I>
    void call(QvObject* receiver, const std::vector<QvVariant>& args, std::index_sequence<I...>)
    {
        if (slotCall)
            slotCall(receiver, args[I].template valueRef<std::remove_cvref_t<Args>>()...);
        else
            func(args[I].template valueRef<std::remove_cvref_t<Args>>()...);
    }
};

template <class... Args>
struct QvConnect
{
    int id = 0;
    Qv::ConnectType type = Qv::Auto;
    bool hasReceiver = false;
    QvObjectPointer receiver;
    std::function<void(QvObject*, Args...)> slotCall;
    std::function<void(Args...)> func;
};

// What the template needs of objects, threads and the application, kept out of line.
class QvBaseSignal
{
public:
    QvBaseSignal() = default;
    virtual ~QvBaseSignal() = default;

    static QvThread* objectThread(QvObject* o);
    static void pushSender(QvThread* t, QvObject* o);
    static void popSender(QvThread* t);
    static QvThread* currentThread();
    // The caller's framework thread, or null for a thread the framework does not know.
    static QvThread* emittingThread();
    static bool isCurrentThread(QvObject* o);
    static bool isBlockSingals(QvObject* o);
    static QvObjectPointer guardPointer(QvObject* o);
    static void postEvent(QvObject* receiver, QvAsyncSignalEvent* e);
    // Posts while the guard holds the global lock, releases it, waits for delivery, deletes e.
    static void postEventAndWait(QvObject* receiver, QvAsyncSignalEvent* e, QvObjectPointerGuard& guard);
    static void postEvent(QvAsyncSignalEvent* e);
    static void packFailed(const char* file, int line);
    static void queuedRefused(const char* file, int line);
};

// The connections of one signal. An emit walks them in place: a connect during an emit appends
// (the emit's count was fixed when it began) and removals wait until no emit runs, so an emit
// copies nothing. Each emit in progress holds a reference, so a slot may destroy the signal itself.
template <class Connect>
class QvConnectList
{
public:
    struct Entry
    {
        std::shared_ptr<Connect> connect;
        bool foundDead = false; // an emit found the receiver gone
        bool removed = false; // dropped; erased once no emit runs
    };

    // The signal's own reference.
    struct Release
    {
        void operator()(QvConnectList* list) const { list->release(); }
    };

    void beginEmit()
    {
        ++m_references;
        ++m_emits;
    }
    // Drops the connections found dead among the first `count`, the ones the ending emit walked.
    void dropFoundDead(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].foundDead && !entries[i].removed) {
                entries[i].removed = true;
                m_hasRemoved = true;
            }
    }
    void endEmit()
    {
        --m_emits;
        if (release() && m_emits == 0 && m_hasRemoved) {
            std::erase_if(entries, [](const Entry& e) { return e.removed; });
            m_hasRemoved = false;
        }
    }
    // One more than the largest id of a connection not dropped, 0 without any.
    int nextId() const
    {
        int id = 0;
        for (const Entry& e : entries)
            if (!e.removed && e.connect->id >= id)
                id = e.connect->id + 1;
        return id;
    }

    std::vector<Entry> entries;

private:
    // False once the list is gone.
    bool release()
    {
        if (--m_references > 0)
            return true;
        delete this;
        return false;
    }

    int m_references = 1;
    int m_emits = 0;
    bool m_hasRemoved = false;
};

template <class... Args>
class QvSignal : public QvBaseSignal
{
public:
    using Connect = QvConnect<Args...>;
    using List = QvConnectList<Connect>;
    static constexpr bool packable = qvsignal::all_packable_v<Args...>;

    explicit QvSignal(QvObject* owner) : m_object(owner) {}
    QvSignal(const QvSignal&) = delete;
    QvSignal& operator=(const QvSignal&) = delete;

    void emit(Args... args)
    {
        if (isBlockSingals(m_object) || !m_connects)
            return;
        // From here on only locals: a slot may destroy the signal and its owner.
        List* list = m_connects.get();
        QvObject* const owner = m_object;
        const std::size_t count = list->entries.size();
        list->beginEmit();
        QvThread* self = nullptr;
        bool selfKnown = false;
        bool foundDead = false;
        for (std::size_t i = 0; i < count; ++i) {
            // Indexed anew each time: a slot's connect may have moved the entries.
            Connect* c = list->entries[i].connect.get();
            if (!c->hasReceiver) {
                if (c->type == Qv::Auto || c->type == Qv::Direct)
                    c->func(args...);
                else if (c->type == Qv::Queued)
                    QvBaseSignal::postEvent(makeEvent(owner, *c, args...));
                else
                    qvassert_log(__FILE__, __LINE__, "0");
                continue;
            }
            if (!selfKnown) {
                self = emittingThread();
                selfKnown = true;
            }
            if (self && c->receiver.thread() == self) {
                // It lives here, and only this thread can destroy it: no lock keeps it alive.
                QvObject* receiver = c->receiver.object();
                if (!receiver) {
                    list->entries[i].foundDead = foundDead = true;
                } else if (c->type == Qv::Auto || c->type == Qv::Direct || c->type == Qv::BlockingQueued) {
                    callDirect(self, owner, *c, receiver, args...);
                } else if (c->type == Qv::Queued) {
                    QvBaseSignal::postEvent(receiver, makeEvent(owner, *c, args...));
                } else {
                    qvassert_log(__FILE__, __LINE__, "0");
                }
                continue;
            }
            QvObjectPointerGuard guard(&c->receiver);
            QvObject* receiver = guard.object();
            if (!receiver) {
                list->entries[i].foundDead = foundDead = true;
                continue;
            }
            const bool sameThread = isCurrentThread(receiver);
            if (c->type == Qv::Direct || (sameThread && (c->type == Qv::Auto || c->type == Qv::BlockingQueued))) {
                guard.unlock();
                callDirect(self, owner, *c, receiver, args...);
            } else if (c->type == Qv::Auto || c->type == Qv::Queued) {
                QvBaseSignal::postEvent(receiver, makeEvent(owner, *c, args...));
            } else if (c->type == Qv::BlockingQueued) {
                postEventAndWait(receiver, makeEvent(owner, *c, args...), guard);
            } else {
                guard.unlock();
                qvassert_log(__FILE__, __LINE__, "0");
            }
        }
        if (foundDead)
            list->dropFoundDead(count);
        list->endEmit();
    }

    int addConnection(std::shared_ptr<Connect> c)
    {
        if (!packable && c->type != Qv::Auto && c->type != Qv::Direct)
            queuedRefused(__FILE__, __LINE__);
        if (!m_connects)
            m_connects.reset(new List);
        const int id = m_connects->nextId();
        c->id = id;
        m_connects->entries.push_back({std::move(c)});
        return id;
    }

protected:
    std::unique_ptr<List, typename List::Release> m_connects;
    QvObject* m_object;

private:
    template <class... A>
    static void callDirect(QvThread* self, QvObject* owner, const Connect& c, QvObject* receiver, A&... args)
    {
        pushSender(self, owner);
        if (c.slotCall)
            c.slotCall(receiver, args...);
        else
            c.func(args...);
        popSender(self);
    }

    static QvAsyncSignalEvent* makeEvent(QvObject* owner, const Connect& c, const std::remove_cvref_t<Args>&... args)
    {
        auto* e = new QvAsyncSignalEvent;
        e->sender = owner;
        e->hasReceiver = c.hasReceiver;
        e->receiver = c.receiver;
        if constexpr (packable) {
            e->args.reserve(sizeof...(Args));
            (e->args.push_back(QvVariant::fromValue(args)), ...);
        } else {
            packFailed(__FILE__, __LINE__);
        }
        if (c.slotCall)
            e->callback = new QvSlotCallback<void, Args...>(c.slotCall, nullptr);
        else
            e->callback = new QvSlotCallback<void, Args...>(nullptr, c.func);
        return e;
    }
};

// The type of every object's destroyed signal: always delivered directly, in the dying thread.
class QvSignalDestory : public QvSignal<QvObject*>
{
public:
    using QvSignal<QvObject*>::QvSignal;
    void emitDestory();
};

template <class... Args, class T, class R, class... SlotArgs>
int connect(QvSignal<Args...>* signal, T* receiver, R (T::*slot)(SlotArgs...), Qv::ConnectType type = Qv::Auto)
{
    auto c = std::make_shared<QvConnect<Args...>>();
    c->type = type;
    c->hasReceiver = true;
    c->receiver = QvBaseSignal::guardPointer(receiver);
    c->slotCall = qvsignal::make_slot_call(slot);
    return signal->addConnection(std::move(c));
}

template <class... Args, class F>
requires(!std::is_member_function_pointer_v<F>) int connect(
    QvSignal<Args...>* signal, QvObject* context, F functor, Qv::ConnectType type = Qv::Auto)
{
    auto c = std::make_shared<QvConnect<Args...>>();
    c->type = type;
    c->hasReceiver = true;
    c->receiver = QvBaseSignal::guardPointer(context);
    c->func = std::move(functor);
    return signal->addConnection(std::move(c));
}

template <class... Args, class F>
requires(!std::is_convertible_v<F, QvObject*> && std::is_invocable_v<F&, Args...>) int connect(
    QvSignal<Args...>* signal, F functor, Qv::ConnectType type = Qv::Auto)
{
    auto c = std::make_shared<QvConnect<Args...>>();
    c->type = type;
    c->func = std::move(functor);
    return signal->addConnection(std::move(c));
}
