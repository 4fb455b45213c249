#pragma once

#include <memory>

// The process-wide serial-port backend.
class QvSerialPortDriver
{
public:
    virtual ~QvSerialPortDriver() = default;

    static QvSerialPortDriver* instance();
    static void setInstance(QvSerialPortDriver* driver);

private:
    static std::unique_ptr<QvSerialPortDriver> s_instance;
};
