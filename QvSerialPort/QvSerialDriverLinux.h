#pragma once

#include "QvCore/QvMutex.h"
#include "QvSerialPort/QvSerialPortDriver.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

// The default termios backend; it touches no device until a port is opened. One reader thread
// per open port hands received bytes to the port.
class QvSerialDriverLinux : public QvSerialPortDriver
{
public:
    struct PortState
    {
        int fd = -1;
        bool open = false;
        std::thread reader;
        std::atomic<bool> stop{false};
        int wake[2] = {-1, -1}; // written by close so that the reader's poll returns at once
    };

    QvSerialDriverLinux() = default;
    ~QvSerialDriverLinux() override;

    std::vector<QvSerialPortInfo> availablePorts() override;
    bool open(QvSerialPort* port) override;
    void close(QvSerialPort* port) override;
    bool isOpen(QvSerialPort* port) override;
    int read(QvSerialPort* port, char* data, int maxLen) override;
    int write(QvSerialPort* port, const char* data, int len) override;
    bool setBaudRate(QvSerialPort* port, int rate) override;
    bool setDataBits(QvSerialPort* port, QvSerialPort::DataBits bits) override;
    bool setParity(QvSerialPort* port, QvSerialPort::Parity parity) override;
    bool setStopBits(QvSerialPort* port, QvSerialPort::StopBits bits) override;
    bool setFlowControl(QvSerialPort* port, QvSerialPort::FlowControl flow) override;
    bool setDtr(QvSerialPort* port, bool on) override;
    bool setRts(QvSerialPort* port, bool on) override;

    static std::string devicePath(const std::string& name);
    // Whether a device path names a terminal device directly below /dev (or a pseudo-terminal
    // below /dev/pts), so that a port name cannot reach another file.
    static bool isAcceptedPath(const std::string& path);
    // The serial devices among the entries of dir, named as devices of /dev.
    static std::vector<QvSerialPortInfo> portsIn(const std::string& dir);

    PortState* stateOf(const std::string& name);
    static void readThread(QvSerialDriverLinux* driver, QvSerialPort* port, PortState* state);

private:
    // Runs change on the open line's termios settings and applies them; false when either fails.
    template <class Change>
    bool changeTermios(QvSerialPort* port, Change change);
    bool setModemBit(QvSerialPort* port, int bit, bool on);

    std::map<std::string, std::unique_ptr<PortState>> m_ports;
    QvMutex m_mutex;
};
