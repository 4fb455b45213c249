/*
 * Checks audioTrans, which converts sample format, channel count and rate in one call. Small
 * inputs with hand-computed results pin down the edge cases, and oversized target formats must
 * yield an empty result. Pseudo-random inputs are then converted both by the library and by an
 * embedded Python script, and the two results compared bit for bit. The script reads a line of six
 * numbers and a line of hex from its standard input and answers in hex, so the order and numbering
 * used by the test have to match what it parses.
 */
#include "QvAudio/QvAudioTrans.h"
#include "tests/QvAudio/AudioTestSupport.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// Lays the samples out in the machine's own byte order, as the conversions read them; four int16_t
// values give 8 bytes.
template <typename T>
QvByteArray bytesOf(const std::vector<T>& values)
{
    return QvByteArray(reinterpret_cast<const char*>(values.data()), int(values.size() * sizeof(T)));
}

// The inverse of bytesOf. The division drops a trailing partial value, so 5 bytes read as int16_t
// give 2 values, and the copy length follows that count. memcpy makes no demand on the alignment
// of the source.
template <typename T>
std::vector<T> valuesOf(const QvByteArray& bytes)
{
    std::vector<T> values(size_t(bytes.size()) / sizeof(T));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(T));
    return values;
}

// The numeric values of these enumerators matter as well: they are sent to the script, whose table
// reads 0 as UInt8, 1 as Int16, 2 as Int32 and 3 as Float. Renumbering the enum would need the
// same change there.
const auto I16 = QvAudioFormat::Int16;
const auto I32 = QvAudioFormat::Int32;
const auto U8 = QvAudioFormat::UInt8;
const auto F32 = QvAudioFormat::Float;

// The same conversion written with numpy from the description of the algorithm, in float32
// where the library works in single precision.
const char* const kNumpyOracle = R"PY(
import sys, numpy as np
src_fmt, src_ch, src_rate, dst_fmt, dst_ch, dst_rate = map(int, sys.stdin.readline().split())
data = bytes.fromhex(sys.stdin.readline().strip())
types = {0: np.uint8, 1: np.int16, 2: np.int32, 3: np.float32}
raw = np.frombuffer(data, dtype=types[src_fmt])
frames = len(raw) // src_ch
raw = raw[:frames * src_ch]
if src_fmt == 0: x = ((raw.astype(np.int32) - 128).astype(np.float32) * np.float32(1 / 128))
elif src_fmt == 1: x = raw.astype(np.float32) * np.float32(1 / 32768)
elif src_fmt == 2: x = (raw.astype(np.float64) * 2.0 ** -31).astype(np.float32)
else: x = np.where(np.isnan(raw), np.float32(0), raw).astype(np.float32)
x = x.reshape(frames, src_ch)
# The sum runs in four lanes, as the library adds them.
lanes = [np.zeros(frames, dtype=np.float32) for _ in range(4)]
c = 0
while c + 4 <= src_ch:
    for k in range(4): lanes[k] = lanes[k] + x[:, c + k]
    c += 4
total = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3])
while c < src_ch:
    total = total + x[:, c]
    c += 1
mix = (total / np.float32(src_ch)).astype(np.float32)
cols = []
for k in range(dst_ch):
    if src_ch == 1: cols.append(x[:, 0])
    elif dst_ch == 1 or k >= src_ch: cols.append(mix)
    else: cols.append(x[:, k])
mapped = np.stack(cols, axis=1)
out_frames = int(np.floor(frames * dst_rate / src_rate + 0.5))
if src_rate == dst_rate:
    y = mapped[np.minimum(np.arange(out_frames), frames - 1)]
else:
    p = np.arange(out_frames, dtype=np.float64) * (src_rate / dst_rate)
    k = np.maximum(p.astype(np.int64), 0)
    inside = k < frames
    nxt = np.where(inside, np.minimum(k + 1, frames - 1), frames - 1)
    k = np.where(inside, k, frames - 1)
    t = (p - k).astype(np.float32)[:, None]
    a, b = mapped[k], mapped[nxt]
    y = ((b - a) * t + a).astype(np.float32)
y = y.reshape(-1)
y = np.where(np.isnan(y) | (y > 1e30) | (y < -1e30), np.float32(0), y)
if dst_fmt == 3: out = y.astype(np.float32)
elif dst_fmt == 0:
    v = np.where(y >= 1, np.float32(128), np.where(y > -1, y * np.float32(128), np.float32(-128)))
    out = np.clip(np.rint(v).astype(np.int64) + 128, 0, 255).astype(np.uint8)
elif dst_fmt == 1:
    v = np.where(y >= 1, np.float32(32768), np.where(y > -1, y * np.float32(32768), np.float32(-32768)))
    out = np.clip(np.rint(v).astype(np.int64), -32768, 32767).astype(np.int16)
