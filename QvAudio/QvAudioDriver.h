#pragma once

#include "QvAudio/QvAudioDeviceInfo.h"

#include <memory>
#include <vector>

class QvAudioInput;
class QvAudioInputImpl;
class QvAudioOutput;
class QvAudioOutputImpl;

// The process-wide audio backend: lists devices and creates the object behind each stream.
class QvAudioDriver
{
public:
    virtual ~QvAudioDriver() = default;

    virtual std::vector<QvAudioDeviceInfo> audioInputList() = 0;
    virtual std::vector<QvAudioDeviceInfo> audioOutputList() = 0;
    // A new backend object, a child of the stream.
    virtual QvAudioInputImpl* createInput(QvAudioInput* input) = 0;
    virtual QvAudioOutputImpl* createOutput(QvAudioOutput* output) = 0;

    static QvAudioDriver* instance();
    static void setInstance(QvAudioDriver* driver);

private:
    static std::unique_ptr<QvAudioDriver> s_instance;
};
