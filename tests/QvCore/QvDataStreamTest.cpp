/*
 * Exercises a binary data stream over byte arrays, over raw memory and over files. A table of
 * cases pairs a writer with a reader; each pair runs in both byte orders against hex produced by a
 * Python script, first in memory and then through a file. The later tests feed hand-written hex or
 * small arrays to the stream and pin down error texts, what a failed read leaves in its target,
 * and where the position ends up. They leave the byte order at its default, and their hex is
 * little-endian. Variants are compared through their encoding, so those checks lean on the writer
 * as well as the reader.
 */
#include "QvCore/QvDataStream.h"

#include "QvCore/QvFile.h"
#include "QvCore/QvVariantStream.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <sstream>

namespace {

using VariantMap = std::map<std::string, QvVariant>;
using VariantList = std::vector<QvVariant>;

// Runs the script and reads its output as whitespace-separated pairs of name and hex. The pairing
// relies on each name having non-empty hex, since a missing one would shift the pairs after it. No
// output gives an empty map, which the caller checks for.
std::map<std::string, std::string> pythonGolden()
{
    std::istringstream lines(qvTestRun("/usr/bin/python3 " + std::string(QV_TEST_FIXTURES) + "/datastream_golden.py"));
    std::map<std::string, std::string> golden;
    std::string name, hex;
    while (lines >> name >> hex)
        golden[name] = hex;
    return golden;
}

using Writer = std::function<void(QvDataStream&)>;

// Each case writes values and reads them back, asserting the round trip.
struct GoldenCase
{
    // Joined with "_le" or "_be" to form the lookup key, so "int" needs both "int_le" and "int_be"
    // in the script's output.
    const char* name;
    // Called twice per byte order, once for the array and once for the file, so it must produce
    // the same bytes on each call.
    Writer write;
    // Must consume exactly what write produced: the array pass checks afterwards that not one byte
    // is left.
    std::function<void(QvDataStream&)> readBack;
};

// The expected value is captured by copy because the returned function outlives this call and runs
// more than once.
template <typename T>
std::function<void(QvDataStream&)> expectRead(T expected)
{
    return [expected](QvDataStream& s) {
        T got{};
        s >> got;
        EXPECT_EQ(got, expected);
    };
}

// Variants compare holders by identity, so read-back variants are compared by their encoding.
std::string encoded(const QvVariant& v)
{
    QvByteArray bytes;
    QvDataStream out(&bytes, Qv::WriteOnly);
    out << v;
    return str_fromUtf8(bytes.toHex());
}

// The type id is compared as well as the encoding, so a mismatch in type is reported separately
// from one in content.
std::function<void(QvDataStream&)> expectVariant(const QvVariant& expected)
{
    return [expected](QvDataStream& s) {
        QvVariant got;
        s >> got;
        EXPECT_EQ(got.typeId(), expected.typeId());
        EXPECT_EQ(encoded(got), encoded(expected));
    };
}

std::vector<GoldenCase> goldenCases()
{
    // Wraps a single value of whatever type, containers and variants included. The copy held in
    // the lambda lets the writer run repeatedly after the locals here are gone.
    auto scalar = [](auto v) { return Writer([v](QvDataStream& s) { s << v; }); };
    const std::vector<int> ints{1, 2};
    const std::vector<double> doubles{0.5, -1.0, 1e300};
    const std::vector<std::string> strings{"x", "yz"};
    // std::map iterates by ascending key, so 5 comes before 7 although 7 is listed first. The
    // variant map below likewise lists "b" before "a".
    const std::map<int, int> intMap{{7, 8}, {5, 6}};
    const std::map<std::string, std::vector<short>> nested{{"k", {-1, 300}}};
    const QvVariant varMap(VariantMap{{"b", QvVariant(std::string("t"))}, {"a", QvVariant(1)}});
    // The inner empty list covers a count of zero nested inside another container.
    const QvVariant varList(VariantList{QvVariant(false), QvVariant(VariantList{})});
    // The shifts 1L << 40 and 1UL << 63 need a 64-bit long.
    return {
        {"bool", [](QvDataStream& s) { s << true << false; },
            [](QvDataStream& s) {
                // Both start as the opposite of what is expected, so a read that leaves its target
                // alone fails the case.
                bool a = false, b = true;
                s >> a >> b;
                EXPECT_TRUE(a);
                EXPECT_FALSE(b);
            }},
        {"schar", scalar((signed char)-5), expectRead<signed char>(-5)},
        {"uchar", scalar((unsigned char)200), expectRead<unsigned char>(200)},
        {"short", scalar((short)-2), expectRead<short>(-2)},
        {"ushort", scalar((unsigned short)65000), expectRead<unsigned short>(65000)},
        {"int", scalar(-123456), expectRead<int>(-123456)},
        {"uint", scalar(4000000000u), expectRead<unsigned int>(4000000000u)},
        {"long", scalar(-(1L << 40)), expectRead<long>(-(1L << 40))},
        {"ulong", scalar((1UL << 63) + 5), expectRead<unsigned long>((1UL << 63) + 5)},
        {"float", scalar(1.5f), expectRead<float>(1.5f)},
        {"double", scalar(-2.25), expectRead<double>(-2.25)},
        {"string", [](QvDataStream& s) { s << std::string("abc") << std::string(); },
            [](QvDataStream& s) {
                // b starts non-empty to show that reading an empty string clears the old content.
                std::string a, b = "old";
                s >> a >> b;
                EXPECT_EQ(a, "abc");
                EXPECT_EQ(b, "");
            }},
        {"bytes", scalar(QvByteArray("\x00\xff\x10", 3)),
            [](QvDataStream& s) {
                QvByteArray b;
                s >> b;
                // The length is given because the data begins with a zero byte; without it the
                // literal would end there and compare as empty.
                EXPECT_EQ(str_fromUtf8(b), std::string("\x00\xff\x10", 3));
            }},
        {"vector_int", scalar(ints), expectRead(ints)},
        {"vector_double", scalar(doubles), expectRead(doubles)},
        {"vector_string", scalar(strings), expectRead(strings)},
        {"map_int_int", scalar(intMap), expectRead(intMap)},
        {"map_string_vector", scalar(nested), expectRead(nested)},
        {"var_bool", scalar(QvVariant(true)), expectVariant(QvVariant(true))},
        {"var_int16", scalar(QvVariant((short)-7)), expectVariant(QvVariant((short)-7))},
        {"var_uint16", scalar(QvVariant((unsigned short)65535)), expectVariant(QvVariant((unsigned short)65535))},
        {"var_int", scalar(QvVariant(5)), expectVariant(QvVariant(5))},
        {"var_uint", scalar(QvVariant(3000000000u)), expectVariant(QvVariant(3000000000u))},
        {"var_int64", scalar(QvVariant(-9L)), expectVariant(QvVariant(-9L))},
        {"var_uint64", scalar(QvVariant(1UL << 60)), expectVariant(QvVariant(1UL << 60))},
        {"var_float", scalar(QvVariant(0.25f)), expectVariant(QvVariant(0.25f))},
        {"var_double", scalar(QvVariant(3.5)), expectVariant(QvVariant(3.5))},
        {"var_string", scalar(QvVariant(std::string("ab"))), expectVariant(QvVariant(std::string("ab")))},
        {"var_bytes", scalar(QvVariant::fromValue(QvByteArray("\x01\x02", 2))),
            expectVariant(QvVariant::fromValue(QvByteArray("\x01\x02", 2)))},
        {"var_map", scalar(varMap), expectVariant(varMap)},
        {"var_list", scalar(varList), expectVariant(varList)},
        {"var_invalid", scalar(QvVariant()), expectVariant(QvVariant())},
    };
}

} // namespace

