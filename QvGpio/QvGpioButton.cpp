/*
 * Turns the pin's level changes into button events. A change enters through onLevel(); one that
 * comes too soon after the last handled edge is left to the debounce timer, which reads the pin
 * again, and handleLevel() does the state changes for both. m_timer measures the long press as
 * well as the double-click window, and m_phase tells which one is running. A single click is
 * reported only when the double-click window runs out without a new press.
 */
#include "QvGpio/QvGpioButton.h"

#include "QvCore/QvPlatform.h"

QvGpioButton::QvGpioButton(int pin, QvObject* parent)
    : QvObject(parent),
      pressed(this),
      released(this),
      clicked(this),
      doubleClicked(this),
      longPressed(this),
      m_gpio(new QvGpio(pin, this))
{
    setUp();
}

QvGpioButton::QvGpioButton(const QvGpioInfo& info, QvObject* parent) : QvGpioButton(info.pin, parent) {}

QvGpioButton::~QvGpioButton()
{
    m_timer->stop();
    delete m_timer;
    m_debounceTimer->stop();
    delete m_debounceTimer;
}

void QvGpioButton::setUp()
{
    m_clock = [] { return QvPlatform::getTickCountMs(); };
    m_timer = new QvTimer(this);
    m_timer->setSingleShot(true);
    connect(&m_timer->timeout, this, &QvGpioButton::onTimer);
    m_debounceTimer = new QvTimer(this);
    m_debounceTimer->setSingleShot(true);
    connect(&m_debounceTimer->timeout, this, &QvGpioButton::onDebounceEnd);
    // Direction and monitoring are set before open() so that the pin opens as an input; without
    // monitoring it would emit no levelChanged.
    m_gpio->setDirection(QvGpio::Input);
    m_gpio->setMonitorEnabled(true);
    connect(&m_gpio->levelChanged, this, &QvGpioButton::onLevel);
    if (!m_gpio->isOpen())
        m_gpio->open();
}

void QvGpioButton::setPull(QvGpio::Pull pull) { m_gpio->setPull(pull); }

QvGpio::Pull QvGpioButton::pull() const { return m_gpio ? m_gpio->pull() : QvGpio::PullNone; }

void QvGpioButton::onLevel(int level)
{
    const int64_t t = m_clock();
    const int64_t since = t - m_lastEdge;
    // With a 30 ms window, an edge 12 ms after the last handled one is put off and the pin read 18
    // ms later. Further edges in the window leave the running timer alone.
    if (since < m_debounceMs) {
        if (!m_debounceTimer->isActive())
            m_debounceTimer->start(int(m_debounceMs - since));
        return;
    }
    handleLevel(level, t);
}

void QvGpioButton::onDebounceEnd()
{
    const int level = m_gpio->read();
    // Only a level that disagrees with the button's state is an edge that was swallowed.
    if (level >= 0 && (level == m_activeLevel) != m_pressed)
        handleLevel(level, m_clock());
}

void QvGpioButton::handleLevel(int level, int64_t t)
{
    m_lastEdge = t;
    if (level == m_activeLevel) {
        if (m_pressed)
            return;
        m_pressed = true;
        m_longPressFired = false;
        pressed.emit();
        m_timer->stop(); // a first click's window ends: the long press counts from this press
        m_phase = TimingLongPress;
        m_timer->start(m_longPressMs);
        return;
    }
    if (!m_pressed)
        return;
    m_pressed = false;
    if (m_phase == TimingLongPress)
        m_timer->stop();
    released.emit();
    // The release that ends a long press is neither a click nor the second half of a double click.
    if (!m_longPressFired) {
        // The window runs from release to release: with 300 ms, releases at 1000 and 1250 make a
        // double click.
        if (m_waitingSecondClick && t - m_firstClick <= m_doubleClickMs) {
            if (m_phase == TimingDoubleClick)
                m_timer->stop();
            doubleClicked.emit();
        } else {
            m_waitingSecondClick = true;
            m_firstClick = t;
            m_phase = TimingDoubleClick;
            m_timer->start(m_doubleClickMs);
            return;
        }
    }
    m_waitingSecondClick = false;
    m_phase = Idle;
}

void QvGpioButton::onTimer()
{
    if (m_phase == TimingLongPress) {
        m_longPressFired = true;
        longPressed.emit();
    } else if (m_phase == TimingDoubleClick) {
        clicked.emit();
        m_waitingSecondClick = false;
    }
    m_phase = Idle;
}
