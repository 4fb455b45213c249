#pragma once

// Installs the process-wide device drivers and packet types at application start, removes them at the end.
class QvDriver
{
public:
    static void init();
    static void deinit();
};

#include <vector>

#include "QvCore/QvDebug.h"

// Installs driver in a process-wide slot that owns it; a replaced driver is deleted, with the
// warning when one is given and a new driver takes its place. Installing the installed driver again changes nothing.
template <class D>
void qvInstallDriver(D*& slot, D* driver, const char* replaceWarning)
{
    if (slot == driver)
        return;
    if (slot && driver && replaceWarning)
        qvWarning() << replaceWarning;
    delete slot;
    slot = driver;
}

// Deletes every driver of a registry and empties it.
template <class D>
void qvClearDrivers(std::vector<D*>& registry)
{
    const std::vector<D*> drivers = std::move(registry);
    registry.clear();
    for (D* d : drivers)
        delete d;
}
