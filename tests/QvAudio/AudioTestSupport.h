#pragma once

// Shared pieces of the audio tests.
#include "QvAudio/QvAudioFormat.h"

inline QvAudioFormat fmt(int channels, int rate, QvAudioFormat::SampleFormat sample)
{
    QvAudioFormat format;
    format.channels = channels;
    format.sampleRate = rate;
    format.sampleFormat = sample;
    return format;
}
