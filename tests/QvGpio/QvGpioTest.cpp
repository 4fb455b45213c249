/*
 * Checks QvGpio, its driver registry and QvGpioButton against a driver kept in memory. Calls on an
 * open pin go down to TestGpioDriver, which notes them in a log the tests compare in exact order;
 * level changes come back up through drive() and onLevelChanged() to the signals. The button tests
 * use two times at once: edges are stamped by a clock that at() sets by hand, while the waits for
 * a click, a long press or the end of a bounce run in the real event loop.
 */
#include "QvGpio/QvGpio.h"
#include "QvGpio/QvGpioButton.h"
#include "QvGpio/QvGpioDriver.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A backend over pins [first, first + count) that records every call and holds each pin's level.
struct TestGpioDriver : QvGpioDriver
{
    TestGpioDriver(int first, int count, std::vector<std::string>* log) : first(first), count(count), log(log) {}
    // Writes to the log while being deleted, so the string vector must outlive the driver.
    ~TestGpioDriver() override { log->push_back("deleted " + std::to_string(first)); }

    bool hasPin(int pin) const override { return pin >= first && pin < first + count; }
    std::vector<QvGpioInfo> availableGpios() override
    {
        std::vector<QvGpioInfo> pins;
        for (int p = first; p < first + count; ++p)
            pins.push_back({p, "GPIO" + std::to_string(p), "", 0});
        return pins;
    }
    // The pin is remembered even when accept is false; drive() finds its target through this map.
    bool open(QvGpio* gpio) override
    {
        note("open", gpio);
        opened[gpio->pin()] = gpio;
        return accept;
    }
    void close(QvGpio* gpio) override { note("close", gpio); }
    bool setDirection(QvGpio* gpio, QvGpio::Direction) override { return note("direction", gpio); }
    bool setPull(QvGpio* gpio, QvGpio::Pull) override { return note("pull", gpio); }
    // The level is stored before the answer is given, so a refused write still changes it here.
    // QvGpio::level() staying 0 after such a write is therefore QvGpio's own doing.
    bool write(QvGpio* gpio, bool level) override
    {
        levels[gpio->pin()] = level;
        return note("write", gpio);
    }
    // Reads are left out of the log, so the exact comparisons don't depend on how often a pin is
    // read. A pin never set reads 0, the map's default.
    int read(QvGpio* gpio) override { return levels[gpio->pin()]; }
    bool startPwm(QvGpio* gpio, int, float) override { return note("startPwm", gpio); }
    bool setPwmFrequency(QvGpio* gpio, int) override { return note("pwmFrequency", gpio); }
    bool setPwmDuty(QvGpio* gpio, float) override { return note("pwmDuty", gpio); }
    void stopPwm(QvGpio* gpio) override { note("stopPwm", gpio); }
    bool startWaveform(QvGpio* gpio, QvGpio::Waveform, int, int, int) override { return note("startWaveform", gpio); }
    void stopWaveform(QvGpio* gpio) override { note("stopWaveform", gpio); }
    bool setTriggerEdge(QvGpio* gpio, QvGpio::Edge) override { return note("edge", gpio); }

    // The pin's level changes as a backend would see it.
    void drive(int pin, int level)
    {
        // Stored before the callback, so a read made during onLevelChanged() or later sees the new
        // level. The pin must have been opened first, or the lookup below yields a null pointer.
        levels[pin] = level;
        opened[pin]->onLevelChanged(level);
    }

    bool note(const char* what, QvGpio* gpio)
    {
        log->push_back(std::string(what) + " " + std::to_string(gpio->pin()));
        return accept;
    }

    int first, count;
    std::vector<std::string>* log;
    // Set to false, the driver refuses what it is asked but still logs the call.
    bool accept = true;
    std::map<int, int> levels;
    std::map<int, QvGpio*> opened;
};

// Registers two overlapping drivers for each test. The registry owns them once added:
// clearInstances() deletes them, so the fixture does not.
class QvGpioTest : public testing::Test
{
protected:
    void SetUp() override
    {
        low = new TestGpioDriver(0, 8, &log);
        high = new TestGpioDriver(4, 8, &log); // overlaps pins 4 to 7: the first registered wins
        QvGpioDriver::addInstance(low);
        QvGpioDriver::addInstance(high);
    }
    // Runs before the fixture's members are destroyed, so the drivers' last log entries still find
    // a live vector.
    void TearDown() override { QvGpioDriver::clearInstances(); }
    std::vector<std::string> log;
    TestGpioDriver* low = nullptr;
    TestGpioDriver* high = nullptr;
};

