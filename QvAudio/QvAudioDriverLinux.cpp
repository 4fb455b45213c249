/*
 * Lists ALSA sound devices and streams audio to and from them, polling from timers. Capture open()
 * starts the device and a 50 ms timer, whose ticks collect the filled frames in m_pending and emit
 * whole blocks through dataReady. Playback open() only prepares the device; write() queues bytes
 * and starts a 20 ms timer, whose ticks keep about 100 ms in the device, pad with silence and emit
 * playFinished once no real audio is left. The format is read again from the stream object while
 * running, so it must not change while the device is open.
 */
#include "QvAudio/QvAudioDriverLinux.h"

#include "QvAudio/QvAudioLinux.h"
#include "QvCore/QvDebug.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::vector<QvAudioDeviceInfo> enumerateAudioDevices(bool capture)
{
    std::vector<QvAudioDeviceInfo> devices;
    int card = -1;
    // -1 asks for the first card, and ALSA sets card back to -1 after the last one, which ends the
    // loop; the device loop below works the same way.
    while (snd_card_next(&card) == 0 && card >= 0) {
        char name[32];
        snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t* ctl = nullptr;
        int err = snd_ctl_open(&ctl, name, 0);
        if (err < 0) {
            fprintf(stderr, "打开声卡 %d 失败：%s\n", card, snd_strerror(err));
            continue;
        }
        snd_pcm_info_t* info;
        snd_pcm_info_alloca(&info);
        char* longName = nullptr;
        const bool hasLongName = snd_card_get_longname(card, &longName) == 0 && longName;
        int device = -1;
        while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
            snd_pcm_info_set_device(info, unsigned(device));
            snd_pcm_info_set_subdevice(info, 0);
            snd_pcm_info_set_stream(info, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK);
            if (snd_ctl_pcm_info(ctl, info) < 0)
                continue; // the device lacks this direction
            char id[48];
            snprintf(id, sizeof id, "hw:%d,%d", card, device);
            const char* pcmName = snd_pcm_info_get_name(info);
            const std::string pcm = pcmName && *pcmName ? pcmName : id;
            devices.emplace_back(hasLongName ? std::string(longName) + " - " + pcm : pcm, id, capture);
        }
        free(longName);
        snd_ctl_close(ctl);
    }
    // Drops the configuration that ALSA cached globally while opening cards; the next open loads
    // it again.
    snd_config_update_free_global();
    return devices;
}

// An unknown format is reported and treated as Int16, so opening a device and counting its bytes
// per frame must both use this mapping to agree.
snd_pcm_format_t alsaFormat(int format, const char* unknownMessage)
{
    switch (format) {
    case QvAudioFormat::UInt8: return SND_PCM_FORMAT_U8;
    case QvAudioFormat::Int16: return SND_PCM_FORMAT_S16_LE;
    case QvAudioFormat::Int32: return SND_PCM_FORMAT_S32_LE;
    case QvAudioFormat::Float: return SND_PCM_FORMAT_FLOAT_LE;
    default: fprintf(stderr, "%s\n", unknownMessage); return SND_PCM_FORMAT_S16_LE;
    }
}

void printError(const char* message, int err) { fprintf(stderr, "%s%s\n", message, snd_strerror(err)); }

// Applies the interleaved access, format, channels and exact rate; false after printing the failure.
// A rate failure goes to rateFailed when given, else it is printed like the others.
bool setCommonParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, snd_pcm_format_t format, const QvAudioFormat& f,
    void (*rateFailed)(int rate, int err))
{
    // Starts from every configuration the device supports; each call below narrows that set, so a
    // failure means the value does not fit those already chosen.
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0)
        return printError("获取音频参数失败: ", err), false;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return printError("设置访问模式失败: ", err), false;
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0)
        return printError("设置采样格式失败: ", err), false;
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, unsigned(f.channels))) < 0)
        return printError("设置声道数失败: ", err), false;
    // Direction 0 asks for exactly this rate: a device without it fails here rather than running
    // at a nearby one.
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, unsigned(f.sampleRate), 0)) < 0) {
        if (rateFailed)
            rateFailed(f.sampleRate, err);
        else
            printError("设置采样率失败: ", err);
        return false;
    }
    return true;
}

} // namespace

