/*
 * Keeps one pin's settings and running state and passes operations on to the driver found for its
 * number. Direction, pull and edge are stored first, so they can be set while the pin is closed,
 * while writing, reading and starting an output need an open pin. PWM and waveform exclude each
 * other: starting one stops the other. Level changes come back from the driver through
 * onLevelChanged(), which compares them with the last known level before it signals.
 */
#include "QvGpio/QvGpio.h"

#include "QvGpio/QvGpioDriver.h"

#include <algorithm>

QvGpio::QvGpio(QvObject* parent) : QvObject(parent), levelChanged(this), edgeTriggered(this) {}

QvGpio::QvGpio(int pin, QvObject* parent) : QvGpio(parent) { setPin(pin); }

QvGpio::~QvGpio() { close(); }

void QvGpio::setPin(int pin)
{
    m_pin = pin;
    // The driver is looked up only here, so one registered later is not used until setPin() is
    // called again.
    m_driver = QvGpioDriver::findDriver(pin);
}

std::vector<QvGpioInfo> QvGpio::availableGpios() { return QvGpioDriver::allAvailableGpios(); }

bool QvGpio::open()
{
    if (!m_driver || m_pin < 0)
        return false;
    m_open = m_driver->open(this);
    return m_open;
}

void QvGpio::close()
{
    if (!m_open)
        return;
    if (m_driver) {
        // Both stops are sent without a look at the running flags, so a driver must accept them
        // for an output that was not started.
        m_driver->stopWaveform(this);
        m_driver->stopPwm(this);
        m_driver->close(this);
    }
    m_open = false;
    m_pwmRunning = false;
    m_waveformRunning = false;
    m_waveform = WaveformNone;
}

bool QvGpio::setDirection(Direction direction)
{
    m_direction = direction;
    // On a closed pin this is true because the value is only stored; on an open one the driver
    // decides, and the stored value stays even if it refuses.
    return !m_open || (m_driver && m_driver->setDirection(this, direction));
}

bool QvGpio::setPull(Pull pull)
{
    m_pull = pull;
    return !m_open || (m_driver && m_driver->setPull(this, pull));
}

bool QvGpio::setTriggerEdge(Edge edge)
{
    m_edge = edge;
    return !m_open || (m_driver && m_driver->setTriggerEdge(this, edge));
}

bool QvGpio::write(int level)
{
    if (!m_open || !m_driver || !m_driver->write(this, level != 0))
        return false;
    m_level = level != 0;
    return true;
}

int QvGpio::read() const
{
    if (!m_open || !m_driver)
        return -1;
    const int result = m_driver->read(const_cast<QvGpio*>(this));
    // A failed read keeps the last known level. A successful one replaces it, so a later
    // onLevelChanged() with the same level counts as no change.
    if (result >= 0)
        m_level = result != 0;
    return result;
}

bool QvGpio::startPwm(int frequency, float duty)
{
    if (!m_open || frequency < 1 || !m_driver)
        return false;
    duty = std::clamp(duty, 0.0f, 1.0f);
    stopWaveform();
    m_pwmFrequency = frequency;
    m_pwmDuty = duty;
    m_pwmRunning = m_driver->startPwm(this, frequency, duty);
    return m_pwmRunning;
}

bool QvGpio::setPwmFrequency(int frequency)
{
    if (frequency < 1)
        return false;
    m_pwmFrequency = frequency;
    return !m_pwmRunning || (m_driver && m_driver->setPwmFrequency(this, frequency));
}

bool QvGpio::setPwmDuty(float duty)
{
    m_pwmDuty = std::clamp(duty, 0.0f, 1.0f);
    return !m_pwmRunning || (m_driver && m_driver->setPwmDuty(this, m_pwmDuty));
}

void QvGpio::stopPwm()
{
    if (!m_pwmRunning)
        return;
    if (m_driver)
        m_driver->stopPwm(this);
    m_pwmRunning = false;
}

bool QvGpio::startWaveform(Waveform waveform, int frequency, int amplitude, int offset)
{
    if (!m_open || frequency < 1 || waveform == WaveformNone || !m_driver)
        return false;
    stopPwm();
    m_waveform = waveform;
    m_waveformFrequency = frequency;
    m_waveformAmplitude = amplitude;
    m_waveformOffset = offset;
    m_waveformRunning = m_driver->startWaveform(this, waveform, frequency, amplitude, offset);
    // A failed start leaves no waveform selected, though the frequency, amplitude and offset asked
    // for stay stored.
    if (!m_waveformRunning)
        m_waveform = WaveformNone;
    return m_waveformRunning;
}

void QvGpio::stopWaveform()
{
    if (!m_waveformRunning)
        return;
    if (m_driver)
        m_driver->stopWaveform(this);
    m_waveformRunning = false;
    m_waveform = WaveformNone;
}

void QvGpio::onLevelChanged(int raw)
{
    const int level = raw != 0;
    if (level == m_level)
        return;
    const int old = m_level;
    m_level = level;
    // The level is tracked with monitoring off too, so switching it on later does not report an
    // old change.
    if (!m_monitor)
        return;
    levelChanged.emit(level);
    // Both levels are 0 or 1 and differ here, so what is not rising is falling: from 1 to 0 with
    // EdgeFalling set, both signals carry 0.
    const bool rising = old == 0 && level == 1;
    if (m_edge == EdgeBoth || (m_edge == EdgeRising && rising) || (m_edge == EdgeFalling && !rising))
        edgeTriggered.emit(level);
}
