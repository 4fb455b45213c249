#pragma once

#include "QvGpio/QvGpio.h"

#include <memory>
#include <vector>

// A GPIO backend serving a set of pin numbers; the registry owns every driver added to it.
class QvGpioDriver
{
public:
    virtual ~QvGpioDriver() = default;

    virtual bool hasPin(int pin) const = 0;
    virtual std::vector<QvGpioInfo> availableGpios() = 0;
    virtual bool open(QvGpio* gpio) = 0;
    virtual void close(QvGpio* gpio) = 0;
    // The pin's driver-specific mode; the library itself never calls it.
    virtual bool setMode(QvGpio*, int) { return false; }
    virtual bool setDirection(QvGpio* gpio, QvGpio::Direction direction) = 0;
    virtual bool setPull(QvGpio* gpio, QvGpio::Pull pull) = 0;
    virtual bool write(QvGpio* gpio, bool level) = 0;
    virtual int read(QvGpio* gpio) = 0; // 0 or 1, negative on failure
    virtual bool startPwm(QvGpio* gpio, int frequency, float duty) = 0;
    virtual bool setPwmFrequency(QvGpio* gpio, int frequency) = 0;
    virtual bool setPwmDuty(QvGpio* gpio, float duty) = 0;
    virtual void stopPwm(QvGpio* gpio) = 0;
    virtual bool startWaveform(QvGpio* gpio, QvGpio::Waveform waveform, int frequency, int amplitude, int offset) = 0;
    virtual void stopWaveform(QvGpio* gpio) = 0;
    virtual bool setTriggerEdge(QvGpio* gpio, QvGpio::Edge edge) = 0;

    static std::vector<QvGpioDriver*> instances();
    // Null and drivers already registered are skipped.
    static void addInstance(QvGpioDriver* driver);
    // The first driver in registration order that serves the pin; null when none does.
    static QvGpioDriver* findDriver(int pin);
    static std::vector<QvGpioInfo> allAvailableGpios();
    static void clearInstances();

private:
    static std::vector<std::unique_ptr<QvGpioDriver>> s_instances;
};
