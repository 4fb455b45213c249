#pragma once

#include "QvCore/QvObject.h"

#include <cstdint>
#include <string>
#include <vector>

class QvSensorDriver;

// One sensor as a driver describes it; the library reads only the id.
struct QvSensorInfo
{
    int64_t handle = 0;
    int type = 0;
    std::string id;
    std::string name;
    std::string unit;
    int channels = 1;
};

// The front end of one sensor, found by id among the registered drivers.
class QvSensor : public QvObject
{
public:
    explicit QvSensor(QvObject* parent = nullptr);
    ~QvSensor() override;

    static std::vector<QvSensorInfo> availableSensors();
    // The first listed info with that id; a default info when none has it.
    static QvSensorInfo findInfoById(const std::string& id);

    void setInfo(const QvSensorInfo& info);
    void setId(const std::string& id) { setInfo(findInfoById(id)); }
    const QvSensorInfo& info() const { return m_info; }

    bool open();
    void close();
    bool isOpen() const { return m_open; }
    // Below 1 ms: one sample a second.
    void start(int intervalMs);
    void stop();

    // One sample of count values, delivered by the driver on the sensor's thread.
    virtual void onSampled(double* values, int count) = 0;

private:
    QvSensorDriver* m_driver = nullptr;
    QvSensorInfo m_info;
    bool m_open = false;
};

// Keeps the last sample; its first value is the temperature, in the driver's unit.
class QvTemperatureSensor : public QvSensor
{
public:
    explicit QvTemperatureSensor(QvObject* parent = nullptr);

    double temperature() const { return m_temperature; }
    const std::vector<double>& raw() const { return m_raw; }

    void onSampled(double* values, int count) override;

private:
    double m_temperature;
    std::vector<double> m_raw;
};
