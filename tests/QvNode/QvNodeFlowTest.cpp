/*
 * Checks how a node flow runs from its root along setNext links, how it ends, and what it reports
 * then. Small graphs are built, started and judged by the number of end signals, the success flag,
 * the error text and whether a marked node ran. Nodes that report inside their own call let the
 * flow end before start() returns; others store a callback that the test fires afterwards in an
 * order it picks. Further tests delete the flow from its own end signal, restart it, hand it to a
 * manager, and provoke the checks that stop the process on misuse.
 */
#include "QvNode/QvNode.h"
#include "QvNode/QvNodeManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// A flow with its end counted and a last node that records that it ran.
struct Fixture
{
    QvNodeFlow flow;
    int finishedCount = 0;
    bool afterRan = false;
    QvNodeFunction* after = nullptr;
    QvObject receiver;

    // Both lambdas capture this, so a Fixture must stay where it was built. The after node is
    // added but linked to nothing: it can run only if a case makes it a successor.
    Fixture()
    {
        connect(&flow.finished, &receiver, [this] { ++finishedCount; });
        after = add(new QvNodeFunction([this] { afterRan = true; }));
    }
    // Returns the concrete type, so that a case can create, add and configure a node without a
    // cast.
    template <class T>
    T* add(T* node)
    {
        flow.addNode(node);
        return node;
    }
};

