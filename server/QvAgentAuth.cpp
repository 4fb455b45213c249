/*
 * Hashes and checks passwords, makes random hex tokens and builds the session cookie. A new
 * password gets its salt from qvAuthRandomToken; the salt's hex text is decoded to bytes and run
 * through PBKDF2, and the key is turned back into hex for storage. Checking repeats that
 * derivation and compares hex with hex through qvAuthTokenEquals. Failures come back as an empty
 * string or false, so callers test a result before using it. The random source pointer is the one
 * mutable state shared between calls.
 */
#include "server/QvAgentAuth.h"

#include "QvCore/QvByteArray.h"
#include "QvCore/QvCrypto.h"
#include "QvCore/QvString.h"
#include "QvCore/QvUuid.h"
#include "QvHttpServer/QvHttpCookie.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Stored hashes don't record their iteration count or key length, so changing either constant
// makes the existing ones fail verification.
constexpr int kPasswordIterations = 60000;
constexpr int kPasswordKeyBytes = 32;
constexpr int kSaltBytes = 16;
constexpr int kCookieDays = 30;
// A stored form that no derivation can equal (not hex), for the check of an unknown name.
const char* const kAbsentSalt = "00000000000000000000000000000000";
// 64 characters match the hex length of a 32-byte key, so the comparison passes the size check and
// runs its full loop.
const std::string kAbsentHash(64, 'x');

// Null stands for QvUuid::generateRandomBytes; atomic because a swap may meet a token being made
// on another thread.
std::atomic<QvAuthRandomSource> randomSource{nullptr};

std::string bytesToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string toHex(const QvByteArray& bytes)
{
    return bytesToHex(std::string(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// An odd length or a non-hex character fails and leaves out unchanged; an empty text succeeds with
// no bytes.
bool hexToBytes(const std::string& text, std::string& out)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = str_hexDigitValue(text[i]);
        const int low = i + 1 < text.size() ? str_hexDigitValue(text[i + 1]) : -1;
        if (high < 0 || low < 0)
            return false;
        bytes += static_cast<char>(high * 16 + low);
    }
    out = bytes;
    return true;
}

std::string pbkdf2Sha256(const std::string& password, const std::string& salt, int iterations, int keyLength)
{
    const QvByteArray key = QvCrypto::pbkdf2HmacSha256(password.data(), static_cast<int>(password.size()), salt.data(),
        static_cast<int>(salt.size()), iterations, keyLength);
    if (key.size() != keyLength)
        return std::string();
    return std::string(key.constData(), static_cast<size_t>(key.size()));
}

int cookieDays(int days) { return days <= 0 ? kCookieDays : days; }

// Login and clear cookies share name and path here, because a browser replaces a cookie only where
// these match.
QvHttpCookie sessionCookie(const std::string& value, bool secure, int maxAge)
{
    QvHttpCookie cookie(qvAuthCookieName(), value);
    cookie.path = "/";
    cookie.maxAge = maxAge;
    cookie.httpOnly = true;
    cookie.secure = secure;
    cookie.sameSite = "Strict";
    return cookie;
}

} // namespace

std::string qvAuthCookieName() { return "qv_user"; }

int qvAuthCookieDays() { return kCookieDays; }

// The LL factor makes the product 64-bit: 30 days are 2592000000 ms, beyond a 32-bit int.
long long qvAuthSessionExpiresAt(long long nowMs, int days) { return nowMs + cookieDays(days) * 86400000LL; }

std::string qvAuthHashToken(const std::string& token)
{
    if (token.empty())
        return std::string();
    return toHex(QvCrypto::sha256(token.data(), static_cast<unsigned long>(token.size())));
}

bool qvAuthHashPassword(const std::string& password, std::string& salt, std::string& hash)
{
    if (password.empty())
        return false;
    const std::string saltText = qvAuthRandomToken(kSaltBytes);
    std::string saltBytes;
    if (saltText.empty() || !hexToBytes(saltText, saltBytes))
        return false;
    const std::string key = pbkdf2Sha256(password, saltBytes, kPasswordIterations, kPasswordKeyBytes);
    if (key.empty())
        return false;
    salt = saltText;
    hash = bytesToHex(key);
    return true;
}

bool qvAuthVerifyPassword(const std::string& password, const std::string& salt, const std::string& hash)
{
    std::string saltBytes;
    if (password.empty() || salt.empty() || hash.empty() || !hexToBytes(salt, saltBytes))
        return false;
    const std::string key = pbkdf2Sha256(password, saltBytes, kPasswordIterations, kPasswordKeyBytes);
    return !key.empty() && qvAuthTokenEquals(bytesToHex(key), hash);
}

bool qvAuthVerifyAbsentUser(const std::string& password)
{
    return qvAuthVerifyPassword(password, kAbsentSalt, kAbsentHash);
}

bool qvAuthTokenEquals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string qvAuthRandomToken(int bytes)
{
    // The text is twice as long as n: 16 bytes give 32 characters, and 100 is cut to 64 bytes, 128
    // characters.
    const int n = bytes <= 0 ? 32 : std::min(bytes, 64);
    std::vector<unsigned char> buffer(static_cast<size_t>(n));
    // Loaded once, so that the null test and the call see the same pointer.
    const QvAuthRandomSource source = randomSource.load();
    if (!(source ? source : &QvUuid::generateRandomBytes)(buffer.data(), buffer.size()))
        return std::string();
    return bytesToHex(std::string(buffer.begin(), buffer.end()));
}

std::string qvAuthRandomPassword(int bytes) { return qvAuthRandomToken(bytes <= 0 ? 12 : bytes); }

QvHttpCookie qvAuthLoginCookie(const std::string& token, bool secure, int days)
{
    return sessionCookie(token, secure, cookieDays(days) * 86400);
}

// Max-Age 0 makes the browser drop the cookie at once.
QvHttpCookie qvAuthClearCookie(bool secure) { return sessionCookie(std::string(), secure, 0); }

void qvAuthSetRandomSource(QvAuthRandomSource source) { randomSource.store(source); }
