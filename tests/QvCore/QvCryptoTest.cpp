/*
 * Compares digests, message codes, key derivation and ciphers with fixed vectors and with
 * independent results from openssl and Python. Bytes are turned into hex before comparing, so a
 * mismatch can be read in the output. Refused input shows as an empty array from the one-shot
 * calls and as false from the context methods. Streaming objects are initialised or reset first,
 * then fed in pieces, and must give what the one-shot call gives.
 */
#include "QvCore/QvCrypto.h"

#include "TestOracle.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The script follows in single quotes for the shell, so the Python text itself may use just double
// quotes.
const std::string kPython = "/usr/bin/python3 -c ";

// The prefix keeps these files apart from those of other tests in the shared temporary directory.
std::string cryptoTempPath(const std::string& name) { return ::testing::TempDir() + "qvcrypto_" + name; }

QvByteArray repeated(int byte, int count)
{
    QvByteArray out;
    out.resize(count, static_cast<char>(byte));
    return out;
}

// One message with its expected digests in hex. An empty digest means that this algorithm is not
// checked for the message.
struct DigestVector
{
    std::string message;
    std::string md5;
    std::string sha256;
};

} // namespace

TEST(QvCrypto, DigestsMatchPublishedVectors)
{
    // RFC 1321 appendix A.5 and FIPS 180-4 examples; SHA-256 values of the RFC 1321 messages from the same standard.
    const std::vector<DigestVector> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", ""},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", ""},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", ""},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a", ""},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& v : vectors) {
        const QvByteArray message = str_toUtf8(v.message);
        if (!v.md5.empty()) {
            // MD5 is reached in three ways that must agree: the call that fills a 16-byte buffer,
            // the general hash call, and the general call with a number outside the enumeration.
            unsigned char out[16];
            QvCrypto::MD5(message.constData(), message.size(), out);
            EXPECT_EQ(qvTestHex(QvByteArray(reinterpret_cast<char*>(out), 16)), v.md5) << v.message;
            EXPECT_EQ(qvTestHex(QvCrypto::hash(QvCrypto::HashMd5, message)), v.md5) << v.message;
            EXPECT_EQ(qvTestHex(QvCrypto::hash(QvCrypto::HashAlgorithm(7), message)), v.md5)
                << "any other value selects MD5";
        }
        if (!v.sha256.empty()) {
            EXPECT_EQ(qvTestHex(QvCrypto::sha256(message)), v.sha256) << v.message;
            EXPECT_EQ(qvTestHex(QvCrypto::hash(QvCrypto::HashSha256, message.constData(), message.size())), v.sha256)
                << v.message;
        }
    }
    // A null pointer with size 0 is a valid empty message and yields a full digest, while a
    // negative size is refused with an empty array.
    EXPECT_EQ(QvCrypto::sha256(nullptr, 0).size(), 32) << "no data is the empty message, not a failure";
    EXPECT_EQ(qvTestHex(QvCrypto::hash(QvCrypto::HashMd5, nullptr, 0)), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_TRUE(QvCrypto::hash(QvCrypto::HashSha256, "x", -1).isEmpty());
}

