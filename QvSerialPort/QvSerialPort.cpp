#include "QvSerialPort/QvSerialPort.h"

#include "QvSerialPort/QvSerialPortDriver.h"

#include <algorithm>
#include <cstring>

QvSerialPort::QvSerialPort(QvObject* parent) : QvObject(parent) {}

QvSerialPort::QvSerialPort(const std::string& portName, QvObject* parent) : QvObject(parent), m_portName(portName) {}

QvSerialPort::~QvSerialPort() { close(); }

std::vector<QvSerialPortInfo> QvSerialPort::availablePorts()
{
    QvSerialPortDriver* driver = QvSerialPortDriver::instance();
    return driver ? driver->availablePorts() : std::vector<QvSerialPortInfo>();
}

QvSerialPortInfo QvSerialPort::portInfo() const
{
    for (const QvSerialPortInfo& info : availablePorts()) {
        if (info.devicePath == m_portName)
            return info;
    }
    return {m_portName, m_portName, std::string()};
}

bool QvSerialPort::open()
{
    QvSerialPortDriver* driver = QvSerialPortDriver::instance();
    m_isOpen = driver && driver->open(this);
    return m_isOpen;
}

void QvSerialPort::close()
{
    if (!m_isOpen)
        return;
    if (QvSerialPortDriver* driver = QvSerialPortDriver::instance())
        driver->close(this);
    m_isOpen = false;
    QvMutexLocker lock(&m_bufferMutex);
    m_buffer.clear();
}

QvByteArray QvSerialPort::read(int maxLen)
{
    QvMutexLocker lock(&m_bufferMutex);
    const int n = std::min(std::max(maxLen, 0), m_buffer.size());
    QvByteArray head = m_buffer.left(n);
    m_buffer.remove(0, n);
    return head;
}

int QvSerialPort::read(char* data, int maxLen)
{
    QvMutexLocker lock(&m_bufferMutex);
    const int n = std::min(std::max(maxLen, 0), m_buffer.size());
    if (n > 0)
        std::memcpy(data, m_buffer.constData(), size_t(n));
    m_buffer.remove(0, n);
    return n;
}

QvByteArray QvSerialPort::readAll()
{
    QvMutexLocker lock(&m_bufferMutex);
    QvByteArray all;
    all.swap(m_buffer);
    return all;
}

void QvSerialPort::write(const char* data, int len)
{
    if (!m_isOpen)
        return;
    if (QvSerialPortDriver* driver = QvSerialPortDriver::instance())
        driver->write(this, data, len);
}

namespace {
// Stores a setting; an open line takes it at once through the driver.
template <class T, class Apply>
bool storeSetting(bool isOpen, T& member, T value, Apply apply)
{
    member = value;
    if (!isOpen)
        return true;
    QvSerialPortDriver* driver = QvSerialPortDriver::instance();
    return driver && apply(driver);
}
} // namespace

bool QvSerialPort::setBaudRate(int rate)
{
    return storeSetting(m_isOpen, m_baudRate, rate, [&](QvSerialPortDriver* d) { return d->setBaudRate(this, rate); });
}

bool QvSerialPort::setDataBits(DataBits bits)
{
    return storeSetting(m_isOpen, m_dataBits, bits, [&](QvSerialPortDriver* d) { return d->setDataBits(this, bits); });
}

bool QvSerialPort::setParity(Parity parity)
{
    return storeSetting(m_isOpen, m_parity, parity, [&](QvSerialPortDriver* d) { return d->setParity(this, parity); });
}

bool QvSerialPort::setStopBits(StopBits bits)
{
    return storeSetting(m_isOpen, m_stopBits, bits, [&](QvSerialPortDriver* d) { return d->setStopBits(this, bits); });
}

bool QvSerialPort::setFlowControl(FlowControl flow)
{
    return storeSetting(
        m_isOpen, m_flowControl, flow, [&](QvSerialPortDriver* d) { return d->setFlowControl(this, flow); });
}

bool QvSerialPort::setDtr(bool on)
{
    if (!m_isOpen)
        return false;
    QvSerialPortDriver* driver = QvSerialPortDriver::instance();
    return driver && driver->setDtr(this, on);
}

bool QvSerialPort::setRts(bool on)
{
    if (!m_isOpen)
        return false;
    QvSerialPortDriver* driver = QvSerialPortDriver::instance();
    return driver && driver->setRts(this, on);
}

void QvSerialPort::onDataReceived(const QvByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    {
        QvMutexLocker lock(&m_bufferMutex);
        m_buffer.append(bytes);
    }
    readyRead.emit();
}
