/*
 * Runs QvCamera against a test driver that counts its calls and can be told to refuse or fail, and
 * checks frame allocation and the handling of the installed driver. The driver is one instance for
 * the whole process, which a camera finds by itself, so a test that installs one has to take it
 * out again. Streamed frames and errors come in through signals while the test pumps the event
 * loop.
 */
#include "QvCamera/QvCamera.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestUtil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Counted outside the drivers, as they are gone when it is read. Drivers of other tests count too,
// so the test that reads it resets it first.
int deletedDrivers = 0;

// A camera whose every capture is a small grey frame stamped with its number, or fails on request.
struct TestCameraDriver : QvCameraDriver
{
    ~TestCameraDriver() override { ++deletedDrivers; }
    bool open(const Config& c) override
    {
        // Kept even when the open is refused, so a test can see the configuration that a failed
        // open passed on.
        opened = c;
        ++opens;
        return accept;
    }
    void close() override { ++closes; }
    bool setResolution(int, int) override { return accept; }
    Resolutions supportedResolutions() override { return {{320, 240}, {640, 480}}; }
    bool capture(QvCameraFrame& frame) override
    {
        // Comes before the counter: a failed capture uses up no number, so the stamps of the
        // frames stay consecutive.
        if (failCaptures)
            return false;
        frame.alloc(4, 2, QvCameraFrame::Grayscale);
        frame.data.data()[0] = char(++captures);
        return true;
    }
    Config opened;
    int opens = 0, closes = 0, captures = 0;
    bool accept = true, failCaptures = false;
};

// Installs a fresh driver for a test and keeps a pointer to it, to steer it and read its counters.
// A camera local to the test body is destroyed before TearDown takes the driver out.
class QvCameraTest : public testing::Test
{
protected:
    void SetUp() override
    {
        driver = new TestCameraDriver;
        QvCameraDriver::setInstance(driver);
    }
    void TearDown() override { QvCameraDriver::setInstance(nullptr); }
    TestCameraDriver* driver = nullptr;
};

// 320 x 240 is 76800 pixels: two bytes each for RGB565 and YUV422, three for RGB888, one for
// Grayscale and JPEG. Format 7 gets no buffer.
TEST(QvCameraFrame, AllocSizesFollowTheFormat)
{
    struct Case
    {
        int format;
        int bytes;
    };
    for (const Case& c : {Case{QvCameraFrame::RGB565, 153600}, Case{QvCameraFrame::RGB888, 230400},
             Case{QvCameraFrame::Grayscale, 76800}, Case{QvCameraFrame::JPEG, 76800},
             Case{QvCameraFrame::YUV422, 153600}, Case{7, 0}}) {
        QvCameraFrame frame;
        frame.alloc(320, 240, QvCameraFrame::Format(c.format));
        EXPECT_EQ(frame.data.size(), c.bytes) << c.format;
    }
    QvCameraFrame frame;
    EXPECT_EQ(frame.width, 0);
    EXPECT_EQ(frame.data.size(), 0);
}

TEST(QvCameraDriver, ReplacingWarnsAndDeletesClearingForgets)
{
    deletedDrivers = 0;
    auto* a = new TestCameraDriver;
    QvCameraDriver::setInstance(a);
    QvTestConsole console;
    // Installing the same driver again neither warns nor deletes, so the one warning and the one
    // deletion below come from the next call.
    QvCameraDriver::setInstance(a);
    QvCameraDriver::setInstance(new TestCameraDriver);
    EXPECT_EQ(console.take(), "[WARNING] QvCameraDriver instance already set, replacing old driver\n");
    EXPECT_EQ(deletedDrivers, 1);
    // Fetched before clearing, which drops the driver without deleting it and so leaves that to
    // the test.
    TestCameraDriver* b = static_cast<TestCameraDriver*>(QvCameraDriver::instance());
    QvCameraDriver::clearInstance();
    EXPECT_EQ(QvCameraDriver::instance(), nullptr);
    EXPECT_EQ(deletedDrivers, 1) << "clearing deleted the driver";
    delete b;
}

