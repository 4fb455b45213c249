/*
 * Exercises audio input and output streams at two levels. The first tests install a driver whose
 * back ends append to the shared `calls` list, so the order in which the front end drives them can
 * be compared. The remaining tests open streams through ALSA on devices defined in a temporary
 * configuration, with files carrying the samples in and out. These streams work from the event
 * loop, so a test typically opens and writes, pumps the loop until a condition holds, closes the
 * stream and compares the files. The files live in one directory shared by the suite, so leftovers
 * have to be removed before a test or case relies on them.
 */
#include "QvAudio/QvAudioDriver.h"
#include "QvAudio/QvAudioDriverLinux.h"
#include "QvAudio/QvAudioInput.h"
#include "QvAudio/QvAudioOutput.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestLoop.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---- the front end over a recording driver

std::vector<std::string> calls;

struct RecordingInput : QvAudioInputImpl
{
    using QvAudioInputImpl::QvAudioInputImpl;
    // Logged from the destructor, so a test can see whether close() came before the deletion.
    ~RecordingInput() override { calls.push_back("delete input"); }
    bool open(const QvAudioDeviceInfo& info) override
    {
        // The id is logged, not the display name, so expectations read "open hw:1,0" and not "open
        // first".
        calls.push_back("open " + info.deviceId);
        return true;
    }
    void close() override { calls.push_back("close input"); }
};

// close() and reset() log nothing here, so an output adds just its opens to `calls` and its
// destruction cannot disturb an expected list.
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
    // Empty until a test fills it, and returned afresh on each query, so a test can add devices
    // after the driver is installed and streams exist.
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
        // `calls` is global and outlives each fixture, so entries of the previous test would
        // otherwise show up in this one.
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
    // Kept under its concrete type so that a test can reach `inputs`, which the base class
    // interface does not offer.
    RecordingDriver* driver = nullptr;
};

TEST_F(QvAudioFrontEnd, OpenTakesTheFirstListedDeviceAndNeedsOne)
{
    QvAudioInput input;
    EXPECT_EQ(input.format().channels, 1);
    EXPECT_EQ(input.format().sampleRate, 16000);
    EXPECT_EQ(input.format().sampleFormat, QvAudioFormat::Int16);
    // Both default opens must fail: `inputs` is still empty, and the output list of this driver is
    // empty throughout.
    EXPECT_FALSE(input.open());
    QvAudioOutput output;
    EXPECT_FALSE(output.open());
    EXPECT_TRUE(calls.empty()) << "a backend was asked to open without a device";

    // The same input object that failed above now opens, so the device list has to be looked up at
    // open() and not remembered from construction or from the failure.
    driver->inputs = {{"first", "hw:1,0", true}, {"second", "hw:2,0", true}};
    EXPECT_TRUE(input.open());
    // An explicitly named device is passed straight on; it need not be listed, since the output
    // list is still empty.
    EXPECT_TRUE(output.open(QvAudioDeviceInfo("named", "hw:3,1", false)));
    EXPECT_EQ(calls, (std::vector<std::string>{"open hw:1,0", "open hw:3,1"}));
}

TEST_F(QvAudioFrontEnd, DestroyingAStreamClosesItsBackendBeforeDeletingIt)
{
    {
        // The inner scope ends the stream's life before the check. The stream was never opened,
        // yet its back end still gets a close() ahead of the deletion.
        QvAudioInput input;
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"close input", "delete input"}));
}

// ---- the ALSA backend over the null and file plugins and a test device (no sound card)

