#pragma once

#include <memory>
#include <vector>

// A sensor backend; the registry owns every driver added to it.
class QvSensorDriver
{
public:
    virtual ~QvSensorDriver() = default;

    static std::vector<QvSensorDriver*> instances();
    static void addInstance(QvSensorDriver* driver) { s_instances.emplace_back(driver); }
    static void clearInstances();

private:
    static std::vector<std::unique_ptr<QvSensorDriver>> s_instances;
};
