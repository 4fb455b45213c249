/*
 * Checks how sensors find and drive their backends. Two recording backends go into the static
 * driver registry before each test. A sensor looks up its backend by id, and each backend call
 * lands in one shared log. Tests compare that log whole, so an extra, missing or reordered call
 * fails them. Samples are handed straight to the sensor, without a backend.
 */
#include "QvSensor/QvSensor.h"
#include "QvSensor/QvSensorDriver.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// A backend serving the ids it lists, recording every call.
struct TestSensorDriver : QvSensorDriver
{
    TestSensorDriver(std::string name, std::vector<std::string> ids, std::vector<std::string>* log)
        : name(std::move(name)), ids(std::move(ids)), log(log)
    {}
    bool hasSensor(const std::string& id) const override { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
    std::vector<QvSensorInfo> availableSensors() override
    {
        std::vector<QvSensorInfo> infos;
        for (const std::string& id : ids) {
            QvSensorInfo info;
            info.id = id;
            info.name = name;
            infos.push_back(info);
        }
        return infos;
    }
    // The comma operator records the call before giving the answer, so a refused open is logged
    // too.
    bool open(QvSensor*) override { return note("open"), accept; }
    void close(QvSensor*) override { note("close"); }
    // Logs the interval that reaches the backend, which may differ from the one the test passed to
    // the sensor.
    void start(QvSensor*, int intervalMs) override { note("start " + std::to_string(intervalMs)); }
    void stop(QvSensor*) override { note("stop"); }
    void note(const std::string& what) { log->push_back(name + " " + what); }

    std::string name;
    std::vector<std::string> ids;
    std::vector<std::string>* log;
    bool accept = true;
};

class QvSensorTest : public testing::Test
{
protected:
    // Registration order matters: both backends list "shared", and the lookup test expects the one
    // added first to win.
    void SetUp() override
    {
        first = new TestSensorDriver("first", {"t0", "shared"}, &log);
        second = new TestSensorDriver("second", {"shared", "t1"}, &log);
        QvSensorDriver::addInstance(first);
        QvSensorDriver::addInstance(second);
    }
    // The registry outlives the fixture, while the backends point into its log; left registered,
    // they would hold a dangling pointer in the next test.
    void TearDown() override { QvSensorDriver::clearInstances(); }
    std::vector<std::string> log;
    TestSensorDriver* first = nullptr;
    TestSensorDriver* second = nullptr;
};

using Log = std::vector<std::string>;

TEST_F(QvSensorTest, TheRegistryFindsTheFirstDriverAndSkipsRepeats)
{
    QvTestConsole console;
    QvSensorDriver::addInstance(second);
    QvSensorDriver::addInstance(nullptr);
    // Only the repeated backend is reported; the null one is dropped without a message.
    EXPECT_EQ(console.take(), "[WARNING] QvSensorDriver: instance already registered, skipping\n");
    EXPECT_EQ(QvSensorDriver::instances().size(), 2u);
    // Two ids from each backend: "shared" is counted twice, not merged.
    EXPECT_EQ(QvSensor::availableSensors().size(), 4u);

    QvTemperatureSensor sensor;
    sensor.setId("shared");
    EXPECT_EQ(sensor.info().name, "first");
    ASSERT_TRUE(sensor.open());
    sensor.setId("t1");
    EXPECT_EQ(sensor.info().name, "second");
    sensor.setId("T1"); // ids match byte for byte
    EXPECT_TRUE(sensor.info().id.empty());
    EXPECT_FALSE(sensor.open());
    // Changing the id of the open sensor sent no close to the first backend, and the failed open
    // reached neither.
    EXPECT_EQ(log, (Log{"first open"}));
}

TEST_F(QvSensorTest, SamplingIsAskedOnlyOfAnOpenSensorAtAValidInterval)
{
    QvTemperatureSensor sensor;
    sensor.setId("t1");
    sensor.start(250); // closed: nothing
    sensor.stop(); // has a driver: passed on
    ASSERT_TRUE(sensor.open());
    for (int interval : {0, -5, 250, 1}) // 1 ms is the shortest interval taken as asked
        sensor.start(interval);
    // The second close must add nothing to the log.
    sensor.close();
    sensor.close();
    // 0 and -5 both arrive as 1000, while 250 and 1 pass unchanged.
    EXPECT_EQ(log,
        (Log{"second stop", "second open", "second start 1000", "second start 1000", "second start 250",
            "second start 1", "second stop", "second close"}));
    second->accept = false;
    EXPECT_FALSE(sensor.open());
    EXPECT_FALSE(sensor.isOpen());
}

TEST_F(QvSensorTest, ATemperatureSensorKeepsTheLastSample)
{
    QvTemperatureSensor sensor;
    EXPECT_TRUE(std::isnan(sensor.temperature()));
    EXPECT_TRUE(sensor.raw().empty());
    double sample[] = {21.5, 40.0, -3.25};
    sensor.onSampled(sample, 3);
    // A zero count or a null pointer must leave the stored sample untouched.
    double other = 99;
    sensor.onSampled(&other, 0);
    sensor.onSampled(nullptr, 3);
    EXPECT_EQ(sensor.temperature(), 21.5);
    EXPECT_EQ(sensor.raw(), (std::vector<double>{21.5, 40.0, -3.25}));
    // One value is a whole sample.
    sensor.onSampled(&other, 1);
    EXPECT_EQ(sensor.temperature(), 99);
    EXPECT_EQ(sensor.raw(), std::vector<double>{99});
}

TEST_F(QvSensorTest, ASensorWithoutADriverDoesNothing)
{
    QvTemperatureSensor sensor;
    sensor.setId("nobody");
    EXPECT_FALSE(sensor.open());
    sensor.start(100);
    sensor.stop();
    sensor.close();
    EXPECT_TRUE(log.empty());
}

} // namespace