TEST(QvDataStream, GoldenBytesMatchPythonStruct)
{
    const std::map<std::string, std::string> golden = pythonGolden();
    ASSERT_FALSE(golden.empty());
    QvTestTempDir dir;
    for (const GoldenCase& c : goldenCases()) {
        for (const auto order : {QvDataStream::LittleEndian, QvDataStream::BigEndian}) {
            const std::string name = std::string(c.name) + (order == QvDataStream::LittleEndian ? "_le" : "_be");
            // Stops the test on a missing name, since golden.at(name) below would throw.
            ASSERT_EQ(golden.count(name), 1u) << name;
            QvByteArray bytes;
            QvDataStream out(&bytes, Qv::WriteOnly);
            out.setByteOrder(order);
            c.write(out);
            EXPECT_FALSE(out.hasError()) << name << out.errorString();
            EXPECT_EQ(str_fromUtf8(bytes.toHex()), golden.at(name)) << name;

            // Reading starts from the script's bytes, not from those just written, so a mistake
            // shared by writer and reader cannot cancel itself out.
            const QvByteArray reference = qvTestFromHex(golden.at(name));
            QvDataStream in(&reference);
            in.setByteOrder(order);
            c.readBack(in);
            EXPECT_FALSE(in.hasError()) << name << in.errorString();
            EXPECT_FALSE(in.checkReadCapacity(1)) << name << " left bytes unread";

            // The same bytes through a file stream.
            QvFile file;
            // The same path serves each case; "wb+" empties the file first and allows reading back
            // through the same handle.
            ASSERT_TRUE(file.open(dir / "s", "wb+"));
            QvDataStream fileOut(&file);
            fileOut.setByteOrder(order);
            c.write(fileOut);
            // The next line reads the file by path while this handle is still open, so buffered
            // bytes have to reach it first.
            file.flush();
            EXPECT_EQ(str_fromUtf8(str_toUtf8(qvTestReadFile(dir / "s")).toHex()), golden.at(name)) << name;
            // Writing left the position at the end; the second stream reads from wherever the file
            // stands.
            file.seek(0);
            QvDataStream fileIn(&file);
            fileIn.setByteOrder(order);
            c.readBack(fileIn);
            EXPECT_FALSE(fileIn.hasError()) << name << fileIn.errorString();
            file.close();
        }
    }
}

