#include "QvGpio/QvGpioDriver.h"

#include "QvCore/QvDebug.h"
#include "QvCore/QvDriver.h"

#include <algorithm>

std::vector<std::unique_ptr<QvGpioDriver>> QvGpioDriver::s_instances;

std::vector<QvGpioDriver*> QvGpioDriver::instances() { return qvDriverList(s_instances); }

void QvGpioDriver::addInstance(QvGpioDriver* driver)
{
    if (!driver)
        return;
    if (std::any_of(s_instances.begin(), s_instances.end(), [&](const auto& d) { return d.get() == driver; })) {
        qvWarning() << "QvGpioDriver: instance already registered, skipping";
        return;
    }
    s_instances.emplace_back(driver);
}

QvGpioDriver* QvGpioDriver::findDriver(int pin)
{
    for (const auto& d : s_instances)
        if (d->hasPin(pin))
            return d.get();
    return nullptr;
}

std::vector<QvGpioInfo> QvGpioDriver::allAvailableGpios()
{
    std::vector<QvGpioInfo> all;
    for (const auto& d : s_instances) {
        std::vector<QvGpioInfo> pins = d->availableGpios();
        all.insert(all.end(), pins.begin(), pins.end());
    }
    return all;
}

void QvGpioDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration registration(QvDriver::GpioOrder, nullptr, [] { QvGpioDriver::clearInstances(); });
} // namespace
