/*
 * Checks how signals deliver to slots: on the spot, through the event queue of the receiver's
 * thread, or queued with the emitter waiting. Emitter offers signals of several argument types,
 * and Receiver records what arrives. Queued calls for the main thread run when a test pumps its
 * loop with processEvents() or pumpUntil(), so results are often checked before and after that
 * step. Further tests destroy receivers, emitters or a thread object while calls are under way,
 * and the last ones cover misuse that must end the process and handlers that throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetPack.h"
#include "tests/common/QvTestLogSink.h"
#include "tests/common/QvTestLoop.h"

namespace {

class Emitter : public QvObject
{
public:
    using QvObject::QvObject;
    QvSignal<> ping{this};
    QvSignal<int> number{this};
    QvSignal<const std::string&> text{this};
    // A QvObject* argument is not registered with QvVariant, so this signal cannot be queued; the
    // death tests rely on that.
    QvSignal<QvObject*> objectSignal{this};
};

// The three vectors filled by onNumber() grow together, so one index describes one call. They have
// no lock: while the object lives in a worker, they are to be read in that thread.
class Receiver : public QvObject
{
public:
    using QvObject::QvObject;
    void onNumber(int n)
    {
        numbers.push_back(n);
        senders.push_back(sender());
        threads.push_back(QvThread::currentThreadId());
    }
    void onText(const std::string& s) { texts.push_back(s); }

    std::vector<int> numbers;
    std::vector<QvObject*> senders;
    std::vector<std::thread::id> threads;
    std::vector<std::string> texts;
};

// Deletes an object that lives in another thread from its own thread and waits until it is gone.
void destroyInItsThread(QvObject* obj)
{
    // The guard is taken first, because the object's own thread may delete it at any moment after
    // deleteLater(), and obj must not be touched from then on.
    QvObjectPointer ptr = obj->guardPointer();
    obj->deleteLater();
    ASSERT_TRUE(pumpUntil([&] { return !ptr; }));
}

TEST(QvSignal, ConnectionIdsGrowAndComeBackAfterTheLargestIsDropped)
{
    Emitter e;
    Receiver keep;
    auto* dying = new Receiver;
    EXPECT_EQ(connect(&e.number, &keep, &Receiver::onNumber), 0);
    EXPECT_EQ(connect(&e.number, [](int) {}), 1);
    EXPECT_EQ(connect(&e.number, dying, &Receiver::onNumber), 2);
    delete dying;
    // This emit drops the dead receiver's connection, id 2. The next id is the largest remaining
    // one plus one, so 1 + 1 gives 2 again.
    e.number.emit(1);
    EXPECT_EQ(connect(&e.number, &keep, &Receiver::onNumber), 2);

    Emitter other;
    auto* r = new Receiver;
    connect(&other.ping, r, [] {});
    connect(&other.ping, r, [] {});
    delete r;
    // Both connections are dropped here, and with an empty list the ids start again at 0.
    other.ping.emit();
    EXPECT_EQ(connect(&other.ping, [] {}), 0);
}

TEST(QvSignal, BlockedOwnerDeliversNothingOfAnyKind)
{
    Emitter e;
    Receiver r;
    int calls = 0;
    connect(&e.number, &r, &Receiver::onNumber);
    connect(&e.number, [&](int) { ++calls; });
    connect(
        &e.number, [&](int) { ++calls; }, Qv::Queued);
    e.blockSignals(true);
    e.number.emit(7);
    // Running the queue shows that the blocked emit did not merely postpone the queued call.
    qvApp->processEvents();
    EXPECT_TRUE(r.numbers.empty());
    EXPECT_EQ(calls, 0);
    e.blockSignals(false);
    e.number.emit(8);
    qvApp->processEvents();
    EXPECT_EQ(r.numbers, std::vector<int>{8});
    EXPECT_EQ(calls, 2);
}

TEST(QvSignal, EmitWorksOnASnapshot)
{
    Emitter e;
    std::vector<std::string> log;
    // A slot that blocks the owner does not stop the rest of this emit.
    connect(&e.ping, [&] {
        log.push_back("block");
        e.blockSignals(true);
    });
    // A connection made during an emit is first delivered by the next one.
    connect(&e.ping, [&] {
        log.push_back("adder");
        // Both emits reach this check with 2 entries logged, so both add a connection. The second
        // emit delivers just the one made during the first, hence a single "added".
        if (log.size() < 3)
            connect(&e.ping, [&] { log.push_back("added"); });
    });
    e.ping.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"block", "adder"}));
    e.blockSignals(false);
    log.clear();
    e.ping.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"block", "adder", "added"}));
}

TEST(QvSignal, DeadReceiversAreSkippedAndDropped)
{
    Emitter e;
    auto* first = new Receiver;
    auto* second = new Receiver;
    int survivorCalls = 0;
    connect(&e.ping, first, [&] { delete second; });
    connect(&e.ping, second, [] { FAIL() << "receiver destroyed by an earlier slot was called"; });
    connect(&e.ping, [&] { ++survivorCalls; });
    e.ping.emit();
    // The first receiver has to be gone before the second emit, or its slot would delete the
    // second one again.
    delete first;
    e.ping.emit();
    EXPECT_EQ(survivorCalls, 2);
    // Both dead connections are gone: the next id follows the survivor's id 2.
    EXPECT_EQ(connect(&e.ping, [] {}), 3);
}

TEST(QvSignal, NestedEmitDeliversToTheConnectionsPresentThen)
{
    Emitter e;
    auto* dying = new Receiver;
    std::vector<int> seen;
    connect(&e.number, [&](int depth) {
        seen.push_back(depth);
        if (depth == 0) {
            // The outer emit has logged 0 by now. The nested one logs 1 and 101, passing over the
            // dead receiver, and then the outer one resumes with 100.
            delete dying;
            e.number.emit(1);
        }
    });
    connect(&e.number, dying, [](int) {});
    connect(&e.number, [&](int depth) { seen.push_back(100 + depth); });
    e.number.emit(0);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 101, 100}));
    EXPECT_EQ(connect(&e.number, [](int) {}), 3);
}

TEST(QvSignal, ConnectionsMadeDuringAnEmitWaitForTheNextEvenWhenTheListGrows)
{
    Emitter e;
    Receiver r;
    std::vector<int> order;
    connect(&e.number, [&](int) {
        order.push_back(0);
        // The list grows from 3 to 103 entries while the emit is still walking it. A -1 after the
        // first emit would mean that a new connection was called too early.
        for (int i = 0; i < 100; ++i)
            connect(&e.number, [&](int) { order.push_back(-1); });
    });
    connect(&e.number, &r, [&](int) { order.push_back(1); });
    connect(&e.number, [&](int) { order.push_back(2); });
    e.number.emit(0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    order.clear();
    e.number.emit(0);
    std::vector<int> expected{0, 1, 2};
    // The second emit calls the 3 old slots and the 100 added by the first emit; the 100 that slot
    // 0 adds meanwhile have to wait again.
    expected.resize(103, -1);
    EXPECT_EQ(order, expected);
}

TEST(QvSignal, ASlotMayDestroyTheEmitterAndTheRestOfTheEmitStillRuns)
{
    auto* e = new Emitter;
    Receiver r;
    auto* gone = new Receiver;
    int freeCalls = 0;
    connect(&e->number, gone, [](int) {});
    // The slots after this one and the argument 3 are still needed once e is gone, so the emit
    // must not depend on the signal object from here on.
    connect(&e->number, [&](int) { delete e; });
    connect(&e->number, [&](int n) { freeCalls += n; });
    connect(&e->number, &r, &Receiver::onNumber);
    connect(&e->number, &r, &Receiver::onNumber, Qv::Queued);
    delete gone;
    e->number.emit(3);
    EXPECT_EQ(freeCalls, 3);
    EXPECT_EQ(r.numbers, std::vector<int>{3});
    // The queued call was posted when the emitter no longer existed; it still runs and adds the
    // second 3.
    qvApp->processEvents();
    EXPECT_EQ(r.numbers, (std::vector<int>{3, 3}));
}

TEST(QvSignal, AConnectionDroppedByANestedEmitFreesItsIdAndOnlyItGoes)
{
    Emitter e;
    auto* dying = new Receiver;
    int madeInOuter = -1;
    std::vector<int> late;
    // Both slots act at depth 0 alone, so the nesting ends after one level, and the later emit(5)
    // neither nests nor connects.
    connect(&e.number, [&](int depth) {
        if (depth == 0)
            e.number.emit(1);
    });
    connect(&e.number, [&](int depth) {
        if (depth == 0)
            madeInOuter = connect(&e.number, [&](int d) { late.push_back(d); });
    });
    connect(&e.number, dying, [](int) {});
    delete dying;
    e.number.emit(0);
    // The inner emit dropped the dead connection, id 2, when it ended: the id came back at once.
    EXPECT_EQ(madeInOuter, 2);
    EXPECT_TRUE(late.empty());
    // The outer emit found the old connection dead as well, and dropped that one, not its namesake.
    e.number.emit(5);
    EXPECT_EQ(late, std::vector<int>{5});
}

TEST(QvSignal, DeliveryToReceiversOfTheEmittingThreadTakesNoGlobalLock)
{
    Emitter e;
    Receiver r;
    connect(&e.number, &r, &Receiver::onNumber);
    connect(&e.number, &r, &Receiver::onNumber, Qv::Queued);
    QvThread::currentThread(); // the emitting thread is known before the lock is taken
    std::atomic<bool> held{false};
    std::atomic<bool> emitted{false};
    bool emittedWhileHeld = false;
    std::thread holder([&] {
        qvApp->globalLock();
        held = true;
        // The lock is kept until the emit is through, or for at most 5000 naps of 1 ms, so an emit
        // that needed the lock would fail the test instead of hanging it.
        for (int i = 0; i < 5000 && !emitted; ++i)
            QvThread::msleep(1);
        // Read before the unlock: an emit stuck on the lock could not have set the flag yet.
        emittedWhileHeld = emitted;
        qvApp->globalUnlock();
    });
    while (!held)
        QvThread::msleep(1);
    e.number.emit(6);
    emitted = true;
    holder.join();
    EXPECT_TRUE(emittedWhileHeld);
    qvApp->processEvents();
    EXPECT_EQ(r.numbers, (std::vector<int>{6, 6}));
}

TEST(QvSignal, QueuedToTheEmittingThreadRunsOnTheNextPassWithTheSender)
{
    Emitter e;
    Receiver r;
    connect(&e.number, &r, &Receiver::onNumber, Qv::Queued);
    int freeCalls = 0;
    connect(
        &e.number, [&](int) { ++freeCalls; }, Qv::Queued);
    e.number.emit(5);
    EXPECT_TRUE(r.numbers.empty());
    EXPECT_EQ(freeCalls, 0);
    qvApp->processEvents();
    EXPECT_EQ(r.numbers, std::vector<int>{5});
    EXPECT_EQ(r.senders, std::vector<QvObject*>{&e});
    EXPECT_EQ(freeCalls, 1);
    EXPECT_EQ(r.sender(), nullptr);
}

TEST(QvSignal, DirectAndBlockingToTheSameThreadRunDuringTheEmit)
{
    Emitter e;
    Receiver r;
    connect(&e.number, &r, &Receiver::onNumber, Qv::Direct);
    // A thread waiting for a call in its own queue would never wake, so the blocking kind must run
    // on the spot here.
    connect(&e.number, &r, &Receiver::onNumber, Qv::BlockingQueued);
    connect(&e.number, &r, &Receiver::onNumber, Qv::Auto);
    e.number.emit(2);
    EXPECT_EQ(r.numbers, (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(r.senders, (std::vector<QvObject*>{&e, &e, &e}));
}

TEST(QvSignal, QueuedStringArgumentIsACopy)
{
    Emitter e;
    Receiver r;
    connect(&e.text, &r, &Receiver::onText, Qv::Queued);
    std::string s = "before";
    e.text.emit(s);
    // The signal passes a const reference, so the queued call must hold its own string, or the
    // slot would see this change.
    s = "after";
    qvApp->processEvents();
    EXPECT_EQ(r.texts, std::vector<std::string>{"before"});
}

// The fixed type 3 shows that the virtual call still reaches the derived packet after its trip
// through the queue.
struct EchoPack : QvNetPack
{
    int packetType() const override { return 3; }
};

TEST(QvSignal, PacketsTravelQueuedAndLiveUntilTheCallIsGone)
{
    EXPECT_EQ(qvMetaTypeId<std::shared_ptr<QvNetPack>>(), 16);
    QvObject owner;
    QvSignal<unsigned long, std::shared_ptr<QvNetPack>> received(&owner);
    QvObject r;
    std::vector<std::pair<unsigned long, int>> got;
    connect(
        &received, &r,
        [&](unsigned long conn, std::shared_ptr<QvNetPack> pack) { got.emplace_back(conn, pack->packetType()); },
        Qv::Queued);
    // Watches the packet without keeping it alive. After the inner block the pending call alone
    // owns it, and once that call has run the packet must be gone.
    std::weak_ptr<QvNetPack> weak;
    {
        auto pack = std::make_shared<EchoPack>();
        weak = pack;
        received.emit(12, pack);
    }
    EXPECT_FALSE(weak.expired());
    qvApp->processEvents();
    EXPECT_EQ(got, (std::vector<std::pair<unsigned long, int>>{{12, 3}}));
    EXPECT_TRUE(weak.expired());
}

// A receiver living in a running worker thread; it is destroyed there after the test.
class QvSignalCrossThread : public ::testing::Test
{
protected:
    void SetUp() override
    {
        r = new Receiver;
        r->moveToThread(&worker.thread);
        // Tells TearDown() whether a test has already destroyed r, which the raw pointer cannot.
        alive = r->guardPointer();
    }
    // The receiver is deleted in the worker's thread, and the wait comes before the fixture's
    // members are destroyed. If a test deleted it, the guard is null and nothing is left to do.
    void TearDown() override
    {
        if (QvObject* o = alive.object())
            destroyInItsThread(o);
    }

    WorkerThread worker;
    Emitter e;
    Receiver* r = nullptr;
    QvObjectPointer alive;
};

TEST_F(QvSignalCrossThread, AutoAcrossThreadsIsQueuedToTheReceiversThread)
{
    std::atomic<int> count{0};
    connect(&e.number, r, &Receiver::onNumber);
    // Connected after onNumber() and served by the same queue, so a count of 100 means that
    // onNumber() has run 100 times too.
    connect(&e.number, r, [&](int) { ++count; });
    for (int i = 0; i < 100; ++i)
        e.number.emit(i);
    ASSERT_TRUE(pumpUntil([&] { return count == 100; }));
    // The recorded vectors belong to the worker, so they are checked there. The wait for 101 makes
    // sure that the check has run before the test ends and its captured locals disappear.
    runOnObject(r, [&] {
        std::vector<int> expected;
        for (int i = 0; i < 100; ++i)
            expected.push_back(i);
        EXPECT_EQ(r->numbers, expected);
        for (std::size_t i = 0; i < r->senders.size(); ++i) {
            EXPECT_EQ(r->senders[i], &e);
            EXPECT_EQ(r->threads[i], worker.thread.id());
        }
        ++count;
    });
    ASSERT_TRUE(pumpUntil([&] { return count == 101; }));
}

TEST_F(QvSignalCrossThread, DirectAcrossThreadsRunsInTheEmittingThread)
{
    std::thread::id ranIn;
    QvObject* senderSeen = nullptr;
    connect(
        &e.ping, r,
        [&] {
            ranIn = QvThread::currentThreadId();
            // The receiver lives elsewhere: its thread's sender stack is not the one pushed.
            senderSeen = r->sender();
        },
        Qv::Direct);
    e.ping.emit();
    EXPECT_EQ(ranIn, QvThread::currentThreadId());
    EXPECT_EQ(senderSeen, nullptr);
}

TEST_F(QvSignalCrossThread, BlockingQueuedReturnsAfterTheSlotRanInTheReceiversThread)
{
    Receiver mainReceiver;
    Emitter* inner = nullptr;
    // A plain bool is enough, because the blocking emit returns after the slot has run, so the two
    // threads do not touch it at the same time.
    bool slotDone = false;
    connect(
        &e.number, r,
        [&](int n) {
            // The slot may emit with receivers without blocking; this one queues back to main.
            Emitter local;
            inner = &local;
            // The default kind queues this call, as mainReceiver lives in the main thread. That
            // thread is still waiting in its own emit, so the 40 (4 * 10) stays pending until
            // processEvents(), when local has long been destroyed.
            connect(&local.number, &mainReceiver, &Receiver::onNumber);
            local.number.emit(n * 10);
            inner = nullptr;
            slotDone = true;
        },
        Qv::BlockingQueued);
    connect(&e.number, r, &Receiver::onNumber, Qv::BlockingQueued);
    e.number.emit(4);
    EXPECT_TRUE(slotDone);
    EXPECT_EQ(inner, nullptr);
    EXPECT_TRUE(mainReceiver.numbers.empty());
    qvApp->processEvents();
    EXPECT_EQ(mainReceiver.numbers, std::vector<int>{40});
    std::atomic<bool> checked{false};
    runOnObject(r, [&] {
        EXPECT_EQ(r->numbers, std::vector<int>{4});
        EXPECT_EQ(r->senders, std::vector<QvObject*>{&e});
        checked = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return checked.load(); }));
}

TEST_F(QvSignalCrossThread, BlockingEmitterIsReleasedWhenTheReceiverDiesBeforeDelivery)
{
    std::atomic<bool> called{false};
    std::atomic<bool> emitting{false};
    connect(
        &e.ping, r, [&] { called = true; }, Qv::BlockingQueued);
    // Keep the worker busy until the blocking call is queued behind, then destroy the receiver.
    runOnObject(r, [&] {
        while (!emitting)
            QvThread::msleep(1);
        // Gives the emitter time to queue its call behind this one. Should the pause be too short,
        // the emit meets a dead receiver and the slot is still not called.
        QvThread::msleep(30);
        delete r;
    });
    std::thread emitter([&] {
        emitting = true;
        e.ping.emit();
    });
    // This join is part of the check: an emitter that was not released would hang here.
    emitter.join();
    EXPECT_FALSE(called);
}

TEST(QvSignal, BlockingEmitterIsReleasedWhenTheThreadObjectDiesWithTheCallQueued)
{
    auto* idle = new QvThread; // never started: its queue is only emptied by its destruction
    // Living in itself, the thread object is a receiver whose calls go to a queue that nobody
    // runs.
    idle->moveToThread(idle);
    Emitter e;
    std::atomic<bool> called{false};
    std::atomic<bool> emitting{false};
    std::atomic<bool> returned{false};
    connect(
        &e.ping, idle, [&] { called = true; }, Qv::BlockingQueued);
    std::thread emitter([&] {
        emitting = true;
        e.ping.emit();
        returned = true;
    });
    while (!emitting)
        QvThread::msleep(1);
    QvThread::msleep(30);
    EXPECT_FALSE(returned);
    // Destroying the thread object discards the queued call, which has to wake the emitter without
    // running the slot.
    delete idle;
    emitter.join();
    EXPECT_FALSE(called);
}

TEST(QvSignal, SignalsEmittedFromAForeignThreadPushNoSender)
{
    Emitter e;
    Receiver r;
    // Starts non-null, so a null afterwards proves both that the slot ran and that it saw no
    // sender.
    QvObject* seen = &r;
    connect(
        &e.ping, &r, [&] { seen = r.sender(); }, Qv::Direct);
    std::thread foreign([&] { e.ping.emit(); });
    foreign.join();
    EXPECT_EQ(seen, nullptr);
}

using QvSignalDeathTest = ::testing::Test;

TEST_F(QvSignalDeathTest, QueuedKindsOfUnpackableSignalsAreRefusedAtConnect)
{
    Emitter e;
    Receiver r;
    // An explicitly queued kind will need packed arguments in any case, so connect() itself
    // refuses it, with or without a receiver.
    EXPECT_QV_DEATH(connect(
                        &e.objectSignal, &r, [](QvObject*) {}, Qv::Queued),
        "Queued/BlockingQueued connections require all signal argument types to be registered with QvVariant");
    EXPECT_QV_DEATH(connect(
                        &e.objectSignal, [](QvObject*) {}, Qv::BlockingQueued),
        "registered with QvVariant");
    // A direct call needs no packing. Id 0 shows that the refused attempts left no connection
    // behind.
    EXPECT_EQ(connect(
                  &e.objectSignal, &r, [](QvObject*) {}, Qv::Direct),
        0);
}

TEST_F(QvSignalDeathTest, AutoOfAnUnpackableSignalAcrossThreadsFailsAtEmit)
{
    // Auto may still turn out to be direct, so connect() accepts it. The emit is what finds the
    // receiver in another thread and has to pack the arguments.
    EXPECT_QV_DEATH(
        {
            WorkerThread worker;
            Emitter e;
            auto* r = new Receiver;
            r->moveToThread(&worker.thread);
            connect(&e.objectSignal, r, [](QvObject*) {});
            e.objectSignal.emit(&e);
        },
        "packFunc called with unregistered argument types");
}

TEST_F(QvSignalDeathTest, BlockingWithoutReceiverAndUnknownKindsFailAtEmit)
{
    // Without a receiver there is no thread whose queue the emitter could wait on. The pattern
    // matches a number in parentheses followed by ": 0".
    EXPECT_QV_DEATH(
        {
            Emitter e;
            connect(
                &e.ping, [] {}, Qv::BlockingQueued);
            e.ping.emit();
        },
        "\\([0-9]+\\): 0");
    EXPECT_QV_DEATH(
        {
            Emitter e;
            Receiver r;
            connect(
                &e.ping, &r, [] {}, static_cast<Qv::ConnectType>(7));
            e.ping.emit();
        },
        "\\([0-9]+\\): 0");
}

} // namespace

class ThrowingTimer : public QvObject
{
public:
    ThrowingTimer() : QvObject(nullptr), m_id(startTimer(1)) {}

protected:
    void timerEvent(QvTimerEvent*) override
    {
        // The timer is stopped before the throw, since nothing after it would run and the timer
        // would go on firing and throwing.
        killTimer(m_id);
        throw std::runtime_error("timer failed");
    }

private:
    int m_id;
};

TEST(QvSignal, AThrowingHandlerIsLoggedAndTheLoopGoesOn)
{
    QvTestLogSink log;
    Emitter e;
    std::vector<int> seen;
    connect(
        &e.number,
        [&](int n) {
            // The first queued call throws and the second records its number, so a 2 in seen shows
            // that the loop went on to the next call.
            if (n == 1)
                throw std::runtime_error("queued slot failed");
            seen.push_back(n);
        },
        Qv::Queued);
    ThrowingTimer timer;
    e.number.emit(1);
    e.number.emit(2);
    // The wait covers both failures, the queued slot's and the timer's, without assuming which of
    // them comes first.
    ASSERT_TRUE(pumpUntil([&] { return !seen.empty() && log.holds("timer failed"); }, 30000));
    EXPECT_EQ(seen, std::vector<int>{2});
    EXPECT_TRUE(log.holds("an event handler threw: queued slot failed"));
}