else:
    xd = y.astype(np.float64) * 2147483648.0
    v = np.where(y >= 1, 2147483647, np.where(y <= -1, -2147483648,
        np.where(xd >= 2147483647.0, 2147483647, np.where(xd <= -2147483648.0, -2147483648, np.trunc(xd)))))
    out = v.astype(np.int64).astype(np.int32)
sys.stdout.write(out.tobytes().hex())
)PY";

} // namespace

TEST(QvAudioTrans, ShapesOfTheResult)
{
    // Identical formats copy every byte, a trailing partial frame included.
    const QvByteArray odd("\x01\x02\x03\x04\x05", 5);
    // A 16-bit stereo frame has 4 bytes, so these 5 are one frame and a stray byte, and the stray
    // byte survives.
    EXPECT_EQ(audioTrans(odd, fmt(2, 16000, I16), fmt(2, 16000, I16)), odd);
    // Less than one source frame, or an invalid format, gives nothing.
    EXPECT_EQ(audioTrans(QvByteArray("\x01\x02\x03", 3), fmt(2, 16000, I16), fmt(1, 8000, I16)).size(), 0);
    // `odd` holds two whole mono 16-bit frames, so an empty result here comes from the format and
    // not from a lack of data.
    EXPECT_EQ(audioTrans(odd, fmt(1, 16000, I16), fmt(1, 0, I16)).size(), 0);
    EXPECT_EQ(audioTrans(odd, fmt(0, 16000, I16), fmt(1, 8000, I16)).size(), 0);
    // 4 is the first value past the known sample formats.
    EXPECT_EQ(audioTrans(odd, fmt(1, 16000, QvAudioFormat::SampleFormat(4)), fmt(1, 8000, I16)).size(), 0);
    EXPECT_EQ(audioTrans(QvByteArrayView(), fmt(1, 16000, I16), fmt(1, 8000, I16)).size(), 0);

    // Stereo to mono: the rounded mean; mono to stereo duplicates; stereo to four channels
    // copies the first two and gives the others the mean.
    const QvByteArray stereo = bytesOf<int16_t>({1000, 2001, -3000, -1000});
    // The mean of 1000 and 2001 is 1500.5, and the tie goes to the even neighbour 1500; rounding
    // halves upwards would give 1501.
    EXPECT_EQ(valuesOf<int16_t>(audioTrans(stereo, fmt(2, 16000, I16), fmt(1, 16000, I16))),
        (std::vector<int16_t>{1500, -2000}));
    EXPECT_EQ(valuesOf<int16_t>(audioTrans(bytesOf<int16_t>({7, -9}), fmt(1, 8000, I16), fmt(2, 8000, I16))),
        (std::vector<int16_t>{7, 7, -9, -9}));
    EXPECT_EQ(valuesOf<int16_t>(audioTrans(stereo, fmt(2, 16000, I16), fmt(4, 16000, I16))),
        (std::vector<int16_t>{1000, 2001, 1500, 1500, -3000, -1000, -2000, -2000}));

    // Halving the rate takes every second frame exactly; doubling clamps at the last frame.
    std::vector<int16_t> ramp(1000);
    // Runs from -15000 to 14970, which stays inside int16_t.
    for (int i = 0; i < 1000; ++i)
        ramp[size_t(i)] = int16_t(i * 30 - 15000);
    const std::vector<int16_t> halved =
        valuesOf<int16_t>(audioTrans(bytesOf(ramp), fmt(1, 16000, I16), fmt(1, 8000, I16)));
    ASSERT_EQ(halved.size(), 500u);
    // Output frame j lies at source position 2 * j with no fraction, so interpolation must return
    // the source value unchanged: frame 1 is ramp[2], or -14940.
    for (size_t j = 0; j < halved.size(); ++j)
        ASSERT_EQ(halved[j], ramp[2 * j]) << j;
    // Three frames become six, at positions 0, 0.5, 1, 1.5, 2 and 2.5. The last one has no right
    // neighbour, so frame 2 stands in for it and 200 is repeated.
    EXPECT_EQ(valuesOf<int16_t>(audioTrans(bytesOf<int16_t>({0, 100, 200}), fmt(1, 8000, I16), fmt(1, 16000, I16))),
        (std::vector<int16_t>{0, 50, 100, 150, 200, 200}));

    // Clipping and the zero level.
    const QvByteArray floats = bytesOf<float>({1.5f, -1.0f, std::nanf(""), 0.5f});
    // Rate and channels are equal, so the sample conversion acts alone. 1.5 is clipped to the
    // maximum, -1 reaches the minimum exactly, NaN becomes silence, and 0.5 * 32768 is 16384.
    EXPECT_EQ(valuesOf<int16_t>(audioTrans(floats, fmt(1, 8000, F32), fmt(1, 8000, I16))),
        (std::vector<int16_t>{32767, -32768, 0, 16384}));
    // Here silence is 128: 0.5 gives 64 + 128 = 192, and full scale would be 256 and is held at
    // 255.
    EXPECT_EQ(valuesOf<uint8_t>(audioTrans(floats, fmt(1, 8000, F32), fmt(1, 8000, U8))),
        (std::vector<uint8_t>{255, 0, 128, 192}));
    // The minimum is written as a subtraction because 2147483648 does not fit an int literal.
    EXPECT_EQ(valuesOf<int32_t>(audioTrans(floats, fmt(1, 8000, F32), fmt(1, 8000, I32))),
        (std::vector<int32_t>{2147483647, -2147483647 - 1, 0, 1073741824}));
}

