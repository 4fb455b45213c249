#pragma once
// The account toolkit: stored password hashes, random tokens and codes, the form in which a
// session token is kept (its SHA-256 hex) and the session cookie. No state but the random source.

#include <cstddef>
#include <string>

class QvHttpCookie;

std::string qvAuthCookieName();
// The cookie's default lifetime, which is also the idle time after which a session ends.
int qvAuthCookieDays();
// The first millisecond at which a session made or renewed at nowMs is no longer valid; days as
// for qvAuthLoginCookie.
long long qvAuthSessionExpiresAt(long long nowMs, int days);
// Lower-case hex SHA-256 of the token text; empty for an empty token.
std::string qvAuthHashToken(const std::string& token);
// A fresh 16-byte salt and the PBKDF2-HMAC-SHA256 hash of the password, both lower-case hex;
// false (outputs untouched) for an empty password, a failed random source or a failed derivation.
bool qvAuthHashPassword(const std::string& password, std::string& salt, std::string& hash);
// True when the password's derivation with the stored salt equals the stored lower-case hex hash.
bool qvAuthVerifyPassword(const std::string& password, const std::string& salt, const std::string& hash);
// Always false, after the same derivation a known user's check costs: a sign-in with an unknown
// name takes as long as one with a wrong password.
bool qvAuthVerifyAbsentUser(const std::string& password);
// Equality whose time does not depend on where the texts differ.
bool qvAuthTokenEquals(const std::string& a, const std::string& b);
// Lower-case hex of that many bytes of the secure random source: 32 for 0 or less, at most 64;
// empty when the source fails.
std::string qvAuthRandomToken(int bytes);
// qvAuthRandomToken of 12 bytes for 0 or less.
std::string qvAuthRandomPassword(int bytes);
// The sign-in cookie: the token, Path "/", Max-Age days x 86400 (30 days for 0 or less),
// HttpOnly, Secure over HTTPS, SameSite "Strict".
QvHttpCookie qvAuthLoginCookie(const std::string& token, bool secure, int days);
// The cookie that clears the session at the client.
QvHttpCookie qvAuthClearCookie(bool secure);

// Fills a buffer with random bytes; false when it cannot.
using QvAuthRandomSource = bool (*)(unsigned char* buffer, size_t length);
// Replaces the system's random source (tests make it fail); null restores it.
void qvAuthSetRandomSource(QvAuthRandomSource source);
