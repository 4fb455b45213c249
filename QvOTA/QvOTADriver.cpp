#include "QvOTA/QvOTADriver.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDriver.h"
#include "QvOTA/QvOTADriverNormal.h"

std::unique_ptr<QvOTADriver> QvOTADriver::s_instance;

QvOTADriver* QvOTADriver::instance()
{
    if (!s_instance)
        qvassert_log(__FILE__, __LINE__, "QvOTADriver::setInstance first");
    return s_instance.get();
}

void QvOTADriver::setInstance(QvOTADriver* driver)
{
    qvInstallDriver(s_instance, driver, "QvOTADriver instance already set, replacing old driver");
}

namespace {
// The default update driver is installed at application start and removed at its end.
const QvDriverRegistration otaDriverRegistration(
    QvDriver::UpdateOrder, [] { QvOTADriver::setInstance(new QvOTADriverNormal()); },
    [] { QvOTADriver::setInstance(nullptr); });
} // namespace
