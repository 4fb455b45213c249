#pragma once

#include "QvSensor/QvSensor.h"

#include <memory>
#include <vector>

// A sensor backend serving a set of ids; the registry owns every driver added to it.
class QvSensorDriver
{
public:
    virtual ~QvSensorDriver() = default;

    virtual bool hasSensor(const std::string& id) const = 0;
    virtual std::vector<QvSensorInfo> availableSensors() = 0;
    virtual bool open(QvSensor* sensor) = 0;
    virtual void close(QvSensor* sensor) = 0;
    // Driver-specific reading and setting of a sensor's parameters; the library itself never calls them.
    virtual bool readParam(QvSensor*, const std::string&, double*) { return false; }
    virtual bool writeParam(QvSensor*, const std::string&, double) { return false; }
    // Sampling at an interval, each sample handed to the sensor's onSampled.
    virtual void start(QvSensor* sensor, int intervalMs) = 0;
    virtual void stop(QvSensor* sensor) = 0;

    static std::vector<QvSensorDriver*> instances();
    // Null and drivers already registered are skipped.
    static void addInstance(QvSensorDriver* driver);
    static QvSensorDriver* findDriver(const std::string& id);
    static std::vector<QvSensorInfo> allAvailableSensors();
    static void clearInstances();

private:
    static std::vector<std::unique_ptr<QvSensorDriver>> s_instances;
};