// Each row gets a fresh Fixture, and everything in it reports synchronously, so the end must
// already be counted when start() returns.
TEST(QvNodeFlow, SynchronousFlows)
{
    struct Case
    {
        const char* name;
        std::function<void(Fixture&)> build;
        bool afterRan;
        bool success;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a root without successor ends in start", [](Fixture&) {}, false, true, ""},
        {"a function sets the branch's variable",
            [](Fixture& f) {
                // The variable is written when the node runs, not while the graph is built.
                // Capturing f by reference is fine because the Fixture lives until the end of the
                // loop pass that starts the flow.
                auto* set = f.add(new QvNodeFunction([&f] { f.flow.setVariable("ok", true); }));
                auto* branch = f.add(new QvNodeBranch("ok", f.after, nullptr));
                f.flow.root()->setNext(set);
                set->setNext(branch);
            },
            true, true, ""},
        {"the false side may end the flow",
            [](Fixture& f) {
                auto* set = f.add(new QvNodeFunction([&f] { f.flow.setVariable("ok", false); }));
                f.flow.root()->setNext(set);
                // With "ok" false the branch takes its last argument, here null, and the flow ends
                // there as a success without running the after node.
                set->setNext(f.add(new QvNodeBranch("ok", f.after, nullptr)));
            },
            false, true, ""},
        {"an empty reason still fails the flow",
            [](Fixture& f) {
                // With an empty reason getLastError() reads the same as after a success, so only
                // isSuccess() tells the two apart.
                auto* async = f.add(new QvNodeAsyncFunction([](QvNodeAsyncFunction* n) { n->reject(""); }));
                f.flow.root()->setNext(async);
                async->setNext(f.after);
            },
            false, false, ""},
        {"outcomes reported inside the call count",
            [](Fixture& f) {
                auto* all = f.add(new QvNodeAsyncFunctionAll);
                // Each function resolves before the next one is called, so the node has to count
                // outcomes while it is still starting functions, and still go on just once.
                for (int i = 0; i < 3; ++i)
                    all->addFunction([](int id, QvNodeAsyncFunctionAll* n) { n->resolve(id); });
                f.flow.root()->setNext(all);
                all->setNext(f.after);
            },
            true, true, ""},
        {"a race whose first function rejects at once starts no other",
            [](Fixture& f) {
                auto* race = f.add(new QvNodeAsyncFunctionRace);
                race->addFunction([](int id, QvNodeAsyncFunctionRace* n) { n->reject(id, "first"); });
                // Leaves a trace if it is ever called; the check for "second" after the run relies
                // on it.
                race->addFunction([&f](int, QvNodeAsyncFunctionRace*) { f.flow.setVariable("second", true); });
                f.flow.root()->setNext(race);
                race->setNext(f.after);
            },
            false, false, "first"},
        {"a loop of branches costs no stack",
            [](Fixture& f) {
                // Created before the branch, which needs it as its true side; together they form
                // the loop count, branch, count.
                auto* count = f.add(new QvNodeFunction);
                auto* branch = f.add(new QvNodeBranch("more", count, f.after));
                count->setFunction([&f] {
                    // The first pass finds no "n" and starts at 0. The pass that reads 199999
                    // stores 200000 and sets "more" to false, so the function runs 200000 times
                    // before the branch goes to the after node. Nested calls for each step would
                    // pile up that deep.
                    const int n = f.flow.hasVariable("n") ? f.flow.getVariable("n").toInt() : 0;
                    f.flow.setVariable("n", n + 1);
                    f.flow.setVariable("more", n + 1 < 200000);
                });
                f.flow.root()->setNext(count);
                count->setNext(branch);
            },
            true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.build(f);
        f.flow.start();
        EXPECT_EQ(f.finishedCount, 1);
        EXPECT_EQ(f.afterRan, c.afterRan);
        EXPECT_EQ(f.flow.isSuccess(), c.success);
        EXPECT_EQ(f.flow.getLastError(), c.error);
        EXPECT_TRUE(f.flow.isFinished());
        // Holds for every row, since only the race row has a function that would set this
        // variable, and that one must not be called.
        EXPECT_FALSE(f.flow.hasVariable("second"));
    }
}

// Group nodes whose functions report later, in a scripted order.
TEST(QvNodeFlow, GroupsReportLater)
{
    // One scripted report. The text matters only for a reject, as resolve takes no reason.
    struct Outcome
    {
        int function; // index among the node's functions
        bool resolve;
        std::string text;
    };
    struct Case
    {
        const char* name;
        bool race;
        // Also the size of the report table, so each Outcome's function index must be below it.
        int functions;
        std::vector<Outcome> outcomes;
        int movedOnAfter; // outcomes until the flow went on or ended; 0: never
        bool success;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"all: moves on after the third resolve only", false, 3,
            {{2, true, ""}, {0, true, ""}, {1, true, ""}, {1, true, ""}}, 3, true, ""},
        {"all: the first reject fails, later resolves are ignored", false, 3,
            {{0, true, ""}, {1, false, "E"}, {2, true, ""}}, 2, false, "E"},
        {"all: a reject after all resolved is ignored", false, 2, {{0, true, ""}, {1, true, ""}, {0, false, "late"}}, 2,
            true, ""},
        {"race: the second function's resolve wins", true, 2, {{1, true, ""}, {0, false, "late"}}, 1, true, ""},
        {"race: the first function's resolve wins", true, 2, {{0, true, ""}, {1, true, ""}}, 1, true, ""},
        {"race: a first reject fails", true, 2, {{0, false, "lost"}, {1, true, ""}}, 1, false, "lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // One slot per function, filled when the group calls that function. Until then a slot is
        // an empty std::function, and calling it would throw, so the outcome loop depends on
        // start() having called them all.
        std::vector<std::function<void(bool, std::string)>> report(size_t(c.functions));
        // The common base type lets the code after the if link either kind of group in the same
        // way.
        QvNodeSequence* group = nullptr;
        if (c.race) {
            auto* race = f.add(new QvNodeAsyncFunctionRace);
            for (int i = 0; i < c.functions; ++i)
                race->addFunction([&report, i](int id, QvNodeAsyncFunctionRace* n) {
                    // Keeps the id handed to this call, which the node needs to match the report,
                    // rather than the index i, which only picks the slot.
                    report[size_t(i)] = [id, n](bool ok, std::string text) {
                        ok ? n->resolve(id) : n->reject(id, std::move(text));
                    };
                });
            group = race;
        } else {
            auto* all = f.add(new QvNodeAsyncFunctionAll);
            for (int i = 0; i < c.functions; ++i)
                all->addFunction([&report, i](int id, QvNodeAsyncFunctionAll* n) {
                    report[size_t(i)] = [id, n](bool ok, std::string text) {
                        ok ? n->resolve(id) : n->reject(id, std::move(text));
                    };
                });
            group = all;
        }
        f.flow.root()->setNext(group);
        group->setNext(f.after);
        f.flow.start();
        EXPECT_EQ(f.finishedCount, 0);
        EXPECT_EQ(f.flow.current(), group); // waiting there
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            report[size_t(c.outcomes[i].function)](c.outcomes[i].resolve, c.outcomes[i].text);
            // The count steps from 0 to 1 at the deciding outcome and stays there. With
            // movedOnAfter 3, i = 0 and 1 expect 0, while i = 2 and the repeated resolve at i = 3
            // expect 1.
            EXPECT_EQ(f.finishedCount, int(i + 1) >= c.movedOnAfter ? 1 : 0) << "after outcome " << i;
        }
        EXPECT_EQ(f.afterRan, c.success);
        EXPECT_EQ(f.flow.isSuccess(), c.success);
        EXPECT_EQ(f.flow.getLastError(), c.error);
    }
}

