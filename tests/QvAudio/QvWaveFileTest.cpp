/*
 * Writes wave files with QvWaveFile, checks their bytes on disk, and reads them back through the
 * class itself, Python's wave module and sox. The canonical header is 44 bytes long, so the
 * samples are looked for from byte 44 and the header fields at fixed offsets. Test data is a
 * repeatable byte pattern, made again for a comparison instead of being kept. Without sox the
 * first test leaves out its sox check and the last one is skipped.
 */
#include "QvAudio/QvWaveFile.h"
#include "tests/QvAudio/AudioTestSupport.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Puts a little-endian value together from its highest byte down: A4 0C 00 00 gives 0x0CA4, 3236.
// The cast to uint8_t keeps a byte above 0x7F from being sign-extended over the higher bits. The
// offset is not checked, so four bytes must be there.
uint32_t u32At(const std::string& bytes, size_t offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(bytes[offset + size_t(i)]);
    return v;
}

uint16_t u16At(const std::string& bytes, size_t offset)
{
    return uint16_t(uint8_t(bytes[offset]) | uint8_t(bytes[offset + 1]) << 8);
}

// Byte i is i * 7 + 3 cut to a char: 3, 10, 17 and so on. As 7 is odd, the values repeat after 256
// bytes and no sooner, so data shifted by less than that does not compare equal.
QvByteArray pattern(int bytes)
{
    QvByteArray data;
    data.resize(bytes);
    for (int i = 0; i < bytes; ++i)
        data.data()[i] = char(i * 7 + 3);
    return data;
}

// The shell prints the exit status of the lookup, whose own output is thrown away, so "0\n" means
// sox was found.
bool haveSox() { return qvTestRun("command -v sox >/dev/null; echo $?") == "0\n"; }

} // namespace

TEST(QvWaveFile, WrittenHeadersAreRightBeforeCloseAndReadByPythonAndSox)
{
    QvTestTempDir dir("qvwav");
    const std::string path = dir.file("a.wav");
    QvWaveFile writer;
    ASSERT_TRUE(writer.create(path, fmt(1, 16000, QvAudioFormat::Int16)));
    const QvByteArray audio = pattern(3200);
    EXPECT_EQ(writer.write(audio), 3200);

    // Still open: the sizes on disk are already those of what was written.
    const std::string bytes = dir.load("a.wav");
    // 44 header bytes and 3200 of samples. An ASSERT, because the offsets below index the string
    // unchecked.
    ASSERT_EQ(bytes.size(), 3244u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out the 8 bytes up to its own end: 3244 - 8 = 3236.
    EXPECT_EQ(u32At(bytes, 4), 3236u);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32At(bytes, 16), 16u);
    EXPECT_EQ(u16At(bytes, 20), 1);
    EXPECT_EQ(u32At(bytes, 28), 32000u);
    EXPECT_EQ(u16At(bytes, 32), 2);
    EXPECT_EQ(u16At(bytes, 34), 16);
    EXPECT_EQ(u32At(bytes, 40), 3200u);
    EXPECT_EQ(bytes.substr(44), std::string(audio.constData(), 3200));
    writer.close();

    const std::string seen = qvTestPython("import wave\n"
                                          "w = wave.open('"
            + path
            + "')\n"
              "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(),"
              " w.readframes(w.getnframes()) == open('"
            + path + "', 'rb').read()[44:])\n",
        "");
    // 3200 bytes at 2 bytes a frame are 1600 frames; True says that the samples Python read equal
    // the file from byte 44 on.
    EXPECT_EQ(seen, "1 2 16000 1600 True\n");
    if (haveSox()) {
        EXPECT_EQ(qvTestRun("sox --i -r " + qvTestShellQuote(path) + "; sox --i -c " + qvTestShellQuote(path)
                      + "; sox --i -s " + qvTestShellQuote(path)),
            "16000\n1\n1600\n");
    }

    // Float and 32-bit integer files carry their own codes.
    for (const auto& [sample, code, bits] : {std::tuple{QvAudioFormat::Float, 3, 32},
             std::tuple{QvAudioFormat::Int32, 1, 32}, std::tuple{QvAudioFormat::UInt8, 1, 8}}) {
        QvWaveFile other;
        ASSERT_TRUE(other.create(dir.file("b.wav"), fmt(2, 8000, sample)));
        other.write(pattern(64));
        other.close();
        const std::string b = dir.load("b.wav");
        EXPECT_EQ(u16At(b, 20), code) << sample;
        EXPECT_EQ(u16At(b, 34), bits) << sample;
        // Stereo: the byte rate and the block align count both channels.
        EXPECT_EQ(u16At(b, 22), 2) << sample;
        EXPECT_EQ(u32At(b, 24), 8000u) << sample;
        // 32-bit stereo gives 8000 * 2 * 32 / 8 = 64000, 8-bit stereo 16000.
        EXPECT_EQ(u32At(b, 28), 8000u * 2 * unsigned(bits) / 8) << sample;
        EXPECT_EQ(u16At(b, 32), 2 * bits / 8) << sample;
        QvWaveFile back;
        ASSERT_TRUE(back.open(dir.file("b.wav")));
        // Float and Int32 both have 32 bits, so the reader has to tell them apart by the format
        // code.
        EXPECT_EQ(back.format().sampleFormat, sample);
        EXPECT_EQ(back.format().channels, 2);
        EXPECT_EQ(back.readAll(), pattern(64));
    }
    QvWaveFile refused;
    EXPECT_FALSE(refused.create(dir.file("c.wav"), fmt(0, 8000, QvAudioFormat::Int16)));
    EXPECT_FALSE(refused.isOpen());
}

