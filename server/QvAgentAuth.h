#pragma once
// The account toolkit: the session cookie's name, stored password hashes, random tokens and the
// form in which a session token is kept (its SHA-256 hex).

#include <string>

std::string qvAuthCookieName();
// Lower-case hex SHA-256 of the token text; empty for an empty token.
std::string qvAuthHashToken(const std::string& token);
// A fresh 16-byte salt and the PBKDF2-HMAC-SHA256 hash of the password, both lower-case hex;
// false (outputs untouched) for an empty password or a failed derivation.
bool qvAuthHashPassword(const std::string& password, std::string& salt, std::string& hash);
// Lower-case hex of that many bytes of the system's secure random source: 32 for 0 or less, at
// most 64; empty when the source fails.
std::string qvAuthRandomToken(int bytes);
// qvAuthRandomToken of 12 bytes for 0 or less.
std::string qvAuthRandomPassword(int bytes);
