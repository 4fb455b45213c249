/*
 * Checks that password verdicts are worked out away from the asking thread and come back through
 * its event loop, which the tests drive with pumpUntil. A request is tied to an asker object, and
 * its callback is dropped when that object is gone.
 */
#include "server/QvAuthWorkers.h"

#include "QvCore/QvObject.h"
#include "QvCore/QvThread.h"
#include "server/QvAgentAuth.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(QvAuthWorkers, VerdictsComeBackLaterOnTheAskersThreadAlikeForUnknownUsers)
{
    std::string salt;
    std::string hash;
    ASSERT_TRUE(qvAuthHashPassword("rootpass", salt, hash));
    struct Case
    {
        const char* password;
        bool known;
        bool passed;
    };
    // An unknown user is asked about with empty salt and hash, and fails even with the right
    // password.
    const Case cases[] = {{"rootpass", true, true}, {"wrong", true, false}, {"rootpass", false, false}};
    QvAuthWorkers workers;
    QvObject asker;
    QvThread* here = QvThread::currentThread();
    // -1 means no verdict yet, as the callbacks store 0 or 1.
    std::vector<int> verdicts(std::size(cases), -1);
    std::vector<bool> onAskersThread(std::size(cases), false);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(workers.verify(
            c.password, c.known ? salt : std::string(), c.known ? hash : std::string(), &asker, [&, i](bool passed) {
                verdicts[i] = passed;
                onAskersThread[i] = QvThread::currentThread() == here;
            }));
        EXPECT_EQ(verdicts[i], -1) << "the asking loop never waits for the derivation";
    }
    // Waits for all three, because nothing fixes the order in which they arrive.
    ASSERT_TRUE(pumpUntil([&] { return verdicts.back() != -1 && verdicts.front() != -1 && verdicts[1] != -1; }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(verdicts[i], cases[i].passed) << cases[i].password << " " << cases[i].known;
        EXPECT_TRUE(onAskersThread[i]);
    }
}

TEST(QvAuthWorkers, AnAskerGoneBeforeItsVerdictHearsNothing)
{
    QvAuthWorkers workers(1);
    bool heard = false;
    bool later = false;
    auto gone = std::make_unique<QvObject>();
    QvObject stays;
    ASSERT_TRUE(workers.verify("x", "", "", gone.get(), [&](bool) { heard = true; }));
    // The loop has not run since the request, so no verdict can have been delivered yet.
    gone.reset();
    // One worker hands its verdicts back in order: the later one shows the first was handled.
    ASSERT_TRUE(workers.verify("x", "", "", &stays, [&](bool) { later = true; }));
    ASSERT_TRUE(pumpUntil([&] { return later; }));
    EXPECT_FALSE(heard);
}

} // namespace
