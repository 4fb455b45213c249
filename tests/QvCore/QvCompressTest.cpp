/*
 * Checks block and streamed compression in raw deflate, zlib and gzip form against fixed bytes,
 * Python's zlib and the gzip tools. Tests on the fixture trade files with child processes through
 * a temporary directory, while the plain ones stay in memory. A stream takes input through write
 * and is closed by finish, and what finish returns must be appended to the earlier output to
 * complete it; reset starts the same object again. Loops use the algorithm numbers 0, 1 and 2 for
 * Deflate, Zlib and GZip, the order that kWbits and the Python scripts share.
 */
#include "QvCore/QvCompress.h"
#include "tests/common/QvTestBytes.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Text that compresses well, then incompressible bytes: both kinds of deflate blocks.
std::string sampleData(size_t textBytes, size_t randomBytes)
{
    std::string s;
    for (size_t i = 0; s.size() < textBytes; ++i)
        s += "line " + std::to_string(i % 977) + " of the sample text\n";
    // The last line usually overshoots, so the text is cut to the exact size; the tests that
    // compute offsets into the data count on it.
    s.resize(textBytes);
    // The fixed seed gives the same bytes in each run, and the standard defines this generator's
    // output, so a failure can be repeated elsewhere.
    std::mt19937 rng(42);
    for (size_t i = 0; i < randomBytes; ++i)
        s += static_cast<char>(rng() & 0xff);
    return s;
}

class QvCompressTest : public ::testing::Test
{
protected:
    // These helpers hand over to the temporary directory. The scripts open files by bare name, so
    // commands must run inside that directory.
    std::string path(const std::string& name) const { return m_dir.file(name); }
    void save(const std::string& name, const std::string& data) const { m_dir.save(name, data); }
    std::string load(const std::string& name) const { return m_dir.load(name); }
    int python(const std::string& script) const { return m_dir.python(script); }
    int shell(const std::string& cmd) const { return m_dir.shell(cmd); }

    // googletest builds a new fixture object for each test, so names such as data.bin, used by
    // several tests, do not collide.
    QvTestTempDir m_dir;
};

// zlib's window-bits convention: a negative value means raw deflate, 15 a zlib wrapper, and 15 +
// 16 = 31 a gzip wrapper. The index is the algorithm number.
const int kWbits[] = {-15, 15, 31};

} // namespace

TEST(QvCompress, AlgorithmNames)
{
    EXPECT_STREQ(qvCompressAlgorithmName(Deflate), "Deflate");
    EXPECT_STREQ(qvCompressAlgorithmName(Zlib), "Zlib");
    EXPECT_STREQ(qvCompressAlgorithmName(GZip), "GZip");
    // Numbers just above and just below the enumeration get a fallback name, so a lookup by index
    // needs a check at both ends.
    EXPECT_STREQ(qvCompressAlgorithmName(QvCompressAlgorithm(3)), "Unknown");
    EXPECT_STREQ(qvCompressAlgorithmName(QvCompressAlgorithm(-1)), "Unknown");
}

