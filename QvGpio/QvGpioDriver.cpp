/*
 * Holds the program-wide list of GPIO drivers and answers pin lookups and listings from it through
 * the shared driver-list helpers.
 */
#include "QvGpio/QvGpioDriver.h"

#include "QvCore/QvDriver.h"

std::vector<std::unique_ptr<QvGpioDriver>> QvGpioDriver::s_instances;

std::vector<QvGpioDriver*> QvGpioDriver::instances() { return qvDriverList(s_instances); }

void QvGpioDriver::addInstance(QvGpioDriver* driver)
{
    qvAddDriver(s_instances, driver, "QvGpioDriver: instance already registered, skipping");
}

QvGpioDriver* QvGpioDriver::findDriver(int pin)
{
    return qvFindDriver(s_instances, [pin](const QvGpioDriver& d) { return d.hasPin(pin); });
}

std::vector<QvGpioInfo> QvGpioDriver::allAvailableGpios()
{
    return qvListAll(s_instances, [](QvGpioDriver& d) { return d.availableGpios(); });
}

// Deletes the drivers, so a QvGpio must not use the pointer it got from findDriver() after this.
void QvGpioDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration gpioDriverRegistration(QvDriver::GpioOrder, nullptr, [] { QvGpioDriver::clearInstances(); });
} // namespace
