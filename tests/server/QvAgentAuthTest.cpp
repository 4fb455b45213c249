/*
 * Checks password hashes, token hashes, random values, token comparison and the session cookie
 * against results worked out elsewhere. Expected keys come from openssl and node, expected digests
 * from sha256sum, and cookie headers are written out in full, so the code under test is not its
 * own judge. The small helpers run those programs and bring their output into the lower-case hex
 * that the functions return. The tests do not build on each other, but one swaps the random source
 * for the whole process and has to put it back before it ends.
 */
#include "server/QvAgentAuth.h"

#include "QvHttpServer/QvHttpCookie.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// Starts from status -1, so a run that leaves it unset counts as failed too. The failure is
// recorded without stopping the test; the output still goes back to the caller, whose comparison
// then fails as well.
std::string ran(const std::string& command)
{
    int status = -1;
    const std::string out = qvTestRun(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

// PBKDF2-HMAC-SHA256, 60000 rounds, 32 bytes, from openssl: lower-case hex.
std::string opensslKey(const std::string& password, const std::string& saltHex)
{
    // The salt goes in as hexsalt, so openssl reads the 16 bytes behind the 32 digits and not the
    // digits as text. The password is quoted for the shell because one test password has blanks at
    // both ends.
    std::string out = ran("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt " + qvTestShellQuote("pass:" + password)
        + " -kdfopt hexsalt:" + saltHex + " -kdfopt iter:60000 PBKDF2");
    // openssl prints upper-case pairs with colons and a line end: "0A:1B\n" becomes "0A1B" here
    // and "0a1b" in the next step, the form the hashes are compared in.
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ':' || c == '\n'; }), out.end());
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// With node -e there is no script path in process.argv, so a[1] is the password and a[2] the salt.
// The script writes without a line end, which is why the result needs no trimming.
std::string nodeKey(const std::string& password, const std::string& saltHex)
{
    const std::string script = "const c = require('crypto'), a = process.argv;"
                               "process.stdout.write(c.pbkdf2Sync(a[1], Buffer.from(a[2], 'hex'), 60000, 32, "
                               "'sha256').toString('hex'))";
    return ran("node -e " + qvTestShellQuote(script) + " " + qvTestShellQuote(password) + " " + saltHex);
}

// An empty text passes as well, so callers check the length separately.
bool lowerHex(const std::string& text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Stands in for a random source that fails: it leaves the buffer untouched and reports false.
bool failingSource(unsigned char*, size_t) { return false; }

} // namespace

// The 200-character password is longer than the 64-byte block of SHA-256, which HMAC treats
// differently: such a key is hashed first.
TEST(QvAgentAuth, PasswordHashesMatchOpensslAndNode)
{
    // Plain ASCII, UTF-8 with surrounding blanks (kept as sent), and a long one.
    for (const std::string& password : {std::string("hunter2"), std::string(" 密码 pass "), std::string(200, 'p')}) {
        std::string salt;
        std::string hash;
        ASSERT_TRUE(qvAuthHashPassword(password, salt, hash));
        EXPECT_EQ(salt.size(), 32u);
        EXPECT_TRUE(lowerHex(salt)) << salt;
        EXPECT_EQ(hash, opensslKey(password, salt)) << password;
        EXPECT_EQ(hash, nodeKey(password, salt)) << password;
        EXPECT_TRUE(qvAuthVerifyPassword(password, salt, hash));
        // The key is derived from the salt's bytes, and "AB" and "ab" are the same byte, so the
        // case of the digits must not matter. The hash itself is compared strictly, as the next
        // test shows.
        std::string upperSalt = salt;
        std::transform(upperSalt.begin(), upperSalt.end(), upperSalt.begin(), ::toupper);
        EXPECT_TRUE(qvAuthVerifyPassword(password, upperSalt, hash)) << "the salt is read in either case";
    }
}

