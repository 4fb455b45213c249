#pragma once

#include <vector>

// A sensor backend; the registry owns every driver added to it.
class QvSensorDriver
{
public:
    virtual ~QvSensorDriver() = default;

    static std::vector<QvSensorDriver*> instances() { return s_instances; }
    static void addInstance(QvSensorDriver* driver) { s_instances.push_back(driver); }
    static void clearInstances();

private:
    static std::vector<QvSensorDriver*> s_instances;
};