// A private ALSA configuration: "qvplay" records playback into a file, "qvcap" captures a file,
// and "qvcard" is the test's own device (plugins/QvTestAlsaPcm.cpp), which runs on the clock as a
// card does, records what it has played, and under-runs or overruns when told or when fed late.
class QvAudioAlsa : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new QvTestTempDir("qvalsa");
        // The configuration embeds absolute choices of file per run, so it is built from the
        // directory's paths. QV_TEST_ALSA_PCM has to expand to a string literal, because it is
        // joined to its neighbours by literal concatenation.
        std::string conf = "pcm.qvplay { type file slave.pcm { type null } file \"" + dir->file("played.raw")
            + "\" format raw }\n"
              "pcm.qvcap { type file slave.pcm { type null } file \"/dev/null\" infile \""
            + dir->file("captured.raw") + "\" format raw }\n" + "pcm_type.qvtest { lib \"" QV_TEST_ALSA_PCM "\" }\n"
            + "pcm.qvcard { type qvtest file \"" + dir->file("card-played.raw") + "\" control \""
            + dir->file("card-control") + "\" log \"" + dir->file("card-events") + "\" }\n";
        ASSERT_TRUE(dir->save("asound.conf", conf));
        // Has to be set before the first stream of the suite opens, since this is where the ALSA
        // library learns of the qv* devices. If saving the file failed, the assertion has already
        // returned and the environment is untouched.
        setenv("ALSA_CONFIG_PATH", dir->file("asound.conf").c_str(), 1);
    }
    void SetUp() override { forgetCard(); }
    // Also called inside tests that loop over cases, before the card is opened, so that events and
    // frames of one case are not counted for the next. Files that do not exist are simply passed
    // over. played.raw and captured.raw are not covered; tests using those handle them on their
    // own.
    static void forgetCard()
    {
        for (const char* name : {"card-played.raw", "card-control", "card-events"})
            std::remove(dir->file(name).c_str());
    }
    // The card reads these commands at its next pointer query: "xrun", "fail-prepare N".
    static void tellCard(const std::string& commands) { ASSERT_TRUE(dir->save("card-control", commands)); }
    // One line per event of the card: start, stop, xrun, prepare, prepare-failed.
    static std::string cardEvents() { return dir->load("card-events"); }
    static std::string cardPlayed() { return dir->load("card-played.raw"); }
    // A stream falls behind its card when the card is told to, or when the thread is late for
    // longer than the card holds.
    static void fallBehind(const std::string& commands, int lateMs)
    {
        // With empty commands the delay alone has to cause the trouble. The sleep blocks the
        // thread that pumps the loop, so no tick can serve the stream meanwhile.
        if (!commands.empty())
            tellCard(commands);
        QvThread::msleep(lateMs);
    }
    static void TearDownTestSuite()
    {
        unsetenv("ALSA_CONFIG_PATH");
        delete dir;
    }
    // Static because the suite-level hooks are static; valid from SetUpTestSuite until
    // TearDownTestSuite.
    static QvTestTempDir* dir;
};
QvTestTempDir* QvAudioAlsa::dir = nullptr;

// The last argument is true for capture and false for playback. The clocked card appears twice
// under one ALSA name, once for each direction.
const QvAudioDeviceInfo player("recording player", "qvplay", false);
const QvAudioDeviceInfo microphone("file microphone", "qvcap", true);
const QvAudioDeviceInfo cardPlayer("clocked card", "qvcard", false);
const QvAudioDeviceInfo cardMicrophone("clocked card", "qvcard", true);

// Frames of a ramp, each sample's bytes nonzero and different from silence.
std::string ramp(int bytes)
{
    // Values run from 1 to 100 and start over: index 99 gives 100, index 100 gives 1 again.
    // Neither 0 nor 0x80, the two silence bytes, can occur.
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
        // Unsigned 8-bit samples have their zero level at 0x80; for the signed formats and for
        // float, zero is made of zero bytes.
        char silence;
    };
    for (const Case& c : {Case{QvAudioFormat::UInt8, 1, char(0x80)}, Case{QvAudioFormat::Int16, 2, 0},
             Case{QvAudioFormat::Int32, 4, 0}, Case{QvAudioFormat::Float, 4, 0}}) {
        SCOPED_TRACE(c.format);
        // Each case reads the file from its start, so the recording of the previous format has to
        // go first.
        std::remove(dir->file("played.raw").c_str());
        QvAudioOutput output;
        output.setFormat({2, 16000, c.format});
        int finished = 0;
        connect(&output.playFinished, [&] { ++finished; });
        ASSERT_TRUE(output.open(player));
        const int frameBytes = 2 * c.bytesPerSample;
        // 160 frames at 16000 Hz are 10 ms; for 16-bit stereo that is 160 * 4 = 640 bytes.
        const std::string tenMs = ramp(160 * frameBytes);
        ASSERT_TRUE(output.write(str_toUtf8(tenMs)));
        ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
        output.close();
        EXPECT_TRUE(qvTestSettle());
        // The run had already finished before close(), so closing must not report it a second
        // time; settling the loop first would reveal a late signal.
        EXPECT_EQ(finished, 1);

        const std::string played = dir->load("played.raw");
        ASSERT_GE(played.size(), tenMs.size());
        EXPECT_EQ(played.substr(0, tenMs.size()), tenMs);
        const std::string silence = played.substr(tenMs.size());
        // 1600 frames are 100 ms at 16000 Hz, so 16-bit stereo may be followed by at most 6400
        // bytes of padding. No padding at all is accepted too.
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
    // 'x' is 120, above the 1 to 100 of the ramp, so a byte of the second write is recognisable
    // wherever it lands.
    const std::string first = ramp(32000), second = std::string(32000, 'x'); // 1 s each
    ASSERT_TRUE(output.write(str_toUtf8(first)));
    ASSERT_TRUE(output.write(str_toUtf8(second)));
    EXPECT_EQ(finished, 0) << "two seconds of audio cannot be fed in two ticks";
    output.close();
    // Checked without pumping the loop: close() itself has to report the end of an interrupted run
    // before it returns.
    EXPECT_EQ(finished, 1);
    output.close();
    EXPECT_TRUE(qvTestSettle());
    EXPECT_EQ(finished, 1);
    const std::string played = dir->load("played.raw");
    ASSERT_GT(played.size(), 0u);
    // close() may cut the audio at any point, so the recording is compared with a prefix of its
    // own length. Anything beyond the 64000 bytes written would fail as well.
    EXPECT_EQ(played, (first + second).substr(0, played.size())) << "the second write was not queued behind the first";
    EXPECT_FALSE(output.write(str_toUtf8(first))) << "a closed stream took data";
}

