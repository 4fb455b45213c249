#pragma once

#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvModbus/QvModbusContext.h"
#include "QvModbus/QvModbusParam.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QvTcpSocket;

// The outcome of one request.
struct QvModebusReply
{
    int errorCode = 0; // 0 success, -1 failure or time-out
    int function = 0;
    int address = 0;
    std::vector<uint8_t> bits;
    std::vector<uint16_t> registers;
};

// The transport half of a Modbus master: one serial line (RTU) or one TCP connection, one request
// at a time. Bytes left in the line are dropped before each request and after a time-out, so a
// late reply is never taken for the answer to the next request.
class QvModbusClient : public QvObject
{
public:
    struct ReqInfo
    {
        int function = -1;
        int address = 0;
        int count = 0;
        int64_t sendTime = 0;
        QvByteArray request;
        void clear();
    };

    static constexpr int ReplyTimeoutMs = 5000;

    explicit QvModbusClient(QvObject* parent = nullptr);
    ~QvModbusClient() override;

    QvSignal<bool> opened{this};
    // Carries a reference: receivers live on the client's thread.
    QvSignal<const QvModebusReply&> finished{this};

    void initConn(const QvModbusConnetInfo& info);
    void initRtu(const std::string& portName, int baudRate, QvSerialPort::DataBits dataBits,
        QvSerialPort::StopBits stopBits, QvSerialPort::Parity parity);
    void initTcp(const std::string& ip, int port);
    bool setSlave(int slave);
    void setPlcMode(bool on);
    QvModbusConnetInfo connInfo() const { return m_info; }
    std::string error() const { return m_error; }
    // How long a request waits for its reply (5000 ms unless changed).
    void setReplyTimeout(int ms) { m_replyTimeout = ms; }
    int replyTimeout() const { return m_replyTimeout; }

    bool open();
    void openAsync();
    void close();
    void clear();
    bool isOpen() const;
    bool isBusy() const { return m_req.function != -1; }
    bool isIo() const { return m_com || m_tcp; }
    bool waitFinish();

    bool readBitsAsync(int addr, int count);
    bool readInputBitsAsync(int addr, int count);
    bool readRegistersAsync(int addr, int count);
    bool readInputRegistersAsync(int addr, int count);
    bool writeBitAsync(int addr, int on);
    bool writeRegisterAsync(int addr, int value);
    bool writeBitsAsync(int addr, const std::vector<uint8_t>& bits);
    bool writeRegistersAsync(int addr, const std::vector<uint16_t>& values);

    bool readBits(int addr, int count, std::vector<uint8_t>& out);
    bool readInputBits(int addr, int count, std::vector<uint8_t>& out);
    bool readRegisters(int addr, int count, std::vector<uint16_t>& out);
    bool readInputRegisters(int addr, int count, std::vector<uint16_t>& out);
    bool writeBit(int addr, int on);
    bool writeRegister(int addr, int value);
    bool writeBits(int addr, const std::vector<uint8_t>& bits);
    bool writeRegisters(int addr, const std::vector<uint16_t>& values);

protected:
    void timerEvent(QvTimerEvent* e) override;

private:
    bool checkOpenBusy();
    // Builds, finishes and sends one request; count is the value for functions 5 and 6, and a
    // limit of -1 sets none. The data bytes follow the head.
    bool sendRequest(int function, int addr, int count, int limit = -1, const std::vector<uint8_t>& data = {});
    // Waits for the reply of a request that was sent; true when it confirms the request.
    bool finishBlocking(bool sent, QvModebusReply& reply);
    void sendPacket(uint8_t* req, int len);
    void ioWrite(const QvByteArray& bytes);
    QvByteArray ioReadAll();
    bool ioWaitForReadyRead(int ms);
    // Drops what the line holds: bytes of an answer that came too late or of no request at all.
    void flushStale();
    int dealBuffer(QvModebusReply& reply);
    QvModebusReply waitPacket();
    void startSupervision();
    void onReadyRead();
    void onTcpConnected();
    void onTcpErrorOccurred(const std::string& text);

    std::unique_ptr<QvModbusContext> m_ctx;
    ReqInfo m_req;
    QvByteArray m_buffer;
    std::string m_error;
    bool m_waiting = false;
    bool m_arrived = false; // the transport announced bytes since the last wait began
    int m_timer = 0;
    int m_replyTimeout = ReplyTimeoutMs;
    QvModbusConnetInfo m_info;
    QvSerialPort* m_com = nullptr;
    QvTcpSocket* m_tcp = nullptr;
};
