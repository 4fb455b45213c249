/*
 * Exercises the registry that maps a tool name to a factory for extra command-line tools.
 * Registration, creation and removal are free functions over one shared table, so each test
 * unregisters the names it added and the next one starts without them. Creation looks the name up,
 * calls its factory with the given parent and hands the new object to the caller. The last test
 * makes a factory change the table while it runs, then lets four threads use the table at once.
 */
#include "binary/qvworker/QvCliExtraTool.h"
#include "QvAgent/QvAgentTool.h"
#include "QvCore/QvThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

class NamedTool : public QvAgentTool
{
public:
    explicit NamedTool(const std::string& name)
    {
        ToolDefine define;
        define.name = name;
        setToolDefine(define);
    }
    void call(const ToolCall&) override {}
};

// The returned factory holds its own copy of the name, so it works after the string passed here is
// gone.
QvCliExtraToolFactory makes(const std::string& name, int* calls = nullptr)
{
    return [name, calls](QvObject*) -> QvAgentTool* {
        if (calls)
            ++*calls;
        return new NamedTool(name);
    };
}

std::string createdName(const std::string& name)
{
    // The caller owns what creation returns, so the tool is deleted here and just its name leaves;
    // an unknown name gives null and becomes "(none)".
    std::unique_ptr<QvAgentTool> tool(qvCreateCliExtraTool(name, nullptr));
    return tool ? tool->toolName() : "(none)";
}

TEST(QvCliExtraTool, RegisterReplaceUnregisterAndCreate)
{
    EXPECT_EQ(createdName("x_tool"), "(none)");
    qvRegisterCliExtraTool("x_tool", makes("first"));
    qvRegisterCliExtraTool("x_tool", makes("second"));
    EXPECT_EQ(createdName("x_tool"), "second");
    // Empty names and factories change nothing.
    qvRegisterCliExtraTool("", makes("empty"));
    qvRegisterCliExtraTool("x_tool", QvCliExtraToolFactory());
    EXPECT_EQ(createdName(""), "(none)");
    EXPECT_EQ(createdName("x_tool"), "second");
    // Removing an unknown name is no error and leaves the other entries alone.
    qvUnregisterCliExtraTool("never_registered");
    EXPECT_EQ(createdName("x_tool"), "second");
    qvUnregisterCliExtraTool("x_tool");
    EXPECT_EQ(createdName("x_tool"), "(none)");
}

TEST(QvCliExtraTool, EachCreationCallsTheFactoryWithTheParentAndKeepsNothing)
{
    int calls = 0;
    QvObject context;
    QvObject* seen = nullptr;
    // The factory refers to locals of this test, so "ctx_tool" has to be unregistered before they
    // go out of scope.
    qvRegisterCliExtraTool("ctx_tool", [&](QvObject* parent) -> QvAgentTool* {
        ++calls;
        seen = parent;
        return new NamedTool("ctx");
    });
    std::unique_ptr<QvAgentTool> a(qvCreateCliExtraTool("ctx_tool", &context));
    std::unique_ptr<QvAgentTool> b(qvCreateCliExtraTool("ctx_tool", &context));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen, &context);
    // Both tools are still alive here, so different addresses mean two objects and not one kept by
    // the registry.
    EXPECT_NE(a.get(), b.get());
    // The parent is handed to the factory and not set on the result; this factory ignores it,
    // which leaves the unique_ptr as sole owner.
    EXPECT_EQ(a->parent(), nullptr);
    qvRegisterCliExtraTool("null_tool", [](QvObject*) -> QvAgentTool* { return nullptr; });
    EXPECT_EQ(qvCreateCliExtraTool("null_tool", nullptr), nullptr);
    qvUnregisterCliExtraTool("ctx_tool");
    qvUnregisterCliExtraTool("null_tool");
}

TEST(QvCliExtraToolThread, FactoriesRunOutsideTheLockAndThreadsShareTheRegistry)
{
    // A factory that registers and unregisters while it runs must not deadlock.
    qvRegisterCliExtraTool("reentrant_tool", [](QvObject*) -> QvAgentTool* {
        qvRegisterCliExtraTool("inner_tool", makes("inner"));
        // The entry removed is the one whose factory is running: the creation under way still
        // succeeds, the next one finds nothing.
        qvUnregisterCliExtraTool("reentrant_tool");
        return new NamedTool("reentrant");
    });
    EXPECT_EQ(createdName("reentrant_tool"), "reentrant");
    EXPECT_EQ(createdName("reentrant_tool"), "(none)");
    EXPECT_EQ(createdName("inner_tool"), "inner");

    std::atomic<int> made{0};
    // Objects need a thread the application knows.
    std::vector<std::unique_ptr<QvThread>> adopted;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        adopted.push_back(std::make_unique<QvThread>());
        threads.emplace_back([t, &made, thread = adopted.back().get()] {
            // Each std::thread adopts its QvThread before it creates a tool and detaches after the
            // last one is destroyed. The QvThread objects live in the outer vector, which outlasts
            // the joins below.
            thread->attachStdThread(QvThread::currentThreadId());
            const std::string own = "thread_tool_" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                qvRegisterCliExtraTool(own, makes(own));
                std::unique_ptr<QvAgentTool> tool(qvCreateCliExtraTool("inner_tool", nullptr));
                // Adds 1 for a tool and 0 for null, so 4 threads with 200 rounds each must reach
                // 800.
                made += tool != nullptr;
                qvUnregisterCliExtraTool(own);
            }
            thread->detachStdThread();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(made.load(), 800);
    qvUnregisterCliExtraTool("inner_tool");
}

} // namespace