TEST_F(QvAudioAlsa, AFullPlaybackRunPlaysEverythingAndCanBeRepeated)
{
    std::remove(dir->file("played.raw").c_str());
    QvAudioOutput output;
    int finished = 0;
    connect(&output.playFinished, [&] { ++finished; });
    ASSERT_TRUE(output.open(player));
    const std::string half = ramp(16000); // 500 ms, fed over several ticks
    // The second write goes to the stream left open after its first run has ended, and must raise
    // the signal once more.
    for (int run = 1; run <= 2; ++run) {
        ASSERT_TRUE(output.write(str_toUtf8(half)));
        ASSERT_TRUE(pumpUntil([&] { return finished == run; }));
    }
    output.close();
    EXPECT_EQ(finished, 2);
    const std::string played = dir->load("played.raw");
    ASSERT_GE(played.size(), 2 * half.size());
    EXPECT_EQ(played.substr(0, half.size()), half);
    // The search starts past the first copy, not at a fixed offset, because silence of varying
    // length may lie between the runs.
    EXPECT_NE(played.find(half, half.size()), std::string::npos) << "the second run is missing";
}

TEST_F(QvAudioAlsa, OpenFailuresLeaveTheStreamClosedAndReopenable)
{
    QvAudioOutput output;
    // A channel count of zero is refused as a bad format, while the next attempt has a good format
    // and a device name the configuration does not define. The two failures are told apart by
    // their messages.
    output.setFormat({0, 16000, QvAudioFormat::Int16});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(output.open(player));
    output.setFormat({1, 16000, QvAudioFormat::Int16});
    EXPECT_FALSE(output.open(QvAudioDeviceInfo("missing", "qvnosuchpcm", false)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("父类m_format参数无效：声道数=0 采样率=16000"), std::string::npos) << err;
    EXPECT_NE(err.find("打开音频输出设备失败: "), std::string::npos) << err;
    EXPECT_FALSE(output.write(str_toUtf8("ab")));
    // The same object opens after two failures, so neither may leave behind state that blocks a
    // later open().
    EXPECT_TRUE(output.open(player));
}

TEST_F(QvAudioAlsa, AnUnknownSampleFormatOpensAsSigned16Bit)
{
    std::remove(dir->file("played.raw").c_str());
    QvAudioOutput output;
    // A value outside the enumerators. The stream is expected to warn and carry on, so open()
    // succeeds, and 320 bytes then count as 160 mono frames, or 10 ms.
    output.setFormat({1, 16000, QvAudioFormat::SampleFormat(7)});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(output.open(player));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("未知采样格式，默认使用Int16"), std::string::npos) << err;
    int finished = 0;
    connect(&output.playFinished, [&] { ++finished; });
    const std::string data = ramp(320);
    ASSERT_TRUE(output.write(str_toUtf8(data)));
    ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
    output.close();
    EXPECT_EQ(dir->load("played.raw").substr(0, data.size()), data);
}

