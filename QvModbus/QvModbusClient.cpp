/*
 * Sends Modbus requests over a serial port or a TCP socket, one at a time, and checks each reply
 * against its request. A transport is set up with initConn, initRtu or initTcp and then opened.
 * Requests go through sendRequest, which frames them in m_ctx and records them in m_req; a
 * function other than -1 there marks the client busy. Asynchronous replies run from onReadyRead
 * through dealBuffer to the finished signal, with timerEvent ending overdue ones. Blocking calls
 * send the same way, but m_waiting makes both handlers stand back while waitPacket collects the
 * reply.
 */
#include "QvModbus/QvModbusClient.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvEvent.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvThread.h"
#include "QvCore/QvTimer.h"
#include "QvNet/QvTcpSocket.h"
#include "QvSerialPort/QvSerialPort.h"

#include <cerrno>

using namespace QvModbus;

namespace {
constexpr int SupervisionMs = 500;
constexpr int ConnectTimeoutMs = 30000;
// Bounds per request that follow from the 253-byte Modbus PDU: 2000 bits or 125 registers fill 250
// reply bytes, while 1968 bits or 123 registers take 246 because a write request has a longer
// head.
constexpr int MaxReadBits = 2000;
constexpr int MaxReadRegisters = 125;
constexpr int MaxWriteBits = 1968;
constexpr int MaxWriteRegisters = 123;
} // namespace

void QvModbusClient::ReqInfo::clear()
{
    function = -1;
    address = 0;
    count = 0;
    sendTime = 0;
    request.clear();
}

QvModbusClient::QvModbusClient(QvObject* parent) : QvObject(parent), m_ctx(std::make_unique<QvModbusContext>()) {}

QvModbusClient::~QvModbusClient() { clear(); }

void QvModbusClient::initConn(const QvModbusConnetInfo& info)
{
    // At most one of m_com and m_tcp may be set: isOpen asks m_com first, while ioWrite and
    // ioReadAll ask m_tcp first. The old transport therefore goes before a new one is created.
    clear();
    m_info = info;
    if (info.isRtu())
        initRtu(info.portName, info.baudRate, info.dataBits, info.stopBits, info.parity);
    else
        initTcp(info.ip, info.port);
    setSlave(info.slave);
    setPlcMode(info.plcMode);
}

void QvModbusClient::initRtu(const std::string& portName, int baudRate, QvSerialPort::DataBits dataBits,
    QvSerialPort::StopBits stopBits, QvSerialPort::Parity parity)
{
    m_info.portName = portName;
    m_info.baudRate = baudRate;
    m_info.dataBits = dataBits;
    m_info.stopBits = stopBits;
    m_info.parity = parity;
    m_com = new QvSerialPort(this);
    connect(&m_com->readyRead, this, &QvModbusClient::onReadyRead, Qv::Auto);
    initRtuContext(m_ctx.get());
}

void QvModbusClient::initTcp(const std::string& ip, int port)
{
    m_info.ip = ip;
    m_info.port = port;
    m_tcp = new QvTcpSocket(this);
    connect(&m_tcp->connected, this, &QvModbusClient::onTcpConnected, Qv::Auto);
    connect(&m_tcp->errorOccurred, this, &QvModbusClient::onTcpErrorOccurred, Qv::Auto);
    connect(&m_tcp->readyRead, this, &QvModbusClient::onReadyRead, Qv::Auto);
    initTcpContext(m_ctx.get());
}

bool QvModbusClient::setSlave(int slave)
{
    m_info.slave = slave;
    return m_ctx->setSlave(slave);
}

void QvModbusClient::setPlcMode(bool on)
{
    m_info.plcMode = on;
    m_ctx->setPlcMode(on);
}

bool QvModbusClient::isOpen() const
{
    if (m_com)
        return m_com->isOpen();
    return m_tcp && m_tcp->state() == 2;
}

void QvModbusClient::startSupervision()
{
    if (!m_timer)
        m_timer = startTimer(SupervisionMs);
}

