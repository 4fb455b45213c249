#pragma once

// The process-wide audio backend.
class QvAudioDriver
{
public:
    virtual ~QvAudioDriver() = default;

    static QvAudioDriver* instance();
    static void setInstance(QvAudioDriver* driver);

private:
    static QvAudioDriver* s_instance;
};
