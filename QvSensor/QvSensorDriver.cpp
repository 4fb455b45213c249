#include "QvSensor/QvSensorDriver.h"

#include "QvCore/QvDriver.h"

std::vector<std::unique_ptr<QvSensorDriver>> QvSensorDriver::s_instances;

std::vector<QvSensorDriver*> QvSensorDriver::instances() { return qvDriverList(s_instances); }

void QvSensorDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration registration(QvDriver::SensorOrder, nullptr, [] { QvSensorDriver::clearInstances(); });
} // namespace
