#pragma once

#include "QvSerialPort/QvSerialPortDriver.h"

// The default termios backend; it touches no device until a port is opened.
class QvSerialDriverLinux : public QvSerialPortDriver
{};