TEST(QvDataStream, ErrorsAreStickyUntilCleared)
{
    // Three bytes cannot fill a four-byte int, so the first read fails and must leave 42 in place.
    const QvByteArray three("\x01\x02\x03", 3);
    QvDataStream in(&three);
    int value = 42;
    in >> value;
    EXPECT_TRUE(in.hasError());
    EXPECT_EQ(in.errorString(), "QvDataStream: read out of range");
    EXPECT_EQ(value, 42);
    // Three bytes are still unread, yet this read is refused because the earlier error is pending.
    unsigned char byte = 9;
    in >> byte;
    EXPECT_EQ(byte, 9);
    char raw[1];
    EXPECT_EQ(in.readRawData(raw, 1), 0);
    // The byte read next is 1, the first in the array, which shows that the failed int read did
    // not advance the position.
    in.clearError();
    EXPECT_EQ(in.errorString(), "");
    in >> byte;
    EXPECT_EQ(byte, 1);
    EXPECT_FALSE(in.hasError());

    QvByteArray sink;
    QvDataStream out(&sink, Qv::WriteOnly);
    // An error set by the caller blocks writes just as a stream error does, and the refused writes
    // that follow do not replace its text.
    out.setError("custom");
    out << 5 << std::string("x");
    EXPECT_TRUE(sink.isEmpty());
    EXPECT_EQ(out.writeRawData("ab", 2), 0);
    EXPECT_EQ(out.errorString(), "custom");
}

