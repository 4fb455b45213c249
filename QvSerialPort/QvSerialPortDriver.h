#pragma once

// The process-wide serial-port backend.
class QvSerialPortDriver
{
public:
    virtual ~QvSerialPortDriver() = default;

    static QvSerialPortDriver* instance();
    static void setInstance(QvSerialPortDriver* driver);

private:
    static QvSerialPortDriver* s_instance;
};
