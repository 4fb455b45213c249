/*
 * Keeps the process-wide audio backend in one owning pointer that setInstance() fills and clears;
 * instance() only reads it, so it must be called between installation and removal.
 */
#include "QvAudio/QvAudioDriver.h"

#include "QvAudio/QvAudioDriverLinux.h"
#include "QvCore/QvAssert.h"
#include "QvCore/QvDriver.h"

std::unique_ptr<QvAudioDriver> QvAudioDriver::s_instance;

QvAudioDriver* QvAudioDriver::instance()
{
    // If the assertion returns, the caller gets null.
    if (!s_instance)
        qvassert_log(__FILE__, __LINE__, "QvAudioDriver::setInstance first");
    return s_instance.get();
}

void QvAudioDriver::setInstance(QvAudioDriver* driver)
{
    qvInstallDriver(s_instance, driver, "QvAudioDriver instance already set, replacing old driver");
}

namespace {
// The ALSA backend is installed at application start and removed at its end.
const QvDriverRegistration audioDriverRegistration(
    QvDriver::AudioOrder, [] { QvAudioDriver::setInstance(new QvAudioDriverLinux()); },
    [] { QvAudioDriver::setInstance(nullptr); });
} // namespace
