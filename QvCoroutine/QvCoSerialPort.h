#pragma once

// A serial line for coroutines: what arrives is buffered by the wrapper, and reads wait for a
// line, for anything or for an exact count, each with a time-out.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvResult.h"
#include "QvCoroutine/QvCoSync.h"
#include "QvSerialPort/QvSerialPort.h"

#include <string>

class QvCoSerialPort : public QvObject
{
public:
    enum WaitType { WaitNone = 0, WaitReadyRead = 1 };

    explicit QvCoSerialPort(QvObject* parent = nullptr);
    ~QvCoSerialPort() override;

    void setPortName(const std::string& name) { m_port->setPortName(name); }
    std::string portName() const { return m_port->portName(); }
    bool open() { return m_port->open(); }
    // Also empties the buffer and releases a waiting coroutine (its read then fails "timeout").
    void close();
    bool isOpen() const { return m_port->isOpen(); }

    bool setBaudRate(int rate) { return m_port->setBaudRate(rate); }
    bool setDataBits(QvSerialPort::DataBits bits) { return m_port->setDataBits(bits); }
    bool setParity(QvSerialPort::Parity parity) { return m_port->setParity(parity); }
    bool setStopBits(QvSerialPort::StopBits bits) { return m_port->setStopBits(bits); }
    bool setFlowControl(QvSerialPort::FlowControl flow) { return m_port->setFlowControl(flow); }
    int baudRate() const { return m_port->baudRate(); }
    QvSerialPort::DataBits dataBits() const { return m_port->dataBits(); }
    QvSerialPort::Parity parity() const { return m_port->parity(); }
    QvSerialPort::StopBits stopBits() const { return m_port->stopBits(); }
    QvSerialPort::FlowControl flowControl() const { return m_port->flowControl(); }
    bool setDtr(bool on) { return m_port->setDtr(on); }
    bool setRts(bool on) { return m_port->setRts(on); }

    // Coroutines only. Both stop at the first line change the port refuses.
    bool resetDevice();
    bool enterBootloader();

    // Coroutines only; -1 waits without limit. Whether bytes are buffered after the wait.
    bool waitForReadyRead(int timeoutMs);
    void write(const QvByteArray& data) { m_port->write(data); }
    void write(const char* data, int len) { m_port->write(data, len); }
    // One line with its terminator; without one, the bytes stay buffered.
    QvResult<QvByteArray> readLine(int timeoutMs = -1, char terminator = '\n');
    QvResult<QvByteArray> readAll(int timeoutMs = -1);
    // Exactly count bytes. A read that fails leaves what it had collected buffered for the next read.
    QvResult<QvByteArray> read(int count, int timeoutMs = -1);

private:
    // One step of the line sequences: a level for DTR and/or RTS, then a pause.
    struct LineStep
    {
        int dtr; // -1: untouched
        int rts;
        int sleepMs;
    };
    bool runLineSteps(std::initializer_list<LineStep> steps);
    void onDataReceived();
    void yield(WaitType type, int timeoutMs);
    void connectSignals();

    QvSerialPort* m_port;
    WaitType m_waitType = WaitNone;
    QvCoCondition m_condition;
    QvByteArray m_buffer;
};
