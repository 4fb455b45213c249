#include "QvOTA/QvOTADriver.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDriver.h"

QvOTADriver* QvOTADriver::s_instance = nullptr;

QvOTADriver* QvOTADriver::instance()
{
    if (!s_instance)
        qvassert_log(__FILE__, __LINE__, "QvOTADriver::setInstance first");
    return s_instance;
}

void QvOTADriver::setInstance(QvOTADriver* driver)
{
    qvInstallDriver(s_instance, driver, "QvOTADriver instance already set, replacing old driver");
}
