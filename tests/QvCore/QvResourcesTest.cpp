/*
 * Exercises the process-wide resource registry through add and find, both with raw bytes and with
 * packs built by the external packer program. Raw data is registered by pointer, while a
 * recognised pack is checked, unscrambled and stored as a copy. Since all tests share the one
 * registry instance, each registers under its own prefix, such as :/rtest/ or :/rbad/, so entries
 * from one cannot disturb another. Failures are observed through the messages printed on stdout
 * and through what find returns afterwards.
 */
#include "QvCore/QvResources.h"

#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> bytesOf(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// Packs text with the packer program and returns the pack bytes (kept alive by the caller).
std::vector<unsigned char> packWithTool(const QvTestTempDir& dir, const std::string& text, const char* seed)
{
    qvTestWriteFile(dir / "in", text);
    const std::string tool = std::string(QV_TEST_BINARY_DIR) + "/helpers/qvres_pack";
    // EXPECT, not ASSERT: gtest's fatal assertions need a void function, so after a failed run the
    // code still goes on to read the output file.
    EXPECT_EQ(std::system((tool + " " + (dir / "in") + " " + (dir / "out") + " " + seed).c_str()), 0);
    return bytesOf(qvTestReadFile(dir / "out"));
}

} // namespace

TEST(QvResources, RawEntriesAreFoundByExactNameOnly)
{
    // Static because the registry keeps this pointer beyond the end of the test. The size of 7
    // passed below leaves out the terminating NUL.
    static const unsigned char page[] = "<html/>";
    QvResources* res = QvResources::instance();
    res->add(":/rtest/index.html", page, 7, 1234);
    const QvResourceData* entry = res->find(":/rtest/index.html");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->data, page); // raw data is not copied
    EXPECT_EQ(entry->size, 7);
    EXPECT_EQ(entry->lastModified, 1234);
    EXPECT_TRUE(res->contains(":/rtest/index.html"));
    EXPECT_FALSE(res->contains("/rtest/index.html"));

    // Neither a missing colon nor a doubled slash is normalised away. The hint in the message
    // names the first path component, here rtest.
    for (const char* miss : {"/rtest/index.html", ":/rtest//index.html"}) {
        const std::string out = stdoutOf([&] { EXPECT_EQ(res->find(miss), nullptr); });
        EXPECT_NE(out.find("QvResources::find: resource"), std::string::npos) << out;
        EXPECT_NE(out.find("qvres_rtest_init()"), std::string::npos) << out;
    }
    const std::string invalid = stdoutOf([&] { EXPECT_EQ(res->find(":/"), nullptr); });
    EXPECT_NE(invalid.find("QvResources::find: invalid res"), std::string::npos) << invalid;
}

TEST(QvResources, LaterRegistrationReplacesAndListIsByteOrdered)
{
    static const unsigned char one[] = "1", two[] = "22";
    QvResources* res = QvResources::instance();
    res->add(":/rorder/a", one, 1, 0);
    res->add(":/rorder/a", two, 2, 0);
    res->add(":/rorder/B", one, 1, 0);
    EXPECT_EQ(res->find(":/rorder/a")->size, 2);
    // The list also holds whatever other tests registered in this process, so only this prefix is
    // compared. Byte order puts B (0x42) before a (0x61), and the name added twice appears once.
    std::vector<std::string> mine;
    for (const std::string& name : res->resourcesList())
        if (name.rfind(":/rorder/", 0) == 0)
            mine.push_back(name);
    EXPECT_EQ(mine, (std::vector<std::string>{":/rorder/B", ":/rorder/a"}));
}

TEST(QvResources, PacksFromThePackerAreUnscrambledAndStored)
{
    QvTestTempDir dir;
    const std::string text(5000, 'x');
    std::vector<unsigned char> pack = packWithTool(dir, text + "tail", "0x9e3779b9");
    // A pack is a 20-byte header followed by a payload as long as the text: 20 + 5000 + 4 = 5024
    // bytes.
    ASSERT_EQ(pack.size(), 20 + text.size() + 4);
    EXPECT_EQ(std::memcmp(pack.data(), "QVRE\x01\x01", 6), 0);
    EXPECT_NE(std::memcmp(pack.data() + 20, text.data(), 16), 0); // payload is scrambled
    QvResources::instance()->add(":/rpack/big.txt", pack.data(), int(pack.size()), 99);
    std::fill(pack.begin(), pack.end(), 0); // the registry keeps its own copy of a pack
    const QvResourceData* entry = QvResources::instance()->find(":/rpack/big.txt");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->data), size_t(entry->size)), text + "tail");
    EXPECT_EQ(entry->lastModified, 99);
}

TEST(QvResources, DamagedPacksAreRefusedAndKeepTheEarlierEntry)
{
    QvTestTempDir dir;
    static const unsigned char old[] = "old";
    QvResources* res = QvResources::instance();
    res->add(":/rbad/x", old, 3, 0);

    std::vector<unsigned char> flipped = packWithTool(dir, "payload", "7");
    // Offset 22 is the third payload byte; the header stays intact, so the damage shows up only
    // when the content is checked.
    flipped[22] ^= 0x01;
    std::string out = stdoutOf([&] { res->add(":/rbad/x", flipped.data(), int(flipped.size()), 0); });
    EXPECT_NE(out.find("unpack failed (corrupted data), skip"), std::string::npos) << out;

    std::vector<unsigned char> shortLength = packWithTool(dir, "payload", "7");
    // Byte 8 belongs to the length in the header, which now disagrees with the seven payload bytes
    // present.
    shortLength[8] -= 1;
    out = stdoutOf([&] { res->add(":/rbad/x", shortLength.data(), int(shortLength.size()), 0); });
    EXPECT_NE(out.find("size mismatch, skip"), std::string::npos) << out;
    // Comparing pointers proves the original raw entry survived both refused packs.
    EXPECT_EQ(res->find(":/rbad/x")->data, old);
}

TEST(QvResources, EmptyPackAndShortMagicData)
{
    QvTestTempDir dir;
    std::vector<unsigned char> empty = packWithTool(dir, "", "1");
    ASSERT_EQ(empty.size(), 20u);
    // The header's last four bytes hold the checksum, low byte first: 0x811c9dc5, the hash of no
    // input at all.
    EXPECT_EQ(std::vector<unsigned char>(empty.begin() + 16, empty.end()),
        (std::vector<unsigned char>{0xc5, 0x9d, 0x1c, 0x81})); // FNV-1a offset basis
    QvResources::instance()->add(":/rempty/e", empty.data(), 20, 0);
    ASSERT_NE(QvResources::instance()->find(":/rempty/e"), nullptr);
    EXPECT_EQ(QvResources::instance()->find(":/rempty/e")->size, 0);

    // Starts like a pack but is one byte shorter than the header, so it is registered as raw data
    // and keeps its own address.
    static const unsigned char nineteen[19] = {'Q', 'V', 'R', 'E', 1, 1};
    QvResources::instance()->add(":/rempty/raw", nineteen, 19, 0);
    EXPECT_EQ(QvResources::instance()->find(":/rempty/raw")->data, nineteen);
}
