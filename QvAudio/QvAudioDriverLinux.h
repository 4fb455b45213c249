#pragma once

#include "QvAudio/QvAudioDriver.h"

// The default ALSA backend; it opens no device until a stream asks for one.
class QvAudioDriverLinux : public QvAudioDriver
{
public:
    std::vector<QvAudioDeviceInfo> audioInputList() override;
    std::vector<QvAudioDeviceInfo> audioOutputList() override;
    QvAudioInputImpl* createInput(QvAudioInput* input) override;
    QvAudioOutputImpl* createOutput(QvAudioOutput* output) override;
};

// The PCM devices of the sound cards, in card order and then device order.
class QvAudioDeviceImpl
{
public:
    static std::vector<QvAudioDeviceInfo> audioInputList();
    static std::vector<QvAudioDeviceInfo> audioOutputList();
};