// A 16 kHz 16-bit capture stream that gathers what it delivers and checks that it comes in whole blocks.
struct Gathering
{
    QvAudioInput input;
    std::string got;
    // Latched: once a delivery is empty or not a whole number of blocks, it stays false for the
    // rest of the capture.
    bool wholeBlocks = true;
    explicit Gathering(int channels = 1)
    {
        input.setFormat({channels, 16000, QvAudioFormat::Int16});
        // The handler keeps `this`, so a Gathering has to stay where it was built while its stream
        // can deliver.
        connect(&input.dataReady, [this, channels](const QvByteArray& data) {
            // A block is 1024 frames: 2048 bytes in mono, 4096 in stereo.
            wholeBlocks = wholeBlocks && data.size() > 0 && data.size() % (channels * 2048) == 0;
            got.append(data.constData(), size_t(data.size()));
        });
    }
    // Runs the loop until `bytes` more have come.
    bool deliver(size_t bytes)
    {
        // Counts from what has already arrived, so a call after a disturbance waits for new data.
        // More than `bytes` may come, since deliveries are whole blocks.
        const size_t until = got.size() + bytes;
        return pumpUntil([&] { return got.size() >= until; });
    }
};

TEST_F(QvAudioAlsa, CaptureDeliversTheDeviceDataInWholeBlocks)
{
    // 16384 bytes make eight mono blocks or four stereo blocks, so the wait below ends on a block
    // boundary for both channel counts.
    const std::string source = ramp(16 * 1024);
    ASSERT_TRUE(dir->save("captured.raw", source));
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        Gathering capture(channels);
        ASSERT_TRUE(capture.input.open(microphone));
        EXPECT_TRUE(capture.input.open(microphone));
        ASSERT_TRUE(capture.deliver(source.size()));
        capture.input.close();
        EXPECT_TRUE(capture.wholeBlocks);
        // Capture may run on past the end of the source before the loop notices, so just the
        // leading part is compared.
        EXPECT_EQ(capture.got.substr(0, source.size()), source);
        const size_t seen = capture.got.size();
        EXPECT_TRUE(qvTestSettle(120));
        EXPECT_EQ(capture.got.size(), seen) << "a closed stream went on capturing";
    }
}

// ---- under-runs and overruns, on the clocked card

// Mono 16-bit frames numbered from 1: a lost, repeated or moved frame shows.
std::string numberedFrames(int frames)
{
    // Low byte first: frame 300 is 0x012C and becomes 0x2C, 0x01. Numbering from 1 keeps each
    // frame distinct from zero silence, and numbers stay unique up to 65535; the tests use at most
    // 16000.
    std::string s;
    for (int i = 1; i <= frames; ++i)
        s += {char(i & 0xff), char(i >> 8)};
    return s;
}

// The positions where the card's captured frame numbers (mono 16-bit) do not go on by one.
std::vector<size_t> gapsIn(const std::string& captured)
{
    std::vector<size_t> gaps;
    // The casts to uint8_t stop a byte of 0x80 or more from being sign-extended and spoiling the
    // upper half.
    auto sample = [&](size_t i) { return uint16_t(uint8_t(captured[2 * i]) | uint8_t(captured[2 * i + 1]) << 8); };
    // Frames 5, 6, 9, 10 give one gap at index 2, the first frame after the jump. The sum is cut
    // to 16 bits, so the step from 65535 to 0 counts as going on. Fewer than two frames give no
    // gaps.
    for (size_t i = 1; i < captured.size() / 2; ++i)
        if (sample(i) != uint16_t(sample(i - 1) + 1))
            gaps.push_back(i);
    return gaps;
}

// Whether the card reported an XRUN and was then prepared and started again.
bool restartedAfterXrun(const std::string& events)
{
    const size_t xrun = events.find("xrun\n");
    // Searching from the xrun leaves out the prepare and start of the original opening. The
    // newline in the pattern keeps "prepare-failed" from matching. If no xrun was found, the
    // search starts at npos and finds nothing either.
    const size_t prepare = events.find("prepare\n", xrun);
    return xrun != std::string::npos && prepare != std::string::npos
        && events.find("start\n", prepare) != std::string::npos;
}

TEST_F(QvAudioAlsa, PlaybackGoesOnAfterAnUnderRunWithEveryFrameInOrder)
{
    // The first case has the card report the under-run on command; the second keeps the thread
    // away for 300 ms, three times what the card holds.
    for (const auto& [commands, lateMs] : {std::pair<std::string, int>{"xrun\n", 0}, {"", 300}}) {
        SCOPED_TRACE(lateMs);
        forgetCard();
        QvAudioOutput output;
        int finished = 0;
        connect(&output.playFinished, [&] { ++finished; });
        ASSERT_TRUE(output.open(cardPlayer));
        const std::string data = numberedFrames(16000); // 1 s, the card holds 100 ms of it
        ASSERT_TRUE(output.write(str_toUtf8(data)));
        // The card must be running with data still queued when it is disturbed, otherwise there
        // would be no run to recover.
        ASSERT_TRUE(pumpUntil([&] { return !cardPlayed().empty(); }));
        fallBehind(commands, lateMs);
        ASSERT_TRUE(pumpUntil([&] { return finished > 0; }));
        output.close();
        EXPECT_EQ(finished, 1);
        EXPECT_TRUE(restartedAfterXrun(cardEvents())) << cardEvents();

        const std::string played = cardPlayed();
        ASSERT_GE(played.size(), data.size());
        EXPECT_TRUE(played.compare(0, data.size(), data) == 0) << "frames were lost, repeated or moved";
        const std::string silence = played.substr(data.size());
        EXPECT_LE(silence.size(), size_t(1600 * 2)) << "more silence than 100 ms after the data";
        EXPECT_EQ(silence, std::string(silence.size(), '\0'));
    }
}

