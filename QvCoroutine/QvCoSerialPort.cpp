/*
 * Gathers incoming serial bytes in m_buffer and lets coroutines wait for them. Each readyRead
 * signal drains the port into the buffer through onDataReceived() and wakes a waiting read. The
 * reads take their bytes from that buffer and suspend through waitForReadyRead() only while it
 * cannot satisfy them.
 */
#include "QvCoroutine/QvCoSerialPort.h"

#include "QvCore/QvElapsedTimer.h"

#include <algorithm>
#include <cstring>

namespace {

// The wait left of a time-out: the time-out itself when negative (no limit), else what remains,
// or -1 in *expired when nothing does.
int remainingOf(int timeoutMs, const QvElapsedTimer& clock, bool* expired)
{
    if (timeoutMs < 0)
        return timeoutMs;
    // With a time-out of 100 and 30 ms gone, 70 is left; with 100 gone, or a time-out of 0,
    // expired is set and the caller must not wait.
    const std::int64_t left = timeoutMs - clock.elapsed();
    *expired = left < 1;
    return int(left);
}

} // namespace

QvCoSerialPort::QvCoSerialPort(QvObject* parent) : QvObject(parent), m_port(new QvSerialPort(this))
{
    connectSignals();
}

QvCoSerialPort::~QvCoSerialPort() { close(); }

void QvCoSerialPort::connectSignals() { connect(&m_port->readyRead, this, &QvCoSerialPort::onDataReceived); }

void QvCoSerialPort::yield(WaitType type, int timeoutMs)
{
    m_waitType = type;
    m_condition.wait(timeoutMs);
    m_waitType = WaitNone;
}

void QvCoSerialPort::onDataReceived()
{
    const QvByteArray bytes = m_port->readAll();
    m_buffer.append(bytes);
    // A signal whose bytes an earlier one already took must not end a wait with nothing.
    if (!bytes.isEmpty() && m_waitType == WaitReadyRead)
        m_condition.wakeAll();
}

void QvCoSerialPort::close()
{
    m_port->close();
    // Emptied before the wake, so the read that resumes finds nothing and fails.
    m_buffer.clear();
    if (m_waitType != WaitNone)
        m_condition.wakeAll();
    m_waitType = WaitNone;
}

bool QvCoSerialPort::runLineSteps(std::initializer_list<LineStep> steps)
{
    for (const LineStep& step : steps) {
        // DTR changes before RTS within a step, and a refused change ends the sequence without the
        // pause.
        if (step.dtr >= 0 && !setDtr(step.dtr != 0))
            return false;
        if (step.rts >= 0 && !setRts(step.rts != 0))
            return false;
        qvco_sleep(step.sleepMs);
    }
    return true;
}

bool QvCoSerialPort::resetDevice() { return runLineSteps({{0, 0, 100}, {1, 1, 50}}); }

// DTR off and RTS on for 100 ms, then DTR on with RTS left alone for 50 ms, then RTS off for 50 ms
// with DTR still on.
bool QvCoSerialPort::enterBootloader() { return runLineSteps({{0, 1, 100}, {1, -1, 50}, {-1, 0, 50}}); }

bool QvCoSerialPort::waitForReadyRead(int timeoutMs)
{
    if (!isOpen())
        return false;
    // Suspends even when bytes are buffered, since readLine() comes here with an unfinished line
    // and needs fresh ones.
    yield(WaitReadyRead, timeoutMs);
    // With an unfinished line buffered this is true after a time-out too; readLine() then goes
    // round again and fails on its expired clock.
    return !m_buffer.isEmpty();
}

QvResult<QvByteArray> QvCoSerialPort::readLine(int timeoutMs, char terminator)
{
    QvElapsedTimer clock;
    // One clock spans the whole call, so bytes trickling in do not restart the time-out.
    clock.start();
    for (;;) {
        const void* at = m_buffer.isEmpty() ? nullptr : std::memchr(m_buffer.constData(), terminator, m_buffer.size());
        if (at) {
            // With OK, the terminator and AB buffered, the index is 2 and the length 3, so AB
            // stays for the next read.
            const int length = int(static_cast<const char*>(at) - m_buffer.constData()) + 1;
            QvByteArray line = m_buffer.left(length);
            m_buffer.remove(0, length);
            return QvResult<QvByteArray>::Ok(std::move(line));
        }
        if (!isOpen())
            return QvResult<QvByteArray>::Error("not open");
        bool expired = false;
        const int remaining = remainingOf(timeoutMs, clock, &expired);
        if (expired || !waitForReadyRead(remaining))
            return QvResult<QvByteArray>::Error("timeout");
    }
}

QvResult<QvByteArray> QvCoSerialPort::readAll(int timeoutMs)
{
    if (m_buffer.isEmpty()) {
        if (!isOpen())
            return QvResult<QvByteArray>::Error("not open");
        if (!waitForReadyRead(timeoutMs))
            return QvResult<QvByteArray>::Error("timeout");
    }
    QvByteArray out;
    std::swap(out, m_buffer);
    return QvResult<QvByteArray>::Ok(std::move(out));
}

QvResult<QvByteArray> QvCoSerialPort::read(int count, int timeoutMs)
{
    if (count < 1)
        return QvResult<QvByteArray>::Error("invalid length");
    QvElapsedTimer clock;
    clock.start();
    QvByteArray collected;
    auto fail = [&](const char* text) {
        // What was collected goes back in front of what came since, for the next read; a
        // closed port keeps nothing.
        if (isOpen()) {
            collected.append(m_buffer);
            m_buffer = std::move(collected);
        }
        return QvResult<QvByteArray>::Error(text);
    };
    while (collected.size() < count) {
        if (!m_buffer.isEmpty()) {
            // For a count of 10 with 4 buffered, takes 4 and waits; if 8 come then, takes 6 and
            // leaves 2 buffered.
            const int take = std::min(count - collected.size(), m_buffer.size());
            collected.append(m_buffer.constData(), take);
            m_buffer.remove(0, take);
            continue;
        }
        if (!isOpen())
            return fail("not open");
        bool expired = false;
        const int remaining = remainingOf(timeoutMs, clock, &expired);
        if (expired || !waitForReadyRead(remaining))
            return fail("timeout");
    }
    return QvResult<QvByteArray>::Ok(std::move(collected));
}
