#pragma once

#include "QvAudio/QvAudioDeviceInfo.h"
#include "QvAudio/QvAudioFormat.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

class QvAudioInputImpl;

// A capture stream; the installed driver's backend does the device work.
class QvAudioInput : public QvObject
{
public:
    explicit QvAudioInput(QvObject* parent = nullptr);
    ~QvAudioInput() override;

    // Read by the backend when it opens: a change takes effect at the next open.
    void setFormat(QvAudioFormat format) { m_format = format; }
    const QvAudioFormat& format() const { return m_format; }

    // Opens the first capture device; false when there is none.
    bool open();
    bool open(QvAudioDeviceInfo info);
    void close();

    // Captured interleaved frames in the stream's format.
    QvSignal<const QvByteArray&> dataReady;

private:
    QvAudioFormat m_format;
    QvAudioInputImpl* m_impl = nullptr;
};

// The backend object of a capture stream, a child of it.
class QvAudioInputImpl : public QvObject
{
public:
    explicit QvAudioInputImpl(QvAudioInput* input) : QvObject(input), m_input(input) {}

    virtual bool open(const QvAudioDeviceInfo& info) = 0;
    virtual void close() = 0;

protected:
    QvAudioInput* m_input;
};
