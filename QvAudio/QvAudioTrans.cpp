/*
 * Converts a block in three passes over float buffers: source samples are decoded, frames are
 * brought to the target channels and rate, and the results are encoded. Channels are mapped inside
 * the rate step, as each source frame is read. Both formats and the size of the result are checked
 * first, and a refusal gives an empty array. The sample helpers rely on those checks and report no
 * error themselves.
 */
#include "QvAudio/QvAudioTrans.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

bool validFormat(const QvAudioFormat& format)
{
    return QvAudioFormat::bytesPerSample(format.sampleFormat) > 0 && format.channels > 0 && format.sampleRate > 0;
}

template <typename T>
T loadSample(const char* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void store(char* p, T value)
{
    std::memcpy(p, &value, sizeof value);
}

float decodeSample(const char* p, int32_t format)
{
    switch (format) {
    // The byte goes through uint8_t because plain char may be signed; 192 gives 64 / 128 = 0.5.
    case QvAudioFormat::UInt8: return float(int(uint8_t(*p)) - 128) * 0.0078125f;
    case QvAudioFormat::Int16: return float(loadSample<int16_t>(p)) * 3.0517578125e-05f;
    case QvAudioFormat::Int32: return float(double(loadSample<int32_t>(p)) * 4.656612873077393e-10);
    default: {
        const float value = loadSample<float>(p);
        // A NaN becomes silence here, or it would spread to each mean and interpolated value it
        // enters.
        return std::isnan(value) ? 0.0f : value;
    }
    }
}

void encodeSample(char* p, float value, int32_t format)
{
    // NaN, infinities and magnitudes above 1e30 become silence, not full scale. Smaller overshoots
    // are clipped by the integer cases, while Float stores them as they are: 1.5 stays 1.5.
    if (std::isnan(value) || value > 1e30f || value < -1e30f)
        value = 0.0f;
    switch (format) {
    case QvAudioFormat::Float: store(p, value); break;
    case QvAudioFormat::UInt8: {
        const float scaled = value >= 1.0f ? 128.0f : value > -1.0f ? value * 128.0f : -128.0f;
        // Positive full scale lands one step past the range: 1.0 gives 128 + 128 = 256, cut to
        // 255, whereas -1.0 gives exactly 0.
        const long v = std::lrintf(scaled) + 128;
        *p = char(uint8_t(v < 0 ? 0 : v > 255 ? 255 : v));
        break;
    }
    case QvAudioFormat::Int16: {
        const float scaled = value >= 1.0f ? 32768.0f : value > -1.0f ? value * 32768.0f : -32768.0f;
        const long v = std::lrintf(scaled);
        store(p, int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v));
        break;
    }
    default: {
        int32_t v;
        // Full scale is settled before the cast, since converting an out-of-range double to
        // int32_t is undefined. Within range the cast truncates toward zero; the 8 and 16 bit
        // cases round.
        if (value >= 1.0f) {
            v = std::numeric_limits<int32_t>::max();
        } else if (value <= -1.0f) {
            v = std::numeric_limits<int32_t>::min();
        } else {
            const double x = double(value) * 2147483648.0;
            v = x >= 2147483647.0    ? std::numeric_limits<int32_t>::max()
                : x <= -2147483648.0 ? std::numeric_limits<int32_t>::min()
                                     : int32_t(x);
        }
        store(p, v);
        break;
    }
    }
}

// The mean of one frame's channels, summed four at a time.
float frameMean(const float* frame, int channels)
{
    float sums[4] = {0, 0, 0, 0};
    int c = 0;
    for (; c + 4 <= channels; c += 4)
        for (int k = 0; k < 4; ++k)
            sums[k] += frame[c + k];
    float sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    for (; c < channels; ++c)
        sum += frame[c];
    return sum / float(channels);
}

constexpr int kMix = -1;

} // namespace

