#include "QvNet/QvCrashReportPost.h"
#include "QvCore/QvApplication.h"
#include "QvCore/QvCrashReport.h"
#include "QvCore/QvThread.h"
#include "QvNet/QvNetThread.h"
#include "tests/QvNet/CollectorPeer.h"

#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kFailure[] = "send crash report failed";

// Read while no other thread adds children to the application: the network thread, which
// the first network object makes as such a child, must exist before a post starts.
std::vector<ReportThread*> reportThreads()
{
    std::vector<ReportThread*> out;
    for (QvObject* child : qvApp->children())
        if (auto* thread = dynamic_cast<ReportThread*>(child))
            out.push_back(thread);
    return out;
}

QvCrashReport sampleReport()
{
    return {"main.cpp(7): ready", "/lib/libc.so.6(+0x10) [0x20]\n", 6, "程序崩溃，信号：6", "linux"};
}

TEST(QvCrashReportPostTest, PostsTheFormattedReportAsPlainTextFromAThreadOfTheApplication)
{
    CollectorPeer collector("200");
    ASSERT_TRUE(collector.running());
    QvTestConsole console(2);
    QvNetThread::instance();
    QvCrashReportPost::post(collector.url(), sampleReport());
    std::vector<ReportThread*> threads = reportThreads();
    ASSERT_EQ(threads.size(), 1u);
    threads[0]->wait();
    delete threads[0];
    // Taken before any check: a failure's message printed while capturing would be lost.
    const std::string printed = console.take();

    std::vector<Json::Value> requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"].asString(), "/crash");
    EXPECT_EQ(requests[0]["contentType"].asString(), "text/plain");
    EXPECT_EQ(requests[0]["body"].asString(), QvCrashReportManager::instance()->makeReport(sampleReport()));
    EXPECT_THAT(printed, testing::Not(testing::HasSubstr(kFailure)));
}

struct RetryCase
{
    const char* answers; // what the collector answers, request by request
    size_t requests; // attempts it sees
    bool fails; // whether the failure warning is logged
};

TEST(QvCrashReportPostTest, RetriesUpToThreeTimesAndWarnsAfterTheLastFailure)
{
    const RetryCase cases[] = {
        {"503,200", 2, false}, {"500,404,200", 3, false}, {"500", 3, true},
        {"hang", 3, true}, // each attempt ends by the reply's time-out
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.answers);
        CollectorPeer collector(c.answers);
        ASSERT_TRUE(collector.running());
        QvTestConsole console(2);
        ReportThread thread(collector.url(), "report text", nullptr);
        thread.setRetryDelayMs(20);
        thread.setReplyTimeOutMs(300);
        thread.start();
        thread.wait();
        const std::string printed = console.take();
        EXPECT_EQ(collector.requests().size(), c.requests) << collector.log();
        for (const Json::Value& request : collector.requests())
            EXPECT_EQ(request["body"].asString(), "report text");
        EXPECT_EQ(printed.find(kFailure) != std::string::npos, c.fails) << printed;
    }
}

TEST(QvCrashReportPostTest, UnreachableEndpointFailsAfterThreeAttempts)
{
    QvTestConsole console(2);
    ReportThread thread("http://127.0.0.1:" + std::to_string(qvTestFreePort()) + "/crash", "x", nullptr);
    thread.setRetryDelayMs(20);
    thread.start();
    thread.wait();
    EXPECT_THAT(console.take(), testing::HasSubstr(kFailure));
}

// Destroying a thread that still works (an attempt waiting for its answer, or the pause
// after a failed one) stops it at once instead of running the remaining attempts.
TEST(QvCrashReportPostTest, DestroyingARunningThreadStopsItsAttempts)
{
    for (const char* answers : {"hang", "500"}) {
        SCOPED_TRACE(answers);
        CollectorPeer collector(answers);
        ASSERT_TRUE(collector.running());
        auto* thread = new ReportThread(collector.url(), "report text", qvApp);
        thread->start();
        ASSERT_TRUE(collector.waitForRequests(1));
        delete thread;
        EXPECT_EQ(collector.requests().size(), 1u);
    }
}

} // namespace
