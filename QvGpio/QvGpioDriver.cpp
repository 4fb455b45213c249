#include "QvGpio/QvGpioDriver.h"

#include "QvCore/QvDriver.h"

std::vector<std::unique_ptr<QvGpioDriver>> QvGpioDriver::s_instances;

std::vector<QvGpioDriver*> QvGpioDriver::instances() { return qvDriverList(s_instances); }

void QvGpioDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration registration(QvDriver::GpioOrder, nullptr, [] { QvGpioDriver::clearInstances(); });
} // namespace
