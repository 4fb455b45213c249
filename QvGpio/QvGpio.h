#pragma once

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <string>
#include <vector>

class QvGpioDriver;

// One pin as a driver describes it.
struct QvGpioInfo
{
    int pin = -1;
    std::string name;
    std::string description;
    int flags = 0;
};

// One general-purpose pin over the registered driver that serves its number.
class QvGpio : public QvObject
{
public:
    enum Direction : int { Input = 0, Output = 1 };
    enum Pull : int { PullNone = 0, PullUp = 1, PullDown = 2 };
    enum Edge : int { EdgeNone = 0, EdgeRising = 1, EdgeFalling = 2, EdgeBoth = 3 };
    enum Waveform : int { WaveformNone = 0, WaveformSine = 1, WaveformSquare = 2, WaveformTriangle = 3 };

    explicit QvGpio(QvObject* parent = nullptr);
    QvGpio(int pin, QvObject* parent = nullptr);
    ~QvGpio() override;

    void setPin(int pin);
    int pin() const { return m_pin; }
    static std::vector<QvGpioInfo> availableGpios();

    bool open();
    void close();
    bool isOpen() const { return m_open; }

    // Stored first; a closed pin accepts them (the driver's open takes them from the pin).
    bool setDirection(Direction direction);
    bool setPull(Pull pull);
    bool setTriggerEdge(Edge edge);
    Direction direction() const { return m_direction; }
    Pull pull() const { return m_pull; }
    Edge triggerEdge() const { return m_edge; }

    bool write(int level);
    int read() const; // -1 when closed, without a driver, or on the driver's failure
    int level() const { return m_level; }

    void setMonitorEnabled(bool enabled) { m_monitor = enabled; }
    bool monitorEnabled() const { return m_monitor; }

    bool startPwm(int frequency, float duty);
    bool setPwmFrequency(int frequency);
    bool setPwmDuty(float duty);
    void stopPwm();
    bool isPwmRunning() const { return m_pwmRunning; }
    int pwmFrequency() const { return m_pwmFrequency; }
    float pwmDuty() const { return m_pwmDuty; }

    bool startWaveform(Waveform waveform, int frequency, int amplitude, int offset);
    void stopWaveform();
    bool isWaveformRunning() const { return m_waveformRunning; }
    Waveform waveform() const { return m_waveform; }
    int waveformFrequency() const { return m_waveformFrequency; }
    int waveformAmplitude() const { return m_waveformAmplitude; }
    int waveformOffset() const { return m_waveformOffset; }

    // Called by the driver, on the pin's thread, whenever it sees the level change.
    void onLevelChanged(int level);

    QvSignal<int> levelChanged;
    QvSignal<int> edgeTriggered;

private:
    QvGpioDriver* m_driver = nullptr;
    int m_pin = -1;
    bool m_open = false;
    Direction m_direction = Input;
    Pull m_pull = PullNone;
    Edge m_edge = EdgeNone;
    mutable int m_level = 0;
    bool m_monitor = false;
    bool m_pwmRunning = false;
    int m_pwmFrequency = 1000;
    float m_pwmDuty = 0.5f;
    bool m_waveformRunning = false;
    Waveform m_waveform = WaveformNone;
    int m_waveformFrequency = 1000;
    int m_waveformAmplitude = 4095;
    int m_waveformOffset = 0;
};
