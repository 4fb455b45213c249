/*
 * Drives the build tool through fake hosts and checks which calls are answered, in what order and
 * with what text. Each test binds a host, collects results through BuildAnswers and then calls the
 * tool. Refusals and failed starts reach the list during the call itself, while an accepted call
 * stays open until the test emits the host's finished signal, whose flag and text decide the
 * answer.
 */
#include "binary/qvworker/tool/QvBuildProjectTool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A host that builds on demand: the test decides when and how the build ends.
class BuildingHost : public ICodeToolHost
{
public:
    QvVirtualTerminalConfig config;
    bool running = false;
    bool canStart = true;
    int started = 0;
    // Must stay declared before finished, whose initializer takes its address.
    QvObject owner;
    QvSignal<bool, const std::string&> finished{&owner};

    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &config; }
    bool toolReadFile(const std::string&, std::string&, std::string&) override { return false; }
    bool toolIsBuildRunning() const override { return running; }
    bool toolBuildProject(std::string& error) override
    {
        if (!canStart) {
            error = "tsc 不存在";
            return false;
        }
        // Counts successful starts only. The running flag is left alone, so a test sets "host
        // busy" apart from "a call is waiting".
        ++started;
        return true;
    }
    QvSignal<bool, const std::string&>* toolBuildFinished() override { return &finished; }
};

// Overrides nothing about building, so the base class defaults answer for it and the tool has to
// report that the host cannot build.
class NoBuildHost : public ICodeToolHost
{
public:
    QvVirtualTerminalConfig config;
    const QvVirtualTerminalConfig* toolTerminalConfig() const override { return &config; }
    bool toolReadFile(const std::string&, std::string&, std::string&) override { return false; }
};

struct BuildAnswers
{
    explicit BuildAnswers(QvAgentTool& tool)
    {
        connect(&tool.sigResult, &receiver, [this](ToolCallResult r) { list.push_back(r); });
    }
    QvObject receiver;
    std::vector<ToolCallResult> list;
};

ToolCall callWithId(const std::string& id)
{
    ToolCall call;
    call.id = id;
    call.name = "build";
    return call;
}

// Expected both when the host is already building and when the tool itself holds a waiting call.
const char* const kBusy = "已有任务进行中，请等待其完成后再试";

TEST(QvBuildProjectTool, RefusesWithoutABuildingHost)
{
    QvBuildProjectTool tool;
    EXPECT_EQ(tool.toolName(), "build");
    EXPECT_TRUE(tool.toolDefine().parameters.empty());
    BuildAnswers answers(tool);
    tool.call(callWithId("a"));
    NoBuildHost host;
    tool.setHost(&host);
    tool.call(callWithId("b"));
    ASSERT_EQ(answers.list.size(), 2u);
    EXPECT_EQ(answers.list[0].result, "工具没有绑定宿主，无法打包");
    EXPECT_EQ(answers.list[1].result, "当前宿主不支持打包/发布");
    EXPECT_FALSE(answers.list[0].ok || answers.list[1].ok);
}

TEST(QvBuildProjectTool, AnswersTheWaitingCallWhenTheBuildEnds)
{
    BuildingHost host;
    QvBuildProjectTool tool;
    tool.setHost(&host);
    BuildAnswers answers(tool);
    tool.call(callWithId("first"));
    EXPECT_TRUE(answers.list.empty());
    host.finished.emit(true, "");
    host.finished.emit(true, ""); // finds no waiting call
    // Is accepted only because the first finish cleared the waiting call; otherwise it would get
    // the busy text and started would stay at 1.
    tool.call(callWithId("second"));
    host.finished.emit(false, "error TS2304: Cannot find name 'x'.");
    ASSERT_EQ(answers.list.size(), 2u);
    EXPECT_EQ(answers.list[0].id, "first");
    EXPECT_TRUE(answers.list[0].ok);
    EXPECT_EQ(answers.list[0].result, "编译通过，运行: 在产物目录跑 `scriptvm`（缺省入口 main.js）。");
    EXPECT_EQ(answers.list[1].id, "second");
    EXPECT_FALSE(answers.list[1].ok);
    // A failed build hands its signal text on unchanged, whereas a successful one with empty text
    // gets the tool's own message.
    EXPECT_EQ(answers.list[1].result, "error TS2304: Cannot find name 'x'.");
    EXPECT_EQ(host.started, 2);
}

TEST(QvBuildProjectTool, BusyHostOrWaitingCallRefusesANewCall)
{
    BuildingHost host;
    QvBuildProjectTool tool;
    tool.setHost(&host);
    BuildAnswers answers(tool);
    host.running = true;
    tool.call(callWithId("early"));
    host.running = false;
    tool.call(callWithId("waits"));
    // The host reports no running build here, so this refusal comes from the tool's own waiting
    // call. Refusals are immediate, which puts "extra" ahead of "waits" in the list.
    tool.call(callWithId("extra"));
    host.finished.emit(true, "");
    ASSERT_EQ(answers.list.size(), 3u);
    EXPECT_EQ(answers.list[0].result, kBusy);
    EXPECT_EQ(answers.list[1].id, "extra");
    EXPECT_EQ(answers.list[1].result, kBusy);
    EXPECT_EQ(answers.list[2].id, "waits");
    EXPECT_TRUE(answers.list[2].ok);
    EXPECT_EQ(host.started, 1);
}

TEST(QvBuildProjectTool, CancelAndFailedStartLeaveNothingWaiting)
{
    BuildingHost host;
    QvBuildProjectTool tool;
    tool.setHost(&host);
    BuildAnswers answers(tool);
    tool.call(callWithId("c"));
    tool.cancel("other");
    tool.cancel("c");
    host.finished.emit(true, "");
    EXPECT_TRUE(answers.list.empty());
    host.canStart = false;
    tool.call(callWithId("d"));
    // A call left waiting after its failed start would add a second answer here. The start error
    // also shows that "c" was dropped, since a waiting "c" would have made "d" busy.
    host.finished.emit(true, "");
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0].result, "tsc 不存在");
}

} // namespace
