#pragma once

#include <string>
#include <vector>

// A sound device as the installed audio driver lists it.
class QvAudioDeviceInfo
{
public:
    QvAudioDeviceInfo() = default;
    QvAudioDeviceInfo(std::string description, std::string deviceId, bool isInput)
        : description(std::move(description)), deviceId(std::move(deviceId)), isInput(isInput)
    {}
    virtual ~QvAudioDeviceInfo() = default;
    QvAudioDeviceInfo(const QvAudioDeviceInfo&) = default;
    QvAudioDeviceInfo& operator=(const QvAudioDeviceInfo&) = default;

    // The devices of the installed driver; the first one is the default device.
    static std::vector<QvAudioDeviceInfo> inputList();
    static std::vector<QvAudioDeviceInfo> outputList();

    std::string description;
    std::string deviceId; // the name the backend opens
    bool isInput = false;
};