std::vector<QvAudioDeviceInfo> QvAudioDeviceImpl::audioInputList() { return enumerateAudioDevices(true); }

std::vector<QvAudioDeviceInfo> QvAudioDeviceImpl::audioOutputList() { return enumerateAudioDevices(false); }

std::vector<QvAudioDeviceInfo> QvAudioDriverLinux::audioInputList() { return QvAudioDeviceImpl::audioInputList(); }

std::vector<QvAudioDeviceInfo> QvAudioDriverLinux::audioOutputList() { return QvAudioDeviceImpl::audioOutputList(); }

QvAudioInputImpl* QvAudioDriverLinux::createInput(QvAudioInput* input) { return new QvAudioInputLinux(input); }

QvAudioOutputImpl* QvAudioDriverLinux::createOutput(QvAudioOutput* output) { return new QvAudioOutputLinux(output); }

// ---- capture

QvAudioInputLinux::QvAudioInputLinux(QvAudioInput* input) : QvAudioInputImpl(input), m_timer(new QvTimer(this))
{
    connect(&m_timer->timeout, this, &QvAudioInputLinux::onAudioTimer);
}

QvAudioInputLinux::~QvAudioInputLinux()
{
    close();
    m_pending.clear();
}

snd_pcm_format_t QvAudioInputLinux::mapSampleFormat(int format)
{
    return alsaFormat(format, "不支持的采样格式，默认使用Int16");
}

bool QvAudioInputLinux::open(const QvAudioDeviceInfo& info)
{
    if (m_opened)
        return true;
    if (!m_input) {
        fprintf(stderr, "父类指针为空，无法初始化音频格式\n");
        return false;
    }
    const QvAudioFormat f = m_input->format();
    int err = snd_pcm_open(&m_pcm, info.deviceId.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        m_pcm = nullptr;
        printError("打开音频设备失败: ", err);
        return false;
    }
    const snd_pcm_format_t format = mapSampleFormat(f.sampleFormat);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    bool ok = setCommonParams(m_pcm, hw, format, f, nullptr);
    // The period of playback and a buffer of four of them: left to the device, the buffer may be as
    // large as it allows, and a tick reads all of it that is filled.
    snd_pcm_uframes_t period = 2048, buffer = 4 * 2048;
    if (ok && (err = snd_pcm_hw_params_set_period_size_near(m_pcm, hw, &period, nullptr)) < 0)
        ok = (printError("设置周期大小失败: ", err), false);
    if (ok && (err = snd_pcm_hw_params_set_buffer_size_near(m_pcm, hw, &buffer)) < 0)
        ok = (printError("设置缓冲大小失败: ", err), false);
    if (ok && (err = snd_pcm_hw_params(m_pcm, hw)) < 0)
        ok = (printError("应用音频参数失败: ", err), false);
    const int width = snd_pcm_format_width(format);
    if (ok) {
        // The width is in bits, so one read covers 4096 bits over all channels: Int16 stereo gives
        // 4096 / 16 / 2 = 128 frames, and a buffer of 2 * (16 * 128 / 8) = 512 bytes, exactly
        // those frames.
        m_framesPerRead = 4096 / width / f.channels;
        m_buffer.assign(size_t(f.channels) * size_t(width * m_framesPerRead / 8), 0);
        // Capture needs an explicit start: the timer reads only when frames are available, and a
        // stream that is merely prepared never has any.
        if ((err = snd_pcm_prepare(m_pcm)) < 0)
            ok = (printError("准备音频设备失败: ", err), false);
        else if ((err = snd_pcm_start(m_pcm)) < 0)
            ok = (printError("启动音频设备失败: ", err), false);
    }
    // m_opened is still false, so close() would do nothing; the handle is released directly.
    if (!ok) {
        m_buffer.clear();
        m_framesPerRead = 0;
        releaseResources();
        return false;
    }
    // At 48000 Hz a tick finds about 2400 new frames, against the 8192 asked for the buffer, so a
    // slightly late tick loses nothing.
    m_timer->start(50);
    m_opened = true;
    printf("麦克风初始化成功：声道数=%d 采样率=%d 采样格式=%d\n", f.channels, f.sampleRate, int(f.sampleFormat));
    fflush(stdout);
    return true;
}

