#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvModbus/QvModbusContext.h"
#include "QvModbus/QvModbusParam.h"

#include <map>
#include <memory>
#include <string>

class QvTcpServer;
class QvTcpSocket;

// A Modbus slave's transport: a TCP listener with its connections, or one serial line. Requests
// are answered from the mapping by the frame engine; every range a master wrote is announced.
class QvModbusServer : public QvObject
{
public:
    static constexpr int DefaultMaxConnections = 32;

    explicit QvModbusServer(QvObject* parent = nullptr);
    ~QvModbusServer() override;

    QvSignal<int, int> mappingChanged{this};

    // Listens on host (loopback unless another address is configured) and port.
    void initTcp(int port, const std::string& host = "127.0.0.1");
    void initRtu(const std::string& portName, int baudRate, QvSerialPort::DataBits dataBits,
        QvSerialPort::StopBits stopBits, QvSerialPort::Parity parity);
    void initConn(const QvModbusConnetInfo& info);
    void initMapping(int coils, int discreteInputs, int holdingRegisters, int inputRegisters);
    QvModbusMapping* mapping() { return m_mapping.get(); }
    void setSlave(int slave) { m_ctx->setSlave(slave); }
    void setPlcMode(bool on) { m_ctx->setPlcMode(on); }
    // Connections beyond this many are closed as they come.
    void setMaxConnections(int n) { m_maxConnections = n; }
    int maxConnections() const { return m_maxConnections; }
    int connectionCount() const { return int(m_connBuffers.size()); }
    // The port listened on (the one chosen by the system when 0 was configured).
    int tcpPort() const;

    bool start();
    void stop();
    void clear();
    bool isStart() const;

    void onNewConnect();
    void onTcpRead();
    void onTcpDisconnected();
    void onComRead();
    // Answers the request at the head of buffer: the reply's length, 0 when nothing is to be
    // sent, or Incomplete while more bytes are needed.
    int dealBuffer(uint8_t* reply, QvByteArray& buffer);

private:
    // Answers every complete request in buffer and sends the replies through write.
    template <class Write>
    void answerAll(QvByteArray& buffer, Write write);
    // A TCP frame whose header disagrees with its own bytes (length field, protocol) is refused.
    bool headerAgrees(const QvByteArray& buffer, int length) const;

    std::unique_ptr<QvModbusContext> m_ctx;
    std::string m_portName;
    int m_baudRate = 9600;
    QvSerialPort::DataBits m_dataBits = QvSerialPort::Data8;
    QvSerialPort::StopBits m_stopBits = QvSerialPort::OneStop;
    QvSerialPort::Parity m_parity = QvSerialPort::NoParity;
    int m_tcpPort = 0;
    std::string m_tcpHost = "127.0.0.1";
    int m_maxConnections = DefaultMaxConnections;
    QvSerialPort* m_com = nullptr;
    QvByteArray m_comBuffer;
    QvTcpServer* m_tcpServer = nullptr;
    std::map<QvTcpSocket*, QvByteArray> m_connBuffers;
    std::unique_ptr<QvModbusMapping> m_mapping;
};
