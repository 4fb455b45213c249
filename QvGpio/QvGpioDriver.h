#pragma once

#include <memory>
#include <vector>

// A GPIO backend; the registry owns every driver added to it.
class QvGpioDriver
{
public:
    virtual ~QvGpioDriver() = default;

    static std::vector<QvGpioDriver*> instances();
    static void addInstance(QvGpioDriver* driver) { s_instances.emplace_back(driver); }
    static void clearInstances();

private:
    static std::vector<std::unique_ptr<QvGpioDriver>> s_instances;
};
