#include "QvAudio/QvAudioDriver.h"
#include "QvAudio/QvAudioDriverLinux.h"
#include "QvAudio/QvAudioInput.h"
#include "QvAudio/QvAudioOutput.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---- the front end over a recording driver

std::vector<std::string> calls;

struct RecordingInput : QvAudioInputImpl
{
    using QvAudioInputImpl::QvAudioInputImpl;
    ~RecordingInput() override { calls.push_back("delete input"); }
    bool open(const QvAudioDeviceInfo& info) override
    {
        calls.push_back("open " + info.deviceId);
        return true;
    }
    void close() override { calls.push_back("close input"); }
};

struct RecordingOutput : QvAudioOutputImpl
{
    using QvAudioOutputImpl::QvAudioOutputImpl;
    bool open(const QvAudioDeviceInfo& info) override
    {
        calls.push_back("open " + info.deviceId);
        return true;
    }
    void close() override {}
    void reset() override {}
    bool write(const QvByteArray&) override { return true; }
};

struct RecordingDriver : QvAudioDriver
{
    std::vector<QvAudioDeviceInfo> inputs;
    std::vector<QvAudioDeviceInfo> audioInputList() override { return inputs; }
    std::vector<QvAudioDeviceInfo> audioOutputList() override { return {}; }
    QvAudioInputImpl* createInput(QvAudioInput* input) override { return new RecordingInput(input); }
    QvAudioOutputImpl* createOutput(QvAudioOutput* output) override { return new RecordingOutput(output); }
};

// Installs a recording driver for one test and puts the ALSA driver back afterwards.
class QvAudioFrontEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        calls.clear();
        driver = new RecordingDriver;
        QvAudioDriver::setInstance(nullptr);
        QvAudioDriver::setInstance(driver);
    }
    void TearDown() override
    {
        QvAudioDriver::setInstance(nullptr);
        QvAudioDriver::setInstance(new QvAudioDriverLinux);
    }
    RecordingDriver* driver = nullptr;
};

TEST_F(QvAudioFrontEnd, OpenTakesTheFirstListedDeviceAndNeedsOne)
{
    QvAudioInput input;
    EXPECT_EQ(input.format().channels, 1);
    EXPECT_EQ(input.format().sampleRate, 16000);
    EXPECT_EQ(input.format().sampleFormat, QvAudioFormat::Int16);
    EXPECT_FALSE(input.open());
    QvAudioOutput output;
    EXPECT_FALSE(output.open());
    EXPECT_TRUE(calls.empty()) << "a backend was asked to open without a device";

    driver->inputs = {{"first", "hw:1,0", true}, {"second", "hw:2,0", true}};
    EXPECT_TRUE(input.open());
    EXPECT_TRUE(output.open(QvAudioDeviceInfo("named", "hw:3,1", false)));
    EXPECT_EQ(calls, (std::vector<std::string>{"open hw:1,0", "open hw:3,1"}));
}

TEST_F(QvAudioFrontEnd, DestroyingAStreamClosesItsBackendBeforeDeletingIt)
{
    {
        QvAudioInput input;
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"close input", "delete input"}));
}

// ---- the ALSA backend over the null and file plugins (no sound card)

// A private ALSA configuration: "qvplay" records playback into a file, "qvcap" captures a file.
class QvAudioAlsa : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new QvTestTempDir("qvalsa");
        std::string conf = "pcm.qvplay { type file slave.pcm { type null } file \"" + dir->file("played.raw")
            + "\" format raw }\n"
              "pcm.qvcap { type file slave.pcm { type null } file \"/dev/null\" infile \""
            + dir->file("captured.raw") + "\" format raw }\n";
        ASSERT_TRUE(dir->save("asound.conf", conf));
        setenv("ALSA_CONFIG_PATH", dir->file("asound.conf").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("ALSA_CONFIG_PATH");
        delete dir;
    }
    static QvTestTempDir* dir;
};
QvTestTempDir* QvAudioAlsa::dir = nullptr;

const QvAudioDeviceInfo player("recording player", "qvplay", false);
const QvAudioDeviceInfo microphone("file microphone", "qvcap", true);

QvByteArray bytesOf(const std::string& s) { return QvByteArray(s.data(), int(s.size())); }

// Frames of a ramp, each sample's bytes nonzero and different from silence.
std::string ramp(int bytes)
{
    std::string s(size_t(bytes), '\0');
    for (int i = 0; i < bytes; ++i)
        s[size_t(i)] = char(1 + i % 100);
    return s;
}

TEST_F(QvAudioAlsa, PlaybackWritesTheDataThenBoundedSilenceOfTheFormat)
{
    struct Case
    {
        QvAudioFormat::SampleFormat format;
        int bytesPerSample;
        char silence;
    };
    for (const Case& c : {Case{QvAudioFormat::UInt8, 1, char(0x80)}, Case{QvAudioFormat::Int16, 2, 0},
             Case{QvAudioFormat::Int32, 4, 0}, Case{QvAudioFormat::Float, 4, 0}}) {
        SCOPED_TRACE(c.format);
        std::remove(dir->file("played.raw").c_str());
        QvAudioOutput output;
        output.setFormat({2, 16000, c.format});
        int finished = 0;
        connect(&output.playFinished, [&] { ++finished; });
        ASSERT_TRUE(output.open(player));
        const int frameBytes = 2 * c.bytesPerSample;
        const std::string tenMs = ramp(160 * frameBytes);
        ASSERT_TRUE(output.write(bytesOf(tenMs)));
        ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
        output.close();
        EXPECT_TRUE(qvTestSettle());
        EXPECT_EQ(finished, 1);

        const std::string played = dir->load("played.raw");
        ASSERT_GE(played.size(), tenMs.size());
        EXPECT_EQ(played.substr(0, tenMs.size()), tenMs);
        const std::string silence = played.substr(tenMs.size());
        EXPECT_LE(silence.size(), size_t(1600 * frameBytes)) << "more silence than 100 ms after the data";
        EXPECT_EQ(silence, std::string(silence.size(), c.silence));
    }
}