TEST(QvCompress, EmptyInputForms)
{
    // A 10-byte header, the 2-byte empty deflate block and an 8-byte trailer make 20. The length
    // is given explicitly because a string built from the bare literal would stop at its first
    // zero byte.
    EXPECT_EQ(str_fromUtf8(qvCompressBlock(QvByteArray(), GZip, -1).value()),
        std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x03\0\0\0\0\0\0\0\0\0", 20));
    // Here 2 header bytes, the same 2-byte block and a 4-byte Adler-32 checksum make 8; that
    // checksum of no data is 1.
    EXPECT_EQ(
        str_fromUtf8(qvCompressBlock(QvByteArray(), Zlib, -1).value()), std::string("\x78\x9c\x03\0\0\0\0\x01", 8));
    EXPECT_EQ(str_fromUtf8(qvCompressBlock(QvByteArray(), Deflate, -1).value()), std::string("\x03\0", 2));
    // Even an empty message takes at least 2 bytes when packed, so zero bytes are an error in all
    // three formats and not an empty result.
    for (int a : {0, 1, 2})
        EXPECT_FALSE(qvDecompressBlock(QvByteArray(), QvCompressAlgorithm(a)).isOk()) << a;
}

TEST(QvCompress, RoundTripAndLevels)
{
    const QvByteArray data = str_toUtf8(sampleData(100000, 70000));
    // 7 lies outside the enumeration and must still make the round trip; the end of this test
    // shows that it produces the bytes of Deflate.
    for (int a : {0, 1, 2, 7}) {
        for (int level : {-1, 0, 1, 6, 9}) {
            auto packed = qvCompressBlock(data, QvCompressAlgorithm(a), level);
            ASSERT_TRUE(packed.isOk());
            auto back = qvDecompressBlock(packed.value(), QvCompressAlgorithm(a));
            ASSERT_TRUE(back.isOk()) << a << " " << level << " " << back.errorMessage();
            EXPECT_EQ(str_fromUtf8(back.value()), str_fromUtf8(data));
        }
    }
    // Levels outside 0 to 9 select the default, which equals level 6. They are not moved to the
    // nearest limit and do not fail: 1000 gives the bytes of level 6.
    const std::string six = str_fromUtf8(qvCompressBlock(data, Zlib, 6).value());
    for (int level : {-1, -5, 10, 1000})
        EXPECT_EQ(str_fromUtf8(qvCompressBlock(data, Zlib, level).value()), six) << level;
    // Level 0 stores: the first raw block header says "final, stored" or "stored".
    std::string stored = str_fromUtf8(qvCompressBlock(str_toUtf8("abc"), Deflate, 0).value());
    // One flag byte, the length 3 in two bytes, its complement in two more and the text make 8.
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the escape before them.
    EXPECT_EQ(stored,
        std::string("\x01\x03\x00\xfc\xff"
                    "abc",
            8));

    QvCompressStream seven(QvCompressAlgorithm(7), 6);
    // The stream reports the number it was given, although the data is handled as raw deflate.
    EXPECT_EQ(seven.algorithm(), 7);
    QvDecompressStream sevenIn(QvCompressAlgorithm(7), 0);
    EXPECT_EQ(sevenIn.algorithm(), 7);
    EXPECT_EQ(str_fromUtf8(qvCompressBlock(data, QvCompressAlgorithm(7), 6).value()),
        str_fromUtf8(qvCompressBlock(data, Deflate, 6).value()));
}

TEST_F(QvCompressTest, PythonZlibBothWays)
{
    const std::string data = sampleData(150000, 90000);
    save("data.bin", data);
    for (int i = 0; i < 3; ++i)
        save("ours" + std::to_string(i) + ".bin",
            str_fromUtf8(qvCompressBlock(str_toUtf8(data), QvCompressAlgorithm(i), 6).value()));
    // A failed Python assert ends the script with a non-zero status, so this one check covers all
    // three formats. It must stop the test, since the loop below reads the files written here.
    ASSERT_EQ(python("import zlib\n"
                     "data = open('data.bin','rb').read()\n"
                     "for i, w in enumerate((-15, 15, 31)):\n"
                     "    assert zlib.decompress(open('ours%d.bin' % i,'rb').read(), w) == data, w\n"
                     "    c = zlib.compressobj(9, zlib.DEFLATED, w)\n"
                     "    open('py%d.bin' % i,'wb').write(c.compress(data) + c.flush())\n"),
        0);
    for (int i = 0; i < 3; ++i) {
        auto back = qvDecompressBlock(str_toUtf8(load("py" + std::to_string(i) + ".bin")), QvCompressAlgorithm(i));
        ASSERT_TRUE(back.isOk()) << kWbits[i];
        EXPECT_EQ(str_fromUtf8(back.value()), data);
    }
}

TEST_F(QvCompressTest, GzipToolBothWays)
{
    const std::string data = sampleData(80000, 20000);
    save("data.bin", data);
    save("ours.gz", str_fromUtf8(qvCompressBlock(str_toUtf8(data), GZip, -1).value()));
    EXPECT_EQ(shell("gunzip -t ours.gz"), 0);
    // A pipeline's status is that of its last command, cmp. A failure of gunzip itself is caught
    // by the -t run above, which also checks the trailer.
    EXPECT_EQ(shell("gunzip -c ours.gz | cmp -s - data.bin"), 0);
    // gzip's own header carries a name and a time: FNAME is parsed, the time ignored.
    ASSERT_EQ(shell("gzip -6 -N -c data.bin > tool.gz"), 0);
    auto back = qvDecompressBlock(str_toUtf8(load("tool.gz")), GZip);
    ASSERT_TRUE(back.isOk()) << back.errorMessage();
    EXPECT_EQ(str_fromUtf8(back.value()), data);
}

TEST_F(QvCompressTest, StreamedSyncFlushesDecodeAtEveryPoint)
{
    // Chunks of several sizes, including incompressible ones larger than the 64 KiB output window.
    const std::string data = sampleData(50000, 300000);
    // One round of sizes adds up to 310706 of the 350000 bytes. The next round takes 1 and 700
    // again, and its third chunk is clipped from 70000 to 38593.
    const size_t sizes[] = {1, 700, 70000, 150000, 5, 90000};
    for (int a = 0; a < 3; ++a) {
        QvCompressStream stream(QvCompressAlgorithm(a), 6);
        // With block size 0 each write ends in a sync flush, so the output so far decodes to all
        // the input so far. The script below depends on this.
        stream.setBlockSize(0);
        std::string out;
        std::string points;
        size_t in = 0;
        for (size_t i = 0; in < data.size(); ++i) {
            size_t n = std::min(sizes[i % 6], data.size() - in);
            out += str_fromUtf8(stream.write(str_toUtf8(data.substr(in, n))));
            in += n;
            // Each pair holds the output length and the input length it must decode to, both
            // counted from the start.
            points += std::to_string(out.size()) + ":" + std::to_string(in) + ",";
        }
        out += str_fromUtf8(stream.finish());
        save("data.bin", data);
        save("stream.bin", out);
        // A trailing comma would give the script an empty last item, which it could not split into
        // two numbers.
        points.pop_back();
        // Each point gets a new decompressobj, which accepts a stream that has not ended yet;
        // zlib.decompress would reject it and is used just for the finished whole.
        ASSERT_EQ(python("import zlib\n"
                         "data = open('data.bin','rb').read(); out = open('stream.bin','rb').read()\n"
                         "for p in '"
                      + points
                      + "'.split(','):\n"
                        "    o, i = map(int, p.split(':'))\n"
                        "    d = zlib.decompressobj("
                      + std::to_string(kWbits[a])
                      + ")\n"
                        "    assert d.decompress(out[:o]) == data[:i], (o, i)\n"
                        "assert zlib.decompress(out, "
                      + std::to_string(kWbits[a]) + ") == data\n"),
            0)
            << a;
    }
}

TEST(QvCompress, BlockSizeFlushRule)
{
    const std::string data = sampleData(10000, 0);
    QvCompressStream stream(Deflate, 6);
    stream.setBlockSize(4096);
    // A sync flush ends with an empty stored block, whose last four bytes are the length 0 and its
    // complement.
    auto endsWithSyncMarker = [](const std::string& s) {
        return s.size() >= 4 && s.compare(s.size() - 4, 4, std::string("\0\0\xff\xff", 4)) == 0;
    };
    // Each write passes 1000 bytes. After four, 4000 is below 4096; the fifth reaches 5000 and
    // flushes. The count then restarts at zero: carrying over the 904 extra bytes would flush at
    // the ninth write and not at the tenth.
    for (int i = 1; i <= 10; ++i) {
        std::string out = str_fromUtf8(stream.write(str_toUtf8(data.substr(static_cast<size_t>(i) * 900, 1000))));
        EXPECT_EQ(endsWithSyncMarker(out), i == 5 || i == 10) << i;
    }
    EXPECT_FALSE(stream.finish().size() == 0);
    // Once finished, a stream returns nothing from write or from another finish.
    EXPECT_EQ(stream.write(str_toUtf8("x")).size(), 0);
    EXPECT_EQ(stream.finish().size(), 0);
}

TEST(QvCompress, GzipHeaderOnEveryStartAndByteByByteInput)
{
    const std::string header(reinterpret_cast<const char*>(kGzipHeader), 10);
    QvCompressStream stream(GZip, 6);
    // The header comes out of the first write even when that write has no input, and again after
    // reset.
    EXPECT_EQ(str_fromUtf8(stream.write(QvByteArray())), header);
    stream.finish();
    stream.reset();
    std::string packed = str_fromUtf8(stream.write(str_toUtf8("hello hello hello")));
    EXPECT_EQ(packed.substr(0, 10), header);
    packed += str_fromUtf8(stream.finish());

    QvDecompressStream in(GZip, 0);
    std::string out;
    for (size_t i = 0; i < packed.size(); ++i) {
        std::string part = str_fromUtf8(in.write(str_toUtf8(packed.substr(i, 1))));
        // The first ten bytes are the header and cannot yield data. Later bytes may or may not
        // produce output at once, so just the joined result is compared.
        if (i < 10) {
            EXPECT_EQ(part, "") << i;
        }
        out += part;
    }
    out += str_fromUtf8(in.finish());
    EXPECT_EQ(out, "hello hello hello");
    EXPECT_TRUE(in.isEnded());
    EXPECT_FALSE(in.isFailed());
    in.reset();
    // After reset the same object decodes a whole stream from one write, with no trace of the
    // earlier end state.
    EXPECT_EQ(str_fromUtf8(in.write(str_toUtf8(packed))), "hello hello hello");
}

TEST_F(QvCompressTest, GzipOptionalHeaderFields)
{
    // The flag byte 0x1e announces an extra field, a name, a comment and a header checksum, which
    // follow the fixed header in the order the format demands. That checksum is a fixed pair of
    // bytes, not computed, and the file must still open. The other two files each spoil one
    // trailer field.
    ASSERT_EQ(python("import zlib, struct\n"
                     "body = b'payload ' * 50\n"
                     "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
                     "raw = c.compress(body) + c.flush()\n"
                     "head = b'\\x1f\\x8b\\x08\\x1e' + b'\\0' * 4 + b'\\0\\x03' + struct.pack('<H', 3) + b'abc'\n"
                     "head += b'name.txt\\0' + b'a comment\\0' + b'\\x12\\x34'\n"
                     "tail = struct.pack('<II', zlib.crc32(body), len(body))\n"
                     "open('fields.gz','wb').write(head + raw + tail)\n"
                     "open('badcrc.gz','wb').write(head + raw + struct.pack('<II', zlib.crc32(body) ^ 1, len(body)))\n"
                     "open('badlen.gz','wb').write(head + raw + struct.pack('<II', zlib.crc32(body), len(body) + 1))\n"
                     "open('body.bin','wb').write(body)\n"),
        0);
    const std::string gz = load("fields.gz"), body = load("body.bin");
    // Bytes behind the trailer are ignored and do not make the call fail.
    auto whole = qvDecompressBlock(str_toUtf8(gz + "trailing junk"), GZip);
    ASSERT_TRUE(whole.isOk()) << whole.errorMessage();
    EXPECT_EQ(str_fromUtf8(whole.value()), body);

    // A header cut inside the file name waits for the rest.
    QvDecompressStream in(GZip, 0);
    // The fixed header, the extra length and the extra field take 10 + 2 + 3 = 15 bytes, so a cut
    // at 20 falls after five letters of the name. An incomplete header is no failure yet.
    EXPECT_EQ(in.write(str_toUtf8(gz.substr(0, 20))).size(), 0);
    EXPECT_FALSE(in.isFailed());
    std::string out = str_fromUtf8(in.write(str_toUtf8(gz.substr(20))));
    out += str_fromUtf8(in.finish());
    EXPECT_EQ(out, body);
    EXPECT_FALSE(in.isFailed());

    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(load("badcrc.gz")), GZip).isOk());
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(load("badlen.gz")), GZip).isOk());
}

