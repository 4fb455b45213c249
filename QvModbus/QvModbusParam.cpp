/*
 * Turns typed parameter values into 16-bit registers and back, keeps a parameter list free of
 * overlaps within a table, and streams whole configurations. Packing and unpacking go through the
 * same type dispatch and the same low-byte-first register layout, so they undo each other as long
 * as dataType and byteOrder stay the same. The stream operators nest: a configuration is its
 * connection record, then counted strategies, then counted parameters. Nothing in the stream names
 * a field, so a writer and its reader must change together.
 */
#include "QvModbus/QvModbusParam.h"

#include "QvCore/QvVariantStream.h"

namespace {

QvDataStream::ByteOrder streamOrder(int byteOrder)
{
    // Zero means little endian and every other number big endian; an unknown order is not
    // reported.
    return byteOrder == 0 ? QvDataStream::LittleEndian : QvDataStream::BigEndian;
}

// Calls f with a zero of the data type's native type; false for bits and unknown types.
template <class F>
bool withNativeType(int dataType, F f)
{
    // The zero carries a type rather than a value: callers pass a generic lambda and take the
    // native type from its argument.
    switch (dataType) {
    case QvModbusParam::Int16: f(short(0)); return true;
    case QvModbusParam::UInt16: f((unsigned short)0); return true;
    case QvModbusParam::Int32: f(int(0)); return true;
    case QvModbusParam::UInt32: f(0u); return true;
    case QvModbusParam::Int64: f(long(0)); return true;
    case QvModbusParam::UInt64: f(0ul); return true;
    case QvModbusParam::Float: f(0.0f); return true;
    case QvModbusParam::Double: f(0.0); return true;
    default: return false;
    }
}

} // namespace

int QvModbusParam::byteSize() const
{
    switch (dataType) {
    case Bit: return 1;
    case Int16:
    case UInt16: return 2;
    case Int32:
    case UInt32:
    case Float: return 4;
    case Int64:
    case UInt64:
    case Double: return 8;
    default: return 0;
    }
}

int QvModbusParam::addrEnd() const
{
    // A register holds two bytes, so a Double at 10 covers 10 to 13 and ends at 14. In the bit
    // tables a parameter takes one entry whatever its data type.
    if (addrType == HoldingRegister || addrType == InputRegister)
        return addr + byteSize() / 2;
    return addr + 1;
}

bool QvModbusParam::holdsNativeType() const
{
    if (dataType == Bit)
        return value.typeId() == QvVariant(0).typeId();
    bool native = false;
    // Type ids are compared exactly, without conversion, so a value that would merely convert to
    // the native type does not count.
    withNativeType(dataType, [&](auto zero) { native = value.typeId() == QvVariant(zero).typeId(); });
    return native;
}

void QvModbusParam::pack(std::vector<uint16_t>& registers) const
{
    // An early return leaves registers as the caller passed it, so pass an empty vector if
    // emptiness is to mean failure.
    if (dataType == Bit || !holdsNativeType())
        return;
    QvByteArray bytes;
    QvDataStream out(&bytes, Qv::WriteOnly);
    out.setByteOrder(streamOrder(byteOrder));
    withNativeType(dataType, [&](auto zero) { out << value.value<decltype(zero)>(); });
    registers.resize(size_t(bytes.size() / 2));
    // With byteOrder 0 an Int32 of 0x12345678 streams as 78 56 34 12 and gives the registers
    // 0x5678, 0x1234. With big endian the bytes are 12 34 56 78 and the registers 0x3412, 0x7856.
    for (size_t i = 0; i < registers.size(); ++i)
        registers[i] = uint16_t(uint8_t(bytes[int(2 * i)]) | (uint8_t(bytes[int(2 * i + 1)]) << 8));
}

void QvModbusParam::unpack(const std::vector<uint16_t>& registers)
{
    QvByteArray bytes;
    for (uint16_t r : registers) {
        bytes.push_back(char(r & 0xFF));
        bytes.push_back(char(r >> 8));
    }
    QvDataStream in(&bytes);
    in.setByteOrder(streamOrder(byteOrder));
    // For Bit and unknown types the lambda is not called, so the old value stays.
    withNativeType(dataType, [&](auto zero) {
        in >> zero; // a short list leaves the zero
        value = QvVariant(zero);
    });
}

std::vector<std::string> QvModbusParam::dataTypeList() { return {"bit", "int16", "int32", "float", "double"}; }

std::vector<std::string> QvModbusParam::addrTypeList()
{
    return {"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"};
}

bool QvModbusParamMap::add(const QvModbusParam& p)
{
    for (const QvModbusParam& e : m_params) {
        // Both ranges are half open. With an Int32 at 10, ending at 12, an Int16 at 11 is refused
        // and one at 12 is accepted. The same address in another table is no conflict.
        if (e.addrType == p.addrType && e.addr < p.addrEnd() && p.addr < e.addrEnd())
            return false;
    }
    m_params.push_back(p);
    return true;
}

