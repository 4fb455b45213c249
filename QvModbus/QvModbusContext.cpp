/*
 * Builds Modbus requests, measures and checks received frames, and answers requests from in-memory
 * tables, with no input or output of its own. The context points to one of two function tables,
 * for RTU or TCP framing, and an init function must set that pointer before frames are handled.
 * Frame offsets count from headerLength, the index of the function code. receiveMessage finds the
 * length of a frame; checkConfirmation and the read decoders then take a reply, while reply()
 * answers a request. sendMsgPre comes last on anything built, since it adds the CRC or fills in
 * the length.
 */
#include "QvModbus/QvModbusContext.h"

#include <cerrno>
#include <cstring>

using namespace QvModbus;

// Starts from clear(), so old tables are freed and the start addresses go back to 0; set the
// starts after this call, not before. The new tables are zero-filled.
void QvModbusMapping::init(int coils, int discreteInputs, int holdingRegisters, int inputRegisters)
{
    clear();
    coilCount = coils;
    discreteInputCount = discreteInputs;
    holdingRegisterCount = holdingRegisters;
    inputRegisterCount = inputRegisters;
    // The parameters hide the members of the same name, hence this-> below. A count of zero or
    // less leaves the pointer null, and inside() then refuses every range before the table is
    // read.
    if (coils > 0)
        this->coils = new uint8_t[size_t(coils)]();
    if (discreteInputs > 0)
        this->discreteInputs = new uint8_t[size_t(discreteInputs)]();
    if (holdingRegisters > 0)
        this->holdingRegisters = new uint16_t[size_t(holdingRegisters)]();
    if (inputRegisters > 0)
        this->inputRegisters = new uint16_t[size_t(inputRegisters)]();
}

// Can be called repeatedly, also by the destructor: the pointers become null here, and delete[] on
// null does nothing.
void QvModbusMapping::clear()
{
    delete[] coils;
    delete[] discreteInputs;
    delete[] holdingRegisters;
    delete[] inputRegisters;
    coils = discreteInputs = nullptr;
    holdingRegisters = inputRegisters = nullptr;
    coilCount = coilStart = discreteInputCount = discreteInputStart = 0;
    inputRegisterCount = inputRegisterStart = holdingRegisterCount = holdingRegisterStart = 0;
}

