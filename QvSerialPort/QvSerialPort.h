#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvMutex.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <string>
#include <vector>

// One serial device as the driver lists it.
struct QvSerialPortInfo
{
    std::string portName;
    std::string devicePath;
    std::string description;
};

// A serial line: its name and settings, and the bytes received so far. Device work goes to the
// installed QvSerialPortDriver, whose reader thread hands received bytes to onDataReceived.
class QvSerialPort : public QvObject
{
public:
    enum DataBits { Data5 = 5, Data6 = 6, Data7 = 7, Data8 = 8 };
    enum Parity { NoParity = 0, EvenParity = 2, OddParity = 3, SpaceParity = 4, MarkParity = 5 };
    enum StopBits { OneStop = 1, TwoStop = 2, OneAndHalfStop = 3 };
    enum FlowControl { NoFlowControl = 0, HardwareFlowControl = 1, SoftwareFlowControl = 2 };

    explicit QvSerialPort(QvObject* parent = nullptr);
    QvSerialPort(const std::string& portName, QvObject* parent = nullptr);
    ~QvSerialPort() override;

    // Emitted on the driver's reader thread once received bytes were appended.
    QvSignal<> readyRead{this};

    void setPortName(const std::string& name) { m_portName = name; }
    std::string portName() const { return m_portName; }
    static std::vector<QvSerialPortInfo> availablePorts();
    QvSerialPortInfo portInfo() const;

    bool open();
    void close();
    bool isOpen() const { return m_isOpen; }

    QvByteArray read(int maxLen);
    int read(char* data, int maxLen);
    QvByteArray readAll();
    void write(const char* data, int len);
    void write(const QvByteArray& data) { write(data.constData(), data.size()); }

    bool setBaudRate(int rate);
    bool setDataBits(DataBits bits);
    bool setParity(Parity parity);
    bool setStopBits(StopBits bits);
    bool setFlowControl(FlowControl flow);
    int baudRate() const { return m_baudRate; }
    DataBits dataBits() const { return m_dataBits; }
    Parity parity() const { return m_parity; }
    StopBits stopBits() const { return m_stopBits; }
    FlowControl flowControl() const { return m_flowControl; }

    bool setDtr(bool on);
    bool setRts(bool on);

    void onDataReceived(const QvByteArray& bytes);

private:
    std::string m_portName;
    bool m_isOpen = false;
    int m_baudRate = 9600;
    DataBits m_dataBits = Data8;
    Parity m_parity = NoParity;
    StopBits m_stopBits = OneStop;
    FlowControl m_flowControl = NoFlowControl;
    QvByteArray m_buffer;
    QvMutex m_bufferMutex; // the reader thread appends while the owner reads
};