TEST_F(QvAudioAlsa, WritesWhilePlayingQueueInOrderAndCloseEndsTheRunOnce)
{
    std::remove(dir->file("played.raw").c_str());
    QvAudioOutput output;
    int finished = 0;
    connect(&output.playFinished, [&] { ++finished; });
    output.close(); // closed: nothing
    ASSERT_TRUE(output.open(player));
    EXPECT_TRUE(output.open(player)); // already open
    const std::string first = ramp(32000), second = std::string(32000, 'x'); // 1 s each
    ASSERT_TRUE(output.write(bytesOf(first)));
    ASSERT_TRUE(output.write(bytesOf(second)));
    EXPECT_EQ(finished, 0) << "two seconds of audio cannot be fed in two ticks";
    output.close();
    EXPECT_EQ(finished, 1);
    output.close();
    EXPECT_TRUE(qvTestSettle());
    EXPECT_EQ(finished, 1);
    const std::string played = dir->load("played.raw");
    ASSERT_GT(played.size(), 0u);
    EXPECT_EQ(played, (first + second).substr(0, played.size())) << "the second write was not queued behind the first";
    EXPECT_FALSE(output.write(bytesOf(first))) << "a closed stream took data";
}

TEST_F(QvAudioAlsa, AFullPlaybackRunPlaysEverythingAndCanBeRepeated)
{
    std::remove(dir->file("played.raw").c_str());
    QvAudioOutput output;
    int finished = 0;
    connect(&output.playFinished, [&] { ++finished; });
    ASSERT_TRUE(output.open(player));
    const std::string half = ramp(16000); // 500 ms, fed over several ticks
    for (int run = 1; run <= 2; ++run) {
        ASSERT_TRUE(output.write(bytesOf(half)));
        ASSERT_TRUE(pumpUntil([&] { return finished == run; }));
    }
    output.close();
    EXPECT_EQ(finished, 2);
    const std::string played = dir->load("played.raw");
    ASSERT_GE(played.size(), 2 * half.size());
    EXPECT_EQ(played.substr(0, half.size()), half);
    EXPECT_NE(played.find(half, half.size()), std::string::npos) << "the second run is missing";
}

TEST_F(QvAudioAlsa, OpenFailuresLeaveTheStreamClosedAndReopenable)
{
    QvAudioOutput output;
    output.setFormat({0, 16000, QvAudioFormat::Int16});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(output.open(player));
    output.setFormat({1, 16000, QvAudioFormat::Int16});
    EXPECT_FALSE(output.open(QvAudioDeviceInfo("missing", "qvnosuchpcm", false)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("父类m_format参数无效：声道数=0 采样率=16000"), std::string::npos) << err;
    EXPECT_NE(err.find("打开音频输出设备失败: "), std::string::npos) << err;
    EXPECT_FALSE(output.write(bytesOf("ab")));
    EXPECT_TRUE(output.open(player));
}

TEST_F(QvAudioAlsa, AnUnknownSampleFormatOpensAsSigned16Bit)
{
    std::remove(dir->file("played.raw").c_str());
    QvAudioOutput output;
    output.setFormat({1, 16000, QvAudioFormat::SampleFormat(7)});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(output.open(player));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("未知采样格式，默认使用Int16"), std::string::npos) << err;
    int finished = 0;
    connect(&output.playFinished, [&] { ++finished; });
    const std::string data = ramp(320);
    ASSERT_TRUE(output.write(bytesOf(data)));
    ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
    output.close();
    EXPECT_EQ(dir->load("played.raw").substr(0, data.size()), data);
}

TEST_F(QvAudioAlsa, CaptureDeliversTheDeviceDataInWholeBlocks)
{
    const std::string source = ramp(16 * 1024);
    ASSERT_TRUE(dir->save("captured.raw", source));
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        QvAudioInput input;
        input.setFormat({channels, 16000, QvAudioFormat::Int16});
        std::string got;
        bool wholeBlocks = true;
        connect(&input.dataReady, [&](const QvByteArray& data) {
            wholeBlocks = wholeBlocks && data.size() > 0 && data.size() % (channels * 2048) == 0;
            got.append(data.constData(), size_t(data.size()));
        });
        ASSERT_TRUE(input.open(microphone));
        EXPECT_TRUE(input.open(microphone));
        ASSERT_TRUE(pumpUntil([&] { return got.size() >= source.size(); }));
        input.close();
        EXPECT_TRUE(wholeBlocks);
        EXPECT_EQ(got.substr(0, source.size()), source);
        const size_t seen = got.size();
        EXPECT_TRUE(qvTestSettle(120));
        EXPECT_EQ(got.size(), seen) << "a closed stream went on capturing";
    }
}

} // namespace