bool QvModbusClient::open()
{
    if (m_com) {
        if (!qvModbusOpenLine(m_com, m_info))
            return false;
    } else if (m_tcp) {
        m_tcp->connectToHost(m_info.ip, m_info.port);
        if (!m_tcp->waitForConnected(ConnectTimeoutMs))
            return false;
    } else {
        return false;
    }
    startSupervision();
    return true;
}

void QvModbusClient::openAsync()
{
    if (m_com) {
        const bool ok = open();
        QvTimer::singleShot(0, this, [this, ok] { opened.emit(ok); });
    } else if (m_tcp) {
        m_tcp->connectToHost(m_info.ip, m_info.port);
    } else {
        return;
    }
    startSupervision();
}

void QvModbusClient::close()
{
    if (m_timer)
        killTimer(m_timer);
    m_timer = 0;
    if (m_com)
        m_com->close();
    if (m_tcp)
        m_tcp->disconnectFromHost();
    // A request still pending is dropped here without a finished signal.
    m_req.clear();
    m_buffer.clear();
}

void QvModbusClient::clear()
{
    close();
    delete m_com;
    delete m_tcp;
    m_com = nullptr;
    m_tcp = nullptr;
}

// The events run inside the wait clear m_req, through a reply in onReadyRead or a time-out in
// timerEvent. The result is true even if the request failed.
bool QvModbusClient::waitFinish()
{
    while (isIo() && isBusy())
        ioWaitForReadyRead(10);
    return true;
}

bool QvModbusClient::checkOpenBusy()
{
    if (!isOpen()) {
        errno = EINVAL;
        return false;
    }
    if (isBusy()) {
        errno = ErrnoBase + SlaveBusy;
        return false;
    }
    return true;
}

bool QvModbusClient::sendRequest(int function, int addr, int count, int limit, const std::vector<uint8_t>& data)
{
    if (!checkOpenBusy())
        return false;
    // Has to precede the copy below, which appends to a fixed-size frame. It also stops oversized
    // writes whose byte count, a uint8_t, has already wrapped in the caller.
    if (limit >= 0 && count > limit) {
        errno = ErrnoTooManyData;
        return false;
    }
    uint8_t req[MaxFrameLength];
    int len = m_ctx->buildRequestBasis(function, addr, count, req);
    for (uint8_t byte : data)
        req[len++] = byte;
    sendPacket(req, len);
    m_req.function = function;
    m_req.address = addr;
    // For functions 5 and 6 count carried the value, so writing 500 to a register still records
    // one item.
    m_req.count = function == WriteSingleCoil || function == WriteSingleRegister ? 1 : count;
    return true;
}

void QvModbusClient::sendPacket(uint8_t* req, int len)
{
    // sendMsgPre completes the frame and returns its final length; the finished bytes are kept
    // because checkConfirmation needs them beside the reply.
    len = m_ctx->sendMsgPre(req, len);
    m_req.request = QvByteArray(reinterpret_cast<const char*>(req), len);
    m_req.sendTime = QvPlatform::getTickCountMs();
    // Flushed before the write, since flushing afterwards could discard the new reply.
    flushStale();
    ioWrite(m_req.request);
}

void QvModbusClient::flushStale()
{
    m_buffer.clear();
    ioReadAll();
}

void QvModbusClient::ioWrite(const QvByteArray& bytes)
{
    if (m_tcp)
        m_tcp->write(bytes);
    else if (m_com)
        m_com->write(bytes);
}

QvByteArray QvModbusClient::ioReadAll()
{
    if (m_tcp)
        return m_tcp->readAll();
    return m_com ? m_com->readAll() : QvByteArray();
}

bool QvModbusClient::ioWaitForReadyRead(int ms)
{
    // Both transports announce bytes through onReadyRead, which runs among the thread's events.
    const int64_t end = QvPlatform::getTickCountMs() + ms;
    m_arrived = false;
    // Events are processed at least once, even with ms at 0. Handlers run in here, and the busy
    // mark in m_req keeps them from starting a second request while one is pending.
    do {
        qvApp->processEvents();
        if (m_arrived)
            return true;
        QvThread::msleep(1);
    } while (QvPlatform::getTickCountMs() < end);
    return false;
}

bool QvModbusClient::readBitsAsync(int addr, int count) { return sendRequest(ReadCoils, addr, count, MaxReadBits); }