TEST(QvCrypto, StreamingDigestsAgreeWithOneShotAcrossBlockEdges)
{
    const QvByteArray million(std::string(1000000, 'a').data(), 1000000);
    QvCrypto::QvSha256 digest;
    QvCrypto::MD5_CTX md5;
    QvCrypto::MD5_Init(&md5);
    // Uneven pieces cross the 64-byte block edges in every way.
    for (int pos = 0, step = 1; pos < million.size(); pos += step, step = step % 131 + 7) {
        // The step grows 1, 8, 15 and so on up to 134, then wraps to 134 % 131 + 7 = 10, and never
        // exceeds 137. Pieces are thus shorter than a block, longer than one, or longer than two.
        // min clips the last piece to the data that is left.
        const int len = std::min(step, million.size() - pos);
        digest.update(million.constData() + pos, len);
        QvCrypto::MD5_Update(&md5, million.constData() + pos, len);
    }
    EXPECT_EQ(qvTestHex(digest.final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    unsigned char out[16];
    QvCrypto::MD5_Final(out, &md5);
    EXPECT_EQ(qvTestHex(QvByteArray(reinterpret_cast<char*>(out), 16)), "7707d6ae4e027c70eea2a935c2296f21");
    // The context holds state derived from the message, so it must be all zero after the final
    // call. It needs MD5_Init before it can be used again.
    const QvCrypto::MD5_CTX zero{};
    EXPECT_EQ(std::memcmp(&md5, &zero, sizeof md5), 0) << "final wipes the context";

    // reset makes the object usable after final, with nothing left over from the million bytes.
    digest.reset();
    digest.update(str_toUtf8("abc"));
    EXPECT_EQ(qvTestHex(digest.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // With a null context or a null output these calls must simply return. There is no result to
    // compare; a crash would be the failure.
    QvCrypto::MD5_Init(nullptr);
    QvCrypto::MD5_Update(nullptr, "a", 1);
    QvCrypto::MD5_Final(nullptr, &md5);
}

TEST(QvCrypto, HmacMatchesRfc4231)
{
    struct Case
    {
        QvByteArray key;
        QvByteArray data;
        std::string mac;
    };
    // Keys of 4, 20 and 25 bytes fit the 64-byte block of SHA-256 and are padded with zeros. Keys
    // of 131 bytes do not fit and are replaced by their digest first, so both paths are covered.
    const std::vector<Case> cases = {
        {repeated(0x0b, 20), str_toUtf8("Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {str_toUtf8("Jefe"), str_toUtf8("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {qvTestFromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
            "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated(0xaa, 131), str_toUtf8("Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated(0xaa, 131),
            str_toUtf8(
                "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
                "to be hashed before being used by the HMAC algorithm."),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qvTestHex(QvCrypto::hmacSha256(c.key, c.data)), c.mac);
    // A negative size is refused, but an absent key and message count as empty and still give a
    // 32-byte code.
    EXPECT_TRUE(QvCrypto::hmacSha256("k", -1, "d", 1).isEmpty());
    EXPECT_EQ(QvCrypto::hmacSha256(nullptr, 0, nullptr, 0).size(), 32);
}

TEST(QvCrypto, Pbkdf2MatchesVectorsAndOpenssl)
{
    // RFC 7914 section 11.
    EXPECT_EQ(qvTestHex(QvCrypto::pbkdf2HmacSha256("passwd", 6, "salt", 4, 1, 64)),
        "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
        "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // SHA-256 yields 32 bytes per derived block, so 40 bytes need a second block of which 8 are
    // used. The 64 bytes above are exactly two full blocks.
    const std::string expected = QvTestOracle::run(
        "openssl kdf -keylen 40 -kdfopt digest:SHA256 -kdfopt pass:secret -kdfopt salt:NaCl -kdfopt iter:1000 PBKDF2");
    std::string oracle;
    // openssl prints upper-case pairs separated by colons, so these are brought to the plain
    // lower-case form. The cast matters because tolower is undefined for negative char values.
    for (char ch : expected)
        if (ch != ':')
            oracle += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(qvTestHex(QvCrypto::pbkdf2HmacSha256("secret", 6, "NaCl", 4, 1000, 40)), oracle);

    // The iteration count and the output length must be at least 1, and neither input length may
    // be negative. These four calls break one of the rules each.
    EXPECT_TRUE(QvCrypto::pbkdf2HmacSha256("p", 1, "s", 1, 0, 32).isEmpty());
    EXPECT_TRUE(QvCrypto::pbkdf2HmacSha256("p", 1, "s", 1, 1, 0).isEmpty());
    EXPECT_TRUE(QvCrypto::pbkdf2HmacSha256("p", -1, "s", 1, 1, 32).isEmpty());
    EXPECT_TRUE(QvCrypto::pbkdf2HmacSha256("p", 1, "s", -1, 1, 32).isEmpty());
}

TEST(QvCrypto, AesCbcMatchesOpensslAndRoundTrips)
{
    const QvByteArray key = QvTestOracle::pattern(32, 5);
    const QvByteArray iv = QvTestOracle::pattern(16, 6);
    const std::string in = cryptoTempPath("cbc.in"), out = cryptoTempPath("cbc.out");
    // The sizes sit on and around the 16-byte block edge, where the padding changes.
    for (int size : {0, 1, 15, 16, 17, 100}) {
        const QvByteArray plain = QvTestOracle::pattern(size, size + 11);
        qvTestWriteFile(in, plain);
        // With -K and -iv openssl uses the raw key and writes no salt header, so its file can be
        // compared byte for byte.
        QvTestOracle::run(
            "openssl enc -aes-256-cbc -K " + qvTestHex(key) + " -iv " + qvTestHex(iv) + " -in " + in + " -out " + out);
        const QvByteArray sealed = QvCrypto::aes256CbcEncrypt(key, iv, plain);
        // Padding adds at least one byte, so a full block grows by another: 15 gives 16, 16 gives
        // 32, and an empty message gives 16.
        EXPECT_EQ(sealed.size(), (size / 16 + 1) * 16);
        EXPECT_EQ(qvTestHex(sealed), qvTestHex(qvTestReadBytes(out))) << size;
        // For size 0 the opened result is empty, which is also the form of a refusal, so the
        // result alone does not tell the two apart.
        EXPECT_EQ(qvTestHex(QvCrypto::aes256CbcDecrypt(key, iv, sealed)), qvTestHex(plain)) << size;
    }
    // In turn: a short key, a short IV, data that is no whole number of blocks, a short key when
    // opening, and no data at all. Valid CBC data has at least the one padding block.
    EXPECT_TRUE(QvCrypto::aes256CbcEncrypt(key.left(31), iv, str_toUtf8("x")).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256CbcEncrypt(key, iv.left(15), str_toUtf8("x")).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256CbcDecrypt(key, iv, QvTestOracle::pattern(15)).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256CbcDecrypt(key.left(31), iv, QvTestOracle::pattern(16)).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256CbcDecrypt(key, iv, QvByteArray()).isEmpty());
}

TEST(QvCrypto, AesCbcRefusesEveryMalformedPadding)
{
    const QvByteArray key = QvTestOracle::pattern(32, 8);
    const QvByteArray iv = QvTestOracle::pattern(16, 9);
    const std::string in = cryptoTempPath("pad.in"), out = cryptoTempPath("pad.out");
    struct Case
    {
        std::string lastBlock;
        bool valid;
    };
    // Raw last blocks encrypted without padding by openssl, then opened by us.
    const std::vector<Case> cases = {
        {"41414141414141414141414141414100", false},
        {"41414141414141414141414141414111", false},
        {"414141414141414141414141414141ff", false},
        {"41414141414141414141414141020303", false},
        {"41414141414141414141414141414101", true},
        {"41414141414141414141414141030303", true},
        {"10101010101010101010101010101010", true},
        {"11101010101010101010101010101010", false},
    };
    for (const auto& c : cases) {
        // A normal block goes in front, so even the case with 16 padding bytes opens to 16 bytes
        // and cannot be mistaken for a refusal.
        QvByteArray plain = QvTestOracle::pattern(16, 3);
        plain.append(qvTestFromHex(c.lastBlock));
        qvTestWriteFile(in, plain);
        // -nopad makes openssl encrypt the last block as it stands, malformed padding included.
        QvTestOracle::run("openssl enc -aes-256-cbc -nopad -K " + qvTestHex(key) + " -iv " + qvTestHex(iv) + " -in "
            + in + " -out " + out);
        const QvByteArray opened = QvCrypto::aes256CbcDecrypt(key, iv, qvTestReadBytes(out));
        if (c.valid) {
            // The plain text is 32 bytes, so index 31 holds the padding length; a value of 3
            // leaves 29 bytes.
            const int pad = static_cast<unsigned char>(plain.constData()[31]);
            EXPECT_EQ(qvTestHex(opened), qvTestHex(plain.left(32 - pad))) << c.lastBlock;
        } else {
            EXPECT_TRUE(opened.isEmpty()) << c.lastBlock;
        }
    }
}

TEST(QvCrypto, AeadCiphersMatchPythonCryptography)
{
    const QvByteArray key = QvTestOracle::pattern(32, 21);
    const QvByteArray nonce = QvTestOracle::pattern(12, 22);
    const QvByteArray aad = str_toUtf8("header");
    for (int size : {0, 1, 16, 33, 1000}) {
        const QvByteArray plain = QvTestOracle::pattern(size, size + 1);
        // Each value is quoted because size 0 gives an empty string. Without quotes the shell
        // would drop it and the script would receive three values in place of four.
        const std::string args =
            "'" + qvTestHex(key) + "' '" + qvTestHex(nonce) + "' '" + qvTestHex(plain) + "' '" + qvTestHex(aad) + "'";
        const std::string script = "'import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM, "
                                   "ChaCha20Poly1305 as C; k, n, p, a = (bytes.fromhex(x) for x in sys.argv[1:]); "
                                   "print(AESGCM(k).encrypt(n, p, a).hex(), C(k).encrypt(n, p, a).hex())' ";
        const std::string expected = QvTestOracle::run(kPython + script + args);
        const QvByteArray gcm = QvCrypto::aes256GcmEncrypt(key, nonce, plain, aad);
        // The argument order differs: here the additional data comes before the plain text, and in
        // the GCM call after it. Both have the same type, so a swap would still compile.
        const QvByteArray chacha = QvCrypto::QvChaCha20Poly1305::encrypt(key, nonce, aad, plain);
        // The script prints both results on one line with a space between, so a single comparison
        // checks both ciphers.
        EXPECT_EQ(qvTestHex(gcm) + " " + qvTestHex(chacha), expected) << size;
        // The cipher text is as long as the plain text, and the 16-byte tag follows it.
        EXPECT_EQ(gcm.size(), size + 16);
        EXPECT_EQ(qvTestHex(QvCrypto::aes256GcmDecrypt(key, nonce, gcm, aad)), qvTestHex(plain));
        EXPECT_EQ(qvTestHex(QvCrypto::QvChaCha20Poly1305::decrypt(key, nonce, aad, chacha)), qvTestHex(plain));
    }
}

TEST(QvCrypto, AeadOpeningRefusesAnyAlteration)
{
    const QvByteArray key = QvTestOracle::pattern(32, 31);
    const QvByteArray nonce = QvTestOracle::pattern(12, 32);
    const QvByteArray aad = str_toUtf8("aad");
    const QvByteArray plain = QvTestOracle::pattern(40, 33);
    const QvByteArray gcm = QvCrypto::aes256GcmEncrypt(key, nonce, plain, aad);
    const QvByteArray chacha = QvCrypto::QvChaCha20Poly1305::encrypt(key, nonce, aad, plain);
    // The sealed data is 40 + 16 = 56 bytes, or 448 bits, which gives 35 altered copies. A step of
    // 13 shares no factor with 8, so the flips move through all bit positions in a byte. Flips
    // from bit 320 on hit the tag, the earlier ones the cipher text.
    for (int bit = 0; bit < gcm.size() * 8; bit += 13) {
        QvByteArray g = gcm, c = chacha;
        // Bit 13, for example, is bit 5 of byte 1. Both results have the same size, so one index
        // serves both.
        g.data()[bit / 8] ^= char(1 << (bit % 8));
        c.data()[bit / 8] ^= char(1 << (bit % 8));
        EXPECT_TRUE(QvCrypto::aes256GcmDecrypt(key, nonce, g, aad).isEmpty()) << bit;
        EXPECT_TRUE(QvCrypto::QvChaCha20Poly1305::decrypt(key, nonce, aad, c).isEmpty()) << bit;
    }
    // The additional data is not part of the sealed bytes, yet the tag covers it: changing it or
    // leaving it out must fail just like a wrong key.
    QvByteArray otherAad = aad;
    otherAad.data()[0] ^= 1;
    EXPECT_TRUE(QvCrypto::aes256GcmDecrypt(key, nonce, gcm, otherAad).isEmpty());
    EXPECT_TRUE(QvCrypto::QvChaCha20Poly1305::decrypt(key, nonce, otherAad, chacha).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256GcmDecrypt(key, nonce, gcm, QvByteArray()).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256GcmDecrypt(QvTestOracle::pattern(32, 99), nonce, gcm, aad).isEmpty());
}

TEST(QvCrypto, AeadSizeRules)
{
    const QvByteArray key = QvTestOracle::pattern(32, 41);
    const QvByteArray nonce = QvTestOracle::pattern(12, 42);
    // An empty IV is refused: silently using zeros would repeat the nonce across messages.
    EXPECT_TRUE(QvCrypto::aes256GcmEncrypt(key, QvByteArray(), str_toUtf8("data"), QvByteArray()).isEmpty());
    EXPECT_TRUE(QvCrypto::aes256GcmDecrypt(key, QvByteArray(), QvTestOracle::pattern(32), QvByteArray()).isEmpty());
    // 16 bytes would be a valid key for AES-128, but this call demands the 32 bytes of AES-256.
    EXPECT_TRUE(QvCrypto::aes256GcmEncrypt(key.left(16), nonce, str_toUtf8("data"), QvByteArray()).isEmpty());
    // Data shorter than the 16-byte tag cannot be a sealed message.
    EXPECT_TRUE(QvCrypto::aes256GcmDecrypt(key, nonce, QvTestOracle::pattern(15), QvByteArray()).isEmpty());
    // GCM takes IV lengths other than 12, and the size is 4 data bytes plus a 16-byte tag.
    // ChaCha20-Poly1305 below insists on a nonce of 12.
    EXPECT_EQ(
        QvCrypto::aes256GcmEncrypt(key, QvTestOracle::pattern(16, 1), str_toUtf8("data"), QvByteArray()).size(), 20)
        << "other IV lengths";

    EXPECT_TRUE(QvCrypto::QvChaCha20Poly1305::encrypt(key, nonce.left(11), QvByteArray(), str_toUtf8("x")).isEmpty());
    EXPECT_TRUE(QvCrypto::QvChaCha20Poly1305::encrypt(key.left(31), nonce, QvByteArray(), str_toUtf8("x")).isEmpty());
    EXPECT_TRUE(QvCrypto::QvChaCha20Poly1305::decrypt(key, nonce, QvByteArray(), QvTestOracle::pattern(15)).isEmpty());
    // An empty message seals to its tag alone, and opening that gives an empty array, the same as
    // a refusal. The open method of a kept context returns a bool and does tell them apart.
    const QvByteArray tagOnly = QvCrypto::QvChaCha20Poly1305::encrypt(key, nonce, QvByteArray(), QvByteArray());
    EXPECT_EQ(tagOnly.size(), 16);
    EXPECT_TRUE(QvCrypto::QvChaCha20Poly1305::decrypt(key, nonce, QvByteArray(), tagOnly).isEmpty());
}

// One kept context per direction seals and opens record after record exactly as the one-shot
// calls do, and a forged record neither adds bytes nor spoils the next one.
TEST(QvCrypto, ChaCha20PolyKeptContextMatchesOneShotRecordAfterRecord)
{
    const QvByteArray key = QvTestOracle::pattern(32, 51);
    // The direction is fixed at init, true for sealing and false for opening, so two objects are
    // needed.
    QvCrypto::QvChaCha20Poly1305 sealer, opener;
    ASSERT_TRUE(sealer.init(key, true));
    ASSERT_TRUE(opener.init(key, false));
    // The text placed in front shows that open appends to its output and does not replace it.
    QvByteArray opened = str_toUtf8("kept:");
    std::string expected = "kept:";
    int counter = 0;
    // The sizes include an empty record and lie on and around the 64-byte key stream block; the
    // last one spans many blocks.
    for (int size : {0, 1, 16, 63, 64, 65, 1000, 70000}) {
        // The counter gives each record a nonce of its own. Under one key a nonce must not repeat,
        // or two records would share their key stream.
        const QvByteArray nonce = QvTestOracle::pattern(12, 60 + counter++);
        const QvByteArray aad = QvTestOracle::pattern(4, size % 7);
        const QvByteArray plain = QvTestOracle::pattern(size, 52);
        // Sealed where it lies, the tag right behind it, as a packet record is.
        QvByteArray record = plain;
        // Room for the tag is added before the pointers are taken, since growing the array may
        // move its bytes.
        record.appendUnset(16);
        ASSERT_TRUE(sealer.seal(
            nonce.constData(), aad.constData(), aad.size(), record.data(), plain.size(), record.data() + plain.size()));
        EXPECT_EQ(qvTestHex(record), qvTestHex(QvCrypto::QvChaCha20Poly1305::encrypt(key, nonce, aad, plain))) << size;

        QvByteArray forged = record;
        // The last byte belongs to the tag, so the cipher text is intact and just the tag
        // comparison can fail. Nothing may be added to the output then, and the true record must
        // still open with the same context right after.
        forged.data()[forged.size() - 1] ^= 1;
        EXPECT_FALSE(
            opener.open(nonce.constData(), aad.constData(), aad.size(), forged.constData(), forged.size(), &opened));
        EXPECT_EQ(std::string(opened.constData(), opened.size()), expected) << size;
        ASSERT_TRUE(
            opener.open(nonce.constData(), aad.constData(), aad.size(), record.constData(), record.size(), &opened))
            << size;
        expected.append(plain.constData(), plain.size());
        EXPECT_EQ(std::string(opened.constData(), opened.size()), expected) << size;
    }

    const QvByteArray nonce = QvTestOracle::pattern(12, 1);
    QvByteArray out;
    // One byte of plain text and room for a 16-byte tag, the smallest buffer for a record that is
    // not empty.
    char one[1 + 16] = {'x'};
    EXPECT_FALSE(opener.seal(nonce.constData(), nullptr, 0, one, 1, one + 1)) << "an opener does not seal";
    EXPECT_FALSE(sealer.open(nonce.constData(), nullptr, 0, QvTestOracle::pattern(17).constData(), 17, &out));
    EXPECT_FALSE(opener.open(nonce.constData(), nullptr, 0, QvTestOracle::pattern(15).constData(), 15, &out))
        << "shorter than a tag";
    QvCrypto::QvChaCha20Poly1305 unkeyed;
    // A refused key leaves the object without a usable context, and sealing with it must return
    // false.
    EXPECT_FALSE(unkeyed.init(key.left(31), true));
    EXPECT_FALSE(unkeyed.seal(nonce.constData(), nullptr, 0, one, 1, one + 1));
    // The failed open calls above shared this output and must not have added to it.
    EXPECT_TRUE(out.isEmpty());
}

TEST(QvCrypto, ChaCha20PolyMatchesRfc8439Tag)
{
    // RFC 8439 section 2.8.2.
    QvByteArray key;
    for (int i = 0x80; i <= 0x9f; ++i)
        key.push_back(static_cast<char>(i));
    const QvByteArray nonce = qvTestFromHex("070000004041424344454647");
    const QvByteArray aad = qvTestFromHex("50515253c0c1c2c3c4c5c6c7");
    const QvByteArray plain =
        str_toUtf8("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                   "the future, sunscreen would be it.");
    const QvByteArray sealed = QvCrypto::QvChaCha20Poly1305::encrypt(key, nonce, aad, plain);
    ASSERT_EQ(sealed.size(), plain.size() + 16);
    // -1 as the length takes everything up to the end, which here is the 16-byte tag behind the
    // cipher text.
    EXPECT_EQ(qvTestHex(sealed.mid(plain.size(), -1)), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(qvTestHex(sealed.left(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
}

TEST(QvCrypto, ChaCha20KeyStream)
{
    // RFC 8439 appendix A.2 test vector 1: zero key and nonce, block counter 0.
    QvByteArray zeros;
    zeros.resize(64);
    const QvByteArray zeroKey = QvByteArray(zeros.constData(), 32);
    const QvByteArray zeroNonce = QvByteArray(zeros.constData(), 12);
    // The cipher XORs its key stream into the data, so zero bytes as input bring out the key
    // stream itself, here its first 64-byte block.
    EXPECT_EQ(qvTestHex(QvCrypto::QvChaCha20::crypt(zeroKey, zeroNonce, zeros)),
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");

    const QvByteArray key = QvTestOracle::pattern(32, 51);
    const QvByteArray nonce = QvTestOracle::pattern(12, 52);
    const QvByteArray plain = QvTestOracle::pattern(16, 53);
    QvCrypto::QvChaCha20 stream;
    ASSERT_TRUE(stream.init(key, nonce));
    QvByteArray pieces = plain;
    // Both pieces lie within one 64-byte block. The second call must go on at byte 10 of the key
    // stream; starting again would give other bytes than the one-shot call.
    stream.cryptInPlace(pieces.data(), 10);
    stream.cryptInPlace(pieces.data() + 10, 6);
    EXPECT_EQ(qvTestHex(pieces), qvTestHex(QvCrypto::QvChaCha20::crypt(key, nonce, plain)));
    EXPECT_EQ(qvTestHex(QvCrypto::QvChaCha20::crypt(key, nonce, pieces)), qvTestHex(plain))
        << "decrypting is the same operation";

    QvCrypto::QvChaCha20 moved = std::move(stream);
    QvByteArray untouched = plain;
    // With no context the call leaves the data as it was and returns no error, so a caller must
    // not take the bytes for encrypted.
    stream.cryptInPlace(untouched);
    EXPECT_EQ(qvTestHex(untouched), qvTestHex(plain)) << "a moved-from stream has no context";
    // The moved object carries the position after 16 bytes. init sets it back to the start, which
    // is why the result equals the one-shot call again.
    ASSERT_TRUE(moved.init(key, nonce));
    QvByteArray again = plain;
    moved.cryptInPlace(again);
    EXPECT_EQ(qvTestHex(again), qvTestHex(QvCrypto::QvChaCha20::crypt(key, nonce, plain)));

    EXPECT_FALSE(stream.init(key, nonce.left(11)));
    EXPECT_TRUE(QvCrypto::QvChaCha20::crypt(key.left(31), nonce, plain).isEmpty());
}

TEST(QvCrypto, FileDigestsMatchOpenssl)
{
    const std::string path = cryptoTempPath("file.bin");
    qvTestWriteFile(path, QvTestOracle::pattern(200000, 61));
    // With -r openssl prints the digest before the file name, and cut keeps just the hex digits:
    // 64 for SHA-256 and 32 for MD5.
    EXPECT_EQ(qvTestHex(QvCrypto::hashFile(QvCrypto::HashSha256, path)),
        QvTestOracle::run("openssl dgst -sha256 -r " + path + " | cut -c1-64"));
    EXPECT_EQ(qvTestHex(QvCrypto::hashFile(QvCrypto::HashMd5, path)),
        QvTestOracle::run("openssl dgst -md5 -r " + path + " | cut -c1-32"));
    EXPECT_EQ(qvTestHex(QvCrypto::hashFileFast(QvCrypto::HashMd5, path)),
        qvTestHex(QvCrypto::hashFile(QvCrypto::HashMd5, path)))
        << "small files are hashed whole";
    // A file that cannot be opened gives an empty array from both calls.
    EXPECT_TRUE(QvCrypto::hashFile(QvCrypto::HashSha256, cryptoTempPath("missing")).isEmpty());
    EXPECT_TRUE(QvCrypto::hashFileFast(QvCrypto::HashSha256, cryptoTempPath("missing")).isEmpty());
}

TEST(QvCrypto, FastFileDigestSamplesLargeFiles)
{
    const std::string path = cryptoTempPath("large.bin");
    const int limit = 8 * 1024 * 1024;
    // One byte more than the limit is made so that the file can be cut to exactly 8 MiB. At that
    // size the fast digest still covers the whole file, and sampling starts one byte later.
    QvByteArray data = QvTestOracle::pattern(limit + 1, 71);
    qvTestWriteFile(path, data.left(limit));
    EXPECT_EQ(qvTestHex(QvCrypto::hashFileFast(QvCrypto::HashSha256, path)),
        qvTestHex(QvCrypto::hashFile(QvCrypto::HashSha256, path)));

    // For 8388609 bytes the six blocks start at 0, 1677721, 3355443, 5033165, 6710887 and 8323073,
    // the last being the size minus 65536. The offsets use integer division and the order counts,
    // since the blocks are joined before hashing.
    for (int size : {limit + 1, limit + 123457}) {
        data = QvTestOracle::pattern(size, 72);
        qvTestWriteFile(path, data);
        // Six 64 KiB blocks: the start, four fifths and the end.
        const std::string script =
            "'import sys, hashlib; d = open(sys.argv[1], \"rb\").read(); s = len(d); B = 65536; "
            "offs = [0] + [k * s // 5 if k * s // 5 + B - 1 < s else s - B for k in range(1, 5)] "
            "+ [s - B]; print(hashlib.sha256(b\"\".join(d[o:o + B] for o in offs)).hexdigest())' ";
        EXPECT_EQ(
            qvTestHex(QvCrypto::hashFileFast(QvCrypto::HashSha256, path)), QvTestOracle::run(kPython + script + path))
            << size;
        // A sampled digest is not the file's real one, so it can be compared just with other fast
        // digests. Bytes outside the six blocks do not influence it.
        EXPECT_NE(qvTestHex(QvCrypto::hashFileFast(QvCrypto::HashSha256, path)),
            qvTestHex(QvCrypto::hashFile(QvCrypto::HashSha256, path)));
    }
}