TEST(QvDataStream, DamagedLengthsAndCounts)
{
    const struct
    {
        const char* name;
        std::string hex;
        std::function<void(QvDataStream&)> read;
        // Exact text expected from the array stream; the file pass checks just that some error is
        // set.
        const char* error;
    } cases[] = {
        {"negative string", "ffffffff",
            [](QvDataStream& s) {
                std::string v;
                s >> v;
            },
            "QvDataStream: invalid string size"},
        {"long string", "0a00000061626364",
            [](QvDataStream& s) {
                // The size says 10 but four bytes follow. The target keeps its old value.
                std::string v = "keep";
                s >> v;
                EXPECT_EQ(v, "keep");
            },
            "QvDataStream: string size exceeds available buffer"},
        {"huge string", "ffffff7f61",
            [](QvDataStream& s) {
                std::string v;
                s >> v;
            },
            "QvDataStream: string size exceeds available buffer"},
        {"negative bytes", "feffffff",
            [](QvDataStream& s) {
                // The bytes fe ff ff ff are -2 in little-endian.
                QvByteArray v;
                s >> v;
            },
            "QvDataStream: invalid buffer size"},
        {"huge bytes", "ffffff7f",
            [](QvDataStream& s) {
                QvByteArray v;
                s >> v;
            },
            "QvDataStream: buffer size exceeds available buffer"},
        {"negative vector", "ffffffff",
            [](QvDataStream& s) {
                // A negative count is refused before the target is touched, so the old element
                // stays. The next two cases differ: there the vector ends up empty.
                std::vector<int> v{1};
                s >> v;
                EXPECT_EQ(v.size(), 1u);
            },
            "QvDataStream: invalid vector size"},
        {"huge vector", "ffffff7f00000000",
            [](QvDataStream& s) {
                std::vector<double> v{1.0};
                s >> v;
                EXPECT_TRUE(v.empty());
            },
            "QvDataStream: vector size exceeds available buffer"},
        {"half vector", "03000000010000006100000000",
            [](QvDataStream& s) {
                // Count 3, then "a", then an empty string, and no bytes for the third length.
                // Neither the old element nor the two strings already read remain.
                std::vector<std::string> v{"old"};
                s >> v;
                EXPECT_TRUE(v.empty());
            },
            "QvDataStream: read out of range"},
        {"huge string vector", "ffffff7f00000000",
            [](QvDataStream& s) {
                // The same count as for the doubles above, but the error comes from running out of
                // bytes while reading elements, not from a check of the count. One empty string
                // fits in the data and the second has no length to read.
                std::vector<std::string> v;
                s >> v;
            },
            "QvDataStream: read out of range"},
        {"negative map", "ffffffff",
            [](QvDataStream& s) {
                std::map<int, int> m;
                s >> m;
            },
            "QvDataStream: invalid map size"},
        {"short map", "020000000100000002000000030000",
            [](QvDataStream& s) {
                // Count 2, the pair 1 to 2, then just three bytes of the second key. Unlike a
                // vector, a map keeps the entries read before the failure.
                std::map<int, int> m;
                s >> m;
                EXPECT_EQ(m, (std::map<int, int>{{1, 2}}));
            },
            "QvDataStream: read out of range"},
        {"huge variant list", "0f000000ffffff7f04000000",
            [](QvDataStream& s) {
                // Type id 15 and a count of 2147483647, then one item with type id 4 whose value
                // is absent.
                QvVariant v;
                s >> v;
            },
            "QvDataStream: read out of range"},
        {"huge variant map", "0e000000ffffff7f",
            [](QvDataStream& s) {
                // Type id 14 with the same huge count and nothing after it, so the first key
                // already fails.
                QvVariant v;
                s >> v;
            },
            "QvDataStream: read out of range"},
        {"pointer variant", "0a000000",
            [](QvDataStream& s) {
                QvVariant v;
                s >> v;
            },
            "QvDataStream: variant type has no stream form"},
        {"run-time variant id", "00010000",
            [](QvDataStream& s) {
                // The bytes 00 01 00 00 are id 256 in little-endian.
                QvVariant v;
                s >> v;
            },
            "QvDataStream: variant type has no stream form"},
    };
    QvTestTempDir dir;
    for (const auto& c : cases) {
        const QvByteArray bytes = qvTestFromHex(c.hex);
        QvDataStream in(&bytes);
        c.read(in);
        EXPECT_EQ(in.errorString(), c.error) << c.name;

        // Over a file the lengths are checked against the bytes left in the file as well.
        qvTestWriteFile(dir / "d", str_fromUtf8(bytes));
        QvFile file;
        ASSERT_TRUE(file.open(dir / "d", "rb"));
        QvDataStream fileIn(&file);
        c.read(fileIn);
        EXPECT_TRUE(fileIn.hasError()) << c.name;
    }
}

