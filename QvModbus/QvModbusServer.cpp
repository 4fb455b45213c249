/*
 * Answers Modbus requests over either a TCP listener or a serial line. An init call picks the
 * transport and prepares the frame context, and start then opens it. Arriving bytes gather in a
 * buffer for each connection or for the line, are cut into frames, answered from the mapping and
 * written back together. Slots of mappingChanged run in the middle of this and may stop the
 * server, so the read handlers work on buffers they have swapped out and look up their state again
 * afterwards.
 */
#include "QvModbus/QvModbusServer.h"

#include "QvCore/QvApplication.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvObjectPointer.h"
#include "QvNet/QvTcpSocket.h"
#include "QvSerialPort/QvSerialPort.h"

#include <vector>

using namespace QvModbus;

QvModbusServer::QvModbusServer(QvObject* parent)
    : QvObject(parent), m_ctx(std::make_unique<QvModbusContext>()), m_mapping(std::make_unique<QvModbusMapping>())
{}

QvModbusServer::~QvModbusServer() { clear(); }

void QvModbusServer::initTcp(int port, const std::string& host)
{
    // Dropping the previous transport first keeps at most one of m_com and m_tcpServer set, which
    // start relies on to choose.
    clear();
    initTcpContext(m_ctx.get());
    m_tcpServer = new QvTcpServer(this);
    connect(&m_tcpServer->newConnection, this, &QvModbusServer::onNewConnect, Qv::Auto);
    m_tcpPort = port;
    m_tcpHost = host;
}

void QvModbusServer::initRtu(const std::string& portName, int baudRate, QvSerialPort::DataBits dataBits,
    QvSerialPort::StopBits stopBits, QvSerialPort::Parity parity)
{
    clear();
    m_com = new QvSerialPort(this);
    connect(&m_com->readyRead, this, &QvModbusServer::onComRead, Qv::Auto);
    initRtuContext(m_ctx.get());
    m_portName = portName;
    m_baudRate = baudRate;
    m_dataBits = dataBits;
    m_stopBits = stopBits;
    m_parity = parity;
}

void QvModbusServer::initConn(const QvModbusConnetInfo& info)
{
    if (info.isRtu())
        initRtu(info.portName, info.baudRate, info.dataBits, info.stopBits, info.parity);
    else
        initTcp(info.port, info.ip);
    // Slave and PLC mode are set after the transport's init, which prepares the same context.
    setSlave(info.slave);
    setPlcMode(info.plcMode);
}

void QvModbusServer::initMapping(int coils, int discreteInputs, int holdingRegisters, int inputRegisters)
{
    m_mapping->init(coils, discreteInputs, holdingRegisters, inputRegisters);
}

int QvModbusServer::tcpPort() const
{
    // With port 0 configured, this gives 0 until the server listens and the real port from then
    // on.
    return m_tcpServer && m_tcpServer->isListening() ? m_tcpServer->localPort() : m_tcpPort;
}

bool QvModbusServer::start()
{
    if (m_com) {
        QvModbusConnetInfo line;
        line.portName = m_portName;
        line.baudRate = m_baudRate;
        line.dataBits = m_dataBits;
        line.stopBits = m_stopBits;
        line.parity = m_parity;
        return qvModbusOpenLine(m_com, line);
    }
    return m_tcpServer && m_tcpServer->listen(m_tcpHost, m_tcpPort);
}

void QvModbusServer::stop()
{
    if (m_com) {
        m_com->close();
        m_comBuffer.clear();
    }
    if (m_tcpServer) {
        m_tcpServer->close();
        // The sockets are copied out first because closing one can run onTcpDisconnected, which
        // erases from the map and would invalidate the loop's iterator.
        std::vector<QvTcpSocket*> sockets;
        for (const auto& entry : m_connBuffers)
            sockets.push_back(entry.first);
        for (QvTcpSocket* s : sockets)
            s->close();
        // Pending disconnect handlers must run while the sockets are still in the map:
        // onTcpDisconnected schedules deletion only for a socket it can erase. Other waiting
        // events may run here too.
        qvApp->processEvents();
        m_connBuffers.clear();
    }
}

void QvModbusServer::clear()
{
    stop();
    // The pointers are nulled below so that a second clear, such as the destructor's, finds
    // nothing to delete. The configured port and line settings survive.
    delete m_com;
    delete m_tcpServer;
    m_com = nullptr;
    m_tcpServer = nullptr;
}

bool QvModbusServer::isStart() const
{
    return (m_com && m_com->isOpen()) || (m_tcpServer && m_tcpServer->isListening());
}

