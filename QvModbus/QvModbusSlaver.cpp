/*
 * Lays typed parameters out in the server's four tables and carries values both ways. Values set
 * by the owner are packed into the tables by store; ranges written by a master come back through
 * onMappingRecved, which decodes them into the parameters and emits the signals. The tables are
 * sized from the parameter map when initMapping runs, so the map must be filled first. A parameter
 * added later outside those ranges is not stored until initMapping runs again.
 */
#include "QvModbus/QvModbusSlaver.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"

#include <algorithm>
#include <climits>

namespace {

// One table of the mapping: where it starts, how many entries it has.
struct Table
{
    int start;
    int count;
};

Table tableOf(const QvModbusMapping* m, int addrType)
{
    switch (addrType) {
    case QvModbusParam::Coil: return {m->coilStart, m->coilCount};
    case QvModbusParam::DiscreteInput: return {m->discreteInputStart, m->discreteInputCount};
    case QvModbusParam::HoldingRegister: return {m->holdingRegisterStart, m->holdingRegisterCount};
    case QvModbusParam::InputRegister: return {m->inputRegisterStart, m->inputRegisterCount};
    // An unknown table has no entries, so the range checks of the callers reject every offset.
    default: return {0, 0};
    }
}

bool isBitTable(int addrType) { return addrType == QvModbusParam::Coil || addrType == QvModbusParam::DiscreteInput; }

} // namespace

QvModbusSlaver::QvModbusSlaver(QvObject* parent) : QvObject(parent), m_server(new QvModbusServer(this))
{
    connect(&m_server->mappingChanged, this, &QvModbusSlaver::onMappingRecved, Qv::Auto);
}

void QvModbusSlaver::initMapping()
{
    // The extremes let the first parameter set both bounds. A table without parameters keeps
    // INT_MAX as its start, which is how the count below becomes 0.
    int start[4] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX};
    int end[4] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN};
    for (const QvModbusParam& p : m_map.params()) {
        if (p.addrType < QvModbusParam::Coil || p.addrType > QvModbusParam::InputRegister)
            continue;
        // Each table spans from its lowest to its highest address, gaps included: an Int16 at 100
        // and a Double at 110 give start 100, end 114 and 14 registers.
        start[p.addrType] = std::min(start[p.addrType], p.addr);
        end[p.addrType] = std::max(end[p.addrType], p.addrEnd());
    }
    int count[4];
    for (int t = 0; t < 4; ++t)
        count[t] = start[t] == INT_MAX || end[t] <= start[t] ? 0 : end[t] - start[t];
    QvModbusMapping* m = m_server->mapping();
    m->init(count[QvModbusParam::Coil], count[QvModbusParam::DiscreteInput], count[QvModbusParam::HoldingRegister],
        count[QvModbusParam::InputRegister]);
    // init is given only the counts, so the starts must be set before store, which subtracts them
    // to get its offsets.
    m->coilStart = start[QvModbusParam::Coil];
    m->discreteInputStart = start[QvModbusParam::DiscreteInput];
    m->holdingRegisterStart = start[QvModbusParam::HoldingRegister];
    m->inputRegisterStart = start[QvModbusParam::InputRegister];
    // Each parameter itself: two of different tables may share an address.
    for (const QvModbusParam& p : m_map.params())
        store(p);
}

void QvModbusSlaver::writeParam(int addr, const QvVariant& value)
{
    QvModbusParam* p = m_map.param(addr);
    if (!p) {
        qvassert_log(__FILE__, __LINE__, "p");
        return;
    }
    // The parameter keeps the new value even when store refuses it. No signal is emitted for the
    // owner's own writes.
    p->setValue(value);
    store(*p);
}

void QvModbusSlaver::store(const QvModbusParam& p)
{
    QvModbusMapping* m = m_server->mapping();
    const Table table = tableOf(m, p.addrType);
    const int offset = p.addr - table.start;
    // A parameter outside the tables, or whose value is not of its type, leaves the tables alone.
    if (isBitTable(p.addrType)) {
        // Bit tables need an int value whatever the parameter's data type; any non-zero int is
        // stored as 1.
        if (offset < 0 || offset >= table.count || !p.value.isValid() || p.value.typeId() != QvVariant(0).typeId()) {
            qvWarning() << "QvModbusSlaver: parameter" << p.addr << "not stored in the tables";
            return;
        }
        uint8_t* bits = p.addrType == QvModbusParam::Coil ? m->coils : m->discreteInputs;
        bits[offset] = p.value.toInt() != 0 ? 1 : 0;
        return;
    }
    std::vector<uint16_t> registers;
    p.pack(registers);
    // All registers must fit, so a value is never stored in part. In a table of 14 from 100, a
    // Double at 110 fits, as 10 + 4 is 14, while one at 111 is refused.
    if (registers.empty() || offset < 0 || offset + int(registers.size()) > table.count) {
        // Bits and unknown types have no register form and are skipped without a warning.
        if (p.byteSize() >= 2)
            qvWarning() << "QvModbusSlaver: parameter" << p.addr << "not stored in the tables";
        return;
    }
    uint16_t* regs = p.addrType == QvModbusParam::HoldingRegister ? m->holdingRegisters : m->inputRegisters;
    std::copy(registers.begin(), registers.end(), regs + offset);
}

QvVariant QvModbusSlaver::readParam(int addr) const
{
    const QvModbusParam* p = m_map.param(addr);
    if (!p) {
        qvassert_log(__FILE__, __LINE__, "p");
        return QvVariant();
    }
    return p->value;
}

void QvModbusSlaver::onMappingRecved(int addr, int count)
{
    const std::vector<int> addrs = m_map.paramList();
    const QvModbusMapping* m = m_server->mapping();
    for (int x = addr; x < addr + count; ++x) {
        for (int entry : addrs) {
            if (entry != x)
                continue;
            QvModbusParam* p = m_map.param(x);
            const QvVariant before = p->value;
            const Table table = tableOf(m, p->addrType);
            const int offset = x - table.start;
            // Only coils and holding registers are decoded, the two tables a Modbus master can
            // write.
            if (p->addrType == QvModbusParam::Coil && offset >= 0 && offset < table.count) {
                p->setValue(QvVariant(int(m->coils[offset])));
            } else if (p->addrType == QvModbusParam::HoldingRegister && offset >= 0) {
                // The count is cut at the table's end, so the copy does not read past it. Bit
                // gives 0 registers here and keeps its value.
                const int n = std::min(p->byteSize() / 2, table.count - offset);
                if (n > 0)
                    p->unpack(std::vector<uint16_t>(m->holdingRegisters + offset, m->holdingRegisters + offset + n));
            }
            // A master writing 5 over 5 causes only paramWritten; a new value causes paramChanged
            // first and then paramWritten.
            if (p->value != before)
                paramChanged.emit(x);
            paramWritten.emit(x);
        }
    }
}

void modbusSlaverSetConfig(QvModbusSlaver* slaver, const QvModbusConfig* config)
{
    slaver->map()->clear();
    // A parameter that overlaps an earlier one of its table is refused by add and left out.
    for (const QvModbusParam& p : config->params)
        slaver->map()->add(p);
    slaver->initMapping();
    // Setting up the connection closes a running transport, so startServer must be called
    // afterwards.
    slaver->initConn(config->info);
}