bool QvModbusClient::readInputBitsAsync(int addr, int count)
{
    return sendRequest(ReadDiscreteInputs, addr, count, MaxReadBits);
}

bool QvModbusClient::readRegistersAsync(int addr, int count)
{
    return sendRequest(ReadHoldingRegisters, addr, count, MaxReadRegisters);
}

bool QvModbusClient::readInputRegistersAsync(int addr, int count)
{
    return sendRequest(ReadInputRegisters, addr, count, MaxReadRegisters);
}

// Any nonzero on is sent as 0xFF00. The value travels in the count parameter, so no limit is
// passed.
bool QvModbusClient::writeBitAsync(int addr, int on) { return sendRequest(WriteSingleCoil, addr, on ? 0xFF00 : 0); }

bool QvModbusClient::writeRegisterAsync(int addr, int value)
{
    return sendRequest(WriteSingleRegister, addr, value & 0xFFFF);
}

bool QvModbusClient::writeBitsAsync(int addr, const std::vector<uint8_t>& bits)
{
    const int count = int(bits.size());
    // The byte count comes first, then the bits packed lowest first: 1,0,1,1,0,0,0,0,1 gives 2,
    // 0x0D, 0x01.
    std::vector<uint8_t> data{uint8_t((count + 7) / 8)};
    for (int i = 0; i < count; ++i) {
        if (i % 8 == 0)
            data.push_back(0);
        if (bits[size_t(i)])
            data.back() |= uint8_t(1 << (i % 8));
    }
    return sendRequest(WriteMultipleCoils, addr, count, MaxWriteBits, data);
}

bool QvModbusClient::writeRegistersAsync(int addr, const std::vector<uint16_t>& values)
{
    const int count = int(values.size());
    // The byte count comes first, then each register with its high byte first: 0x1234 and 5 give
    // 4, 0x12, 0x34, 0x00, 0x05.
    std::vector<uint8_t> data{uint8_t(2 * count)};
    for (uint16_t v : values) {
        data.push_back(uint8_t(v >> 8));
        data.push_back(uint8_t(v));
    }
    return sendRequest(WriteMultipleRegisters, addr, count, MaxWriteRegisters, data);
}

// Tries to cut one reply off the front of m_buffer. Incomplete leaves the request pending, to be
// tried again with more bytes; any other result ends the request, with success or failure in
// reply.errorCode.
int QvModbusClient::dealBuffer(QvModebusReply& reply)
{
    const int received = m_ctx->receiveMessage(Confirmation, m_buffer);
    if (received == Incomplete)
        return received;
    reply.function = m_req.function;
    reply.address = m_req.address;
    if (received < 1) {
        // Refused, or (RTU) a frame from another slave, whose length is unknown: nothing in the
        // buffer can be trusted, and the request has failed.
        m_buffer.clear();
        reply.errorCode = -1;
    } else {
        const QvByteArray frame = m_buffer.left(received);
        m_buffer.remove(0, received);
        const int confirmed = m_ctx->checkConfirmation(reinterpret_cast<const uint8_t*>(m_req.request.constData()),
            reinterpret_cast<const uint8_t*>(frame.constData()), received);
        reply.errorCode = confirmed == -1 ? -1 : 0;
        if (confirmed != -1 && (m_req.function == ReadCoils || m_req.function == ReadDiscreteInputs))
            m_ctx->readIoStatus(m_req.count, frame, confirmed, reply.bits);
        else if (confirmed != -1 && (m_req.function == ReadHoldingRegisters || m_req.function == ReadInputRegisters))
            m_ctx->readRegisters(frame, confirmed, reply.registers);
    }
    // Cleared after decoding, which needs the count and the request bytes, and before finished is
    // emitted, so a receiver can send the next request straight away.
    m_req.clear();
    return received;
}

void QvModbusClient::onReadyRead()
{
    // Set before the early return, because ioWaitForReadyRead watches it even while waitPacket
    // does the reading.
    m_arrived = true;
    if (m_waiting || !isBusy())
        return; // the bytes wait in the transport
    m_buffer.append(ioReadAll());
    QvModebusReply reply;
    if (dealBuffer(reply) != Incomplete)
        finished.emit(reply);
}

