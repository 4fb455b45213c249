/*
 * Keeps a map of parameters in step with a Modbus slave through one client. Asynchronous reads and
 * writes wait in a queue, and dealCommand sends one whenever the client is open and idle; with the
 * queue empty it polls parameters whose period has run out. It runs after each queued command,
 * after each successful reply and on a timer. Replies update the map and raise the signals.
 * readParam and writeParam bypass the queue and block until the client has finished.
 */
#include "QvModbus/QvModbusMaster.h"

#include "QvCore/QvAssert.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvPlatform.h"

namespace {

// Compares types only, so a value that could merely be converted to int is refused.
bool holdsInt(const QvVariant& v) { return v.typeId() == QvVariant(0).typeId(); }

// The value as registers of the parameter's type; false when it does not hold that type.
bool packValue(const QvModbusParam& p, std::vector<uint16_t>& registers)
{
    // The type is tested first, so pack() runs only on a value that fits the parameter.
    if (!p.holdsNativeType())
        return false;
    p.pack(registers);
    return !registers.empty();
}

// A value a write cannot carry is refused before the parameter takes it.
bool writable(const QvModbusParam& p, const QvVariant& value)
{
    // The test runs on a copy, so a refused value never reaches the parameter in the map.
    QvModbusParam probe = p;
    probe.value = value;
    std::vector<uint16_t> registers;
    return p.addrType == QvModbusParam::Coil ? holdsInt(value) : packValue(probe, registers);
}

} // namespace

QvModbusMaster::QvModbusMaster() : QvObject(nullptr), m_client(new QvModbusClient(this))
{
    connect(&m_client->opened, this, &QvModbusMaster::onModbusOpen, Qv::Auto);
    connect(&m_client->finished, this, &QvModbusMaster::onModbusReply, Qv::Auto);
}

QvModbusMaster::~QvModbusMaster() = default;

// A timer number of 0 means none is running; the test keeps a second open from starting another.
void QvModbusMaster::startWork()
{
    if (!m_timer)
        m_timer = startTimer(WorkPeriodMs);
}

bool QvModbusMaster::open()
{
    if (!m_client->open())
        return false;
    startWork();
    return true;
}

// A running timer means opening has already begun, so further calls do nothing until close(). The
// timer starts before the link is up; timerEvent waits for that.
void QvModbusMaster::openAsync()
{
    if (m_timer)
        return;
    m_client->openAsync();
    startWork();
}

// Resetting m_timer lets a later open start the timer again. Commands still queued stay there and
// go out after the next open.
void QvModbusMaster::close()
{
    m_client->close();
    if (m_timer)
        killTimer(m_timer);
    m_timer = 0;
}

// Returns the value held in the map, without asking the slave.
QvVariant QvModbusMaster::paramValue(int addr)
{
    QvModbusParam* p = m_map.param(addr);
    if (!p) {
        qvassert_log(__FILE__, __LINE__, "p");
        return QvVariant();
    }
    return p->value;
}

void QvModbusMaster::readParamAsync(int addr)
{
    if (!m_map.contains(addr))
        return;
    m_commands.push_back({Command::Read, addr, QvVariant()});
    dealCommand();
}

// The value is checked only when its turn comes; one that does not fit is then dropped with a
// warning.
void QvModbusMaster::writeParamAsync(int addr, const QvVariant& value)
{
    if (!m_map.contains(addr))
        return;
    m_commands.push_back({Command::Write, addr, value});
    dealCommand();
}

void QvModbusMaster::setStrategy(int addr, const QvModbusStrategy& strategy)
{
    if (!m_map.contains(addr)) {
        qvassert_log(__FILE__, __LINE__, "m_map.contains(addr)");
        return;
    }
    // Replaces an earlier strategy. With the last poll at 0, the first one is due once the tick
    // count exceeds the period.
    m_strategy[addr] = {strategy, 0};
}

// A register is two bytes, so a 4-byte parameter asks for 2 registers. False means nothing was
// sent, and the caller moves on to the next candidate.
bool QvModbusMaster::sendRead(const QvModbusParam& p)
{
    switch (p.addrType) {
    case QvModbusParam::Coil: return m_client->readBitsAsync(p.addr, 1);
    case QvModbusParam::DiscreteInput: return m_client->readInputBitsAsync(p.addr, 1);
    case QvModbusParam::HoldingRegister: return m_client->readRegistersAsync(p.addr, p.byteSize() / 2);
    case QvModbusParam::InputRegister: return m_client->readInputRegistersAsync(p.addr, p.byteSize() / 2);
    default: return false;
    }
}

bool QvModbusMaster::sendWrite(QvModbusParam& p, const QvVariant& value)
{
    if (!writable(p, value)) {
        qvWarning() << "QvModbusMaster: write of" << p.addr << "refused: the value does not hold the parameter's type";
        return false;
    }
    // The map takes the value before the slave confirms it, so a later poll that finds it
    // unchanged emits no paramChanged.
    p.setValue(value);
    if (p.addrType == QvModbusParam::Coil)
        return m_client->writeBitAsync(p.addr, value.toInt());
    std::vector<uint16_t> registers;
    packValue(p, registers);
    return m_client->writeRegistersAsync(p.addr, registers);
}