TEST_F(QvGpioTest, TheRegistryKeepsOrderSkipsRepeatsAndDeletesOnClear)
{
    QvTestConsole console;
    QvGpioDriver::addInstance(low);
    QvGpioDriver::addInstance(nullptr);
    // One warning for two calls: the repeated driver is reported, the null one is dropped
    // silently.
    EXPECT_EQ(console.take(), "[WARNING] QvGpioDriver: instance already registered, skipping\n");
    EXPECT_EQ(QvGpioDriver::instances(), (std::vector<QvGpioDriver*>{low, high}));
    // Pin 5 lies in both ranges and goes to the first registered, 9 lies only in 4 to 11, and 12
    // is one past the end.
    EXPECT_EQ(QvGpioDriver::findDriver(5), low);
    EXPECT_EQ(QvGpioDriver::findDriver(9), high);
    EXPECT_EQ(QvGpioDriver::findDriver(12), nullptr);
    std::vector<QvGpioInfo> all = QvGpio::availableGpios();
    // The lists are joined without merging the overlap: 8 + 8 entries, with pins 4 to 7 listed
    // twice. Index 7 is the last pin of low and index 8 the first of high.
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(all[7].pin, 7);
    EXPECT_EQ(all[8].pin, 4);
    QvGpioDriver::clearInstances();
    EXPECT_EQ(log, (std::vector<std::string>{"deleted 0", "deleted 4"}));
    EXPECT_TRUE(QvGpioDriver::instances().empty());
}

TEST_F(QvGpioTest, APinWithoutADriverRefusesEverything)
{
    // -1 is the pin of a default QvGpio; 12 is the first number above both ranges.
    for (int pin : {-1, 12}) {
        QvGpio gpio(pin);
        EXPECT_FALSE(gpio.open());
        EXPECT_FALSE(gpio.write(1));
        EXPECT_EQ(gpio.read(), -1);
        EXPECT_TRUE(gpio.setDirection(QvGpio::Output)) << "a closed pin keeps its settings";
        EXPECT_EQ(gpio.direction(), QvGpio::Output);
    }
    EXPECT_EQ(QvGpio().pin(), -1);
    EXPECT_TRUE(log.empty());
}

TEST_F(QvGpioTest, SettingsOfAClosedPinAreStoredWithoutTheDriver)
{
    QvGpio gpio(3);
    EXPECT_TRUE(gpio.setDirection(QvGpio::Output));
    EXPECT_TRUE(gpio.setPull(QvGpio::PullUp));
    EXPECT_TRUE(gpio.setTriggerEdge(QvGpio::EdgeBoth));
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(gpio.startPwm(100, 0.5f)) << "PWM on a closed pin";
    ASSERT_TRUE(gpio.open());
    low->accept = false;
    // A refused setting returns false yet is kept: the direction was Output and now reads Input. A
    // refused write, below, leaves the level alone.
    EXPECT_FALSE(gpio.setDirection(QvGpio::Input));
    EXPECT_EQ(gpio.direction(), QvGpio::Input);
    EXPECT_FALSE(gpio.write(1));
    EXPECT_EQ(gpio.level(), 0) << "a failed write changed the level";
    low->accept = true;
    // Any non-zero value counts as high, so 7 is stored as 1.
    EXPECT_TRUE(gpio.write(7));
    EXPECT_EQ(gpio.level(), 1);
}

TEST_F(QvGpioTest, PwmAndWaveformExcludeEachOtherAndCloseStopsBoth)
{
    QvGpio gpio(2);
    ASSERT_TRUE(gpio.open());
    // The duty is clamped to 0 to 1 and accepted, while a frequency of 0 is refused and leaves the
    // default of 1000.
    EXPECT_TRUE(gpio.setPwmDuty(1.7f));
    EXPECT_EQ(gpio.pwmDuty(), 1.0f);
    EXPECT_TRUE(gpio.setPwmDuty(-3));
    EXPECT_EQ(gpio.pwmDuty(), 0.0f);
    EXPECT_FALSE(gpio.setPwmFrequency(0));
    EXPECT_EQ(gpio.pwmFrequency(), 1000);
    EXPECT_FALSE(gpio.startWaveform(QvGpio::WaveformNone, 10, 1, 0));
    EXPECT_FALSE(gpio.startPwm(0, 0.5f));
    // Drops the entries made so far, "open 2" among them, so the comparison below starts at
    // startPwm.
    log.clear();

    EXPECT_TRUE(gpio.startPwm(50, 0.25f));
    EXPECT_TRUE(gpio.startWaveform(QvGpio::WaveformSine, 10, 100, 5));
    EXPECT_FALSE(gpio.isPwmRunning());
    EXPECT_TRUE(gpio.startPwm(60, 2.0f));
    EXPECT_FALSE(gpio.isWaveformRunning());
    EXPECT_EQ(gpio.waveform(), QvGpio::WaveformNone);
    EXPECT_EQ(gpio.pwmDuty(), 1.0f);
    EXPECT_TRUE(gpio.setPwmFrequency(70)); // running: goes to the driver
    gpio.close();
    EXPECT_FALSE(gpio.isPwmRunning());
    // Each start first stops the other mode if it is running, so the first startPwm has no stop
    // before it. close() sends both stops, even though the waveform had already ended, and only
    // then closes the pin.
    EXPECT_EQ(log,
        (std::vector<std::string>{"startPwm 2", "stopPwm 2", "startWaveform 2", "stopWaveform 2", "startPwm 2",
            "pwmFrequency 2", "stopWaveform 2", "stopPwm 2", "close 2"}));
    log.clear();
    gpio.close(); // closed: nothing
    EXPECT_TRUE(log.empty());
}

