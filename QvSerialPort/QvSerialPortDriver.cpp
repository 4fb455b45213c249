#include "QvSerialPort/QvSerialPortDriver.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDriver.h"
#include "QvSerialPort/QvSerialDriverLinux.h"

std::unique_ptr<QvSerialPortDriver> QvSerialPortDriver::s_instance;

QvSerialPortDriver* QvSerialPortDriver::instance()
{
    if (!s_instance)
        qvassert_log(__FILE__, __LINE__, "QvSerialPortDriver not init");
    return s_instance.get();
}

void QvSerialPortDriver::setInstance(QvSerialPortDriver* driver) { qvInstallDriver(s_instance, driver, nullptr); }

namespace {
// The termios backend is installed at application start and removed at its end.
const QvDriverRegistration serialPortDriverRegistration(
    QvDriver::SerialPortOrder, [] { QvSerialPortDriver::setInstance(new QvSerialDriverLinux()); },
    [] { QvSerialPortDriver::setInstance(nullptr); });
} // namespace