// A receiver of finished may delete the flow on every way it ends, also inside the call that
// started the node which ended it; nothing of the flow runs after that.
TEST(QvNodeFlow, AReceiverMayDeleteTheFlowWhereverItEnds)
{
    struct Case
    {
        const char* name;
        // Builds the nodes after the root; the callback ends the flow later (may stay empty).
        std::function<QvNode*(QvNodeFlow*, std::function<void()>&, bool&)> build;
        bool endsInStart;
    };
    // The receiver deletes the flow while this reject() is still on the stack, so the node's
    // callback does nothing after it.
    const auto syncReject = [](QvNodeFlow* flow, std::function<void()>&, bool&) -> QvNode* {
        auto* n = new QvNodeAsyncFunction([](QvNodeAsyncFunction* self) { self->reject("at once"); });
        flow->addNode(n);
        return n;
    };
    // A group whose first function rejects inside its call; the second must never be called.
    const auto groupRejects = [](auto make) {
        // Takes make by copy, because the returned lambda is called long after groupRejects has
        // returned. Deducing the node type from make() lets one body serve both group classes.
        return [make](QvNodeFlow* flow, std::function<void()>&, bool& lateRan) -> QvNode* {
            auto* node = make();
            using Node = std::remove_pointer_t<decltype(node)>;
            node->addFunction([](int id, Node* n) { n->reject(id, "first"); });
            node->addFunction([&lateRan](int, Node*) { lateRan = true; });
            flow->addNode(node);
            return node;
        };
    };
    const std::vector<Case> cases = {
        {"no successor", [](QvNodeFlow*, std::function<void()>&, bool&) -> QvNode* { return nullptr; }, true},
        {"asynchronous function rejects in its call", syncReject, true},
        {"all node rejects in a call", groupRejects([] { return new QvNodeAsyncFunctionAll; }), true},
        {"race node rejects in a call", groupRejects([] { return new QvNodeAsyncFunctionRace; }), true},
        {"function raises",
            [](QvNodeFlow* flow, std::function<void()>&, bool& lateRan) -> QvNode* {
                // The exception is raised from inside the running function, so the flow is already
                // deleted when the lambda returns. Its successor must still not be started.
                auto* n = new QvNodeFunction([flow] { flow->raiseException("raised"); });
                auto* late = new QvNodeFunction([&lateRan] { lateRan = true; });
                flow->addNode(n);
                flow->addNode(late);
                n->setNext(late);
                return n;
            },
            true},
        {"later reject",
            [](QvNodeFlow* flow, std::function<void()>& later, bool&) -> QvNode* {
                // The reject is stored in the test's own variable, outside the flow, so the
                // closure being executed survives the deletion it causes.
                auto* n = new QvNodeAsyncFunction(
                    [&later](QvNodeAsyncFunction* self) { later = [self] { self->reject("later"); }; });
                flow->addNode(n);
                return n;
            },
            false},
    };
    for (bool throughManager : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throughManager ? ", through the manager" : ""));
            QvNodeManager manager;
            // On the heap because the receiver deletes it. Nothing else here frees it, and after
            // the end signal the pointer must not be used, so the checks below read only locals
            // and the manager.
            auto* flow = new QvNodeFlow;
            std::function<void()> later;
            bool lateRan = false;
            flow->root()->setNext(c.build(flow, later, lateRan));
            int ends = 0;
            QvObject receiver;
            if (throughManager) {
                connect(&manager.flowFinished, &receiver, [&](QvNodeFlow* f) {
                    ++ends;
                    delete f;
                });
                manager.start(flow);
            } else {
                // Deletes the flow while its own finished signal is being delivered.
                connect(&flow->finished, &receiver, [&] {
                    ++ends;
                    delete flow;
                });
                flow->start();
            }
            EXPECT_EQ(ends, c.endsInStart ? 1 : 0);
            // Set only by the row that ends later; the other rows leave it empty, and calling an
            // empty std::function would throw.
            if (later)
                later();
            EXPECT_EQ(ends, 1);
            EXPECT_FALSE(lateRan);
            // Through the manager, this shows that a flow deleted by the receiver is no longer
            // among its children. In the direct runs the manager never had one.
            EXPECT_TRUE(manager.children().empty());
        }
    }
}