// The program installs and removes the driver; one it left installed is not deleted at exit,
// after the application it may still use is gone.
TEST(QvCameraDriverDeathTest, ADriverLeftInstalledIsNotDeletedAtExit)
{
    // Speaks on standard error because that is the stream a death test matches. std::exit runs the
    // destructors of statics, so a deletion at exit would show there.
    struct Loud : TestCameraDriver
    {
        ~Loud() override { std::fputs("driver deleted\n", stderr); }
    };
    EXPECT_EXIT(
        {
            QvCameraDriver::setInstance(new Loud);
            std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Not(testing::HasSubstr("driver deleted")));
}

TEST(QvCameraWithoutDriver, OpenReportsTheMissingDriverOnce)
{
    QvCamera camera;
    std::vector<std::string> errors;
    connect(&camera.errorOccurred, [&](const std::string& e) { errors.push_back(e); });
    EXPECT_FALSE(camera.open());
    EXPECT_EQ(errors, (std::vector<std::string>{"QvCamera: no camera driver installed"}));
    EXPECT_TRUE(camera.supportedResolutions().empty());
    QvCameraFrame frame;
    EXPECT_FALSE(camera.capture(frame));
}

TEST_F(QvCameraTest, OpenUsesTheDefaultsOrTheGivenConfigurationOnce)
{
    QvCamera camera;
    std::vector<std::string> errors;
    connect(&camera.errorOccurred, [&](const std::string& e) { errors.push_back(e); });
    driver->accept = false;
    EXPECT_FALSE(camera.open());
    EXPECT_EQ(errors, (std::vector<std::string>{"QvCamera: driver init failed"}));
    EXPECT_EQ(driver->opened.pinPowerDown, 32);
    EXPECT_EQ(driver->opened.masterClockHz, 20000000);
    EXPECT_EQ(driver->opened.frameBufferCount, 2);
    driver->accept = true;
    QvCameraDriver::Config config;
    config.width = 640;
    ASSERT_TRUE(camera.open(config));
    config.width = 800;
    EXPECT_TRUE(camera.open(config)); // already open: the driver is not asked again
    // The refused open and the accepted one; the third call did not reach the driver, so the width
    // stays 640 instead of 800.
    EXPECT_EQ(driver->opens, 2);
    EXPECT_EQ(driver->opened.width, 640);
    EXPECT_EQ(camera.supportedResolutions().size(), 2u);
    camera.close();
    camera.close();
    EXPECT_EQ(driver->closes, 1);
}

TEST_F(QvCameraTest, StreamingRatesAndRefusals)
{
    QvCamera camera;
    EXPECT_FALSE(camera.start(30)) << "a closed camera streams";
    EXPECT_FALSE(camera.setResolution(640, 480));
    ASSERT_TRUE(camera.open());
    EXPECT_TRUE(camera.setResolution(640, 480));
    // A rate of 0 is accepted and gives 10 frames a second.
    EXPECT_TRUE(camera.start(0));
    EXPECT_EQ(camera.fps(), 10);
    EXPECT_TRUE(camera.start(5));
    EXPECT_EQ(camera.fps(), 10) << "a second start changed the running rate";
    camera.stop();
    EXPECT_FALSE(camera.isStreaming());
    EXPECT_TRUE(camera.start(30));
    EXPECT_EQ(camera.fps(), 30);
    camera.close();
    EXPECT_FALSE(camera.isStreaming());
}

TEST_F(QvCameraTest, StreamedFramesShareTheirPixelsAndFailuresDoNotStopTheStream)
{
    QvCamera camera;
    std::vector<QvCameraFrame> frames;
    std::vector<std::string> errors;
    connect(&camera.frameReady, [&](QvCameraFrame f) { frames.push_back(f); });
    connect(&camera.errorOccurred, [&](const std::string& e) { errors.push_back(e); });
    ASSERT_TRUE(camera.open());
    ASSERT_TRUE(camera.start(2000)); // an interval of 0 ms: every pass of the loop
    ASSERT_TRUE(pumpUntil([&] { return frames.size() >= 3; }));
    driver->failCaptures = true;
    // Waiting for a second error shows that the stream went on after the first.
    ASSERT_TRUE(pumpUntil([&] { return errors.size() >= 2; }));
    driver->failCaptures = false;
    const size_t before = frames.size();
    ASSERT_TRUE(pumpUntil([&] { return frames.size() > before; }));
    camera.stop();
    EXPECT_EQ(errors.front(), "QvCamera: capture failed");
    // The stamps start at 1, so frame i carries i + 1, across the failures as well.
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].data.data()[0], char(i + 1)) << "frame " << i;
    // Byte 0 holds the stamp, so the write goes to byte 1 and is looked for in the frame the copy
    // came from.
    QvCameraFrame copy = frames[0];
    copy.data.data()[1] = 'x';
    EXPECT_EQ(frames[0].data.data()[1], 'x') << "a frame copy did not share its pixels";
}

} // namespace
