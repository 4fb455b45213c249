#pragma once

#include "QvCore/QvTimer.h"
#include "QvGpio/QvGpio.h"

#include <cstdint>
#include <functional>

// A push button on one pin: turns level changes into press, release, click, double-click and
// long-press events.
class QvGpioButton : public QvObject
{
public:
    using Clock = std::function<int64_t()>;

    QvGpioButton(int pin, QvObject* parent = nullptr);
    QvGpioButton(const QvGpioInfo& info, QvObject* parent = nullptr);
    ~QvGpioButton() override;

    void setActiveLevel(int level) { m_activeLevel = level != 0; }
    int activeLevel() const { return m_activeLevel; }
    void setPull(QvGpio::Pull pull);
    QvGpio::Pull pull() const;
    void setDebounceMs(int ms) { m_debounceMs = ms < 0 ? 0 : ms; }
    void setLongPressMs(int ms) { m_longPressMs = ms < 0 ? 0 : ms; }
    void setDoubleClickMs(int ms) { m_doubleClickMs = ms < 0 ? 0 : ms; }
    int debounceMs() const { return m_debounceMs; }
    int longPressMs() const { return m_longPressMs; }
    int doubleClickMs() const { return m_doubleClickMs; }
    bool isPressed() const { return m_pressed; }
    QvGpio* gpio() const { return m_gpio; }

    // The time of edges in ms; QvPlatform's tick count unless a test gives its own clock.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    QvSignal<> pressed;
    QvSignal<> released;
    QvSignal<> clicked;
    QvSignal<> doubleClicked;
    QvSignal<> longPressed;

private:
    enum Phase { Idle, TimingLongPress, TimingDoubleClick };

    void setUp();
    void onLevel(int level);
    void handleLevel(int level, int64_t t);
    void onTimer();
    void onDebounceEnd();

    QvGpio* m_gpio;
    int m_activeLevel = 0;
    int m_debounceMs = 30;
    int m_longPressMs = 500;
    int m_doubleClickMs = 300;
    bool m_pressed = false;
    int64_t m_lastEdge = 0;
    int64_t m_firstClick = 0;
    bool m_longPressFired = false;
    bool m_waitingSecondClick = false;
    Phase m_phase = Idle;
    QvTimer* m_timer = nullptr;
    // Reads the pin again when the debounce window of an ignored edge ends, so that a change that
    // settled inside the window is not lost.
    QvTimer* m_debounceTimer = nullptr;
    Clock m_clock;
};
