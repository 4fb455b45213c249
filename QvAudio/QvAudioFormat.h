#pragma once
// The format of interleaved audio frames, shared by streams, conversion and WAV files.

#include <cstdint>

struct QvAudioFormat
{
    enum SampleFormat : int32_t {
        UInt8 = 0, // 128 is the zero level
        Int16 = 1,
        Int32 = 2,
        Float = 3, // full scale -1.0 to 1.0
    };

    int32_t channels = 1;
    int32_t sampleRate = 16000;
    SampleFormat sampleFormat = Int16;

    // 1, 2, 4 or 4; 0 for a value outside the enumeration.
    static int bytesPerSample(int32_t format)
    {
        switch (format) {
        case UInt8: return 1;
        case Int16: return 2;
        case Int32:
        case Float: return 4;
        default: return 0;
        }
    }
};