TEST(QvCompress, BadAndTruncatedInput)
{
    const std::string data = sampleData(60000, 30000);
    const std::string gz = str_fromUtf8(qvCompressBlock(str_toUtf8(data), GZip, 6).value());
    const std::string zl = str_fromUtf8(qvCompressBlock(str_toUtf8(data), Zlib, 6).value());
    const std::string raw = str_fromUtf8(qvCompressBlock(str_toUtf8(data), Deflate, 6).value());

    std::string wrongMethod = gz;
    // Byte 2 of the header names the compression method, and 8, deflate, is the one accepted.
    wrongMethod[2] = 9;
    QvDecompressStream bad(GZip, 0);
    EXPECT_EQ(bad.write(str_toUtf8(wrongMethod)).size(), 0);
    EXPECT_TRUE(bad.isFailed());
    // Failure sticks: a correct stream written afterwards yields nothing.
    EXPECT_EQ(bad.write(str_toUtf8(gz)).size(), 0);
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(wrongMethod), GZip).isOk());
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(gz.substr(0, 9)), GZip).isOk());

    // Cut inside the data: what could be decoded comes out, and the block call fails.
    QvDecompressStream cut(Deflate, 0);
    std::string partial = str_fromUtf8(cut.write(str_toUtf8(raw.substr(0, raw.size() / 2))));
    // Missing data becomes a failure at finish, because until then more input could still arrive.
    partial += str_fromUtf8(cut.finish());
    EXPECT_TRUE(cut.isFailed());
    EXPECT_GT(partial.size(), 0u);
    EXPECT_EQ(partial, data.substr(0, partial.size()));
    auto truncated = qvDecompressBlock(str_toUtf8(raw.substr(0, raw.size() / 2)), Deflate);
    EXPECT_FALSE(truncated.isOk());
    EXPECT_EQ(truncated.errorMessage(), "QvCompress: compressed data is truncated");

    // Cut inside the gzip trailer or the zlib checksum.
    for (size_t keep : {1, 4, 7}) {
        // The trailer is 8 bytes: keep leaves part of the CRC, the CRC without the length, or all
        // but the last byte.
        auto r = qvDecompressBlock(str_toUtf8(gz.substr(0, gz.size() - 8 + keep)), GZip);
        EXPECT_FALSE(r.isOk()) << keep;
        EXPECT_EQ(r.errorMessage(), "QvCompress: gzip trailer is truncated");
    }
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(gz.substr(0, gz.size() - 8)), GZip).isOk());
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(zl.substr(0, zl.size() - 2)), Zlib).isOk());

    std::string corrupt = zl;
    // XOR with a non-zero value is certain to change the byte. Should the damaged data still
    // inflate, the checksum at the end would not match.
    corrupt[zl.size() / 2] = static_cast<char>(corrupt[zl.size() / 2] ^ 0x55);
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8(corrupt), Zlib).isOk());
    EXPECT_FALSE(qvDecompressBlock(str_toUtf8("not compressed at all"), Zlib).isOk());
    EXPECT_TRUE(qvDecompressBlock(str_toUtf8(zl + "tail"), Zlib).isOk());
}

