/*
 * Checks the object base class: parent and child lists, destruction order, events and filters,
 * weak pointers, class records and thread affinity. Probe objects write what happens to them into
 * a journal owned by the test, which is then compared as a whole, so both missing and extra steps
 * show. Tests that cross threads run code on a worker, pump the main loop until an atomic flag or
 * a weak pointer changes, and only then read the plain variables the other thread wrote.
 * Programming errors are run in death tests, matched by the text of the failed assertion.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KernelTestSupport.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvEventLoop.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvNetObject.h"
#include "QvOTA/QvOTADriverNormal.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestUtil.h"

namespace {

// Records what happens to it in a shared journal.
class Probe : public QvObject
{
public:
    Probe(std::vector<std::string>* journal, std::string name, QvObject* parent = nullptr)
        : QvObject(parent), m_journal(journal), m_name(std::move(name))
    {}
    ~Probe() override { m_journal->push_back("~" + m_name); }

    void childEvent(QvChildEvent* e) override
    {
        // Anything other than ChildAdded is noted as a removal.
        m_journal->push_back(m_name + (e->type() == QvEvent::ChildAdded ? " +" : " -"));
    }
    void customEvent(QvEvent* e) override { m_journal->push_back(m_name + " custom " + std::to_string(e->type())); }
    bool eventFilter(QvObject*, QvEvent* e) override
    {
        m_journal->push_back(m_name + " filter " + std::to_string(e->type()));
        // True ends the delivery: later filters and the target itself do not see the event.
        // EventsAndFilters switches this on for its first filter.
        return consume;
    }

    bool consume = false;

private:
    std::vector<std::string>* m_journal;
    std::string m_name;
};

TEST(QvObject, SetParentToTheSameParentRemovesAndAppendsAgain)
{
    std::vector<std::string> journal;
    Probe parent(&journal, "p");
    // Declared after the parent, so a is destroyed first and leaves the list by itself; b is on
    // the heap and is left for the parent to delete.
    QvObject a(&parent);
    auto* b = new QvObject(&parent);
    EXPECT_EQ(parent.children(), (std::vector<QvObject*>{&a, b}));
    journal.clear();
    // Setting the same parent is not a no-op: the child is taken out and appended, so the order
    // {a, b} becomes {b, a} and the parent gets both child events.
    a.setParent(&parent);
    EXPECT_EQ(journal, (std::vector<std::string>{"p -", "p +"}));
    EXPECT_EQ(parent.children(), (std::vector<QvObject*>{b, &a}));
    EXPECT_TRUE(parent.hasChild(&a));
    EXPECT_FALSE(a.hasChild(&parent));
    a.setParent(nullptr);
    EXPECT_EQ(a.parent(), nullptr);
}

TEST(QvObject, ChildrenDieInListOrderBeforeTheParentsDestroyedSignal)
{
    std::vector<std::string> journal;
    auto* parent = new Probe(&journal, "p");
    auto* first = new Probe(&journal, "c1", parent);
    new Probe(&journal, "c2", parent);
    new Probe(&journal, "grandchild", first);
    connect(&parent->destroyed, [&](QvObject* o) {
        journal.push_back("destroyed");
        EXPECT_EQ(o, parent);
    });
    // Drops the "+" entries written while the tree was built.
    journal.clear();
    delete parent;
    // A derived destructor body runs before the base destructor that deletes the children, hence
    // "~p" before "~c1" and "~c1" before "~grandchild". No "-" entries come from p, since its
    // childEvent override is no longer reached once its own part is gone.
    EXPECT_EQ(journal, (std::vector<std::string>{"~p", "~c1", "~grandchild", "~c2", "destroyed"}));
}

TEST(QvObject, DestroyedIsDeliveredSynchronouslyInTheDyingThread)
{
    WorkerThread worker;
    QvObject listener; // lives in the main thread
    std::thread::id ranIn;
    QvObject* argument = nullptr;
    std::atomic<bool> done{false};
    QvObject* dying = nullptr;
    runOnThread(&worker.thread, [&] {
        // Created on the worker and so bound to it, while the listener belongs to the main thread.
        // A delivery queued to the listener's thread would record the main thread's id.
        dying = new QvObject;
        connect(&dying->destroyed, &listener, [&](QvObject* o) {
            ranIn = QvThread::currentThreadId();
            argument = o;
        });
        QvObject* self = dying;
        delete dying;
        EXPECT_EQ(argument, self);
        // Set last: the main thread reads ranIn only after it has seen this flag.
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    EXPECT_EQ(ranIn, worker.thread.id());
}

TEST(QvObject, DestroyedSkipsBlockedOwnersAndTheObjectsOwnReceivers)
{
    int calls = 0;
    auto* blocked = new QvObject;
    connect(&blocked->destroyed, [&](QvObject*) { ++calls; });
    blocked->blockSignals(true);
    delete blocked;
    EXPECT_EQ(calls, 0);

    auto* self = new QvObject;
    auto* child = new QvObject(self);
    // An object cannot receive its own destroyed signal, and neither can its child, which is
    // deleted before the signal is sent. The count therefore stays at 0 through both halves of the
    // test.
    connect(&self->destroyed, self, [&](QvObject*) { ++calls; });
    connect(&self->destroyed, child, [&](QvObject*) { ++calls; });
    delete self;
    EXPECT_EQ(calls, 0);
}

TEST(QvObject, PropertiesAndNames)
{
    QvObject o;
    EXPECT_FALSE(o.property("missing").isValid());
    o.setProperty("answer", QvVariant(42));
    EXPECT_EQ(o.property("answer").toInt(), 42);
    // Storing an invalid variant clears the property; doing so for a name that was never set is
    // harmless.
    o.setProperty("answer", QvVariant());
    EXPECT_FALSE(o.property("answer").isValid());
    o.setProperty("never", QvVariant());
    EXPECT_FALSE(o.property("never").isValid());

    EXPECT_EQ(o.objectName(), "");
    o.setObjectName("worker");
    EXPECT_EQ(o.objectName(), "worker");
    o.setObjectName("");
    EXPECT_EQ(o.objectName(), "");
}

TEST(QvObject, EventsAndFilters)
{
    std::vector<std::string> journal;
    Probe target(&journal, "t");
    Probe first(&journal, "f1");
    Probe second(&journal, "f2");
    target.installEventFilter(&first);
    // A second installation of the same filter does not make it run twice, and null is ignored:
    // the journal below has one entry for f1 and one for f2, in the order of installation.
    target.installEventFilter(&first);
    target.installEventFilter(nullptr);
    target.installEventFilter(&second);

    QvEvent custom(1234);
    QvApplication::sendEvent(&target, &custom);
    EXPECT_EQ(journal, (std::vector<std::string>{"f1 filter 1234", "f2 filter 1234", "t custom 1234"}));

    journal.clear();
    // With f1 consuming the event, neither f2 nor the target's customEvent is reached.
    first.consume = true;
    QvApplication::sendEvent(&target, &custom);
    EXPECT_EQ(journal, std::vector<std::string>{"f1 filter 1234"});

    journal.clear();
    target.removeEventFilter(&first);
    QvApplication::sendEvent(&target, &custom);
    EXPECT_EQ(journal, (std::vector<std::string>{"f2 filter 1234", "t custom 1234"}));

    // event() reports true for every type, handled or not.
    for (int type : {1, 3, 21, 24, 999, 1000})
        EXPECT_TRUE(QvObject().event(std::make_unique<QvEvent>(type).get())) << type;
}

// A network object without a meta record of its own reports QvNetObject's.
class PlainNetObject : public QvNetObject
{
public:
    void onNetEvent(QvNetResEvent*) override {}
};

TEST(QvObject, MetaRecords)
{
    QvObject plain;
    QvTimer timer;
    PlainNetObject net;
    QvOTADriverNormal ota;
    EXPECT_EQ(plain.className(), "QvObject");
    // A class without a record of its own reports the nearest base that has one, so a timer and a
    // thread both answer "QvObject".
    EXPECT_EQ(timer.className(), "QvObject");
    EXPECT_EQ(qvApp->mainThread()->className(), "QvObject");
    EXPECT_EQ(net.className(), "QvNetObject");
    EXPECT_EQ(ota.className(), "QvOTADriverNormal");
    EXPECT_TRUE(net.inherits("QvNetObject"));
    EXPECT_TRUE(net.inherits("QvObject"));
    EXPECT_FALSE(qvApp->mainThread()->inherits("QvNetObject"));
    EXPECT_FALSE(net.inherits(nullptr));
    EXPECT_TRUE(net.meta()->isChildOf(QvObject::metaObject()));
    EXPECT_TRUE(net.meta()->isChildOf(QvNetObject::metaObject()));
    EXPECT_FALSE(plain.meta()->isChildOf(QvNetObject::metaObject()));
    EXPECT_EQ(QvNetObject::metaObject()->parent, QvObject::metaObject());
}

TEST(QvObject, DebugForms)
{
    char address[32];
    QvObject* main = qvApp->mainThread();
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(main));
    auto* net = new PlainNetObject;
    char netAddress[32];
    std::snprintf(netAddress, sizeof netAddress, "%p", static_cast<void*>(net));
    // Taken while the object lives, so that the same pointer can be printed before and after the
    // deletion.
    QvObjectPointer alive = net->guardPointer();
    QvTestConsole console;
    qvInfo() << static_cast<const QvObject*>(main);
    qvInfo() << alive;
    delete net;
    qvInfo() << alive;
    // Three lines are expected: the thread object with its address and name, the live pointer
    // printed as its object without a name, and the null form once the object is deleted.
    EXPECT_EQ(console.take(),
        std::string("QvObject(") + address + ", main_thread)\n" + "QvNetObject(" + netAddress
            + ")\nQvObjectPointer(null)\n");
}

TEST(QvObject, WeakPointerReadsNullAfterDestruction)
{
    QvObjectPointer empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.object(), nullptr);
    auto* o = new QvObject;
    QvObjectPointer p = o->guardPointer();
    QvObjectPointer copy = p;
    EXPECT_EQ(copy.object(), o);
    delete o;
    EXPECT_FALSE(p);
    EXPECT_EQ(copy.object(), nullptr);
}

TEST(QvObject, DeleteLaterTwiceDeletesOnceAndDropsLaterEvents)
{
    std::vector<std::string> journal;
    auto* probe = new Probe(&journal, "x");
    QvObjectPointer p = probe->guardPointer();
    probe->deleteLater();
    probe->deleteLater();
    // Posted behind the deletion request. The object is gone when its turn comes, so the journal
    // holds "~x" and no "custom 1001".
    QvApplication::postEvent(probe, new QvEvent(1001));
    EXPECT_TRUE(p);
    qvApp->processEvents();
    EXPECT_FALSE(p);
    EXPECT_EQ(journal, std::vector<std::string>{"~x"});
}

TEST(QvObject, DeleteLaterFromAnotherThreadDeletesInTheObjectsThread)
{
    std::thread::id diedIn;
    auto* o = new QvObject;
    QvObjectPointer p = o->guardPointer();
    connect(&o->destroyed, [&](QvObject*) { diedIn = QvThread::currentThreadId(); });
    std::thread other([o] { o->deleteLater(); });
    // Joined before the main loop is pumped, so the request has been made from the other thread
    // but the deletion is still to come here.
    other.join();
    ASSERT_TRUE(pumpUntil([&] { return !p; }));
    EXPECT_EQ(diedIn, QvThread::currentThreadId());
}

TEST(QvObject, TreeMovesToAnotherThreadAndDiesThere)
{
    WorkerThread worker;
    std::vector<std::string> journal;
    auto* root = new Probe(&journal, "root");
    // The plain object in the middle writes nothing, so the journal shows just the root and the
    // leaf; the thread check below still looks two levels down.
    new Probe(&journal, "leaf", new QvObject(root));
    journal.clear();
    root->moveToThread(&worker.thread);
    EXPECT_EQ(root->thread(), &worker.thread);
    EXPECT_EQ(root->children()[0]->children()[0]->thread(), &worker.thread);
    std::atomic<bool> done{false};
    std::thread::id diedIn;
    connect(&root->destroyed, [&](QvObject*) { diedIn = QvThread::currentThreadId(); });
    // The deletion has to run in the thread the tree was moved to, since the destructor asserts
    // that it runs in the object's own thread.
    runOnObject(root, [&] {
        delete root;
        done = true;
    });
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    EXPECT_EQ(diedIn, worker.thread.id());
    EXPECT_EQ(journal, (std::vector<std::string>{"~root", "~leaf"}));
}

TEST(QvObject, ChildrenTakenOutOneByOneLeaveTheOthersInOrder)
{
    QvObject parent;
    std::vector<QvObject*> kids;
    for (int i = 0; i < 6; ++i)
        kids.push_back(new QvObject(&parent));
    // Taking out the last, a middle and the first of six leaves 1, 3 and 4 in their old order.
    delete kids[5];
    delete kids[2];
    kids[0]->setParent(nullptr);
    EXPECT_EQ(parent.children(), (std::vector<QvObject*>{kids[1], kids[3], kids[4]}));
    // It has no parent any more, so the test must delete it.
    delete kids[0];
}

// Notes the parent it sees while it dies.
class ParentWitness : public QvObject
{
public:
    ParentWitness(QvObject* parent, std::vector<QvObject*>* seen) : QvObject(parent), m_seen(seen) {}
    ~ParentWitness() override { m_seen->push_back(parent()); }

private:
    std::vector<QvObject*>* m_seen;
};

TEST(QvObject, ChildrenDyingWithTheirParentStillSeeIt)
{
    std::vector<QvObject*> seen;
    auto* root = new QvObject;
    auto* first = new ParentWitness(root, &seen);
    new ParentWitness(first, &seen);
    new ParentWitness(root, &seen);
    QvObjectPointer watch = first->guardPointer();
    delete root;
    // Each object notes its parent before its base destructor deletes its own children: first sees
    // root, its child sees first, and the last one sees root again. The parent link must therefore
    // stay valid until a child's destructor body has run.
    EXPECT_EQ(seen, (std::vector<QvObject*>{root, first, root}));
    EXPECT_FALSE(watch);
}

TEST(QvObject, WeakPointerKnowsTheObjectsThreadUntilItDies)
{
    EXPECT_EQ(QvObjectPointer().thread(), nullptr);
    WorkerThread worker;
    auto* o = new QvObject;
    QvObjectPointer p = o->guardPointer();
    EXPECT_EQ(p.thread(), qvApp->mainThread());
    std::atomic<bool> gone{false};
    connect(&o->destroyed, [&](QvObject*) { gone = true; }); // fires after the affinity is cleared
    o->moveToThread(&worker.thread);
    EXPECT_EQ(p.thread(), &worker.thread);
    // Called from the main thread, but carried out by the worker that now owns the object.
    o->deleteLater();
    ASSERT_TRUE(pumpUntil([&] { return gone.load(); }));
    EXPECT_FALSE(p);
    EXPECT_EQ(p.thread(), nullptr);
}

using QvObjectDeathTest = ::testing::Test;

TEST_F(QvObjectDeathTest, ProgrammingErrorsEndTheProcess)
{
    // The pattern is a regular expression, so the brackets of the assertion text are escaped. Here
    // b is already a child of a, and making b the parent of a would close a loop.
    EXPECT_QV_DEATH(
        {
            QvObject a;
            QvObject b(&a);
            a.setParent(&b);
        },
        "obj != this && !obj->hasChild\\(this\\) && !hasChild\\(obj\\)");
    EXPECT_QV_DEATH(QvObject().moveToThread(nullptr), "thread && m_thread == qvApp->currentThread\\(\\)");
    EXPECT_QV_DEATH(
        {
            auto* o = new QvObject;
            std::thread other([o] { delete o; });
            other.join();
        },
        "m_thread->id\\(\\) == QvThread::currentThreadId\\(\\)");
    EXPECT_QV_DEATH(
        {
            QvObject o;
            QvThread adopted;
            std::thread other([&] {
                // Makes the new thread known to the application, so that startTimer is refused for
                // running outside the object's thread.
                adopted.attachStdThread(QvThread::currentThreadId());
                o.startTimer(10);
            });
            other.join();
        },
        "thread\\(\\) == qvApp->currentThread\\(\\)");
    // A thread the application does not know cannot construct objects.
    EXPECT_QV_DEATH(
        {
            std::thread other([] { QvObject o; });
            other.join();
        },
        "\\([0-9]+\\): 0");
}

} // namespace
