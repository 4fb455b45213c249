#pragma once

#include "QvCore/QvByteArray.h"

#include <cstdint>
#include <string>

struct evp_md_ctx_st;
struct evp_cipher_ctx_st;

// Digests, key derivation and ciphers. Every function that returns bytes
// reports any failure as an empty array and logs nothing.
namespace QvCrypto {

struct MD5_CTX
{
    uint32_t state[4];
    uint64_t bits;
    unsigned char block[64];
};

void MD5_Init(MD5_CTX* ctx);
void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long len);
void MD5_Final(unsigned char* out, MD5_CTX* ctx);
void MD5(const void* data, unsigned long len, unsigned char* out);

enum HashAlgorithm {
    HashMd5 = 0,
    HashSha256 = 1,
};

class QvSha256
{
public:
    QvSha256();
    ~QvSha256();
    QvSha256(const QvSha256&) = delete;
    QvSha256& operator=(const QvSha256&) = delete;

    void reset();
    void update(const void* data, unsigned long len);
    void update(const QvByteArray& b);
    QvByteArray final();

private:
    evp_md_ctx_st* m_ctx = nullptr;
};

QvByteArray sha256(const void* data, unsigned long len);
QvByteArray sha256(const QvByteArray& b);
QvByteArray hmacSha256(const char* key, int keyLen, const char* data, int dataLen);
QvByteArray hmacSha256(const QvByteArray& key, const QvByteArray& data);
QvByteArray pbkdf2HmacSha256(
    const char* password, int passwordLen, const char* salt, int saltLen, int iterations, int keyLen);

QvByteArray hash(HashAlgorithm algorithm, const char* data, int len);
QvByteArray hash(HashAlgorithm algorithm, const QvByteArray& b);
QvByteArray hashFile(HashAlgorithm algorithm, const std::string& path);
// Samples six 64 KiB blocks of files above 8 MiB instead of reading them whole.
QvByteArray hashFileFast(HashAlgorithm algorithm, const std::string& path);

// The plain text is PKCS#7-padded here; the result carries no IV.
QvByteArray aes256CbcEncrypt(const QvByteArray& key, const QvByteArray& iv, const QvByteArray& data);
QvByteArray aes256CbcDecrypt(const QvByteArray& key, const QvByteArray& iv, const QvByteArray& data);
// The IV is mandatory: an empty one is refused rather than replaced by zeros.
QvByteArray aes256GcmEncrypt(
    const QvByteArray& key, const QvByteArray& iv, const QvByteArray& data, const QvByteArray& aad);
QvByteArray aes256GcmDecrypt(
    const QvByteArray& key, const QvByteArray& iv, const QvByteArray& sealed, const QvByteArray& aad);

// ChaCha20 key stream with a 12-byte nonce and the block counter starting at 0.
class QvChaCha20
{
public:
    QvChaCha20() = default;
    ~QvChaCha20();
    QvChaCha20(const QvChaCha20&) = delete;
    QvChaCha20& operator=(const QvChaCha20&) = delete;
    QvChaCha20(QvChaCha20&& other) noexcept;
    QvChaCha20& operator=(QvChaCha20&& other) noexcept;

    bool init(const QvByteArray& key, const QvByteArray& nonce);
    void cryptInPlace(char* buf, int len);
    void cryptInPlace(QvByteArray& b);
    static QvByteArray crypt(const QvByteArray& key, const QvByteArray& nonce, const QvByteArray& data);

private:
    void release();

    evp_cipher_ctx_st* m_ctx = nullptr;
};

// As one object, one direction of a sealed stream: the key is set once and the cipher context
// kept for every record, each with its own 12-byte nonce.
class QvChaCha20Poly1305
{
public:
    QvChaCha20Poly1305() = default;
    ~QvChaCha20Poly1305();
    QvChaCha20Poly1305(const QvChaCha20Poly1305&) = delete;
    QvChaCha20Poly1305& operator=(const QvChaCha20Poly1305&) = delete;
    QvChaCha20Poly1305(QvChaCha20Poly1305&& other) noexcept;
    QvChaCha20Poly1305& operator=(QvChaCha20Poly1305&& other) noexcept;

    // False on a key that is not 32 bytes; the object then seals and opens nothing.
    bool init(const QvByteArray& key, bool sealing);
    // Encrypts the len bytes at data in place and writes the 16-byte tag at tag (which may follow
    // them); false on failure, when the bytes are to be dropped.
    bool seal(const char* nonce, const char* aad, int aadLen, char* data, int len, char* tag);
    // The same for the len bytes at data followed by the fromLen bytes at from, which are
    // encrypted into to (where the tag may follow them): a large payload is not copied first.
    bool seal(const char* nonce, const char* aad, int aadLen, char* data, int len, const char* from, char* to,
        int fromLen, char* tag);
    // Appends the opened bytes to out; false, out as it was, on a wrong tag or any failure.
    bool open(const char* nonce, const char* aad, int aadLen, const char* sealed, int len, QvByteArray* out);

    static QvByteArray encrypt(
        const QvByteArray& key, const QvByteArray& nonce, const QvByteArray& aad, const QvByteArray& data);
    static QvByteArray decrypt(
        const QvByteArray& key, const QvByteArray& nonce, const QvByteArray& aad, const QvByteArray& sealed);

private:
    evp_cipher_ctx_st* m_ctx = nullptr;
    bool m_sealing = false;
};

} // namespace QvCrypto
