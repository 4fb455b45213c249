/*
 * Writes and reads the fields of the three tunnel packets and registers their types with the
 * packet factory. Each load must take the fields in the order its save wrote them, so the two
 * change together.
 */
#include "QvFrp/QvFrpPack.h"

#include "QvCore/QvDataStream.h"
#include "QvCore/QvDriver.h"
#include "QvNet/QvNetPackManager.h"

#include <mutex>

void QvFrpHand::saveToStream(QvDataStream& stream) const { stream << ports; }

void QvFrpHand::loadFromStream(QvDataStream& stream)
{
    ports.clear(); // a refused count leaves no ports behind
    stream >> ports;
    if (stream.hasError())
        ports.clear();
}

void QvFrpHandRes::saveToStream(QvDataStream& stream) const { stream << code << message; }

void QvFrpHandRes::loadFromStream(QvDataStream& stream) { stream >> code >> message; }

// saveHead runs as the operand, so the three numbers are in the stream before the bytes are added,
// and the field order is written down once.
void QvFrpTrans::saveToStream(QvDataStream& stream) const { stream << *saveHead(stream); }

// The returned pointer is to a member and lasts only as long as the packet.
const QvByteArray* QvFrpTrans::saveHead(QvDataStream& stream) const
{
    stream << op << serverPort << connectId;
    return &data;
}

void QvFrpTrans::loadFromStream(QvDataStream& stream) { stream >> op >> serverPort >> connectId >> data; }

void QvFrpPacketInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QvNetPackManager* factory = QvNetPackManager::instance();
        factory->registPack<QvFrpHand>(FrpPack_Hand);
        factory->registPack<QvFrpHandRes>(FrpPack_HandRes);
        factory->registPack<QvFrpTrans>(FrpPack_Trans);
    });
}

namespace {
// Registered beside the framework's own packets: the network layer cannot name the tunnel.
const QvDriverRegistration frpPacketRegistration(QvDriver::PacketOrder, QvFrpPacketInit, nullptr);
} // namespace