int QvModbusParamMap::indexOf(int addr) const
{
    for (size_t i = 0; i < m_params.size(); ++i) {
        // Parameters of different tables may share an address; the one added first is found, and
        // param and remove act on that one too.
        if (m_params[i].addr == addr)
            return int(i);
    }
    return -1;
}

QvModbusParam* QvModbusParamMap::param(int addr)
{
    const int i = indexOf(addr);
    // The pointer goes into the vector, so adding, removing or clearing parameters can leave it
    // dangling.
    return i < 0 ? nullptr : &m_params[size_t(i)];
}

const QvModbusParam* QvModbusParamMap::param(int addr) const
{
    return const_cast<QvModbusParamMap*>(this)->param(addr);
}

void QvModbusParamMap::remove(int addr)
{
    const int i = indexOf(addr);
    if (i >= 0)
        m_params.erase(m_params.begin() + i);
}

std::vector<int> QvModbusParamMap::paramList() const
{
    std::vector<int> addrs;
    addrs.reserve(m_params.size());
    for (const QvModbusParam& p : m_params)
        addrs.push_back(p.addr);
    return addrs;
}

bool qvModbusOpenLine(QvSerialPort* port, const QvModbusConnetInfo& info)
{
    port->setPortName(info.portName);
    if (!port->open())
        return false;
    port->setBaudRate(info.baudRate);
    port->setDataBits(info.dataBits);
    port->setStopBits(info.stopBits);
    port->setParity(info.parity);
    return true;
}

QvDataStream& operator<<(QvDataStream& s, const QvModbusStrategy& v)
{
    return s << v.enabled << v.period << v.alwaysNotify;
}

QvDataStream& operator>>(QvDataStream& s, QvModbusStrategy& v) { return s >> v.enabled >> v.period >> v.alwaysNotify; }

QvDataStream& operator<<(QvDataStream& s, const QvModbusParam& v)
{
    return s << v.name << v.addr << v.addrType << v.dataType << v.value << v.desc;
}

QvDataStream& operator>>(QvDataStream& s, QvModbusParam& v)
{
    // byteOrder is not read, so the target keeps the one it had.
    return s >> v.name >> v.addr >> v.addrType >> v.dataType >> v.value >> v.desc;
}

QvDataStream& operator<<(QvDataStream& s, const QvModbusConnetInfo& v)
{
    return s << v.type << v.slave << v.plcMode << v.portName << v.baudRate << uint32_t(v.dataBits) << uint32_t(v.parity)
             << uint32_t(v.stopBits) << v.ip << v.port;
}

QvDataStream& operator>>(QvDataStream& s, QvModbusConnetInfo& v)
{
    // The enums travel as 32-bit integers and are assigned only after the whole record was read
    // without error.
    uint32_t dataBits = 0, parity = 0, stopBits = 0;
    s >> v.type >> v.slave >> v.plcMode >> v.portName >> v.baudRate >> dataBits >> parity >> stopBits >> v.ip >> v.port;
    if (!s.hasError()) {
        v.dataBits = QvSerialPort::DataBits(dataBits);
        v.parity = QvSerialPort::Parity(parity);
        v.stopBits = QvSerialPort::StopBits(stopBits);
    }
    return s;
}

QvDataStream& operator<<(QvDataStream& s, const QvModbusConfig& v)
{
    s << v.info;
    if (s.hasError())
        return s;
    s.writeCount(int(v.strategies.size()));
    for (const auto& [addr, strategy] : v.strategies)
        s << addr << strategy;
    if (s.hasError())
        return s;
    s.writeCount(int(v.params.size()));
    for (const QvModbusParam& p : v.params)
        s << p;
    return s;
}

QvDataStream& operator>>(QvDataStream& s, QvModbusConfig& v)
{
    s >> v.info;
    int count = 0;
    if (s.hasError() || !s.readCount(count))
        return s;
    if (count < 0) {
        s.setError("QvDataStream: invalid map size");
        return s;
    }
    // Entries are added to those the target already holds, and a repeated address takes the last
    // strategy read, so start from an empty configuration.
    for (int i = 0; i < count; ++i) {
        int addr = 0;
        QvModbusStrategy strategy;
        s >> addr >> strategy;
        // Checking after each entry ends the loop early when the count promises more than the
        // stream holds.
        if (s.hasError())
            return s;
        v.strategies[addr] = strategy;
    }
    if (!s.readCount(count))
        return s;
    if (count < 0) {
        s.setError("QvDataStream: invalid vector size");
        return s;
    }
    for (int i = 0; i < count; ++i) {
        QvModbusParam p;
        s >> p;
        if (s.hasError()) {
            // A failed parameter empties the whole list, while strategies read before it stay.
            v.params.clear();
            return s;
        }
        v.params.push_back(p);
    }
    return s;
}