void QvModbusServer::onNewConnect()
{
    QvTcpSocket* s = m_tcpServer ? m_tcpServer->nextPendingConnection() : nullptr;
    if (!s)
        return;
    // With a limit of 32 the 33rd connection is aborted. It has no slots connected yet, so its
    // deletion must be scheduled here.
    if (int(m_connBuffers.size()) >= m_maxConnections) {
        qvWarning() << "QvModbusServer: connection refused, already" << m_maxConnections << "connections";
        s->abort();
        s->deleteLater();
        return;
    }
    connect(&s->readyRead, this, &QvModbusServer::onTcpRead, Qv::Auto);
    connect(&s->disconnected, this, &QvModbusServer::onTcpDisconnected, Qv::Auto);
    m_connBuffers[s] = QvByteArray();
}

void QvModbusServer::onTcpDisconnected()
{
    auto* s = static_cast<QvTcpSocket*>(sender());
    // The erase succeeds once per socket, so a repeated signal does not schedule a second
    // deletion.
    if (m_connBuffers.erase(s))
        s->deleteLater();
}

bool QvModbusServer::headerAgrees(const QvByteArray& buffer, int length) const
{
    if (m_ctx->backend()->type != _modbus_tcp_backend.type)
        return true;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer.constData());
    // Bytes 2 and 3 are the protocol identifier, zero for Modbus, and bytes 4 and 5 the big-endian
    // count of bytes after the first six. A 12-byte read request must therefore carry 6.
    return p[2] == 0 && p[3] == 0 && ((p[4] << 8) | p[5]) == length - 6;
}

int QvModbusServer::dealBuffer(uint8_t* reply, QvByteArray& buffer)
{
    const int length = m_ctx->receiveMessage(Indication, buffer);
    if (length == Incomplete)
        return Incomplete;
    // After a bad frame the start of the next one is unknown, so all buffered bytes go, including
    // any requests behind it.
    if (length <= 0 || !headerAgrees(buffer, length)) {
        buffer.clear();
        return 0;
    }
    // The request is copied and cut off before it is answered, so buffer already begins with the
    // next frame when slots run.
    const QvByteArray request = buffer.left(length);
    buffer.remove(0, length);
    MappingChanged changed;
    const int n =
        m_ctx->reply(reply, reinterpret_cast<const uint8_t*>(request.constData()), length, m_mapping.get(), changed);
    // Emitted before the reply is sent, so slots run while the master is still waiting.
    if (changed.address >= 0)
        mappingChanged.emit(changed.address, changed.count);
    return n > 0 ? n : 0;
}

template <class Write>
void QvModbusServer::answerAll(QvByteArray& buffer, Write write)
{
    // Every complete request of the arrival is answered, in order, in one write.
    QvByteArray replies;
    uint8_t reply[MaxFrameLength];
    // Each pass shortens or empties the buffer, or stops at an incomplete frame. If 12 complete
    // bytes and 5 of the next request arrive, the first is answered and the 5 stay.
    while (!buffer.isEmpty()) {
        int n = dealBuffer(reply, buffer);
        if (n == Incomplete)
            break;
        if (n > 0) {
            n = m_ctx->sendMsgPre(reply, n);
            replies.append(reinterpret_cast<const char*>(reply), n);
        }
    }
    if (!replies.isEmpty())
        write(replies);
}

void QvModbusServer::onTcpRead()
{
    auto* s = static_cast<QvTcpSocket*>(sender());
    auto it = m_connBuffers.find(s);
    if (it == m_connBuffers.end())
        return;
    it->second.append(s->readAll());
    // A slot of mappingChanged may stop the server, which drops the buffers and the connections:
    // answer from a buffer of this call and write only to a connection that is still there.
    QvByteArray buffer;
    buffer.swap(it->second);
    const QvObjectPointer alive = s->guardPointer();
    answerAll(buffer, [s, alive](const QvByteArray& bytes) {
        if (alive)
            s->write(bytes);
    });
    // The old iterator may be invalid after the slots ran. The unfinished bytes go back only if
    // the connection is still listed.
    it = m_connBuffers.find(s);
    if (it != m_connBuffers.end())
        it->second.swap(buffer);
}

void QvModbusServer::onComRead()
{
    if (!m_com)
        return;
    m_comBuffer.append(m_com->readAll());
    QvByteArray buffer;
    buffer.swap(m_comBuffer);
    answerAll(buffer, [this](const QvByteArray& bytes) {
        if (m_com)
            m_com->write(bytes);
    });
    // After a stop in a slot the leftover is dropped, so a reopened line does not begin with half
    // an old request.
    if (m_com && m_com->isOpen())
        m_comBuffer.swap(buffer);
}
