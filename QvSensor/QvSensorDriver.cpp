#include "QvSensor/QvSensorDriver.h"

#include "QvCore/QvDriver.h"

std::vector<QvSensorDriver*> QvSensorDriver::s_instances;

void QvSensorDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration registration(QvDriver::SensorOrder, nullptr, [] { QvSensorDriver::clearInstances(); });
} // namespace
