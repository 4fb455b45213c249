/*
 * Pins down the byte array's slicing, storage, text conversion, debug output and Base64 rules.
 * Many checks turn the result back into a string, so str_toUtf8 and str_fromUtf8 must carry bytes
 * unchanged, which one test checks with a zero and invalid UTF-8 bytes. Base64 is tested first as
 * a round trip, then against Python's decoder.
 */
#include "QvCore/QvByteArray.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvLogManager.h"
#include "QvCore/QvString.h"

#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>

TEST(QvByteArray, SlicesAndRemoval)
{
    QvByteArray a = str_toUtf8("abcde");
    // A length of -1 means up to the end. A start equal to the size gives an empty result, as does
    // one outside the array.
    EXPECT_EQ(a.mid(0, -1), a);
    EXPECT_EQ(a.left(-1), a);
    EXPECT_EQ(a.left(9), a);
    EXPECT_EQ(str_fromUtf8(a.left(2)), "ab");
    EXPECT_TRUE(a.mid(5, -1).isEmpty());
    EXPECT_TRUE(a.mid(-1, 3).isEmpty());
    EXPECT_TRUE(a.mid(6, 1).isEmpty());
    EXPECT_EQ(str_fromUtf8(a.mid(2, 100)), "cde");
    // Start plus length would overflow an int, so the length must be clipped to what remains: 5 -
    // 2 = 3 bytes.
    EXPECT_EQ(str_fromUtf8(a.mid(2, INT_MAX)), "cde");
    EXPECT_EQ(str_fromUtf8(a.mid(1, 2)), "bc");

    // A start below 0 or past the last byte changes nothing, and a length that is too large is
    // cut: 100 from position 1 leaves "a".
    const struct
    {
        int pos, len;
        const char* left;
    } removals[] = {{1, 100, "a"}, {6, 1, "abcdef"}, {2, 0, "abcdef"}, {0, 2, "cdef"}, {-1, 2, "abcdef"},
        {2, 2, "abef"}, {5, 1, "abcde"}};
    for (const auto& r : removals) {
        QvByteArray b = str_toUtf8("abcdef");
        b.remove(r.pos, r.len);
        EXPECT_EQ(str_fromUtf8(b), r.left) << r.pos << "," << r.len;
    }
}

TEST(QvByteArray, StorageRules)
{
    QvByteArray empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_TRUE(empty.isEmpty());
    QvByteArray none(nullptr, 0);
    EXPECT_TRUE(none.isEmpty());

    QvByteArray z;
    z.resize(5);
    EXPECT_EQ(z, QvByteArray("\0\0\0\0\0", 5));
    QvByteArray two = str_toUtf8("ab");
    two.resize(5, 'c');
    EXPECT_EQ(str_fromUtf8(two), "abccc");
    two.resize(1);
    EXPECT_EQ(str_fromUtf8(two), "a");
    two.fill('q');
    EXPECT_EQ(str_fromUtf8(two), "q");

    QvByteArray xy = str_toUtf8("xy");
    // The source lies in the array's own storage, which growing may move, so its bytes must
    // survive that. Further down, two bytes from offset 1 of "xyxy" are "yx".
    xy.append(xy);
    EXPECT_EQ(str_fromUtf8(xy), "xyxy");
    xy.append(xy.constData() + 1, 2); // a slice of itself
    EXPECT_EQ(str_fromUtf8(xy), "xyxyyx");

    QvByteArray c = str_toUtf8("hello");
    // clear keeps the allocation, so a short append afterwards lands at the same address.
    const char* storage = c.constData();
    c.clear();
    EXPECT_TRUE(c.isEmpty());
    c.append("hi", 2);
    EXPECT_EQ(c.constData(), storage);

    QvByteArray one;
    one.push_back('k');
    EXPECT_EQ(str_fromUtf8(one), "k");
    QvByteArray copy = c;
    copy[0] = 'H';
    EXPECT_EQ(str_fromUtf8(c), "hi");
    QvByteArray moved = std::move(copy);
    EXPECT_EQ(str_fromUtf8(moved), "Hi");
    EXPECT_TRUE(copy.isEmpty());
    moved.swap(c);
    EXPECT_EQ(str_fromUtf8(moved), "hi");
    // After the swap c holds "Hi"; reserve must leave the size at 2.
    c.reserve(100);
    EXPECT_EQ(c.size(), 2);
}

TEST(QvByteArray, HexAndStringConversions)
{
    EXPECT_EQ(str_fromUtf8(QvByteArray("\x00\xAB\x7F", 3).toHex()), "00ab7f");
    EXPECT_TRUE(QvByteArray().toHex().isEmpty());
    // The explicit length keeps the embedded zero; without it the string would end after "a".
    std::string odd("a\0\xFF\xC0", 4);
    EXPECT_EQ(str_fromUtf8(str_toUtf8(odd)), odd);
    EXPECT_EQ(str_fromLocal(str_toLocal(odd)), odd);
    EXPECT_EQ(str_fromUtf8(QvByteArray()), "");
}

