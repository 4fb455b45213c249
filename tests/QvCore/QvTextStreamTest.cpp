/*
 * Checks how QvTextStream splits lines, handles the byte order mark, finds the end of a file and
 * writes, using real files in a temporary directory. The reading tests write raw bytes and read
 * them back through a stream; the main one compares the lines with what a Python script prints for
 * the same file. The writing tests go the other way and compare the raw bytes a stream leaves
 * behind. A stream gets a pointer to a QvFile on the stack, so the file is opened first and
 * declared before the stream, which must not outlive it.
 */
#include "QvCore/QvTextStream.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvString.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<std::string> readLines(const std::string& path, QvTextStream::Codec* codec = nullptr)
{
    QvFile file;
    EXPECT_TRUE(file.open(path, "rb"));
    QvTextStream stream(&file);
    // The codec is asked for before any line is read, so the mark must already have been looked
    // for by then.
    if (codec)
        *codec = stream.codec();
    std::vector<std::string> lines;
    while (!stream.atEnd())
        lines.push_back(stream.readLine());
    return lines;
}

// Cuts the script's output at each "\n" and drops a tail that has none, so the script must end
// every line it prints with a newline.
std::vector<std::string> pythonLines(const std::string& path)
{
    const std::string out =
        qvTestRun("/usr/bin/python3 " + std::string(QV_TEST_FIXTURES) + "/universal_newlines.py " + path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    return lines;
}

// A text whose terminators mix "\n", "\r\n" and "\r", with one "\r\n" split at the 4096 boundary.
std::string mixedTerminatorText()
{
    std::mt19937 rng(7);
    std::string text;
    const char* terminators[] = {"\n", "\r\n", "\r"};
    while (text.size() < 4095) {
        text.append(rng() % 40, char('a' + rng() % 26));
        text += terminators[rng() % 3];
    }
    // The loop may overshoot. Cutting back to 4095 bytes puts the "\r" appended next at offset
    // 4095, the last byte of the first 4096-byte block, and its "\n" at offset 4096, in the next
    // block.
    text.resize(4095);
    text += "\r\nafter the boundary\r\rlast";
    return text;
}

} // namespace

TEST(QvTextStream, LinesMatchPythonUniversalNewlines)
{
    QvTestTempDir dir;
    const std::string cases[] = {
        "a\nb",
        "one\r\ntwo\rthree\nfour\n",
        "x\r\r\ny",
        "\xEF\xBB\xBF"
        "bom\nline",
        "\xEF\xBB"
        "two mark bytes\n",
        "\n\n\r\r\n",
        mixedTerminatorText(),
        std::string(5000, 'z') + "\r",
    };
    for (const std::string& text : cases) {
        qvTestWriteFile(dir / "t", text);
        std::vector<std::string> ours;
        for (const std::string& line : readLines(dir / "t"))
            ours.push_back(qvTestHex(str_toUtf8(line)));
        // Both sides are in hex, so broken UTF-8 and control bytes compare exactly and cannot be
        // mistaken for the newlines between the script's lines.
        EXPECT_EQ(ours, pythonLines(dir / "t")) << qvTestHex(str_toUtf8(text.substr(0, 40)));
    }
}

TEST(QvTextStream, ByteOrderMarkOnRead)
{
    QvTestTempDir dir;
    QvTextStream::Codec codec;
    qvTestWriteFile(dir / "bom",
        "\xEF\xBB\xBF"
        "a\nb");
    EXPECT_EQ(readLines(dir / "bom", &codec), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(codec, QvTextStream::Utf8WithBom);
    qvTestWriteFile(dir / "partial", "\xEF\xBB");
    // Two of the three mark bytes are no mark: they stay in the text and the codec remains plain
    // Utf8.
    EXPECT_EQ(readLines(dir / "partial", &codec), (std::vector<std::string>{"\xEF\xBB"}));
    EXPECT_EQ(codec, QvTextStream::Utf8);
}

TEST(QvTextStream, EndOfFileCases)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "empty", "");
    QvFile empty;
    ASSERT_TRUE(empty.open(dir / "empty", "rb"));
    QvTextStream emptyStream(&empty);
    EXPECT_EQ(emptyStream.readLine(), "");
    EXPECT_TRUE(emptyStream.atEnd());

    // A length that is an exact multiple of the block: the end shows only after one more read.
    qvTestWriteFile(dir / "block", std::string(4095, 'q') + "\n");
    QvFile file;
    ASSERT_TRUE(file.open(dir / "block", "rb"));
    QvTextStream stream(&file);
    EXPECT_EQ(stream.readLine(), std::string(4095, 'q'));
    EXPECT_FALSE(stream.atEnd());
    // A loop on atEnd(), like the one in readLines, would get this empty string as one extra last
    // line.
    EXPECT_EQ(stream.readLine(), "");
    EXPECT_TRUE(stream.atEnd());
}

TEST(QvTextStream, ReadAllTakesTheRestOfTheFile)
{
    QvTestTempDir dir;
    qvTestWriteFile(dir / "f",
        "\xEF\xBB\xBF"
        "body\r\nmore");
    QvFile file;
    ASSERT_TRUE(file.open(dir / "f", "rb"));
    QvTextStream stream(&file);
    // The mark is dropped, but "\r\n" comes through unchanged, unlike in readLine().
    EXPECT_EQ(stream.readAll(), "body\r\nmore");
}

namespace {

// Sets the codec before the first write, when the mark is decided. The stream and then the file
// are destroyed on return, so callers read the bytes back only after both are gone.
void writeWithCodec(const std::string& path, const char* mode, QvTextStream::Codec codec, const std::string& text)
{
    QvFile file;
    ASSERT_TRUE(file.open(path, mode));
    QvTextStream stream(&file);
    stream.setCodec(codec);
    stream << text << Qv::endl;
}

} // namespace

TEST(QvTextStream, WritingMarksAndLineEnds)
{
    QvTestTempDir dir;
    writeWithCodec(dir / "new", "wb", QvTextStream::Utf8WithBom, "一");
    EXPECT_EQ(qvTestReadFile(dir / "new"),
        "\xEF\xBB\xBF"
        "一\n");
    writeWithCodec(dir / "new", "ab", QvTextStream::Utf8WithBom, "c"); // the file has content: no mark
    EXPECT_EQ(qvTestReadFile(dir / "new"),
        "\xEF\xBB\xBF"
        "一\nc\n");
    writeWithCodec(dir / "plain", "wb", QvTextStream::Local, "é");
    EXPECT_EQ(qvTestReadFile(dir / "plain"), str_utf8_to_local("é") + "\n");
    {
        QvFile file;
        ASSERT_TRUE(file.open(dir / "twice", "wb"));
        QvTextStream stream(&file);
        stream.setCodec(QvTextStream::Utf8WithBom);
        // Two writes on one stream, yet the mark appears once, in front of the first.
        stream << std::string("a") << std::string("b");
    }
    EXPECT_EQ(qvTestReadFile(dir / "twice"),
        "\xEF\xBB\xBF"
        "ab");
}