TEST(QvWaveFile, ReadsInFramesToTheEndAndStartsAgain)
{
    QvTestTempDir dir("qvwav");
    {
        // The inner scope destroys the writer before the file is read; close() is not called here.
        QvWaveFile writer;
        ASSERT_TRUE(writer.create(dir.file("a.wav"), fmt(1, 16000, QvAudioFormat::Int16)));
        writer.write(pattern(1000));
    }
    QvWaveFile reader;
    ASSERT_TRUE(reader.open(dir.file("a.wav")));
    EXPECT_EQ(reader.dataSize(), 1000);
    QvByteArray all;
    // read() counts frames but returns bytes: 160 mono 16-bit frames are 320 bytes. Three reads
    // take 960 of the 1000 bytes, which leaves 40 for the next one.
    for (int i = 0; i < 3; ++i) {
        const QvByteArray piece = reader.read(160);
        EXPECT_EQ(piece.size(), 320);
        all.append(piece);
    }
    EXPECT_EQ(reader.read(160).size(), 40) << "what is left";
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(reader.read(160).size(), 0);
    EXPECT_EQ(reader.read(0).size(), 0);
    reader.reset();
    EXPECT_EQ(reader.readAll(), pattern(1000));
    EXPECT_EQ(reader.write(pattern(10)), 0) << "a file opened for reading takes no writes";
    reader.close();
    EXPECT_EQ(reader.format().sampleRate, 16000) << "the format stays readable after close";
    EXPECT_EQ(reader.read(10).size(), 0);
}

