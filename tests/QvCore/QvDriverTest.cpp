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

int deletions = 0;

struct CountedOta : QvOTADriver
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
struct CountedGpio : QvGpioDriver
{
    ~CountedGpio() override { ++deletions; }
};
struct CountedSensor : QvSensorDriver
{
    ~CountedSensor() override { ++deletions; }
};

TEST(QvDriver, TheApplicationInstallsTheDefaultBackends)
{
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
    QvObjectPointer old = normal->guardPointer();
    deletions = 0;
    auto* counted = new CountedOta;
    QvTestConsole console;
    QvOTADriver::setInstance(counted);
    QvOTADriver::setInstance(counted); // the installed driver again: nothing
    EXPECT_EQ(console.take(), "[WARNING] QvOTADriver instance already set, replacing old driver\n");
    EXPECT_FALSE(old);
    EXPECT_EQ(QvOTADriver::instance(), counted);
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
    EXPECT_EQ(deletions, 2);
    // Installing the installed serial driver again keeps it alive.
    QvSerialPortDriver* current = QvSerialPortDriver::instance();
    QvSerialPortDriver::setInstance(current);
    EXPECT_EQ(QvSerialPortDriver::instance(), current);
}

TEST(QvDriver, ClearingTheRegistriesDeletesEveryBackend)
{
    deletions = 0;
    QvGpioDriver::addInstance(new CountedGpio);
    QvGpioDriver::addInstance(new CountedGpio);
    QvSensorDriver::addInstance(new CountedSensor);
    EXPECT_EQ(QvGpioDriver::instances().size(), 2u);
    QvGpioDriver::clearInstances();
    QvSensorDriver::clearInstances();
    EXPECT_EQ(deletions, 3);
    EXPECT_TRUE(QvGpioDriver::instances().empty());
    EXPECT_TRUE(QvSensorDriver::instances().empty());
}

} // namespace