TEST(QvDataStream, ArrayPositionMaxSizeAndRawData)
{
    // A ReadWrite stream starts at position 0 and overwrites: four bytes of the int replace four
    // of the ten, the fifth is still 'z', and the size does not change.
    QvByteArray ten(std::string(10, 'z').data(), 10);
    QvDataStream over(&ten, Qv::ReadWrite);
    over << 1;
    EXPECT_EQ(ten.size(), 10);
    EXPECT_EQ(str_fromUtf8(ten.left(5)), std::string("\x01\x00\x00\x00z", 5));

    QvByteArray capped;
    QvDataStream limited(&capped, Qv::WriteOnly);
    // The first int fills the cap of 4 exactly and is allowed. The second would reach 8 and is
    // refused whole, leaving the size at 4.
    limited.setMaxSize(4);
    limited << 1;
    EXPECT_FALSE(limited.hasError());
    limited << 2;
    EXPECT_EQ(limited.errorString(), "QvDataStream: write exceeds max size");
    EXPECT_EQ(capped.size(), 4);
    limited.clearError();
    // Clearing the error does not lift the cap, and raw writes report it with a text of their own.
    EXPECT_EQ(limited.writeRawData("x", 1), 0);
    EXPECT_EQ(limited.errorString(), "QvDataStream: writeRawData exceeds max size");

    QvByteArray gap;
    QvDataStream skipper(&gap, Qv::WriteOnly);
    // Skipping beyond the end of an array being written is allowed; the gap shows up as zero bytes
    // once the next value is written, here three zeros and then 07.
    skipper.skipRawData(3);
    skipper << (unsigned char)7;
    EXPECT_EQ(str_fromUtf8(gap.toHex()), "00000007");

    const QvByteArray two("ab", 2);
    QvDataStream reader(&two);
    EXPECT_TRUE(reader.checkReadCapacity(2));
    EXPECT_FALSE(reader.checkReadCapacity(-1));
    char buf[4];
    EXPECT_EQ(reader.readRawData(buf, 2), 2);
    // At the end, asking for or reading zero bytes still succeeds; one byte more sets the error.
    EXPECT_TRUE(reader.checkReadCapacity(0));
    EXPECT_EQ(reader.readRawData(buf, 0), 0);
    EXPECT_FALSE(reader.hasError());
    EXPECT_EQ(reader.readRawData(buf, 1), 0);
    EXPECT_EQ(reader.errorString(), "QvDataStream: readRawData out of range");

    QvTestTempDir dir;
    QvFile file;
    ASSERT_TRUE(file.open(dir / "f", "wb"));
    QvDataStream fileOut(&file);
    fileOut.setMaxSize(1);
    fileOut << 1 << 2;
    EXPECT_FALSE(fileOut.hasError()); // the cap limits array streams only
}

