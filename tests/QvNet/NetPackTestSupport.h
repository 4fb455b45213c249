#pragma once
// The bytes a packet writes, as its tests compare them.

#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPack.h"

inline QvByteArray payloadOf(const QvNetPack& pack, QvDataStream::ByteOrder order = QvDataStream::LittleEndian)
{
    QvByteArray bytes;
    QvDataStream stream(&bytes, Qv::WriteOnly);
    stream.setByteOrder(order);
    pack.saveToStream(stream);
    return bytes;
}