TEST_F(QvAudioAlsa, AnUnderRunThatCannotBeRecoveredEndsTheRunAndTheNextWritePlays)
{
    QvAudioOutput output;
    int finished = 0;
    connect(&output.playFinished, [&] { ++finished; });
    ASSERT_TRUE(output.open(cardPlayer));
    const std::string data = numberedFrames(16000);
    ASSERT_TRUE(output.write(str_toUtf8(data)));
    ASSERT_TRUE(pumpUntil([&] { return !cardPlayed().empty(); }));
    testing::internal::CaptureStderr();
    // Both commands go in one file, with the failure listed ahead of the xrun, so that the
    // recovery attempt which follows the under-run meets it.
    tellCard("fail-prepare 1\nxrun\n");
    // The outcome is kept and asserted after the capture of stderr has ended; an assertion here
    // would return with the capture still active.
    const bool ended = pumpUntil([&] { return finished > 0; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(err.find("underrun恢复失败: Input/output error"), std::string::npos) << err;
    EXPECT_TRUE(qvTestSettle(120));
    EXPECT_EQ(finished, 1);
    const std::string cut = cardPlayed();
    // The frames still queued when recovery failed are dropped. What did reach the card has to be
    // an unbroken beginning of the data.
    EXPECT_LT(cut.size(), data.size()) << "the queue outlived the failed run";
    EXPECT_TRUE(data.compare(0, cut.size(), cut) == 0);

    const std::string next = numberedFrames(1600);
    ASSERT_TRUE(output.write(str_toUtf8(next)));
    ASSERT_TRUE(pumpUntil([&] { return finished == 2; }));
    output.close();
    // The new run starts directly behind the cut, with frame 1 again, so leftovers of the failed
    // run in between would show.
    EXPECT_EQ(cardPlayed().substr(cut.size(), next.size()), next);
}

TEST_F(QvAudioAlsa, CaptureGoesOnAfterAnOverrun)
{
    struct Case
    {
        std::string commands;
        int lateMs;
        size_t failedRecoveries; // each is printed, and the next tick tries again
    };
    // The card holds 4 x 2048 frames, 512 ms.
    for (const Case& c : {Case{"xrun\n", 0, 0}, Case{"", 1000, 0}, Case{"fail-prepare 2\nxrun\n", 0, 2}}) {
        // The late case waits 1000 ms against a buffer of 512 ms. In the last case two recoveries
        // fail before a third tick succeeds.
        SCOPED_TRACE(c.commands + std::to_string(c.lateMs));
        forgetCard();
        Gathering capture;
        ASSERT_TRUE(capture.input.open(cardMicrophone));
        // Two mono blocks first, so that the overrun hits a running capture and the gap has frames
        // before it.
        ASSERT_TRUE(capture.deliver(4096));
        testing::internal::CaptureStderr();
        fallBehind(c.commands, c.lateMs);
        const bool delivered = capture.deliver(4 * 2048);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(delivered);
        capture.input.close();
        EXPECT_TRUE(capture.wholeBlocks);
        EXPECT_TRUE(restartedAfterXrun(cardEvents())) << cardEvents();
        size_t failures = 0;
        // Moving one byte past each hit lets the next search find the following message rather
        // than the same one.
        for (size_t at = 0; (at = err.find("查询可用帧数失败: Input/output error", at)) != std::string::npos; ++at)
            ++failures;
        EXPECT_EQ(failures, c.failedRecoveries) << err;
        const std::vector<size_t> gaps = gapsIn(capture.got);
        ASSERT_FALSE(gaps.empty()) << "no frames were lost, so there was no overrun";
        // Frames from the last gap to the end: 2048 of them are two blocks, so capture must have
        // gone on steadily after the restart. The assertion above guarantees that back() has an
        // element.
        EXPECT_GE(capture.got.size() / 2 - gaps.back(), 2048u) << "too little came after the overrun";
    }
}

} // namespace