// A skip back would leave the position before the array: it is refused and nothing moves.
// A stream over bytes in place reads them as an array stream would, and nothing past its end.
TEST(QvDataStream, ViewReadsInPlaceAndStopsAtItsEnd)
{
    QvByteArray whole;
    QvDataStream writer(&whole, Qv::WriteOnly);
    writer << int(7) << std::string("mid") << int(9);
    // whole holds 4 bytes for the int, 4 + 3 for the string and 4 for the last int, 15 in total,
    // so the view covers 11.
    const int viewSize = whole.size() - 4; // the last int stays outside the view
    // The view gets a bare pointer and a length, so whole must stay alive and unmodified while it
    // is read.
    QvDataStream view(whole.constData(), viewSize);
    int first = 0, last = 0;
    std::string text;
    view >> first >> text;
    EXPECT_EQ(first, 7);
    EXPECT_EQ(text, "mid");
    EXPECT_FALSE(view.hasError());
    EXPECT_FALSE(view.checkReadCapacity(1));
    // A 9 in last would mean the read ran past the view into the bytes that really do follow it in
    // memory.
    view >> last;
    EXPECT_TRUE(view.hasError());
    EXPECT_EQ(last, 0);
    char raw[4];
    // Clearing the error leaves the end of the view where it was, so the raw read is refused too.
    view.clearError();
    EXPECT_EQ(view.readRawData(raw, 1), 0);
    EXPECT_TRUE(view.hasError());
    QvDataStream readOnly(whole.constData(), 4);
    readOnly << int(1);
    EXPECT_TRUE(readOnly.hasError()) << "a view is read-only";
}

TEST(QvDataStream, NegativeSkipIsRefused)
{
    const QvByteArray two("ab", 2);
    QvDataStream reader(&two);
    char c = 0;
    reader >> c;
    // From position 1 this would land at -4. The 'b' read after clearing shows the position is
    // still 1.
    reader.skipRawData(-5);
    EXPECT_EQ(reader.errorString(), "QvDataStream: invalid skip size");
    reader.clearError();
    reader >> c;
    EXPECT_EQ(c, 'b');
    EXPECT_FALSE(reader.hasError());

    QvByteArray three("xyz", 3);
    QvDataStream writer(&three, Qv::ReadWrite);
    writer.skipRawData(2);
    // Going from 2 to 1 would stay inside the array, yet it is refused as well: the sign alone
    // decides.
    writer.skipRawData(-1);
    EXPECT_EQ(writer.errorString(), "QvDataStream: invalid skip size");
    writer.clearError();
    // Lands on index 2, replacing 'z', and moves the position to 3. Adding INT_MAX to that no
    // longer fits in an int.
    writer << (unsigned char)'A';
    EXPECT_EQ(str_fromUtf8(three), "xyA");
    // Past the largest position the next write could not be placed.
    writer.skipRawData(INT_MAX);
    EXPECT_EQ(writer.errorString(), "QvDataStream: invalid skip size");

    QvTestTempDir dir;
    qvTestWriteFile(dir / "f", "abc");
    QvFile file;
    ASSERT_TRUE(file.open(dir / "f", "rb"));
    QvDataStream fileIn(&file);
    // Files follow the same rule: had the step back been taken, the read below would give 'a'
    // instead of 'b'.
    fileIn.skipRawData(1);
    fileIn.skipRawData(-1);
    EXPECT_EQ(fileIn.errorString(), "QvDataStream: invalid skip size");
    fileIn.clearError();
    fileIn >> c;
    EXPECT_EQ(c, 'b');
}

