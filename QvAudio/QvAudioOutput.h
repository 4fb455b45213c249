#pragma once

#include "QvAudio/QvAudioDeviceInfo.h"
#include "QvAudio/QvAudioFormat.h"
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

class QvAudioOutputImpl;

// A playback stream; the installed driver's backend does the device work.
class QvAudioOutput : public QvObject
{
public:
    explicit QvAudioOutput(QvObject* parent = nullptr);
    ~QvAudioOutput() override;

    // Read by the backend when it opens: a change takes effect at the next open.
    void setFormat(const QvAudioFormat& format) { m_format = format; }
    QvAudioFormat& format() { return m_format; }

    // Opens the first playback device; false when there is none.
    bool open();
    bool open(QvAudioDeviceInfo info);
    void close();
    // Discards what is queued.
    void reset();
    // Queues interleaved frames in the stream's format.
    bool write(const QvByteArray& data);

    // A playback run ended: everything played, the stream closed, or the device failed.
    QvSignal<> playFinished;

private:
    QvAudioOutputImpl* m_impl = nullptr;
    QvAudioFormat m_format;
};

// The backend object of a playback stream, a child of it.
class QvAudioOutputImpl : public QvObject
{
public:
    explicit QvAudioOutputImpl(QvAudioOutput* output) : QvObject(output), m_output(output) {}

    virtual bool open(const QvAudioDeviceInfo& info) = 0;
    virtual void close() = 0;
    virtual void reset() = 0;
    virtual bool write(const QvByteArray& data) = 0;

protected:
    QvAudioOutput* m_output;
};