// Formats whose result could never be held are refused before anything is allocated, also where
// frames times channels times sample size would not fit in 64 bits.
TEST(QvAudioTrans, AbsurdFormatsAreRefused)
{
    // 16000 samples in two channels are 8000 frames.
    const QvByteArray second = bytesOf(std::vector<int16_t>(16000, 100)); // one second of 8 kHz stereo
    const int most = std::numeric_limits<int32_t>::max();
    // The last entry asks for about 2^31 frames of 2^31 channels at 4 bytes, close to 2^64 bytes
    // and beyond a signed 64-bit size. A check made after multiplying could therefore be fooled by
    // wrap-around.
    const struct
    {
        QvAudioFormat to;
        const char* what;
    } cases[] = {
        {fmt(most, 8000, I16), "most channels"},
        {fmt(most, 8000, U8), "most channels of bytes"},
        {fmt(2, 2000000000, F32), "a rate of two billion"},
        {fmt(most, 2000000000, I32), "both"},
        {fmt(most, most, F32), "the largest of both"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(audioTrans(second, fmt(2, 8000, I16), c.to).size(), 0) << c.what;
    // From a rate of one to the largest, a single frame would need billions of frames.
    EXPECT_EQ(audioTrans(second, fmt(2, 1, I16), fmt(1, most, U8)).size(), 0);
}

TEST(QvAudioTrans, AgreesWithANumpyReference)
{
    // The shell prints the exit status of the import, so anything but "0" and a newline means the
    // script could not run, and the test is skipped instead of failing.
    if (qvTestRun("/usr/bin/python3 -c 'import numpy' 2>/dev/null; echo $?") != "0\n")
        GTEST_SKIP() << "numpy is not installed (bash scripts/deps.sh)";
    struct Case
    {
        QvAudioFormat from;
        QvAudioFormat to;
        int frames;
    };
    // The rate pairs include uneven ratios: 11 frames from 7 to 13 Hz give 20.43, rounded to 20.
    // The five-channel case is the one whose mix uses the four-lane sum, with one channel left
    // over; the order of additions matters there because float sums depend on it.
    const Case cases[] = {
        {fmt(2, 44100, I16), fmt(1, 16000, I16), 441},
        {fmt(1, 16000, I16), fmt(2, 48000, F32), 160},
        {fmt(2, 48000, F32), fmt(6, 44100, I32), 480},
        {fmt(6, 22050, I32), fmt(2, 8000, U8), 300},
        {fmt(1, 8000, U8), fmt(3, 11025, I16), 97},
        {fmt(5, 16000, F32), fmt(1, 16000, I16), 64},
        {fmt(3, 7, I16), fmt(2, 13, I32), 11},
    };
    // A fixed seed repeats the generator's sequence on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        QvByteArray input;
        const int samples = c.frames * c.from.channels;
        for (int i = 0; i < samples; ++i) {
            // Floats are drawn as values, since random bytes would often be NaN or enormous. For
            // the integer formats each bit pattern is a valid sample, so random bytes will do.
            if (c.from.sampleFormat == F32) {
                // Mostly in range, some beyond full scale.
                const float v = std::uniform_real_distribution<float>(-1.3f, 1.3f)(random);
                input.append(reinterpret_cast<const char*>(&v), 4);
            } else {
                const int bytes = QvAudioFormat::bytesPerSample(c.from.sampleFormat);
                for (int b = 0; b < bytes; ++b) {
                    const char byte = char(random() & 0xff);
                    input.append(&byte, 1);
                }
            }
        }
        const QvByteArray ours = audioTrans(input, c.from, c.to);
        // Format, channels and rate of the source, then the same three for the target, in the
        // order the script unpacks them; the input follows as hex on the second line.
        const std::string line = std::to_string(c.from.sampleFormat) + " " + std::to_string(c.from.channels) + " "
            + std::to_string(c.from.sampleRate) + " " + std::to_string(c.to.sampleFormat) + " "
            + std::to_string(c.to.channels) + " " + std::to_string(c.to.sampleRate) + "\n" + qvTestHex(input) + "\n";
        // Compared without tolerance, so a change to rounding, to the precision of a step or to
        // the order of additions in the library can fail here and has to be mirrored in the
        // script.
        EXPECT_EQ(qvTestHex(ours), qvTestPython(kNumpyOracle, line))
            << c.from.sampleFormat << "/" << c.from.channels << "/" << c.from.sampleRate << " -> " << c.to.sampleFormat
            << "/" << c.to.channels << "/" << c.to.sampleRate;
    }
}
