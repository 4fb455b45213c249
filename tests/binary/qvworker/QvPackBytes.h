#pragma once

// The bytes a packet writes for its fields: its payload, without the frame around it.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPack.h"

inline QvByteArray qvTestPackBytes(const QvNetPack& pack)
{
    QvByteArray bytes;
    QvDataStream stream(&bytes, Qv::WriteOnly);
    pack.saveToStream(stream);
    return bytes;
}
