#include "QvGpio/QvGpioDriver.h"

#include "QvCore/QvDriver.h"

std::vector<QvGpioDriver*> QvGpioDriver::s_instances;

void QvGpioDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration registration(QvDriver::GpioOrder, nullptr, [] { QvGpioDriver::clearInstances(); });
} // namespace