QvModebusReply QvModbusClient::waitPacket()
{
    QvModebusReply reply;
    reply.errorCode = -1;
    m_waiting = true;
    const int64_t start = QvPlatform::getTickCountMs();
    bool done = false;
    // Bytes may have come in before the wait began.
    m_buffer.append(ioReadAll());
    if (!m_buffer.isEmpty())
        done = dealBuffer(reply) != Incomplete;
    while (!done && QvPlatform::getTickCountMs() - start < m_replyTimeout) {
        ioWaitForReadyRead(10);
        const QvByteArray bytes = ioReadAll();
        if (!bytes.isEmpty()) {
            m_buffer.append(bytes);
            done = dealBuffer(reply) != Incomplete;
        }
    }
    m_waiting = false;
    // Part of a frame may be left after a time-out; it must not become the beginning of the next
    // reply.
    if (!done)
        flushStale();
    m_req.clear();
    return reply;
}

// Runs every 500 ms, so with the default limit of 5000 ms a lost reply is reported roughly 5.0 to
// 5.5 seconds after sending.
void QvModbusClient::timerEvent(QvTimerEvent*)
{
    // A blocking call keeps its own time limit.
    if (m_waiting || !isBusy() || QvPlatform::getTickCountMs() - m_req.sendTime <= m_replyTimeout)
        return;
    qvDebug() << "modbus reply timeout";
    QvModebusReply reply;
    reply.errorCode = -1;
    reply.function = m_req.function;
    // The request is closed and the line emptied before the signal, so a receiver may send again
    // at once without its reply being flushed.
    m_req.clear();
    flushStale();
    finished.emit(reply);
}

void QvModbusClient::onTcpConnected()
{
    m_error.clear();
    opened.emit(true);
}

// errorOccurred stays connected after a successful connect, so a later error is announced as
// opened(false) too.
void QvModbusClient::onTcpErrorOccurred(const std::string& text)
{
    m_error = text;
    opened.emit(false);
}

// Callers send the request while evaluating the first argument, before this body runs. When
// sending was refused, errno still holds the reason set by sendRequest or checkOpenBusy.
bool QvModbusClient::finishBlocking(bool sent, QvModebusReply& reply)
{
    if (!sent)
        return false;
    reply = waitPacket();
    return reply.errorCode == 0;
}

// As in the other blocking reads, out is replaced on success and left untouched on failure.
bool QvModbusClient::readBits(int addr, int count, std::vector<uint8_t>& out)
{
    QvModebusReply reply;
    if (!finishBlocking(readBitsAsync(addr, count), reply))
        return false;
    out = reply.bits;
    return true;
}

bool QvModbusClient::readInputBits(int addr, int count, std::vector<uint8_t>& out)
{
    QvModebusReply reply;
    if (!finishBlocking(readInputBitsAsync(addr, count), reply))
        return false;
    out = reply.bits;
    return true;
}

bool QvModbusClient::readRegisters(int addr, int count, std::vector<uint16_t>& out)
{
    QvModebusReply reply;
    if (!finishBlocking(readRegistersAsync(addr, count), reply))
        return false;
    out = reply.registers;
    return true;
}

bool QvModbusClient::readInputRegisters(int addr, int count, std::vector<uint16_t>& out)
{
    QvModebusReply reply;
    if (!finishBlocking(readInputRegistersAsync(addr, count), reply))
        return false;
    out = reply.registers;
    return true;
}

bool QvModbusClient::writeBit(int addr, int on)
{
    QvModebusReply reply;
    return finishBlocking(writeBitAsync(addr, on), reply);
}

bool QvModbusClient::writeRegister(int addr, int value)
{
    QvModebusReply reply;
    return finishBlocking(writeRegisterAsync(addr, value), reply);
}

bool QvModbusClient::writeBits(int addr, const std::vector<uint8_t>& bits)
{
    QvModebusReply reply;
    return finishBlocking(writeBitsAsync(addr, bits), reply);
}

bool QvModbusClient::writeRegisters(int addr, const std::vector<uint16_t>& values)
{
    QvModebusReply reply;
    return finishBlocking(writeRegistersAsync(addr, values), reply);
}
