/*
 * Keeps the process-wide list of sensor drivers and answers queries over it. Sensors look up their
 * driver here by id and then call it directly.
 */
#include "QvSensor/QvSensorDriver.h"

#include "QvCore/QvDriver.h"

std::vector<std::unique_ptr<QvSensorDriver>> QvSensorDriver::s_instances;

std::vector<QvSensorDriver*> QvSensorDriver::instances() { return qvDriverList(s_instances); }

void QvSensorDriver::addInstance(QvSensorDriver* driver)
{
    qvAddDriver(s_instances, driver, "QvSensorDriver: instance already registered, skipping");
}

QvSensorDriver* QvSensorDriver::findDriver(const std::string& id)
{
    return qvFindDriver(s_instances, [&id](const QvSensorDriver& d) { return d.hasSensor(id); });
}

std::vector<QvSensorInfo> QvSensorDriver::allAvailableSensors()
{
    return qvListAll(s_instances, [](QvSensorDriver& d) { return d.availableSensors(); });
}

// QvSensor objects hold plain pointers to these drivers, so no sensor may be opened, started,
// stopped or closed through one afterwards.
void QvSensorDriver::clearInstances() { qvClearDrivers(s_instances); }

namespace {
// Backends registered by the program are deleted when the application ends.
const QvDriverRegistration sensorDriverRegistration(
    QvDriver::SensorOrder, nullptr, [] { QvSensorDriver::clearInstances(); });
} // namespace