TEST(QvNodeFlow, RestartStartsNewIdsAndAnEmptyTable)
{
    Fixture f;
    std::vector<std::function<void()>> resolvers;
    auto* all = f.add(new QvNodeAsyncFunctionAll);
    // Runs once per start of the node, so resolvers[0] holds the id of the first run and
    // resolvers[1] that of the restarted one.
    all->addFunction([&](int id, QvNodeAsyncFunctionAll* n) { resolvers.push_back([id, n] { n->resolve(id); }); });
    f.flow.root()->setNext(all);
    all->setNext(f.after);
    f.flow.setVariable("x", 1);
    f.flow.start();
    ASSERT_EQ(resolvers.size(), 1u);
    // Restarts while the group is still waiting for its only function.
    f.flow.restart();
    EXPECT_FALSE(f.flow.hasVariable("x"));
    ASSERT_EQ(resolvers.size(), 2u);
    // Must be ignored: if the old id counted, the single function would be taken as resolved and
    // the flow would end here.
    resolvers[0](); // an id of the earlier run
    EXPECT_EQ(f.finishedCount, 0);
    resolvers[1]();
    EXPECT_EQ(f.finishedCount, 1);
    EXPECT_TRUE(f.afterRan);
    EXPECT_EQ(f.flow.current(), nullptr);
}

TEST(QvNodeFlow, MissingVariableIsEmptyAndCreatesNothing)
{
    QvNodeFlow flow;
    EXPECT_FALSE(flow.getVariable("nope").isValid());
    // Asked after getVariable() on purpose, to show that the lookup added no entry.
    EXPECT_FALSE(flow.hasVariable("nope"));
    flow.setVariable("nope", std::string("now"));
    EXPECT_EQ(flow.getVariable("nope").toString(), "now");
}

TEST(QvNodeManager, OwnsTheFlowAndReportsItsEnd)
{
    QvNodeManager manager;
    auto* flow = new QvNodeFlow;
    // Never reports by itself, so the flow is still waiting when start() returns and the test
    // decides when it ends.
    QvNodeAsyncFunction* async = new QvNodeAsyncFunction([](QvNodeAsyncFunction*) {});
    flow->addNode(async);
    flow->root()->setNext(async);
    std::vector<QvNodeFlow*> ended;
    QvObject receiver;
    connect(&manager.flowFinished, &receiver, [&](QvNodeFlow* f) { ended.push_back(f); });
    manager.start(flow);
    EXPECT_EQ(flow->parent(), &manager);
    EXPECT_TRUE(ended.empty());
    async->reject("stopped");
    // Comparing the whole list checks both that the right flow was reported and that it was
    // reported once. This receiver does not delete the flow, so its result can still be read
    // below.
    EXPECT_EQ(ended, std::vector<QvNodeFlow*>{flow});
    EXPECT_FALSE(flow->isSuccess());
}

using QvNodeFlowDeathTest = testing::Test;

// EXPECT_DEATH runs each misuse in a child process, so a stop there leaves the other rows to run.
TEST(QvNodeFlowDeathTest, ProgrammingErrorsStop)
{
    struct Case
    {
        // A regular expression matched against the child's error output, hence the escaped
        // parentheses; it is the text of the condition that failed.
        const char* what;
        std::function<void()> misuse;
    };
    const Case cases[] = {
        {"node->m_flow == nullptr",
            [] {
                QvNodeFlow a, b;
                auto* n = new QvNodeFunction([] {});
                a.addNode(n);
                b.addNode(n);
            }},
        {"!m_isRunning",
            [] {
                QvNodeFlow flow;
                // Never reports, which keeps the flow running, so that the second start() meets a
                // flow still in progress.
                auto* wait = new QvNodeAsyncFunction([](QvNodeAsyncFunction*) {});
                flow.addNode(wait);
                flow.root()->setNext(wait);
                flow.start();
                flow.start();
            }},
        {"m_functionList.size\\(\\) > 0",
            [] {
                QvNodeFlow flow;
                auto* all = new QvNodeAsyncFunctionAll;
                flow.addNode(all);
                flow.root()->setNext(all);
                flow.start();
            }},
        {"result.typeId\\(\\) == QvMetaType::Bool",
            [] {
                QvNodeFlow flow;
                // The variable is never set, so the branch reads an empty value, which is not a
                // Bool; the stop comes when the branch runs, not when it is built.
                auto* branch = new QvNodeBranch("missing");
                flow.addNode(branch);
                flow.root()->setNext(branch);
                flow.start();
            }},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(
            {
                dup2(2, 1); // fatal records go to the standard output
                c.misuse();
            },
            c.what);
}

} // namespace