TEST(QvCompress, OutputCapStopsABomb)
{
    const QvByteArray zeros = str_toUtf8(std::string(8 * 1024 * 1024, '\0'));
    const QvByteArray bomb = qvCompressBlock(zeros, GZip, 9).value();
    EXPECT_LT(bomb.size(), 64 * 1024);

    auto capped = qvDecompressBlock(bomb, GZip, 1024 * 1024);
    EXPECT_FALSE(capped.isOk());
    EXPECT_EQ(capped.errorMessage(), "QvCompress: decompressed data exceeds the output limit");
    // The limit is inclusive: output of exactly that size passes.
    EXPECT_TRUE(qvDecompressBlock(bomb, GZip, zeros.size()).isOk());

    QvDecompressStream stream(GZip, 1000);
    // A stream hands out the bytes up to its limit and then fails, whereas the block call returns
    // just the error.
    EXPECT_EQ(stream.write(bomb).size(), 1000);
    EXPECT_TRUE(stream.isFailed());
    EXPECT_EQ(stream.finish().size(), 0);
    EXPECT_GT(kQvDecompressDefaultMaxOutput, 0);
    EXPECT_TRUE(qvDecompressBlock(bomb, GZip).isOk());
}

TEST(QvCompress, StreamCapBeyondTwoGiB)
{
    // Stored blocks after a sync flush stand on their own, so copies of them chain into one
    // valid stream; stored data inflates by plain copying, the cheapest way past 2 GiB.
    QvCompressStream packer(Deflate, 0);
    packer.setBlockSize(0);
    const QvByteArray piece = packer.write(str_toUtf8(std::string(64 * 1024, '\0')));
    const QvByteArray end = packer.finish();
    // 33000 pieces of 65536 bytes are 2162688000 bytes, just above the 2147483647 that a 32-bit
    // int can hold, so the totals are kept in 64 bits.
    const int64_t pieces = 33000;

    QvDecompressStream stream(Deflate, int64_t(5) << 30);
    int64_t total = 0;
    for (int64_t i = 0; i < pieces && !stream.isFailed(); ++i)
        total += stream.write(piece).size();
    // The pieces carry no final block; this one from finish does, and without it the stream would
    // not count as ended.
    total += stream.write(end).size();
    total += stream.finish().size();
    EXPECT_FALSE(stream.isFailed()) << stream.errorString();
    EXPECT_TRUE(stream.isEnded());
    EXPECT_EQ(total, pieces * 64 * 1024);
}
