#include "QvSerialPort/QvSerialPortDriver.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDriver.h"

QvSerialPortDriver* QvSerialPortDriver::s_instance = nullptr;

QvSerialPortDriver* QvSerialPortDriver::instance()
{
    if (!s_instance)
        qvassert_log(__FILE__, __LINE__, "QvSerialPortDriver not init");
    return s_instance;
}

void QvSerialPortDriver::setInstance(QvSerialPortDriver* driver)
{
    qvInstallDriver(s_instance, driver, nullptr);
}