TEST(QvByteArray, DebugForm)
{
    QvByteArray small("\x01\xAB\xFF", 3);
    QvByteArray big;
    // Gives 31 bytes, 00 to 1e. The long form shows the first 15 and the last 15, so just 0f is
    // replaced by the dots.
    for (int i = 0; i <= 0x1E; ++i)
        big.push_back(static_cast<char>(i));
    QvTestConsole console;
    qvDebug() << "b" << small;
    qvDebug() << QvByteArray();
    qvDebug() << big;
    EXPECT_EQ(console.take(),
        "b [0x01 0xab 0xff]\n[]\n[00, 01, 02, 03, 04, 05, 06, 07, 08, 09, 0a, 0b, 0c, 0d, 0e, ... 10, 11, 12, 13, 14, "
        "15, "
        "16, 17, 18, 19, 1a, 1b, 1c, 1d, 1e]\n");
}

TEST(QvByteArray, Base64RoundTripIsExact)
{
    EXPECT_TRUE(QvByteArray().toBase64().isEmpty());
    EXPECT_TRUE(QvByteArray::fromBase64(QvByteArray()).isEmpty());
    std::mt19937 rng(7);
    for (int n = 1; n <= 64; ++n) {
        QvByteArray data;
        for (int i = 0; i < n; ++i)
            data.push_back(static_cast<char>(rng()));
        QvByteArray encoded = data.toBase64();
        // Each started group of three bytes becomes four characters: n = 4 gives 4 * (6 / 3) = 8.
        EXPECT_EQ(encoded.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(QvByteArray::fromBase64(encoded), data) << n;
    }
    EXPECT_EQ(str_fromUtf8(str_toUtf8("foob").toBase64()), "Zm9vYg==");
}

// Python's validating decoder is the oracle for what counts as Base64 text.
TEST(QvByteArray, Base64StrictnessAgreesWithPython)
{
    const std::vector<std::string> cases = {"Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy",
        "QQ==", "QUI=", "QR==", "Zm9vYg=", "Zm9vYg", "Zm9vY", "Zm9v\nYmFy", "Zm9v YmFy", " Zm9v",
        "Zm9v-_8=", "Zm9v+/8=", "QQ==QQ==", "Q===", "====", "=QQ=", "QQ=A", "A", "AB", "ABC", "ABCD", "AB=D",
        "\xC3\xA9\xC3\xA9", "Zm9vYg==\n", "Zm9v\tYg==", "////", "++++", "AAA=", "AA==", "Zm9vYmFyYmF6", "Zm9vYmFyYmE*"};
    // Sent as hex, one case per line, because some cases contain line breaks or bytes outside
    // ASCII.
    std::string input;
    for (const std::string& c : cases)
        input += str_fromUtf8(str_toUtf8(c).toHex()) + "\n";
    // Prints one line per case: the decoded bytes in hex, '-' for an empty result or '!' for a
    // refusal. The '-' matters because the split below skips empty lines, which would shift the
    // later verdicts.
    std::string verdicts = qvTestPython("import sys, base64, binascii\n"
                                        "for line in sys.stdin:\n"
                                        "    s = bytes.fromhex(line.strip())\n"
                                        "    try:\n"
                                        "        print(base64.b64decode(s, validate=True).hex() or '-')\n"
                                        "    except binascii.Error:\n"
                                        "        print('!')\n",
        input);
    std::vector<std::string> lines = str_split(verdicts, "\n", Qv::SkipEmptyParts);
    ASSERT_EQ(lines.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        // A new console for each case, so the text taken belongs to this decode alone.
        QvTestConsole console;
        QvByteArray decoded = QvByteArray::fromBase64(str_toUtf8(cases[i]));
        std::string logged = console.take();
        if (lines[i] == "!") {
            EXPECT_TRUE(decoded.isEmpty()) << cases[i];
            EXPECT_EQ(logged, "[ERROR] Base64 decode failed: invalid input\n") << cases[i];
        } else {
            EXPECT_EQ(str_fromUtf8(decoded.toHex()), lines[i] == "-" ? "" : lines[i]) << cases[i];
            EXPECT_EQ(logged, "") << cases[i];
        }
    }
    // Python ignores pad characters behind a complete group; they are refused here.
    for (const char* c : {"Zm9vYmFy====", "Zm9vYmFy==", "Zm9vYmFyYmF6=", "QUJD="}) {
        QvTestConsole console;
        EXPECT_TRUE(QvByteArray::fromBase64(str_toUtf8(c)).isEmpty()) << c;
        EXPECT_EQ(console.take(), "[ERROR] Base64 decode failed: invalid input\n") << c;
    }
}
