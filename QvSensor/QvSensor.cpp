/*
 * Connects a sensor object to the driver that serves its id. setInfo picks the driver, open must
 * succeed before start has an effect, and samples come back through onSampled.
 */
#include "QvSensor/QvSensor.h"

#include "QvSensor/QvSensorDriver.h"

#include <limits>

QvSensor::QvSensor(QvObject* parent) : QvObject(parent) {}

QvSensor::~QvSensor() { close(); }

std::vector<QvSensorInfo> QvSensor::availableSensors() { return QvSensorDriver::allAvailableSensors(); }

QvSensorInfo QvSensor::findInfoById(const std::string& id)
{
    for (const QvSensorInfo& info : availableSensors())
        if (info.id == id)
            return info;
    return {};
}

// When no driver serves the id, open will return false.
void QvSensor::setInfo(const QvSensorInfo& info)
{
    m_info = info;
    m_driver = QvSensorDriver::findDriver(info.id);
}

bool QvSensor::open()
{
    if (!m_driver)
        return false;
    m_open = m_driver->open(this);
    return m_open;
}

void QvSensor::close()
{
    if (!m_open)
        return;
    if (m_driver) { // a new id may have left the open sensor without one
        m_driver->stop(this);
        m_driver->close(this);
    }
    m_open = false;
}

void QvSensor::start(int intervalMs)
{
    if (m_open && m_driver)
        m_driver->start(this, intervalMs < 1 ? 1000 : intervalMs);
}

void QvSensor::stop()
{
    if (m_driver)
        m_driver->stop(this);
}

// NaN marks that no sample has arrived yet; test it with std::isnan, since NaN never equals
// itself.
QvTemperatureSensor::QvTemperatureSensor(QvObject* parent)
    : QvSensor(parent), m_temperature(std::numeric_limits<double>::quiet_NaN())
{}

// An empty sample keeps the previous one. Values {21.5, 40} give a temperature of 21.5.
void QvTemperatureSensor::onSampled(double* values, int count)
{
    if (!values || count < 1)
        return;
    m_raw.assign(values, values + count);
    m_temperature = values[0];
}