void QvAudioInputLinux::releaseResources()
{
    if (m_pcm)
        snd_pcm_close(m_pcm);
    m_pcm = nullptr;
    m_timer->stop();
}

void QvAudioInputLinux::close()
{
    if (!m_opened)
        return;
    m_buffer.clear();
    m_framesPerRead = 0;
    releaseResources();
    m_opened = false;
}

void QvAudioInputLinux::onAudioTimer()
{
    if (!m_pcm || !m_opened || !m_input || m_buffer.empty())
        return;
    const QvAudioFormat& f = m_input->format();
    const int frameBytes = f.channels * (snd_pcm_format_width(mapSampleFormat(f.sampleFormat)) / 8);
    snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
    if (avail < 0) {
        // An overrun shows up as a negative count. After recovery nothing is read in this tick,
        // but blocks already pending are still sent.
        const int err = snd_pcm_recover(m_pcm, int(avail), 1);
        if (err < 0) {
            printError("查询可用帧数失败: ", err);
            return;
        }
        avail = 0;
        snd_pcm_start(m_pcm); // a recovered capture stream is only prepared
    }
    while (avail > 0) {
        // Asks for no more than is available, so the read does not wait, and for no more than
        // m_buffer holds.
        const snd_pcm_sframes_t n = snd_pcm_readi(
            m_pcm, m_buffer.data(), snd_pcm_uframes_t(std::min<snd_pcm_sframes_t>(avail, m_framesPerRead)));
        if (n > 0) {
            m_pending.append(m_buffer.data(), int(n) * frameBytes);
            avail -= n;
        } else if (n == 0) {
            printf("本次未读取到任何帧，终止循环\n");
            break;
        } else {
            const int err = snd_pcm_recover(m_pcm, int(n), 1);
            if (err < 0) {
                printError("读取音频数据失败: ", err);
                break;
            }
        }
    }
    // A block is 2048 bytes per channel, a whole number of frames for samples of 1, 2 or 4 bytes.
    // In stereo that is 4096 bytes: 10000 pending bytes send 8192 and keep 1808, while exactly
    // 4096 wait for more.
    const int block = f.channels * 2048;
    if (m_pending.size() <= block)
        return;
    const int ready = m_pending.size() / block * block;
    const QvByteArray out = m_pending.left(ready);
    m_pending.remove(0, ready);
    m_input->dataReady.emit(out);
}

// ---- playback

QvAudioOutputLinux::QvAudioOutputLinux(QvAudioOutput* output) : QvAudioOutputImpl(output), m_timer(new QvTimer(this))
{
    connect(&m_timer->timeout, this, &QvAudioOutputLinux::onAudioTimerTimeout);
}

QvAudioOutputLinux::~QvAudioOutputLinux()
{
    close();
    m_queue.clear();
}

snd_pcm_format_t QvAudioOutputLinux::mapSampleFormat(int format)
{
    return alsaFormat(format, "未知采样格式，默认使用Int16");
}

int QvAudioOutputLinux::getBytesPerFrame()
{
    // Using mapSampleFormat counts an unknown format as the Int16 that open() set on the device.
    // Int16 stereo gives 16 / 8 * 2 = 4 bytes.
    const QvAudioFormat& f = m_output->format();
    return snd_pcm_format_width(mapSampleFormat(f.sampleFormat)) / 8 * f.channels;
}

QvByteArray QvAudioOutputLinux::generateSilence(int frames)
{
    QvByteArray silence;
    // Unsigned 8-bit samples rest at 128; every other format rests at zero bytes.
    const char zero = m_output->format().sampleFormat == QvAudioFormat::UInt8 ? char(0x80) : char(0);
    silence.resize(frames * getBytesPerFrame(), zero);
    return silence;
}

