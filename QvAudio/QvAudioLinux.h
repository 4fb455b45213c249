#pragma once
// The ALSA backends of capture and playback streams; they work on the stream's thread through timers.

#include "QvAudio/QvAudioInput.h"
#include "QvAudio/QvAudioOutput.h"
#include "QvCore/QvTimer.h"

#include <alsa/asoundlib.h>

#include <vector>

class QvAudioInputLinux : public QvAudioInputImpl
{
public:
    explicit QvAudioInputLinux(QvAudioInput* input);
    ~QvAudioInputLinux() override;

    bool open(const QvAudioDeviceInfo& info) override;
    void close() override;

private:
    void onAudioTimer();
    void releaseResources();
    static snd_pcm_format_t mapSampleFormat(int format);

    snd_pcm_t* m_pcm = nullptr;
    bool m_opened = false;
    std::vector<char> m_buffer;
    int m_framesPerRead = 0;
    QvByteArray m_pending; // captured, not yet emitted
    QvTimer* m_timer;
};

class QvAudioOutputLinux : public QvAudioOutputImpl
{
public:
    explicit QvAudioOutputLinux(QvAudioOutput* output);
    ~QvAudioOutputLinux() override;

    bool open(const QvAudioDeviceInfo& info) override;
    void close() override;
    void reset() override;
    bool write(const QvByteArray& data) override;

private:
    void onAudioTimerTimeout();
    void playFinished();
    QvByteArray generateSilence(int frames);
    int getBytesPerFrame();
    static snd_pcm_format_t mapSampleFormat(int format);

    QvTimer* m_timer;
    snd_pcm_t* m_pcm = nullptr;
    bool m_opened = false;
    snd_pcm_uframes_t m_periodSize = 0;
    bool m_playing = false;
    QvByteArray m_queue; // frames not yet given to the device
    int m_silenceFrames = 0; // silence written since the last real data
};
