#include "QvGpio/QvGpioDriver.h"

#include "QvCore/QvDriver.h"

std::vector<QvGpioDriver*> QvGpioDriver::s_instances;

void QvGpioDriver::clearInstances()
{
    qvClearDrivers(s_instances);
}
