#pragma once

// Installs the process-wide device drivers and packet types at application start, removes them at the end.
// The modules that own them register their work here, so the core names none of them.
class QvDriver
{
public:
    using Routine = void (*)();

    // Start-up and shut-down places of the framework's own modules; both passes run in this order.
    enum Order : int {
        NetworkThreadOrder = 5,
        GpioOrder = 10,
        SensorOrder = 20,
        SerialPortOrder = 30,
        UpdateOrder = 40,
        PacketOrder = 50,
        AudioOrder = 60,
    };

    static void init();
    static void deinit();

    // Adds a module's start-up and shut-down routines (either may be null), kept sorted by order.
    // Called from static initialisers, before any application exists.
    static void registerModule(int order, Routine start, Routine stop);
};

// A namespace-scope instance registers a module's routines when the library loads.
struct QvDriverRegistration
{
    QvDriverRegistration(int order, QvDriver::Routine start, QvDriver::Routine stop)
    {
        QvDriver::registerModule(order, start, stop);
    }
};

#include <memory>
#include <utility>
#include <vector>

#include "QvCore/QvDebug.h"

// Installs driver in a process-wide slot, which takes it over; a replaced driver is deleted, with the
// warning when one is given and a new driver takes its place. Installing the installed driver again changes nothing.
template <class D>
void qvInstallDriver(std::unique_ptr<D>& slot, D* driver, const char* replaceWarning)
{
    if (slot.get() == driver)
        return;
    if (slot && driver && replaceWarning)
        qvWarning() << replaceWarning;
    slot.reset(); // the old driver goes before the new one is installed
    slot.reset(driver);
}

// The drivers of a registry, which keeps owning them.
template <class D>
std::vector<D*> qvDriverList(const std::vector<std::unique_ptr<D>>& registry)
{
    std::vector<D*> drivers;
    drivers.reserve(registry.size());
    for (const std::unique_ptr<D>& d : registry)
        drivers.push_back(d.get());
    return drivers;
}

// Appends a driver to a registry that takes it over; null is ignored, and a driver already in it is
// skipped with the warning.
template <class D>
void qvAddDriver(std::vector<std::unique_ptr<D>>& registry, D* driver, const char* repeatWarning)
{
    if (!driver)
        return;
    for (const std::unique_ptr<D>& d : registry) {
        if (d.get() == driver) {
            qvWarning() << repeatWarning;
            return;
        }
    }
    registry.emplace_back(driver);
}

// The first driver of a registry, in registration order, that serves the key; null when none does.
template <class D, class Serves>
D* qvFindDriver(const std::vector<std::unique_ptr<D>>& registry, Serves serves)
{
    for (const std::unique_ptr<D>& d : registry)
        if (serves(*d))
            return d.get();
    return nullptr;
}

// What every driver of a registry lists, in registration order.
template <class D, class List>
auto qvListAll(const std::vector<std::unique_ptr<D>>& registry, List list)
{
    decltype(list(std::declval<D&>())) all;
    for (const std::unique_ptr<D>& d : registry) {
        auto items = list(*d);
        all.insert(all.end(), items.begin(), items.end());
    }
    return all;
}

// Deletes every driver of a registry and empties it; the registry is empty by the time they go.
template <class D>
void qvClearDrivers(std::vector<std::unique_ptr<D>>& registry)
{
    std::vector<std::unique_ptr<D>> drivers;
    drivers.swap(registry);
}
