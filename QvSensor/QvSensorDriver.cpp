#include "QvSensor/QvSensorDriver.h"

#include "QvCore/QvDriver.h"

std::vector<QvSensorDriver*> QvSensorDriver::s_instances;

void QvSensorDriver::clearInstances()
{
    qvClearDrivers(s_instances);
}
