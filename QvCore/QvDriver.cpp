#include "QvCore/QvDriver.h"

#include "QvAudio/QvAudioDriver.h"
#include "QvAudio/QvAudioDriverLinux.h"
#include "QvCore/QvPlatform.h"
#include "QvGpio/QvGpioDriver.h"
#include "QvNet/QvNetPack.h"
#include "QvOTA/QvOTADriver.h"
#include "QvOTA/QvOTADriverNormal.h"
#include "QvSensor/QvSensorDriver.h"
#include "QvSerialPort/QvSerialDriverLinux.h"
#include "QvSerialPort/QvSerialPortDriver.h"

void QvDriver::init()
{
    QvSerialPortDriver::setInstance(new QvSerialDriverLinux());
    QvOTADriver::setInstance(new QvOTADriverNormal());
    QvNetPackInit();
    QvAudioDriver::setInstance(new QvAudioDriverLinux());
}

void QvDriver::deinit()
{
    QvGpioDriver::clearInstances();
    QvSensorDriver::clearInstances();
    QvSerialPortDriver::setInstance(nullptr);
    QvOTADriver::setInstance(nullptr);
    QvAudioDriver::setInstance(nullptr);
    QvPlatform::setInstance(nullptr);
}
