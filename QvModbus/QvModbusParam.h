#pragma once

#include "QvCore/QvDataStream.h"
#include "QvCore/QvVariant.h"
#include "QvSerialPort/QvSerialPort.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One typed value at a start address of one of the four Modbus tables.
struct QvModbusParam
{
    enum DataType : int {
        Bit = 0,
        Int16 = 1,
        UInt16 = 2,
        Int32 = 3,
        UInt32 = 4,
        Int64 = 5,
        UInt64 = 6,
        Float = 7,
        Double = 8
    };
    enum AddrType : int { Coil = 0, DiscreteInput = 1, HoldingRegister = 2, InputRegister = 3 };

    std::string name;
    int addr = 0;
    int addrType = HoldingRegister;
    int dataType = Int16;
    QvVariant value = QvVariant(0);
    int byteOrder = 0; // a QvDataStream byte order; not part of the stored form
    std::string desc;

    void setValue(const QvVariant& v) { value = v; }
    int byteSize() const;
    // The first address after the parameter.
    int addrEnd() const;
    // The value as registers, the first byte of each pair its low byte; nothing for bits and
    // unknown types, and for a value that does not hold the type's native type.
    void pack(std::vector<uint16_t>& registers) const;
    void unpack(const std::vector<uint16_t>& registers);
    // Whether value holds the native type of the data type (an int for Bit).
    bool holdsNativeType() const;

    static std::vector<std::string> dataTypeList();
    static std::vector<std::string> addrTypeList();
};

// Parameters in insertion order, each found by its address; parameters of one table never overlap.
class QvModbusParamMap
{
public:
    bool add(const QvModbusParam& param);
    int indexOf(int addr) const;
    QvModbusParam* param(int addr);
    const QvModbusParam* param(int addr) const;
    bool contains(int addr) const { return indexOf(addr) != -1; }
    int count() const { return int(m_params.size()); }
    void remove(int addr);
    std::vector<int> paramList() const;
    void clear() { m_params.clear(); }
    const std::vector<QvModbusParam>& params() const { return m_params; }

private:
    std::vector<QvModbusParam> m_params;
};

// How a master polls one parameter.
struct QvModbusStrategy
{
    bool alwaysNotify = false;
    bool enabled = false;
    int period = 1000;
};

// How a master or slave reaches the bus.
struct QvModbusConnetInfo
{
    enum Type : int { RtuMaster = 0, TcpMaster = 1, RtuSlave = 2, TcpSlave = 3 };

    int type = RtuMaster;
    int slave = 1;
    bool plcMode = false;
    std::string portName = "COM1";
    int baudRate = 9600;
    QvSerialPort::DataBits dataBits = QvSerialPort::Data8;
    QvSerialPort::Parity parity = QvSerialPort::NoParity;
    QvSerialPort::StopBits stopBits = QvSerialPort::OneStop;
    std::string ip = "127.0.0.1";
    int port = 502;

    bool isRtu() const { return type == RtuMaster || type == RtuSlave; }
    bool isMaster() const { return type == RtuMaster || type == TcpMaster; }
};

// One complete master or slave set-up.
struct QvModbusConfig
{
    QvModbusConnetInfo info;
    std::map<int, QvModbusStrategy> strategies;
    std::vector<QvModbusParam> params;

    bool isRtu() const { return info.isRtu(); }
    bool isMaster() const { return info.isMaster(); }
};

// Opens the serial line the record names with its settings (flow control stays as the port has it).
bool qvModbusOpenLine(QvSerialPort* port, const QvModbusConnetInfo& info);

QvDataStream& operator<<(QvDataStream& s, const QvModbusStrategy& v);
QvDataStream& operator>>(QvDataStream& s, QvModbusStrategy& v);
QvDataStream& operator<<(QvDataStream& s, const QvModbusParam& v);
QvDataStream& operator>>(QvDataStream& s, QvModbusParam& v);
QvDataStream& operator<<(QvDataStream& s, const QvModbusConnetInfo& v);
QvDataStream& operator>>(QvDataStream& s, QvModbusConnetInfo& v);
QvDataStream& operator<<(QvDataStream& s, const QvModbusConfig& v);
QvDataStream& operator>>(QvDataStream& s, QvModbusConfig& v);
