#pragma once

#include "QvCore/QvDataStream.h"
#include "QvCore/QvVariant.h"

// The stream form of a variant: its signed 32-bit type id, then the value. Ids without a form
// (pointers, network packets, run-time ids) set the stream's error on both sides. The reader
// refuses maps and lists nested more than 512 deep with an error.
QvDataStream& operator<<(QvDataStream& s, const QvVariant& v);
QvDataStream& operator>>(QvDataStream& s, QvVariant& v);