TEST(QvDataStream, DuplicateKeys)
{
    // Generic maps keep the first value of a repeated key; variant maps keep the last.
    const QvByteArray generic = qvTestFromHex("02000000"
                                              "0100000002000000"
                                              "0100000003000000");
    QvDataStream in(&generic);
    std::map<int, int> m;
    in >> m;
    EXPECT_EQ(m, (std::map<int, int>{{1, 2}}));

    // Type id 14 and count 2, then twice a key of length 1 ("k") with a variant of type id 4,
    // holding first 1 and then 2.
    const QvByteArray variant = qvTestFromHex("0e00000002000000"
                                              "010000006b"
                                              "0400000001000000"
                                              "010000006b"
                                              "0400000002000000");
    QvDataStream vin(&variant);
    QvVariant v;
    vin >> v;
    EXPECT_FALSE(vin.hasError());
    EXPECT_EQ(encoded(v), encoded(QvVariant(VariantMap{{"k", QvVariant(2)}})));

    // Counts of 0, -2 and -10. Inside a variant a negative count reads as an empty container
    // without an error, whereas the plain vector and map reads above reject it.
    for (const char* hex : {"0e00000000000000", "0e000000feffffff", "0f000000f6ffffff"}) {
        const QvByteArray empty = qvTestFromHex(hex);
        QvDataStream ein(&empty);
        // Starts as an Int so that the change to a map or list type is visible.
        QvVariant got(1);
        ein >> got;
        EXPECT_FALSE(ein.hasError()) << hex;
        // The first two hex digits are the low byte of the little-endian type id: "0e" is 14 and
        // "0f" is 15.
        EXPECT_EQ(got.typeId(), std::stoi(std::string(hex, 2), nullptr, 16)) << hex;
        EXPECT_FALSE(ein.checkReadCapacity(1)) << hex;
    }
}

namespace {

// levels one-entry maps or one-item lists around the Int 7, in the little-endian form.
QvByteArray nestedVariantForm(int levels, bool maps)
{
    // Lengths are explicit because the literals contain zero bytes. A map layer is type id 14,
    // count 1, key length 1 and 'k', 13 bytes; a list layer is type id 15 and count 1, 8 bytes. No
    // layer has a closing mark, so placing them one after another nests them.
    const std::string map("\x0e\0\0\0\x01\0\0\0\x01\0\0\0k", 13), list("\x0f\0\0\0\x01\0\0\0", 8);
    std::string bytes;
    for (int i = 0; i < levels; ++i)
        bytes += maps ? map : list;
    // The innermost value: type id 4 and the number 7. Two list levels thus give 8 + 8 + 8 = 24
    // bytes.
    bytes += std::string("\x04\0\0\0\x07\0\0\0", 8);
    return QvByteArray(bytes.data(), int(bytes.size()));
}

} // namespace

// Fixes the limit at exactly 512 containers around a value, for lists and for maps alike.
TEST(QvDataStream, VariantNestingIsBounded)
{
    for (const bool maps : {false, true}) {
        const QvByteArray deepest = nestedVariantForm(512, maps);
        QvDataStream in(&deepest);
        QvVariant v;
        in >> v;
        EXPECT_FALSE(in.hasError()) << in.errorString();
        // Encoding the result again must reproduce the input, so the writer has to handle 512
        // levels too.
        EXPECT_EQ(encoded(v), str_fromUtf8(deepest.toHex()));
        // One level more, and megabytes of levels, which would run the reader out of stack.
        for (const int levels : {513, 300000}) {
            // With 300000 levels the input is 2400008 bytes for lists and 3900008 for maps.
            const QvByteArray tooDeep = nestedVariantForm(levels, maps);
            QvDataStream bad(&tooDeep);
            QvVariant got(1);
            bad >> got;
            EXPECT_EQ(bad.errorString(), "QvDataStream: variant nesting too deep") << levels;
            // Despite the error, the target no longer holds its Int: it has taken the type of the
            // outermost container.
            EXPECT_EQ(got.typeId(), maps ? 14 : 15);
        }
    }
}

// The writing counterpart of the id 10 and id 256 cases above: a variant holding a raw pointer is
// refused with the same text. target merely supplies an address.
TEST(QvDataStream, VariantsWithoutAFormSetTheError)
{
    int target = 0;
    QvByteArray bytes;
    QvDataStream out(&bytes, Qv::WriteOnly);
    out << QvVariant::fromValue(static_cast<void*>(&target));
    EXPECT_EQ(out.errorString(), "QvDataStream: variant type has no stream form");
}
