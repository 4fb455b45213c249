#pragma once

#include <vector>

// A GPIO backend; the registry owns every driver added to it.
class QvGpioDriver
{
public:
    virtual ~QvGpioDriver() = default;

    static std::vector<QvGpioDriver*> instances() { return s_instances; }
    static void addInstance(QvGpioDriver* driver) { s_instances.push_back(driver); }
    static void clearInstances();

private:
    static std::vector<QvGpioDriver*> s_instances;
};