namespace {

// High byte first: 0x12, 0x34 gives 0x1234. The bytes are unsigned, so the result is 0 to 65535
// and never negative.
int be16(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Keeps the low 16 bits of v; anything above them is cut off.
void putBe16(uint8_t* p, int v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Lets a caller set errno and return -1 in one expression.
int failWithErrno(int number)
{
    errno = number;
    return -1;
}

// The functions whose request length the engine computes from the request itself.
bool isKnownFunction(int function)
{
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs:
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case WriteSingleCoil:
    case WriteSingleRegister:
    case ReadExceptionStatus:
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
    case ReportSlaveId:
    case MaskWriteRegister:
    case ReadWriteRegisters: return true;
    default: return false;
    }
}

// 0 is the broadcast address, which reply() carries out without answering.
bool rtuSetSlave(const QvModbusContext*, int slave) { return slave >= 0 && slave <= 247; }
bool tcpSetSlave(const QvModbusContext*, int slave) { return (slave >= 0 && slave <= 247) || slave == TcpSlaveAny; }

// Writes address and count right after the function code. The single-write functions carry their
// value in the count field, which is where reply() reads it.
int rtuBuildRequestBasis(QvModbusContext* ctx, int function, int address, int count, uint8_t* req)
{
    req[0] = uint8_t(ctx->slave());
    req[1] = uint8_t(function);
    putBe16(req + 2, address);
    putBe16(req + 4, count);
    return 6;
}

int rtuBuildResponseBasis(const _sft* sft, uint8_t* rsp)
{
    rsp[0] = uint8_t(sft->slave);
    rsp[1] = uint8_t(sft->function);
    return 2;
}

// Echoes the transaction number of the request, by which the master pairs the reply with what it
// asked. The two bytes after it are the protocol number, 0 for Modbus.
int tcpBuildResponseBasis(const _sft* sft, uint8_t* rsp)
{
    putBe16(rsp, sft->transactionId);
    putBe16(rsp + 2, 0);
    putBe16(rsp + 4, 0); // set by sendMsgPre
    rsp[6] = uint8_t(sft->slave);
    rsp[7] = uint8_t(sft->function);
    return 8;
}

// Shortens the caller's reqLen, so the replies that echo the request copy it without its CRC and
// sendMsgPre appends a fresh one. RTU has no transaction number, hence 0.
int rtuPrepareResponseTid(const uint8_t*, int* reqLen)
{
    *reqLen -= 2; // the CRC is not answered
    return 0;
}

int tcpPrepareResponseTid(const uint8_t* req, int*) { return be16(req); }

// Needs two free bytes in msg after len. The CRC goes out low byte first, unlike the other 16-bit
// fields: 0x1234 is sent as 0x34, 0x12.
int rtuSendMsgPre(uint8_t* msg, int len)
{
    const uint16_t crc = qvModbusCrc16(msg, len);
    msg[len] = uint8_t(crc & 0xFF);
    msg[len + 1] = uint8_t(crc >> 8);
    return len + 2;
}

// The length field counts what follows it, and it ends at byte 6: a 12-byte read request stores 6.
// The frame itself does not grow.
int tcpSendMsgPre(uint8_t* msg, int len)
{
    putBe16(msg + 4, len - 6);
    return len;
}

// Returns len for a good frame, 0 for one to be ignored and -1 for a wrong CRC. The address is
// compared first, so a frame for another slave gives 0 even when its CRC is wrong.
int rtuCheckIntegrity(const QvModbusContext* ctx, const uint8_t* msg, int len)
{
    if (msg[0] != ctx->slave() && msg[0] != 0)
        return 0; // for another slave
    const uint16_t crc = qvModbusCrc16(msg, len - 2);
    if (msg[len - 2] == (crc & 0xFF) && msg[len - 1] == (crc >> 8))
        return len;
    return failWithErrno(ErrnoBadCrc);
}

// The MBAP header has no checksum, as TCP brings its own, so the length passes through unchanged.
int tcpCheckIntegrity(const QvModbusContext*, const uint8_t*, int len) { return len; }

// A request to slave 0 went to everyone, so no particular slave number is expected in a reply to
// it.
int rtuPreCheckConfirmation(const uint8_t* req, const uint8_t* rsp)
{
    return req[0] != 0 && req[0] != rsp[0] ? failWithErrno(ErrnoBadSlave) : 0;
}

// A late reply to an earlier request carries another transaction number and is refused here, as is
// a protocol number other than 0.
int tcpPreCheckConfirmation(const uint8_t* req, const uint8_t* rsp)
{
    return be16(req) != be16(rsp) || be16(rsp + 2) != 0 ? failWithErrno(ErrnoBadData) : 0;
}

// A range of n entries from offset lies inside a table of count entries.
bool inside(int offset, int n, int count) { return offset >= 0 && offset + n <= count; }

} // namespace

// Stands outside the unnamed namespace because the class names it as a friend to let it advance
// m_transactionId; a function inside that namespace would be a different one without access.
int tcpBuildRequestBasis(QvModbusContext* ctx, int function, int address, int count, uint8_t* req)
{
    // The first request carries 1, and 65535 is followed by 0, so the number always fits its two
    // bytes.
    ctx->m_transactionId = ctx->m_transactionId >= 65535 ? 0 : ctx->m_transactionId + 1;
    putBe16(req, ctx->m_transactionId);
    putBe16(req + 2, 0);
    putBe16(req + 4, 0); // set by sendMsgPre
    req[6] = uint8_t(ctx->slave());
    req[7] = uint8_t(function);
    putBe16(req + 8, address);
    putBe16(req + 10, count);
    return 12;
}

// The first four values are type, header length, checksum length and longest frame. The function
// code is thus at index 1 in RTU and at index 7 in TCP.
const QvModbusBackend _modbus_rtu_backend = {0, 1, 2, 256, rtuSetSlave, rtuBuildRequestBasis, rtuBuildResponseBasis,
    rtuPrepareResponseTid, rtuSendMsgPre, rtuCheckIntegrity, rtuPreCheckConfirmation};
const QvModbusBackend _modbus_tcp_backend = {1, 7, 0, 260, tcpSetSlave, tcpBuildRequestBasis, tcpBuildResponseBasis,
    tcpPrepareResponseTid, tcpSendMsgPre, tcpCheckIntegrity, tcpPreCheckConfirmation};

// With len 0 the result is the start value 0xFFFF.
uint16_t qvModbusCrc16(const uint8_t* data, int len)
{
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < len; ++i) {
        crc ^= data[i];
        // Works from the lowest bit up: each step shifts right by one and folds in 0xA001 when the
        // bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// A slave number of -1 means none was chosen and becomes 1. One set earlier is kept if RTU allows
// it; 255, valid for TCP, is replaced by 1, and errno is the only sign of that.
void initRtuContext(QvModbusContext* ctx)
{
    ctx->m_backend = &_modbus_rtu_backend;
    if (ctx->m_slave == -1) {
        ctx->m_slave = 1;
    } else if (!rtuSetSlave(ctx, ctx->m_slave)) {
        ctx->m_slave = 1;
        errno = EINVAL;
    }
}

// Every number RTU accepts is valid here too, so going from RTU to TCP keeps the slave. Only an
// unset or out-of-range number becomes TcpSlaveAny.
void initTcpContext(QvModbusContext* ctx)
{
    ctx->m_backend = &_modbus_tcp_backend;
    if (ctx->m_slave == -1) {
        ctx->m_slave = TcpSlaveAny;
    } else if (!tcpSetSlave(ctx, ctx->m_slave)) {
        ctx->m_slave = TcpSlaveAny;
        errno = EINVAL;
    }
}

// Without a backend any number is taken, because the valid range depends on the framing; the init
// functions check it later. A refused number leaves the old one in place.
bool QvModbusContext::setSlave(int slave)
{
    if (m_backend && !m_backend->setSlave(this, slave)) {
        errno = EINVAL;
        return false;
    }
    m_slave = slave;
    return true;
}

// Needs a backend, as the pointer is used without a check. Returns the length so far, 6 for RTU
// and 12 for TCP, which is where further data would be appended.
int QvModbusContext::buildRequestBasis(int function, int address, int count, uint8_t* req)
{
    return m_backend->buildRequestBasis(this, function, address, count, req);
}

int QvModbusContext::sendMsgPre(uint8_t* msg, int len) { return m_backend->sendMsgPre(msg, len); }

// Meta is the fixed part after the function code, up to and including a byte count if there is
// one. Writing several registers has address, quantity and byte count in the request, so 5, but
// only address and quantity in the reply, so 4.
int QvModbusContext::compute_meta_length_after_function(int function, msg_type_t type) const
{
    if (type == Indication) {
        if (function >= 0 && function <= WriteSingleRegister)
            return 4;
        if (function == WriteMultipleCoils || function == WriteMultipleRegisters)
            return 5;
        if (function == MaskWriteRegister)
            return 6;
        if (function == ReadWriteRegisters)
            return 9;
        return 0;
    }
    switch (function) {
    case WriteSingleCoil:
    case WriteSingleRegister:
    case WriteMultipleCoils:
    case WriteMultipleRegisters: return 4;
    case MaskWriteRegister: return 6;
    // Read replies have just the byte count here, and exception replies just the exception code,
    // so 1 fits both.
    default: return 1;
    }
}

// Reads the byte count, the last byte of the meta part, so the whole meta part must have arrived
// first. In a request the count follows address and quantity at h + 5, or both pairs of them at h
// + 9.
int QvModbusContext::compute_data_length_after_meta(const uint8_t* msg, msg_type_t type) const
{
    const int h = m_backend->headerLength;
    const int function = msg[h];
    if (type == Indication) {
        if (function == WriteMultipleCoils || function == WriteMultipleRegisters)
            return msg[h + 5];
        if (function == ReadWriteRegisters)
            return msg[h + 9];
        return 0;
    }
    if (function <= ReadInputRegisters || function == ReportSlaveId || function == ReadWriteRegisters)
        return msg[h + 1];
    // Exception replies end up here too: with 0x80 added, their function code matches none of the
    // cases above, and their one code byte is already counted as meta.
    return 0;
}

// Gives the full frame length including header and CRC. Reading 10 holding registers answers with
// 2 + 20 bytes, so 1 + 2 + 22 = 25 in RTU and 7 + 0 + 22 = 29 in TCP.
int QvModbusContext::compute_response_length_from_request(const uint8_t* req) const
{
    const int h = m_backend->headerLength;
    const int quantity = be16(req + h + 3);
    int length;
    switch (req[h]) {
    case ReadCoils:
    // Rounds up to whole bytes: 10 coils take (10 + 7) / 8 = 2 bytes after the function code and
    // byte count.
    case ReadDiscreteInputs: length = 2 + (quantity + 7) / 8; break;
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case ReadWriteRegisters: length = 2 + 2 * quantity; break;
    case ReadExceptionStatus: length = 3; break;
    case MaskWriteRegister: length = 7; break;
    // The slave decides how long this reply is, so there is nothing to compare; checkConfirmation
    // skips its length test for this function.
    case ReportSlaveId: return -1;
    default: length = 5; break;
    }
    return h + m_backend->checksumLength + length;
}

// Returns the length of the first frame in the buffer, which may hold more bytes than that.
// Incomplete asks for more bytes, 0 means a frame for another slave, and -1 an error in errno.
// Incomplete is 8000, far above the longest frame, so it cannot be taken for a length.
int QvModbusContext::receiveMessage(msg_type_t type, const QvByteArray& buffer)
{
    const int h = m_backend->headerLength;
    const int size = buffer.size();
    if (size < h + 1)
        return Incomplete;
    const auto* msg = reinterpret_cast<const uint8_t*>(buffer.constData());
    if (type == Indication && m_backend->type == _modbus_tcp_backend.type && !isKnownFunction(msg[h])) {
        // Only the MBAP length frames a request of an unknown function, which is then answered
        // with an illegal-function exception instead of being left to the master's time-out.
        const int total = 6 + be16(msg + 4);
        // The frame must at least reach its function code, and a length above the limit would
        // otherwise keep the caller waiting for bytes that need not come.
        if (total < h + 1 || total > m_backend->maxAduLength)
            return failWithErrno(ErrnoBadData);
        return size < total ? Incomplete : total;
    }
    // The length is found in steps, each reading only bytes already known to be there: function
    // code, then meta, then the data length inside it. An RTU read request comes to 1 + 1 + 4 + 2
    // = 8.
    const int meta = compute_meta_length_after_function(msg[h], type);
    if (size < h + 1 + meta)
        return Incomplete;
    const int data = compute_data_length_after_meta(msg, type) + m_backend->checksumLength;
    const int total = h + 1 + meta + data;
    if (total > m_backend->maxAduLength)
        return failWithErrno(ErrnoBadData);
    // Without data or CRC, total equals the length tested above, so no second test is needed.
    if (data != 0 && size < total)
        return Incomplete;
    return m_backend->checkIntegrity(this, msg, total);
}

// Expects a whole frame as measured by receiveMessage. Returns the confirmed amount: bytes for
// coils and discrete inputs, registers for register reads, the quantity for multiple writes, the
// reported byte count for ReportSlaveId, and 1 for the rest.
int QvModbusContext::checkConfirmation(const uint8_t* req, const uint8_t* rsp, int rspLen)
{
    if (m_backend->preCheckConfirmation(req, rsp) < 0)
        return -1;
    const int h = m_backend->headerLength;
    const int function = rsp[h];
    if (function >= 0x80) {
        // An exception must repeat the requested function plus 0x80, as 0x83 for 3. Codes below 12
        // are added to ErrnoBase, so code 2 leaves 112345680; higher ones would run into the
        // engine's own numbers.
        if (rspLen == h + 2 + m_backend->checksumLength && function == req[h] + 0x80) {
            const int code = rsp[h + 1];
            return failWithErrno(code < 12 ? ErrnoBase + code : ErrnoBadException);
        }
        return failWithErrno(ErrnoBadException);
    }
    const int expected = compute_response_length_from_request(req);
    if ((rspLen != expected && req[h] != ReportSlaveId) || function != req[h])
        return failWithErrno(ErrnoBadData);
    int asked;
    int confirmed;
    switch (function) {
    case ReadCoils:
    case ReadDiscreteInputs:
        asked = (be16(req + h + 3) + 7) / 8;
        confirmed = rsp[h + 1];
        break;
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case ReadWriteRegisters:
        asked = be16(req + h + 3);
        // The reply counts bytes and the request registers, so the count is halved before they are
        // compared.
        confirmed = rsp[h + 1] / 2;
        break;
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        asked = be16(req + h + 3);
        confirmed = be16(rsp + h + 3);
        break;
    case ReportSlaveId: asked = confirmed = rsp[h + 1]; break;
    default: asked = confirmed = 1; break;
    }
    return asked == confirmed ? confirmed : failWithErrno(ErrnoBadData);
}

// The lowest bit of each byte is the lowest address. For 10 coils in 2 bytes the loop stops after
// bit 1 of the second byte, leaving out the padding. A short reply gives fewer entries than count.
void QvModbusContext::readIoStatus(int count, const QvByteArray& rsp, int byteCount, std::vector<uint8_t>& out)
{
    out.clear();
    const int first = m_backend->headerLength + 2;
    for (int i = 0; i < byteCount && first + i < rsp.size(); ++i) {
        const auto byte = uint8_t(rsp[first + i]);
        for (int bit = 0; bit < 8 && int(out.size()) < count; ++bit)
            out.push_back((byte >> bit) & 1);
    }
}

// Always yields count entries, or none for a count of zero or less; registers the reply does not
// reach stay 0.
void QvModbusContext::readRegisters(const QvByteArray& rsp, int count, std::vector<uint16_t>& out)
{
    out.assign(size_t(count > 0 ? count : 0), 0);
    const int first = m_backend->headerLength + 2;
    const auto* p = reinterpret_cast<const uint8_t*>(rsp.constData());
    for (int i = 0; i < count && first + 2 * i + 1 < rsp.size(); ++i)
        out[size_t(i)] = uint16_t(be16(p + first + 2 * i));
}

// Works on a copy, so the caller's header keeps the plain function code. The result still has to
// go through sendMsgPre.
int QvModbusContext::response_exception(const _sft* sft, int code, uint8_t* rsp)
{
    _sft exception = *sft;
    exception.function += 0x80;
    int len = m_backend->buildResponseBasis(&exception, rsp);
    rsp[len++] = uint8_t(code);
    return len;
}

// Builds the answer in rsp and returns its length before sendMsgPre, 0 if nothing is to be sent,
// or -1 with errno. req must reach at least its function code. rsp needs MaxFrameLength bytes: 125
// registers over TCP take 7 + 2 + 250 = 259.
int QvModbusContext::reply(
    uint8_t* rsp, const uint8_t* req, int reqLen, QvModbusMapping* mapping, MappingChanged& changed)
{
    changed = {};
    const int h = m_backend->headerLength;
    _sft sft;
    sft.slave = req[h - 1];
    sft.function = req[h];
    // Has to run before the first field is read: in RTU it takes the CRC off reqLen, which field()
    // uses as its limit and the echo replies as their length.
    sft.transactionId = m_backend->prepareResponseTid(req, &reqLen);
    // Fields past the received bytes are never read: a short request reads as zeros.
    auto field = [&](int offset) { return offset + 1 < reqLen ? be16(req + offset) : 0; };
    const int address = field(h + 1);
    int len = 0;
    auto exception = [&](int code) { return response_exception(&sft, code, rsp); };
    auto basis = [&] { return m_backend->buildResponseBasis(&sft, rsp); };

    switch (sft.function) {
    case ReadCoils:
    case ReadDiscreteInputs: {
        const bool coils = sft.function == ReadCoils;
        const int q = field(h + 3);
        // An address below the table's start gives a negative offset, which inside() refuses. With
        // start 100, address 104 is entry 4.
        const int offset = address - (coils ? mapping->coilStart : mapping->discreteInputStart);
        const int count = coils ? mapping->coilCount : mapping->discreteInputCount;
        const uint8_t* table = coils ? mapping->coils : mapping->discreteInputs;
        // 2000 bits fill 250 bytes, which fits both the one-byte count and the longest frame. The
        // quantity is judged before the address, so a request wrong in both gets IllegalDataValue.
        if (q < 1 || q > 2000) {
            len = exception(IllegalDataValue);
        } else if (!inside(offset, q, count)) {
            len = exception(IllegalDataAddress);
        } else {
            len = basis();
            rsp[len++] = uint8_t((q + 7) / 8);
            for (int i = 0; i < q; i += 8) {
                uint8_t byte = 0;
                // The lowest address goes into bit 0, and bits past q in the last byte stay 0. An
                // entry counts as set when it is not zero.
                for (int bit = 0; bit < 8 && i + bit < q; ++bit)
                    byte |= uint8_t((table[offset + i + bit] ? 1 : 0) << bit);
                rsp[len++] = byte;
            }
        }
        break;
    }
    case ReadHoldingRegisters:
    case ReadInputRegisters: {
        const bool holding = sft.function == ReadHoldingRegisters;
        const int q = field(h + 3);
        const int offset = address - (holding ? mapping->holdingRegisterStart : mapping->inputRegisterStart);
        const int count = holding ? mapping->holdingRegisterCount : mapping->inputRegisterCount;
        const uint16_t* table = holding ? mapping->holdingRegisters : mapping->inputRegisters;
        if (q < 1 || q > 125) {
            len = exception(IllegalDataValue);
        } else if (!inside(offset, q, count)) {
            len = exception(IllegalDataAddress);
        } else {
            len = basis();
            rsp[len++] = uint8_t(2 * q);
            for (int i = 0; i < q; ++i, len += 2)
                putBe16(rsp + len, table[offset + i]);
        }
        break;
    }
    case WriteSingleCoil: {
        const int offset = address - mapping->coilStart;
        const int value = field(h + 3);
        if (!inside(offset, 1, mapping->coilCount)) {
            len = exception(IllegalDataAddress);
        } else if (value != 0xFF00 && value != 0) {
            len = exception(IllegalDataValue);
        } else {
            mapping->coils[offset] = value ? 1 : 0;
            // The answer is the request itself. sendMsgPre must still run, to put back the CRC
            // that reqLen no longer covers.
            std::memcpy(rsp, req, size_t(reqLen));
            len = reqLen;
            // Reports the address from the request, not the offset into the table.
            changed = {address, 1};
        }
        break;
    }
    case WriteSingleRegister: {
        const int offset = address - mapping->holdingRegisterStart;
        if (!inside(offset, 1, mapping->holdingRegisterCount)) {
            len = exception(IllegalDataAddress);
        } else {
            mapping->holdingRegisters[offset] = uint16_t(field(h + 3));
            std::memcpy(rsp, req, size_t(reqLen));
            len = reqLen;
            changed = {address, 1};
        }
        break;
    }
    // Unlike the other functions, this one gets neither an answer nor an exception frame.
    case ReadExceptionStatus: errno = ENOPROTOOPT; return -1;
    case WriteMultipleCoils: {
        const int q = field(h + 3);
        const int offset = address - mapping->coilStart;
        // The tests run in this order because h + 5 must lie inside the request before the byte
        // count is read. That count must match the quantity, as 2 for 10 coils, and all its bytes
        // must have arrived.
        if (q < 1 || q > 1968 || h + 5 >= reqLen || req[h + 5] != (q + 7) / 8 || h + 6 + req[h + 5] > reqLen) {
            len = exception(IllegalDataValue);
        } else if (!inside(offset, q, mapping->coilCount)) {
            len = exception(IllegalDataAddress);
        } else {
            for (int i = 0; i < q; ++i)
                mapping->coils[offset + i] = (req[h + 6 + i / 8] >> (i % 8)) & 1;
            len = basis();
            // The answer repeats the address and quantity, the four bytes after the function code.
            std::memcpy(rsp + len, req + h + 1, 4);
            len += 4;
            changed = {address, q};
        }
        break;
    }
    case WriteMultipleRegisters: {
        const int q = field(h + 3);
        const int offset = address - mapping->holdingRegisterStart;
        // 123 registers make 246 data bytes, which keeps the request within the longest frame. The
        // byte count has to be exactly twice the quantity.
        if (q < 1 || q > 123 || h + 5 >= reqLen || req[h + 5] != 2 * q || h + 6 + 2 * q > reqLen) {
            len = exception(IllegalDataValue);
        } else if (!inside(offset, q, mapping->holdingRegisterCount)) {
            len = exception(IllegalDataAddress);
        } else {
            for (int i = 0; i < q; ++i)
                mapping->holdingRegisters[offset + i] = uint16_t(be16(req + h + 6 + 2 * i));
            len = basis();
            std::memcpy(rsp + len, req + h + 1, 4);
            len += 4;
            changed = {address, q};
        }
        break;
    }
    case ReportSlaveId:
        len = basis();
        // Counts the bytes that follow: the two below and the 8 characters.
        rsp[len++] = 10;
        rsp[len++] = 0xB4;
        rsp[len++] = 0xFF;
        std::memcpy(rsp + len, "LMB3.1.4", 8);
        len += 8;
        break;
    case MaskWriteRegister: {
        const int offset = address - mapping->holdingRegisterStart;
        if (!inside(offset, 1, mapping->holdingRegisterCount)) {
            len = exception(IllegalDataAddress);
        } else {
            const int andMask = field(h + 3);
            const int orMask = field(h + 5);
            uint16_t& reg = mapping->holdingRegisters[offset];
            // Bits set in andMask keep their old value and the others come from orMask: 0x1234
            // with masks 0xFF00 and 0x0056 becomes 0x1256.
            reg = uint16_t((reg & andMask) | (orMask & ~andMask));
            std::memcpy(rsp, req, size_t(reqLen));
            len = reqLen;
        }
        break;
    }
    case ReadWriteRegisters: {
        const int r = field(h + 3);
        const int writeStart = field(h + 5);
        const int w = field(h + 7);
        // -1 stands for a byte count that was not received; it can never equal 2 * w, so the
        // request is refused.
        const int byteCount = h + 9 < reqLen ? req[h + 9] : -1;
        const int readOffset = address - mapping->holdingRegisterStart;
        const int writeOffset = writeStart - mapping->holdingRegisterStart;
        if (w < 1 || w > 121 || r < 1 || r > 125 || byteCount != 2 * w || h + 10 + byteCount > reqLen) {
            // Both ranges are checked before anything is written, so a refused request leaves the
            // table as it was.
            len = exception(IllegalDataValue);
        } else if (!inside(readOffset, r, mapping->holdingRegisterCount)
            || !inside(writeOffset, w, mapping->holdingRegisterCount)) {
            len = exception(IllegalDataAddress);
        } else {
            // The write comes before the read, so where the two ranges overlap the answer shows
            // the new values.
            for (int i = 0; i < w; ++i)
                mapping->holdingRegisters[writeOffset + i] = uint16_t(be16(req + h + 10 + 2 * i));
            len = basis();
            rsp[len++] = uint8_t(2 * r);
            for (int i = 0; i < r; ++i, len += 2)
                putBe16(rsp + len, mapping->holdingRegisters[readOffset + i]);
        }
        break;
    }
    default: len = exception(IllegalFunction); break;
    }
    // This holds for RTU only; over TCP a request to slave 0 is answered like any other.
    if (m_backend->type == _modbus_rtu_backend.type && sft.slave == 0)
        return 0; // broadcast: the tables changed, nothing is sent
    return len;
}
