#pragma once
// Converts one block of interleaved audio between formats (sample format, channels and rate in
// one pass, through 32-bit floats). Each call stands alone: a stream converted block by block
// restarts its interpolation at every block.

#include "QvAudio/QvAudioFormat.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvByteArrayView.h"

// Empty when nothing can be converted (an invalid format, or less than one source frame).
QvByteArray audioTrans(const QvByteArrayView& data, QvAudioFormat from, QvAudioFormat to);
