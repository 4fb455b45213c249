#pragma once

#include "QvSerialPort/QvSerialPort.h"

#include <memory>
#include <vector>

// The process-wide serial-port backend; it identifies a port by the port's name.
class QvSerialPortDriver
{
public:
    virtual ~QvSerialPortDriver() = default;

    virtual std::vector<QvSerialPortInfo> availablePorts() = 0;
    virtual bool open(QvSerialPort* port) = 0;
    virtual void close(QvSerialPort* port) = 0;
    virtual bool isOpen(QvSerialPort* port) = 0;
    virtual int read(QvSerialPort* port, char* data, int maxLen) = 0;
    virtual int write(QvSerialPort* port, const char* data, int len) = 0;
    virtual bool setBaudRate(QvSerialPort* port, int rate) = 0;
    virtual bool setDataBits(QvSerialPort* port, QvSerialPort::DataBits bits) = 0;
    virtual bool setParity(QvSerialPort* port, QvSerialPort::Parity parity) = 0;
    virtual bool setStopBits(QvSerialPort* port, QvSerialPort::StopBits bits) = 0;
    virtual bool setFlowControl(QvSerialPort* port, QvSerialPort::FlowControl flow) = 0;
    virtual bool setDtr(QvSerialPort* port, bool on) = 0;
    virtual bool setRts(QvSerialPort* port, bool on) = 0;

    static QvSerialPortDriver* instance();
    static void setInstance(QvSerialPortDriver* driver);

private:
    static std::unique_ptr<QvSerialPortDriver> s_instance;
};
