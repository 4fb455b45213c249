#pragma once

#include "QvCore/QvByteArray.h"

#include <cstdint>
#include <vector>

// The four data tables a slave answers from; entry i of a table holds the address start + i.
struct QvModbusMapping
{
    QvModbusMapping() = default;
    ~QvModbusMapping() { clear(); }
    QvModbusMapping(const QvModbusMapping&) = delete;
    QvModbusMapping& operator=(const QvModbusMapping&) = delete;

    void init(int coils, int discreteInputs, int holdingRegisters, int inputRegisters);
    void clear();

    int coilCount = 0;
    int coilStart = 0;
    int discreteInputCount = 0;
    int discreteInputStart = 0;
    int inputRegisterCount = 0;
    int inputRegisterStart = 0;
    int holdingRegisterCount = 0;
    int holdingRegisterStart = 0;
    uint8_t* coils = nullptr;
    uint8_t* discreteInputs = nullptr;
    uint16_t* inputRegisters = nullptr;
    uint16_t* holdingRegisters = nullptr;
};

// Modbus function codes and exception codes of the frames.
namespace QvModbus {
enum Function : int {
    ReadCoils = 1,
    ReadDiscreteInputs = 2,
    ReadHoldingRegisters = 3,
    ReadInputRegisters = 4,
    WriteSingleCoil = 5,
    WriteSingleRegister = 6,
    ReadExceptionStatus = 7,
    WriteMultipleCoils = 15,
    WriteMultipleRegisters = 16,
    ReportSlaveId = 17,
    MaskWriteRegister = 22,
    ReadWriteRegisters = 23,
};
enum Exception : int { IllegalFunction = 1, IllegalDataAddress = 2, IllegalDataValue = 3, SlaveBusy = 6 };
// Error numbers left in errno: the base plus an exception code, or one of the engine's own.
constexpr int ErrnoBase = 112345678;
constexpr int ErrnoBadCrc = ErrnoBase + 12;
constexpr int ErrnoBadData = ErrnoBase + 13;
constexpr int ErrnoBadException = ErrnoBase + 14;
constexpr int ErrnoTooManyData = ErrnoBase + 16;
constexpr int ErrnoBadSlave = ErrnoBase + 17;
constexpr int Incomplete = 8000; // receiveMessage: more bytes are needed
constexpr int MaxFrameLength = 260; // the larger of the two framings' frames
constexpr int TcpSlaveAny = 255;
} // namespace QvModbus

enum msg_type_t { Indication = 0, Confirmation = 1 };

// Header of the request being answered.
struct _sft
{
    int slave = 0;
    int function = 0;
    int transactionId = 0;
};

class QvModbusContext;

// One framing: RTU (slave, PDU, CRC-16) or TCP (MBAP header, PDU).
struct QvModbusBackend
{
    int type; // 0 RTU, 1 TCP
    int headerLength;
    int checksumLength;
    int maxAduLength;
    bool (*setSlave)(const QvModbusContext* ctx, int slave);
    int (*buildRequestBasis)(QvModbusContext* ctx, int function, int address, int count, uint8_t* req);
    int (*buildResponseBasis)(const _sft* sft, uint8_t* rsp);
    int (*prepareResponseTid)(const uint8_t* req, int* reqLen);
    int (*sendMsgPre)(uint8_t* msg, int len);
    int (*checkIntegrity)(const QvModbusContext* ctx, const uint8_t* msg, int len);
    int (*preCheckConfirmation)(const uint8_t* req, const uint8_t* rsp);
};

extern const QvModbusBackend _modbus_rtu_backend;
extern const QvModbusBackend _modbus_tcp_backend;

// What a slave's reply wrote: the start address and count, {-1, 0} when nothing.
struct MappingChanged
{
    int address = -1;
    int count = 0;
};

// The transport-free Modbus engine: builds requests, measures and checks received frames, decodes
// read replies and answers requests from a mapping. Failures also leave a number in errno.
class QvModbusContext
{
public:
    QvModbusContext() = default;

    bool setSlave(int slave);
    int slave() const { return m_slave; }
    void setPlcMode(bool on) { m_plcMode = on; }
    bool plcMode() const { return m_plcMode; }
    const QvModbusBackend* backend() const { return m_backend; }
    int transactionId() const { return m_transactionId; }

    int buildRequestBasis(int function, int address, int count, uint8_t* req);
    int sendMsgPre(uint8_t* msg, int len);
    int receiveMessage(msg_type_t type, const QvByteArray& buffer);
    int checkConfirmation(const uint8_t* req, const uint8_t* rsp, int rspLen);
    void readIoStatus(int count, const QvByteArray& rsp, int byteCount, std::vector<uint8_t>& out);
    void readRegisters(const QvByteArray& rsp, int count, std::vector<uint16_t>& out);
    int reply(uint8_t* rsp, const uint8_t* req, int reqLen, QvModbusMapping* mapping, MappingChanged& changed);
    int response_exception(const _sft* sft, int code, uint8_t* rsp);

    int compute_meta_length_after_function(int function, msg_type_t type) const;
    int compute_data_length_after_meta(const uint8_t* msg, msg_type_t type) const;
    int compute_response_length_from_request(const uint8_t* req) const;

private:
    friend void initRtuContext(QvModbusContext* ctx);
    friend void initTcpContext(QvModbusContext* ctx);
    friend int tcpBuildRequestBasis(QvModbusContext* ctx, int function, int address, int count, uint8_t* req);

    int m_transactionId = 0;
    int m_slave = -1;
    bool m_plcMode = false;
    const QvModbusBackend* m_backend = nullptr;
};

void initRtuContext(QvModbusContext* ctx);
void initTcpContext(QvModbusContext* ctx);

// CRC-16 of the serial-line standard (reflected 0xA001, initial 0xFFFF).
uint16_t qvModbusCrc16(const uint8_t* data, int len);