QvByteArray audioTrans(const QvByteArrayView& data, QvAudioFormat from, QvAudioFormat to)
{
    if (QvAudioFormat::bytesPerSample(to.sampleFormat) == 0 || data.size() <= 0 || !validFormat(from)
        || !validFormat(to))
        return QvByteArray();
    const int inSample = QvAudioFormat::bytesPerSample(from.sampleFormat);
    const int outSample = QvAudioFormat::bytesPerSample(to.sampleFormat);
    // Bytes of an incomplete last frame are dropped: 7 bytes of 16-bit stereo make 7 / 4 = 1
    // frame.
    const int64_t frames = data.size() / (int64_t(inSample) * from.channels);
    if (frames == 0)
        return QvByteArray();
    if (from.sampleFormat == to.sampleFormat && from.channels == to.channels && from.sampleRate == to.sampleRate)
        return QvByteArray(data.data(), data.size());

    // The result's size is checked before anything is allocated, by division: frames times
    // channels times sample size of absurd formats does not fit in 64 bits.
    const int64_t outFrames = std::llround(double(frames) * to.sampleRate / from.sampleRate);
    const int64_t outFrameBytes = int64_t(to.channels) * outSample;
    // An output frame larger than the limit makes the quotient 0 and is refused too. Passing this
    // test also keeps the int size given to resize() below in range.
    if (outFrames < 1 || outFrames > std::numeric_limits<int32_t>::max() / outFrameBytes)
        return QvByteArray();

    const int inChannels = from.channels;
    std::vector<float> decoded(size_t(frames * inChannels), 0.0f);
    for (int64_t i = 0; i < frames * inChannels; ++i)
        decoded[size_t(i)] = decodeSample(data.data() + i * inSample, from.sampleFormat);

    std::vector<int> channelMap(size_t(to.channels));
    // Mono feeds every target channel, and a mono target takes the mean. Otherwise channels keep
    // their index, surplus sources are dropped and surplus targets get the mean: stereo to four
    // channels gives 0, 1, mean, mean.
    for (int k = 0; k < to.channels; ++k)
        channelMap[size_t(k)] = inChannels == 1 ? 0 : to.channels == 1 ? kMix : k < inChannels ? k : kMix;
    const auto mapped = [&](int64_t frame, int k) {
        const float* values = decoded.data() + frame * inChannels;
        const int source = channelMap[size_t(k)];
        return source == kMix ? frameMean(values, inChannels) : values[source];
    };

    std::vector<float> resampled(size_t(outFrames * to.channels));
    if (from.sampleRate == to.sampleRate) {
        for (int64_t j = 0; j < outFrames; ++j)
            for (int k = 0; k < to.channels; ++k)
                resampled[size_t(j * to.channels + k)] = mapped(std::min(j, frames - 1), k);
    } else {
        // From 8000 to 16000 the ratio is 0.5, so output frame 3 lies at 1.5, halfway between
        // source frames 1 and 2.
        const double ratio = double(from.sampleRate) / to.sampleRate;
        for (int64_t j = 0; j < outFrames; ++j) {
            const double position = double(j) * ratio;
            int64_t first = std::max<int64_t>(int64_t(position), 0);
            int64_t next;
            if (first < frames) {
                // The last source frame is paired with itself, so the end holds its value instead
                // of reading past the buffer.
                next = std::min(first + 1, frames - 1);
            } else {
                first = frames - 1;
                next = frames - 1;
            }
            const float t = float(position - double(first));
            for (int k = 0; k < to.channels; ++k) {
                const float a = mapped(first, k);
                const float b = mapped(next, k);
                resampled[size_t(j * to.channels + k)] = (b - a) * t + a;
            }
        }
    }

    QvByteArray out;
    out.resize(int(outFrames * to.channels * outSample));
    for (size_t i = 0; i < resampled.size(); ++i)
        encodeSample(out.data() + i * size_t(outSample), resampled[i], to.sampleFormat);
    return out;
}
