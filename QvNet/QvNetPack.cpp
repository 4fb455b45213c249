/*
 * Defines how the simple packets write and read their bodies, and makes the framework's packet
 * types known to the packet manager. A static registration object hands QvNetPackInit to the
 * driver registry, so no explicit call is needed.
 */
#include "QvNet/QvNetPack.h"

#include "QvCore/QvDataStream.h"
#include "QvCore/QvDriver.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetPackManager.h"

#include <mutex>

template class QvMeta<std::shared_ptr<QvNetPack>>;

void QvNetPack::saveToStream(QvDataStream&) const {}

void QvNetPack::loadFromStream(QvDataStream&) {}

// By default the whole body goes into the stream, and null says there is no separate byte array.
const QvByteArray* QvNetPack::saveHead(QvDataStream& stream) const
{
    saveToStream(stream);
    return nullptr;
}

// Saving and loading must name the same fields in the same order.
void QvNetPackHand::saveToStream(QvDataStream& stream) const { stream << uuid; }

void QvNetPackHand::loadFromStream(QvDataStream& stream) { stream >> uuid; }

void QvNetPackEcho::saveToStream(QvDataStream& stream) const { stream << text; }

void QvNetPackEcho::loadFromStream(QvDataStream& stream) { stream >> text; }

namespace {

std::once_flag packInitOnce;

void registerFrameworkPacks()
{
    QvNetPackManager* factory = QvNetPackManager::instance();
    factory->registPack<QvNetPackHand>(QvNetPackHand::Type);
    factory->registPack<QvNetPackHandRes>(QvNetPackHandRes::Type);
    factory->registPack<QvNetPackEcho>(QvNetPackEcho::Type);
    QvNetFileTrans::registPack();
}

} // namespace

// Repeated calls do nothing, and a concurrent caller waits until the first has finished
// registering.
void QvNetPackInit() { std::call_once(packInitOnce, registerFrameworkPacks); }

namespace {
// Every program knows the framework's packets before its first connection.
const QvDriverRegistration netPacketRegistration(QvDriver::PacketOrder, QvNetPackInit, nullptr);
} // namespace