TEST(QvAgentAuth, VerifyRefusesWhatDoesNotMatch)
{
    const std::string salt = "00112233445566778899aabbccddeeff";
    // The reference hash comes from openssl, so verification is tested apart from
    // qvAuthHashPassword.
    const std::string hash = opensslKey("right", salt);
    EXPECT_TRUE(qvAuthVerifyPassword("right", salt, hash));
    std::string upperHash = hash;
    std::transform(upperHash.begin(), upperHash.end(), upperHash.begin(), ::toupper);
    struct Case
    {
        const char* what;
        std::string password, salt, hash;
    };
    // Each case spoils one of the three inputs and keeps the other two right. Dropping a digit
    // leaves a salt of 31, which is no whole number of bytes, while "zz" keeps the length at 32
    // and breaks the digits.
    const Case cases[] = {
        {"wrong password", "wrong", salt, hash},
        {"password with a trailing blank", "right ", salt, hash},
        {"empty password", "", salt, hash},
        {"empty salt", "right", "", hash},
        {"empty hash", "right", salt, ""},
        {"odd salt", "right", salt.substr(1), hash},
        {"salt not hex", "right", "zz" + salt.substr(2), hash},
        {"hash in upper case", "right", salt, upperHash},
        {"hash one digit short", "right", salt, hash.substr(1)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(qvAuthVerifyPassword(c.password, c.salt, c.hash)) << c.what;
    for (const char* password : {"", "right", "x"})
        EXPECT_FALSE(qvAuthVerifyAbsentUser(password)) << password;
}

TEST(QvAgentAuth, HashingGivesFreshSalts)
{
    // The word "kept" marks both outputs: a refused call has to leave them as they were. The same
    // marker serves below when the random source fails.
    std::string salt = "kept";
    std::string hash = "kept";
    EXPECT_FALSE(qvAuthHashPassword("", salt, hash));
    EXPECT_EQ(salt + hash, "keptkept");
    std::string salt1, hash1, salt2, hash2;
    ASSERT_TRUE(qvAuthHashPassword("same", salt1, hash1));
    ASSERT_TRUE(qvAuthHashPassword("same", salt2, hash2));
    EXPECT_NE(salt1, salt2);
    EXPECT_NE(hash1, hash2);
    EXPECT_TRUE(qvAuthVerifyPassword("same", salt2, hash2));
}

TEST(QvAgentAuth, TokenHashesMatchSha256sum)
{
    // An empty token gives an empty hash and not the digest of empty input. The chat store refuses
    // an empty hash, so a missing cookie value cannot find a session.
    EXPECT_EQ(qvAuthHashToken(""), "");
    const std::string token = qvAuthRandomToken(32);
    std::string upper = token;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& text : {token, upper, std::string("a b\"'$")}) {
        // printf %s adds no line end, which would change the digest. sha256sum prints the file
        // name after the digest, so just the first 64 characters are kept.
        const std::string expected = ran("printf %s " + qvTestShellQuote(text) + " | sha256sum").substr(0, 64);
        EXPECT_EQ(qvAuthHashToken(text), expected) << text;
    }
    EXPECT_NE(qvAuthHashToken(token), qvAuthHashToken(upper));
}

TEST(QvAgentAuth, RandomValuesHaveTheirLengthsAndFailClosed)
{
    // Pairs of bytes asked for and characters expected, two per byte. Zero and negative counts
    // fall back to 32 bytes, and 100 is cut to 64 bytes, hence 128 characters.
    const std::pair<int, size_t> tokens[] = {{0, 64}, {-1, 64}, {16, 32}, {64, 128}, {100, 128}, {1, 2}};
    for (const auto& [bytes, length] : tokens) {
        const std::string token = qvAuthRandomToken(bytes);
        EXPECT_EQ(token.size(), length) << bytes;
        EXPECT_TRUE(lowerHex(token)) << token;
    }
    EXPECT_EQ(qvAuthRandomPassword(0).size(), 24u);
    EXPECT_EQ(qvAuthRandomPassword(-3).size(), 24u);
    EXPECT_EQ(qvAuthRandomPassword(8).size(), 16u);
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i)
        seen.insert(qvAuthRandomToken(16));
    EXPECT_EQ(seen.size(), 50u);

    // The source is shared by the process. The checks up to its reset use EXPECT, so a failing one
    // does not leave the test early with the broken source still installed.
    qvAuthSetRandomSource(&failingSource);
    EXPECT_EQ(qvAuthRandomToken(32), "");
    EXPECT_EQ(qvAuthRandomPassword(0), "");
    std::string salt = "kept";
    std::string hash = "kept";
    EXPECT_FALSE(qvAuthHashPassword("pw", salt, hash)) << "no salt, no hash";
    EXPECT_EQ(salt + hash, "keptkept");
    qvAuthSetRandomSource(nullptr);
    EXPECT_EQ(qvAuthRandomToken(32).size(), 64u);
}

TEST(QvAgentAuth, TokenEqualsComparesEveryByte)
{
    EXPECT_TRUE(qvAuthTokenEquals("", ""));
    EXPECT_TRUE(qvAuthTokenEquals("abc", "abc"));
    EXPECT_FALSE(qvAuthTokenEquals("abc", "abd"));
    EXPECT_FALSE(qvAuthTokenEquals("abc", "xbc"));
    EXPECT_FALSE(qvAuthTokenEquals("abc", "abcd"));
    EXPECT_FALSE(qvAuthTokenEquals("", "a"));
    // Both texts hold a zero byte in the middle and differ behind it; a comparison that stopped
    // there, as strcmp does, would call them equal.
    EXPECT_FALSE(qvAuthTokenEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(QvAgentAuth, SessionCookieBytes)
{
    EXPECT_EQ(qvAuthCookieName(), "qv_user");
    EXPECT_EQ(qvAuthCookieDays(), 30);
    // Zero or negative days mean the default of 30: 30 * 86400 = 2592000 seconds. Seven days give
    // 604800. The flag decides whether Secure is written.
    EXPECT_EQ(qvAuthLoginCookie("t0k", true, 0).toHeaderValue(),
        "qv_user=t0k; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
    EXPECT_EQ(qvAuthLoginCookie("t0k", false, -2).toHeaderValue(),
        "qv_user=t0k; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict");
    EXPECT_EQ(qvAuthLoginCookie("t0k", true, 7).toHeaderValue(),
        "qv_user=t0k; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");
    // A browser drops a cookie when it gets the same name and path with Max-Age=0, so these must
    // stay equal to those of the login cookie.
    EXPECT_EQ(qvAuthClearCookie(false).toHeaderValue(), "qv_user=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_EQ(
        qvAuthClearCookie(true).toHeaderValue(), "qv_user=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

TEST(QvAgentAuth, SessionExpiryFollowsTheCookieLifetime)
{
    EXPECT_EQ(qvAuthSessionExpiresAt(1000, 0), 1000 + 2592000000LL);
    EXPECT_EQ(qvAuthSessionExpiresAt(1000, -1), 1000 + 2592000000LL);
    EXPECT_EQ(qvAuthSessionExpiresAt(5, 7), 5 + 604800000LL);
    // The session's end is in milliseconds and the cookie's age in seconds; both come to 2592000
    // seconds, so neither outlives the other.
    EXPECT_EQ(qvAuthSessionExpiresAt(0, 0) / 1000, qvAuthLoginCookie("t", false, 0).maxAge);
}