bool QvAudioOutputLinux::open(const QvAudioDeviceInfo& info)
{
    if (m_opened) {
        fprintf(stderr, "音频输出设备已打开，无需重复初始化\n");
        return true;
    }
    const QvAudioFormat f = m_output->format();
    if (f.channels < 1 || f.sampleRate < 1) {
        fprintf(stderr, "父类m_format参数无效：声道数=%d 采样率=%d\n", f.channels, f.sampleRate);
        return false;
    }
    int err = snd_pcm_open(&m_pcm, info.deviceId.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        m_pcm = nullptr;
        printError("打开音频输出设备失败: ", err);
        return false;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    bool ok = setCommonParams(m_pcm, hw, mapSampleFormat(f.sampleFormat), f,
        [](int rate, int e) { qvDebug() << "错误：设置采样率失败: rate=" << rate << ", error=" << snd_strerror(e); });
    // The buffer size is left to the device; onAudioTimerTimeout() limits the latency instead.
    snd_pcm_uframes_t period = 2048;
    if (ok && (err = snd_pcm_hw_params_set_period_size_near(m_pcm, hw, &period, nullptr)) < 0)
        ok = (printError("设置周期大小失败: ", err), false);
    if (ok && (err = snd_pcm_hw_params(m_pcm, hw)) < 0)
        ok = (printError("应用音频参数失败: ", err), false);
    if (ok && (err = snd_pcm_prepare(m_pcm)) < 0)
        ok = (printError("准备音频输出设备失败: ", err), false);
    if (!ok) {
        snd_pcm_close(m_pcm);
        m_pcm = nullptr;
        return false;
    }
    m_periodSize = period;
    m_opened = true;
    m_silenceFrames = 0;
    printf("音频输出设备初始化成功（基于父类m_format）：声道数=%d 采样率=%d 采样格式=%d\n", f.channels, f.sampleRate,
        int(f.sampleFormat));
    fflush(stdout);
    return true;
}

bool QvAudioOutputLinux::write(const QvByteArray& data)
{
    if (!m_opened || data.isEmpty()) {
        fprintf(stderr, "无法写入音频数据：设备未打开或数据为空\n");
        return false;
    }
    // First write since opening or since the last playback ended: drop discards what the device
    // still holds, and prepare makes it writable again.
    if (!m_playing) {
        snd_pcm_drop(m_pcm);
        const int err = snd_pcm_prepare(m_pcm);
        if (err < 0) {
            printError("ALSA 设备重新准备失败：", err);
            return false;
        }
        m_playing = true;
        m_timer->start(20);
    }
    m_queue.append(data);
    m_silenceFrames = 0;
    // Feeds the device now instead of at the next tick; a true result means queued, not played.
    onAudioTimerTimeout();
    return true;
}

void QvAudioOutputLinux::onAudioTimerTimeout()
{
    if (!m_opened || !m_pcm || !m_playing)
        return;
    const int bpf = getBytesPerFrame();
    if (bpf < 1) {
        qvDebug() << "获取每帧字节数失败，直接返回";
        return;
    }
    snd_pcm_sframes_t avail = snd_pcm_avail_update(m_pcm);
    // After an underrun the stream is recovered and asked again, so this same tick can refill it.
    // Other errors leave the timer running, and the next tick tries again.
    if (avail == -EPIPE) {
        const int err = snd_pcm_recover(m_pcm, -EPIPE, 0);
        if (err < 0) {
            printError("underrun恢复失败: ", err);
            return playFinished();
        }
        if ((avail = snd_pcm_avail_update(m_pcm)) < 0)
            return playFinished();
    } else if (avail < 0) {
        printError("查询剩余帧数失败: ", int(avail));
        return;
    }
    // A tenth of a second in frames, 4800 at 48000 Hz: the level the device is filled to, and also
    // the most silence added after real audio.
    const snd_pcm_sframes_t target = m_output->format().sampleRate / 10;
    if (avail > 0) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(m_pcm, &delay) < 0)
            delay = 0;
        if (delay < target) {
            // Tops the device up to target but never beyond avail, so the writes do not wait. At
            // 48000 Hz with a delay of 3840 and enough room, want is 960; writing 500 queued
            // frames leaves 460 for silence.
            snd_pcm_sframes_t want = std::min(avail, target - delay);
            const snd_pcm_sframes_t queued = m_queue.size() / bpf;
            if (queued > 0) {
                const snd_pcm_sframes_t n = std::min(want, queued);
                // No explicit start is needed: by default ALSA starts a playback stream with the
                // first frames written.
                const snd_pcm_sframes_t m = snd_pcm_writei(m_pcm, m_queue.constData(), snd_pcm_uframes_t(n));
                if (m < 0) {
                    const int err = snd_pcm_recover(m_pcm, int(m), 0);
                    if (err < 0)
                        printError("写入真实数据失败: ", err);
                } else {
                    m_queue.remove(0, int(m) * bpf);
                    want -= m;
                    if (m > 0)
                        m_silenceFrames = 0;
                }
            }
            // Silence keeps the device from running dry while the tail plays or more data arrives.
            // The total is capped: with 4600 silent frames written, a target of 4800 and s at 460,
            // s drops to 200.
            snd_pcm_sframes_t s = std::min(want, target);
            if (m_silenceFrames + s > target)
                s = target - m_silenceFrames;
            if (s > 0) {
                const QvByteArray silence = generateSilence(int(s));
                const snd_pcm_sframes_t r = snd_pcm_writei(m_pcm, silence.constData(), snd_pcm_uframes_t(s));
                if (r >= 0) {
                    m_silenceFrames += int(r);
                } else {
                    const int err = snd_pcm_recover(m_pcm, int(r), 0);
                    if (err < 0)
                        printError("写入静音失败: ", err);
                }
            }
        }
    }
    switch (snd_pcm_state(m_pcm)) {
    case SND_PCM_STATE_RUNNING: {
        snd_pcm_sframes_t delay = 0;
        // With the queue empty and at least as much silence written as is still unheard, only
        // silence remains, so dropping it cuts no real audio. 4300 silent frames against a delay
        // of 4800 play on; 4800 against 4340 finish.
        if (snd_pcm_delay(m_pcm, &delay) == 0 && m_queue.isEmpty() && m_silenceFrames >= delay) {
            snd_pcm_drop(m_pcm);
            playFinished();
        }
        break;
    }
    // The device ran dry after the check at the top. Recovery leaves it prepared, and the cleared
    // count lets the next tick write silence again.
    case SND_PCM_STATE_XRUN:
        qvDebug() << "检测到XRUN";
        if (snd_pcm_recover(m_pcm, -EPIPE, 0) < 0)
            playFinished();
        else
            m_silenceFrames = 0;
        break;
    // A stream not running after the writes above, for instance still prepared because the silence
    // allowance is used up, counts as finished.
    default: playFinished(); break;
    }
}

// The timer, queue and flag are settled before the signal, so a listener may call write() from it
// to begin a new playback. m_playing limits the signal to once per playback.
void QvAudioOutputLinux::playFinished()
{
    m_timer->stop();
    m_queue.clear();
    if (m_playing) {
        m_playing = false;
        m_output->playFinished.emit();
    }
}

void QvAudioOutputLinux::close()
{
    if (!m_opened)
        return;
    // Listeners get playFinished while the device is still open; the stop and clear below also
    // undo a write() made from that signal.
    if (m_playing)
        playFinished();
    snd_pcm_close(m_pcm);
    m_pcm = nullptr;
    m_timer->stop();
    m_queue.clear();
    m_opened = false;
    m_playing = false;
    m_periodSize = 0;
}

// Discards queued and buffered audio but leaves m_playing and the timer alone. The next tick then
// finds an empty queue and ends the playback with its signal, unless write() comes first.
void QvAudioOutputLinux::reset()
{
    m_queue.clear();
    if (m_pcm) {
        // A dropped stream takes no data until it is prepared again.
        snd_pcm_drop(m_pcm);
        snd_pcm_prepare(m_pcm);
    }
}
