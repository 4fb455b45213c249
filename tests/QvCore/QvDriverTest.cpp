/*
 * Checks who owns the driver backends and when they are deleted. Subclasses of the default
 * drivers, and of the GPIO and sensor interfaces, raise one shared counter in their destructors,
 * so a test can prove that a replaced or cleared driver is really gone. The installed drivers are
 * process-wide, so a test that swaps one puts a plain default back before it ends.
 */
#include <gtest/gtest.h>

#include "tests/common/QvTestUtil.h"

#include <string>

#include "QvAudio/QvAudioDriver.h"
#include "QvAudio/QvAudioDriverLinux.h"
#include "QvCore/QvApplication.h"
#include "QvGpio/QvGpioDriver.h"
#include "QvNet/QvNetPack.h"
#include "QvOTA/QvOTADriver.h"
#include "QvOTA/QvOTADriverNormal.h"
#include "QvSensor/QvSensorDriver.h"
#include "QvSerialPort/QvSerialDriverLinux.h"
#include "QvSerialPort/QvSerialPortDriver.h"

namespace {

// Shared by the counted types below, so a test resets it before installing anything; a leftover
// from an earlier test would spoil the expected totals.
int deletions = 0;

struct CountedOta : QvOTADriverNormal
{
    ~CountedOta() override { ++deletions; }
};
struct CountedAudio : QvAudioDriverLinux
{
    ~CountedAudio() override { ++deletions; }
};
struct CountedSerial : QvSerialDriverLinux
{
    ~CountedSerial() override { ++deletions; }
};
// Refuses every request, since the registry test only needs objects that can be constructed, held
// and deleted.
struct CountedGpio : QvGpioDriver
{
    ~CountedGpio() override { ++deletions; }
    bool hasPin(int) const override { return false; }
    std::vector<QvGpioInfo> availableGpios() override { return {}; }
    bool open(QvGpio*) override { return false; }
    void close(QvGpio*) override {}
    bool setDirection(QvGpio*, QvGpio::Direction) override { return false; }
    bool setPull(QvGpio*, QvGpio::Pull) override { return false; }
    bool write(QvGpio*, bool) override { return false; }
    int read(QvGpio*) override { return -1; }
    bool startPwm(QvGpio*, int, float) override { return false; }
    bool setPwmFrequency(QvGpio*, int) override { return false; }
    bool setPwmDuty(QvGpio*, float) override { return false; }
    void stopPwm(QvGpio*) override {}
    bool startWaveform(QvGpio*, QvGpio::Waveform, int, int, int) override { return false; }
    void stopWaveform(QvGpio*) override {}
    bool setTriggerEdge(QvGpio*, QvGpio::Edge) override { return false; }
};
struct CountedSensor : QvSensorDriver
{
    ~CountedSensor() override { ++deletions; }
    bool hasSensor(const std::string&) const override { return false; }
    std::vector<QvSensorInfo> availableSensors() override { return {}; }
    bool open(QvSensor*) override { return false; }
    void close(QvSensor*) override {}
    void start(QvSensor*, int) override {}
    void stop(QvSensor*) override {}
};

TEST(QvDriver, TheApplicationInstallsTheDefaultBackends)
{
    // dynamic_cast gives null both for a driver that is not installed and for one of another type,
    // so each check covers both cases.
    EXPECT_NE(dynamic_cast<QvSerialDriverLinux*>(QvSerialPortDriver::instance()), nullptr);
    EXPECT_NE(dynamic_cast<QvOTADriverNormal*>(QvOTADriver::instance()), nullptr);
    EXPECT_NE(dynamic_cast<QvAudioDriverLinux*>(QvAudioDriver::instance()), nullptr);
    EXPECT_TRUE(QvGpioDriver::instances().empty());
    EXPECT_TRUE(QvSensorDriver::instances().empty());
    QvNetPackInit(); // later calls return at once
}

TEST(QvDriver, ReplacingAnUpdateDriverWarnsAndDeletesTheOldOne)
{
    auto* normal = dynamic_cast<QvOTADriverNormal*>(QvOTADriver::instance());
    ASSERT_NE(normal, nullptr);
    // Taken before the swap: the guard must turn null once the old driver is destroyed, which
    // shows the deletion without touching freed memory.
    QvObjectPointer old = normal->guardPointer();
    deletions = 0;
    auto* counted = new CountedOta;
    QvTestConsole console;
    QvOTADriver::setInstance(counted);
    QvOTADriver::setInstance(counted); // the installed driver again: nothing
    EXPECT_EQ(console.take(), "[WARNING] QvOTADriver instance already set, replacing old driver\n");
    EXPECT_FALSE(old);
    EXPECT_EQ(QvOTADriver::instance(), counted);
    // Replaces the counted driver with a plain default, which takes the counter from 0 to 1. It
    // runs after take(), so nothing it prints can disturb the comparison above.
    QvOTADriver::setInstance(new QvOTADriverNormal);
    EXPECT_EQ(deletions, 1);
}

TEST(QvDriver, AudioWarnsSerialDoesNot)
{
    deletions = 0;
    QvTestConsole console;
    QvAudioDriver::setInstance(new CountedAudio);
    QvAudioDriver::setInstance(new QvAudioDriverLinux);
    QvSerialPortDriver::setInstance(new CountedSerial);
    QvSerialPortDriver::setInstance(new QvSerialDriverLinux);
    EXPECT_EQ(console.take(),
        "[WARNING] QvAudioDriver instance already set, replacing old driver\n"
        "[WARNING] QvAudioDriver instance already set, replacing old driver\n");
    // One counted audio and one counted serial driver were replaced, which makes 2; the plain
    // drivers they had displaced raise no counter.
    EXPECT_EQ(deletions, 2);
    // Installing the installed serial driver again keeps it alive.
    QvSerialPortDriver* current = QvSerialPortDriver::instance();
    QvSerialPortDriver::setInstance(current);
    EXPECT_EQ(QvSerialPortDriver::instance(), current);
}

TEST(QvDriver, ClearingTheRegistriesDeletesEveryBackend)
{
    deletions = 0;
    // Unlike setInstance, addInstance keeps the earlier entries, so two backends of the same type
    // stand side by side.
    QvGpioDriver::addInstance(new CountedGpio);
    QvGpioDriver::addInstance(new CountedGpio);
    QvSensorDriver::addInstance(new CountedSensor);
    EXPECT_EQ(QvGpioDriver::instances().size(), 2u);
    QvGpioDriver::clearInstances();
    QvSensorDriver::clearInstances();
    // Two GPIO backends and one sensor backend make 3.
    EXPECT_EQ(deletions, 3);
    EXPECT_TRUE(QvGpioDriver::instances().empty());
    EXPECT_TRUE(QvSensorDriver::instances().empty());
}

} // namespace