TEST(QvWaveFile, FilesMadeBySoxAndOddLayouts)
{
    if (!haveSox())
        GTEST_SKIP() << "sox is not installed (bash scripts/deps.sh)";
    QvTestTempDir dir("qvwav");
    struct Case
    {
        const char* soxArgs;
        // When false, the row's sample and channels are not looked at.
        bool opens;
        QvAudioFormat::SampleFormat sample;
        int channels;
    };
    // sox writes the canonical header for 8 and 16 bits; its 32-bit integer files take the
    // extensible format code and its float files an 18-byte fmt chunk, which the reader refuses
    // like every other header but the canonical one (as it refuses 24-bit samples).
    const Case cases[] = {
        {"-b 8 -e unsigned-integer -c 1", true, QvAudioFormat::UInt8, 1},
        {"-b 16 -e signed-integer -c 2", true, QvAudioFormat::Int16, 2},
        {"-b 32 -e signed-integer -c 1", false, QvAudioFormat::Int32, 1},
        {"-b 32 -e floating-point -c 2", false, QvAudioFormat::Float, 2},
        {"-b 24 -e signed-integer -c 1", false, QvAudioFormat::Int16, 1},
    };
    for (const Case& c : cases) {
        const std::string file = dir.file("s.wav");
        // Messages from sox go to the same output, so a mere warning fails the comparison too, not
        // just a non-zero status.
        ASSERT_EQ(qvTestRun("sox -n -r 8000 " + std::string(c.soxArgs) + " " + qvTestShellQuote(file)
                      + " synth 0.1 sine 440 2>&1; echo $?"),
            "0\n")
            << c.soxArgs;
        QvWaveFile wav;
        ASSERT_EQ(wav.open(file), c.opens) << c.soxArgs;
        if (!c.opens)
            continue;
        EXPECT_EQ(wav.format().sampleFormat, c.sample) << c.soxArgs;
        EXPECT_EQ(wav.format().channels, c.channels) << c.soxArgs;
        EXPECT_EQ(wav.format().sampleRate, 8000) << c.soxArgs;
        const int frameBytes = c.channels * QvAudioFormat::bytesPerSample(c.sample);
        // 0.1 s at 8000 Hz is 800 frames; for 16-bit stereo that is 800 * 4 = 3200 bytes.
        EXPECT_EQ(wav.readAll().size(), 800 * frameBytes) << c.soxArgs;
    }

    // Headers that are not the canonical one, or that lie about their sizes.
    {
        QvWaveFile writer;
        ASSERT_TRUE(writer.create(dir.file("ok.wav"), fmt(1, 8000, QvAudioFormat::Int16)));
        writer.write(pattern(100));
    }
    const std::string good = dir.load("ok.wav");
    // Overwrites as many bytes as it is given, so the file keeps its length and the other fields
    // their offsets.
    const auto patched = [&](size_t offset, const std::string& bytes) {
        std::string copy = good;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    struct Layout
    {
        const char* name;
        std::string bytes;
        int dataSize; // -1: refused
    };
    // Strings with zero bytes carry an explicit length, because a plain literal would end at the
    // first zero. The size 10 27 00 00 is 10000, more than the 100 bytes there, so 100 is
    // reported; 00 00 00 80 is negative as a signed 32-bit number and is refused. A file cut to 94
    // bytes has 94 - 44 = 50 bytes of samples.
    const Layout layouts[] = {
        {"canonical", good, 100},
        {"too small", good.substr(0, 43), -1},
        {"not RIFF", patched(0, "RIFX"), -1},
        {"a LIST chunk before data", patched(36, "LIST"), -1},
        {"an 18-byte fmt chunk",
            good.substr(0, 16) + std::string("\x12\0\0\0", 4) + good.substr(20, 16) + std::string(2, '\0')
                + good.substr(36),
            -1},
        {"A-law", patched(20, std::string("\x06\0", 2)), -1},
        {"16-bit with the float code", patched(20, std::string("\x03\0", 2)), 100},
        {"a size beyond the file", patched(40, std::string("\x10\x27\0\0", 4)), 100},
        {"a negative size", patched(40, std::string("\0\0\0\x80", 4)), -1},
        {"cut in the data", good.substr(0, 94), 50},
    };
    for (const Layout& layout : layouts) {
        ASSERT_TRUE(dir.save("l.wav", layout.bytes));
        QvWaveFile wav;
        EXPECT_EQ(wav.open(dir.file("l.wav")), layout.dataSize >= 0) << layout.name;
        if (layout.dataSize < 0)
            continue;
        EXPECT_EQ(wav.dataSize(), layout.dataSize) << layout.name;
        EXPECT_EQ(wav.readAll().size(), layout.dataSize) << layout.name;
        EXPECT_EQ(wav.format().sampleFormat, QvAudioFormat::Int16) << layout.name;
    }
}