TEST_F(QvGpioTest, LevelChangesAreSignalledOnlyWhenMonitoredAndEdgesMatch)
{
    struct Case
    {
        QvGpio::Edge edge;
        std::vector<int> edges; // what edgeTriggered carries for the levels 1, 0, 0, 1
    };
    for (const Case& c : {Case{QvGpio::EdgeNone, {}}, Case{QvGpio::EdgeRising, {1, 1}}, Case{QvGpio::EdgeFalling, {0}},
             Case{QvGpio::EdgeBoth, {1, 0, 1}}}) {
        SCOPED_TRACE(c.edge);
        QvGpio gpio(1);
        ASSERT_TRUE(gpio.open());
        ASSERT_TRUE(gpio.setTriggerEdge(c.edge));
        std::vector<int> levels, edges;
        connect(&gpio.levelChanged, [&](int l) { levels.push_back(l); });
        connect(&gpio.edgeTriggered, [&](int l) { edges.push_back(l); });
        gpio.onLevelChanged(1);
        EXPECT_EQ(gpio.level(), 1);
        EXPECT_TRUE(levels.empty()) << "signalled without monitoring";
        // Returns the level to 0 before monitoring starts, so the first 1 below is a change.
        gpio.onLevelChanged(0);
        gpio.setMonitorEnabled(true);
        // From 0, the levels 1, 0, 0, 5 give the changes 1, 0, 1: the second 0 is no change and 5
        // counts as 1. Rising edges are then {1, 1} and falling {0}. Extra entries in edges would
        // also betray a signal from the unmonitored calls above.
        for (int l : {1, 0, 0, 5})
            gpio.onLevelChanged(l);
        EXPECT_EQ(levels, (std::vector<int>{1, 0, 1}));
        EXPECT_EQ(edges, c.edges);
    }
}

// A button on pin 6 (low level pressed) whose edges carry the test's clock.
class QvGpioButtonTest : public QvGpioTest
{
protected:
    void SetUp() override
    {
        QvGpioTest::SetUp();
        // Set before the button exists, because a pin without a stored level reads 0, which means
        // pressed.
        low->levels[6] = 1;
        button = std::make_unique<QvGpioButton>(6);
        button->setClock([this] { return now; });
        // Puts the resting level at time 0, a full second before the first press at 1000, well
        // clear of the debounce window.
        at(0, 1); // released at rest
        ASSERT_TRUE(events.empty());
        for (auto [signal, name] :
            {std::pair{&button->pressed, "pressed"}, {&button->released, "released"}, {&button->clicked, "clicked"},
                {&button->doubleClicked, "doubleClicked"}, {&button->longPressed, "longPressed"}})
            connect(signal, [this, name = std::string(name)] { events.push_back(name); });
    }
    void TearDown() override
    {
        // The button uses a pin of low, so it must go before the base class deletes the drivers.
        button.reset();
        QvGpioTest::TearDown();
    }
    // The level changes at ms on the test's clock.
    void at(int64_t ms, int level)
    {
        // The clock moves first, since the button reads it while handling the edge.
        now = ms;
        low->drive(6, level);
    }
    std::unique_ptr<QvGpioButton> button;
    std::vector<std::string> events;
    // Changes only through at(); it stands still while pumpUntil() turns the loop.
    int64_t now = 1000;
};

using Events = std::vector<std::string>;

TEST_F(QvGpioButtonTest, ASingleClickIsReportedWhenTheDoubleClickWindowEnds)
{
    EXPECT_TRUE(button->gpio()->isOpen());
    EXPECT_EQ(button->gpio()->direction(), QvGpio::Input);
    at(1000, 0);
    EXPECT_TRUE(button->isPressed());
    at(1100, 1);
    EXPECT_EQ(events, (Events{"pressed", "released"}));
    // The click is held back because a second one could still follow within the window.
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events.back(), "clicked");
}