// Sends at most one request per call, and none while another is under way.
void QvModbusMaster::dealCommand()
{
    if (!m_client->isOpen() || m_client->isBusy())
        return;
    // A command whose parameter is gone, or whose value cannot be sent, is dropped for the next one.
    while (!m_commands.empty()) {
        // Copied because pop_front destroys the queued element.
        Command command = m_commands.front();
        m_commands.pop_front();
        QvModbusParam* p = m_map.param(command.addr);
        if (!p)
            continue;
        if (command.kind == Command::Write ? sendWrite(*p, command.value) : sendRead(*p))
            return;
    }
    // Pausing stops only the polling; queued commands above are still sent.
    if (m_paused)
        return;
    const int64_t now = QvPlatform::getTickCountMs();
    for (auto& [addr, s] : m_strategy) {
        const QvModbusParam* p = m_map.param(addr);
        // With the last poll at 1000 and a period of 500, the parameter is skipped at 1500 and due
        // at 1501.
        if (!p || !s.strategy.enabled || s.lastPoll + s.strategy.period >= now)
            continue;
        // Set before sending, so a failed send waits a full period too. It also gives later
        // entries their turn, as the loop starts from the first one on each call.
        s.lastPoll = now;
        if (sendRead(*p))
            return;
    }
}

void QvModbusMaster::onModbusReply(const QvModebusReply& reply)
{
    // After an error the values stay as they are, and the next timer tick sends the next command.
    if (reply.errorCode != 0)
        return;
    const bool bits = reply.function == QvModbus::ReadCoils || reply.function == QvModbus::ReadDiscreteInputs;
    const bool registers =
        reply.function == QvModbus::ReadHoldingRegisters || reply.function == QvModbus::ReadInputRegisters;
    if (bits || registers) {
        const int n = int(bits ? reply.bits.size() : reply.registers.size());
        const std::vector<int> addrs = m_map.paramList();
        for (int k = 0; k < n; ++k) {
            // One reply can serve several parameters: 4 registers from address 100 feed the one at
            // 100 from item 0 and one at 102 from item 2.
            const int a = reply.address + k;
            for (int entry : addrs) {
                if (entry != a)
                    continue;
                QvModbusParam* p = m_map.param(a);
                const QvVariant before = p->value;
                if (bits) {
                    p->setValue(QvVariant(int(reply.bits[size_t(k)])));
                } else {
                    // Limits the slice to what the reply still holds: a parameter of 4 registers
                    // starting at item 2 of 4 gets only 2.
                    const size_t count = std::min(size_t(p->byteSize() / 2), reply.registers.size() - size_t(k));
                    p->unpack(std::vector<uint16_t>(
                        reply.registers.begin() + k, reply.registers.begin() + k + std::ptrdiff_t(count)));
                }
                auto s = m_strategy.find(a);
                // paramUpdated comes even when the value is the same, and before paramChanged,
                // which needs a difference.
                if (s != m_strategy.end() && s->second.strategy.alwaysNotify)
                    paramUpdated.emit(a);
                if (p->value != before)
                    paramChanged.emit(a);
            }
        }
    }
    // Sends the next command at once instead of waiting for the timer. Write replies change no
    // value and come straight here.
    dealCommand();
}

void QvModbusMaster::timerEvent(QvTimerEvent*)
{
    if (m_client->isOpen())
        dealCommand();
}

// Waits for a running request, then reads and blocks. If the read fails, the value held before is
// returned.
QvVariant QvModbusMaster::readParam(int addr)
{
    m_client->waitFinish();
    QvModbusParam* p = m_map.param(addr);
    if (!p)
        return QvVariant();
    if (p->addrType == QvModbusParam::Coil || p->addrType == QvModbusParam::DiscreteInput) {
        std::vector<uint8_t> bits;
        const bool ok = p->addrType == QvModbusParam::Coil ? m_client->readBits(addr, 1, bits)
                                                           : m_client->readInputBits(addr, 1, bits);
        if (ok && !bits.empty())
            p->setValue(QvVariant(int(bits[0])));
    } else if (p->addrType == QvModbusParam::HoldingRegister || p->addrType == QvModbusParam::InputRegister) {
        std::vector<uint16_t> registers;
        const bool ok = p->addrType == QvModbusParam::HoldingRegister
            ? m_client->readRegisters(addr, p->byteSize() / 2, registers)
            : m_client->readInputRegisters(addr, p->byteSize() / 2, registers);
        if (ok)
            p->unpack(registers);
    }
    return p->value;
}

bool QvModbusMaster::writeParam(int addr, const QvVariant& value)
{
    m_client->waitFinish();
    QvModbusParam* p = m_map.param(addr);
    if (!p) {
        qvassert_log(__FILE__, __LINE__, "p");
        return false;
    }
    if (!writable(*p, value)) {
        qvWarning() << "QvModbusMaster: write of" << addr << "refused: the value does not hold the parameter's type";
        return false;
    }
    // As in sendWrite, the map changes before the slave has answered; the return value tells
    // whether the write succeeded.
    p->setValue(value);
    if (p->addrType == QvModbusParam::Coil)
        return m_client->writeBit(addr, value.toInt());
    std::vector<uint16_t> registers;
    packValue(*p, registers);
    return m_client->writeRegisters(addr, registers);
}

// The parameters must be in the map before the strategies, since setStrategy refuses an unknown
// address with a logged assertion. Strategies without a parameter are passed over quietly.
void modbusMasterSetConfig(QvModbusMaster* master, const QvModbusConfig* config)
{
    master->map()->clear();
    for (const QvModbusParam& p : config->params)
        master->map()->add(p);
    master->initConn(config->info);
    for (const auto& [addr, strategy] : config->strategies) {
        if (master->map()->contains(addr))
            master->setStrategy(addr, strategy);
    }
}
