#pragma once

#include <memory>

// The process-wide audio backend.
class QvAudioDriver
{
public:
    virtual ~QvAudioDriver() = default;

    static QvAudioDriver* instance();
    static void setInstance(QvAudioDriver* driver);

private:
    static std::unique_ptr<QvAudioDriver> s_instance;
};