TEST_F(QvGpioButtonTest, TwoQuickClicksAreOneDoubleClick)
{
    at(1000, 0);
    at(1050, 1);
    at(1150, 0);
    // 200 ms after the first release at 1050, so inside the window; doubleClicked comes at once
    // and replaces both single clicks.
    at(1250, 1);
    EXPECT_EQ(events, (Events{"pressed", "released", "pressed", "released", "doubleClicked"}));
    // Waits past both timeouts, so a leftover timer would show up as a sixth event.
    EXPECT_TRUE(qvTestSettle(button->doubleClickMs() + button->longPressMs() + 100));
    EXPECT_EQ(events.size(), 5u) << events.back();
}

TEST_F(QvGpioButtonTest, AHeldPressIsALongPressAndNoClick)
{
    at(1000, 0);
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events.back(), "longPressed");
    // The long press has used up this press, so its release starts no click window.
    at(1600, 1);
    EXPECT_TRUE(qvTestSettle(button->doubleClickMs() + 100));
    EXPECT_EQ(events, (Events{"pressed", "longPressed", "released"}));
}

TEST_F(QvGpioButtonTest, ALateSecondReleaseOpensANewWindow)
{
    at(1000, 0);
    at(1100, 1); // first click, window until 1400
    at(1300, 0); // the second press takes the timer over
    at(1500, 1); // 400 ms after the first release: a new first click
    // Only one clicked arrives for two presses: the second press cancelled the first click's
    // pending report.
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 5; }));
    EXPECT_EQ(events, (Events{"pressed", "released", "pressed", "released", "clicked"}));
    EXPECT_TRUE(qvTestSettle(button->doubleClickMs() + 100));
    EXPECT_EQ(events.size(), 5u);
}

// The window is 300 ms from the first release unless set, its last millisecond included.
TEST_F(QvGpioButtonTest, TheDoubleClickWindowEndsThreeHundredMsAfterTheFirstRelease)
{
    EXPECT_EQ(button->doubleClickMs(), 300);
    at(1000, 0);
    at(1100, 1);
    at(1300, 0);
    at(1400, 1); // 300 ms after the first release
    EXPECT_EQ(events, (Events{"pressed", "released", "pressed", "released", "doubleClicked"}));
    events.clear();
    at(2000, 0);
    at(2100, 1);
    at(2300, 0);
    at(2401, 1); // 301 ms: a first click of its own
    EXPECT_EQ(events, (Events{"pressed", "released", "pressed", "released"}));
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 5; }));
    EXPECT_EQ(events.back(), "clicked");
}

TEST_F(QvGpioButtonTest, AReleaseInsideTheDebounceWindowIsReadAgainWhenItEnds)
{
    at(1000, 0);
    at(1010, 1); // bounce window: ignored now
    EXPECT_EQ(events, (Events{"pressed"}));
    // No further edge is sent. When the window ends the button reads the pin again, finds 1 and
    // reports the release, and the click follows after its own window.
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (Events{"pressed", "released", "clicked"}));
    EXPECT_FALSE(button->isPressed());
}

TEST_F(QvGpioButtonTest, AChangeOneDebounceAfterTheLastIsTakenAtOnce)
{
    at(1000, 0);
    // The limit itself counts as outside the window: with a debounce of d, a change d after the
    // last is taken and one d - 1 after it is put off.
    at(1000 + button->debounceMs(), 1);
    EXPECT_EQ(events, (Events{"pressed", "released"}));
    at(1000 + 2 * button->debounceMs() - 1, 0); // one millisecond short: read when its window ends
    EXPECT_EQ(events, (Events{"pressed", "released"}));
}

TEST_F(QvGpioButtonTest, ABounceThatSettlesBackIsNoEdge)
{
    at(1000, 0);
    at(1010, 1);
    at(1020, 0); // back to pressed before the window ends
    // The pin reads 0 again when the window ends, the same as the accepted state, so no release is
    // reported and the long press still arrives.
    ASSERT_TRUE(pumpUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events, (Events{"pressed", "longPressed"}));
}

TEST_F(QvGpioButtonTest, TimingsAndActiveLevelAreNormalised)
{
    // Negative times become 0 and any non-zero active level becomes 1.
    button->setDebounceMs(-5);
    button->setLongPressMs(-1);
    button->setDoubleClickMs(-2);
    button->setActiveLevel(9);
    EXPECT_EQ(button->debounceMs(), 0);
    EXPECT_EQ(button->longPressMs(), 0);
    EXPECT_EQ(button->doubleClickMs(), 0);
    EXPECT_EQ(button->activeLevel(), 1);
    button->setPull(QvGpio::PullUp);
    EXPECT_EQ(button->pull(), QvGpio::PullUp);
}

} // namespace
