/*
 * Wraps OpenSSL for SHA-256, HMAC, PBKDF2, AES-256 and ChaCha20 behind QvByteArray values, and
 * computes MD5 with compression code of its own. The authenticated ciphers share helpers that
 * split the keying of a context from the IV of each message, so QvChaCha20Poly1305 can key once
 * and serve many messages, while the free functions build a context for each call. Digester puts
 * both digests behind one update and final pair for the buffer and file hashes. Functions that
 * return bytes report failure as an empty array, the others as false.
 */
#include "QvCore/QvCrypto.h"

#include "QvCore/QvFile.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace QvCrypto {

namespace {

constexpr int kKeySize = 32;
constexpr int kCbcIvSize = 16;
constexpr int kBlockSize = 16;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr int kFileBlock = 65536;
// Files up to and including 8,388,608 bytes are read in full by hashFileFast().
constexpr int kFastHashLimit = 8 * 1024 * 1024;

// Fetched once for the process: a digest named by EVP_sha256() is looked up again at every use.
const EVP_MD* sha256Digest()
{
    // The static is set up once even when threads race for the first call, and its reference is
    // kept for the life of the process. If the fetch fails, EVP_sha256() serves instead.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

constexpr uint32_t kMd5Sines[64] = {
    0xd76aa478,
    0xe8c7b756,
    0x242070db,
    0xc1bdceee,
    0xf57c0faf,
    0x4787c62a,
    0xa8304613,
    0xfd469501,
    0x698098d8,
    0x8b44f7af,
    0xffff5bb1,
    0x895cd7be,
    0x6b901122,
    0xfd987193,
    0xa679438e,
    0x49b40821,
    0xf61e2562,
    0xc040b340,
    0x265e5a51,
    0xe9b6c7aa,
    0xd62f105d,
    0x02441453,
    0xd8a1e681,
    0xe7d3fbc8,
    0x21e1cde6,
    0xc33707d6,
    0xf4d50d87,
    0x455a14ed,
    0xa9e3e905,
    0xfcefa3f8,
    0x676f02d9,
    0x8d2a4c8a,
    0xfffa3942,
    0x8771f681,
    0x6d9d6122,
    0xfde5380c,
    0xa4beea44,
    0x4bdecfa9,
    0xf6bb4b60,
    0xbebfbc70,
    0x289b7ec6,
    0xeaa127fa,
    0xd4ef3085,
    0x04881d05,
    0xd9d4d039,
    0xe6db99e5,
    0x1fa27cf8,
    0xc4ac5665,
    0xf4292244,
    0x432aff97,
    0xab9423a7,
    0xfc93a039,
    0x655b59c3,
    0x8f0ccc92,
    0xffeff47d,
    0x85845dd1,
    0x6fa87e4f,
    0xfe2ce6e0,
    0xa3014314,
    0x4e0811a1,
    0xf7537e82,
    0xbd3af235,
    0x2ad7d2bb,
    0xeb86d391,
};

// Row by round, column by step within a group of four: step 21 is in round 1, column 1, and
// rotates by 9.
constexpr int kMd5Shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One of the 64 steps, with its index known at compile time: the round's function, the word and the
// shift are constants, so even the lightly optimised sanitized builds keep the state in registers
// and check nothing per step (a loop over the steps made uploads' digests their slowest part).
template <int I>
[[gnu::always_inline]] inline void md5Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m)
{
    constexpr int round = I / 16;
    // Step 21 reads word (5 * 21 + 1) % 16 = 10. Within a round each formula visits all 16 words
    // once, in an order of its own.
    constexpr int word = round == 0 ? I : round == 1 ? (5 * I + 1) % 16 : round == 2 ? (3 * I + 5) % 16 : (7 * I) % 16;
    constexpr int shift = kMd5Shifts[round][I % 4];
    uint32_t f;
    if constexpr (round == 0)
        f = (b & c) | (~b & d);
    else if constexpr (round == 1)
        f = (d & b) | (~d & c);
    else if constexpr (round == 2)
        f = b ^ c ^ d;
    else
        f = c ^ (b | ~d);
    // Sums wrap modulo 2^32, as MD5 requires. f has to take in a before a is overwritten; then the
    // variables move on one place, and the old b plus the rotated sum becomes the new b. Shifts
    // run from 4 to 23, so neither shift below reaches 32, which would be undefined.
    f += a + kMd5Sines[I] + m[word];
    a = d;
    d = c;
    c = b;
    b += (f << shift) | (f >> (32 - shift));
}

// The comma fold runs the steps strictly in index order, each on the state that the one before it
// left.
template <int... I>
[[gnu::always_inline]] inline void md5Steps(
    uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, const uint32_t* m, std::integer_sequence<int, I...>)
{
    (md5Step<I>(a, b, c, d, m), ...);
}

void md5Compress(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    // Putting words together byte by byte makes the host's byte order and the block's alignment
    // irrelevant: 01 02 03 04 gives 0x04030201. The cast before each shift keeps a high byte from
    // overflowing a signed int.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16
            | uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    md5Steps(a, b, c, d, m, std::make_integer_sequence<int, 64>());
    // The result is added to the incoming state, not stored over it, which chains each block to
    // those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

// OpenSSL refuses null pointers even with a zero length in some calls.
const unsigned char* nonNull(const void* p)
{
    // Gives empty data a valid address. It is a single byte, so the length that goes with it must
    // be zero.
    static const unsigned char empty = 0;
    return p ? static_cast<const unsigned char*>(p) : &empty;
}

const unsigned char* bytes(const QvByteArray& b) { return nonNull(b.constData()); }

unsigned char* bytes(QvByteArray& b) { return reinterpret_cast<unsigned char*>(b.data()); }

// Owns one OpenSSL context for the length of a one-shot call. The allocation may fail, so get()
// can be null and callers test it. Copying is off because two owners would free the same context.
class CipherContext
{
public:
    CipherContext() : m_ctx(EVP_CIPHER_CTX_new()) {}
    ~CipherContext() { EVP_CIPHER_CTX_free(m_ctx); }
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    EVP_CIPHER_CTX* get() const { return m_ctx; }

private:
    EVP_CIPHER_CTX* m_ctx;
};

// MD5 or SHA-256 fed block by block, for the whole-file and sampled digests.
class Digester
{
public:
    explicit Digester(HashAlgorithm algorithm)
    {
        // Every value other than HashSha256 selects MD5. Later calls choose by whether m_sha holds
        // a value, so m_md5 stays unset in the SHA-256 case.
        if (algorithm == HashSha256)
            m_sha.emplace();
        else
            MD5_Init(&m_md5);
    }
    void update(const void* data, unsigned long len)
    {
        if (m_sha)
            m_sha->update(data, len);
        else
            MD5_Update(&m_md5, data, len);
    }
    // Ends the digest: MD5_Final() wipes its context, so one Digester serves one message.
    QvByteArray final()
    {
        if (m_sha)
            return m_sha->final();
        QvByteArray out;
        out.resize(16);
        MD5_Final(bytes(out), &m_md5);
        return out;
    }

private:
    std::optional<QvSha256> m_sha;
    MD5_CTX m_md5;
};

using CipherInit = int (*)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*, const unsigned char*);

const unsigned char* raw(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// Cipher, IV length and key of an AEAD context; each record then starts with its IV.
bool aeadKey(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, CipherInit init, int ivLen, const unsigned char* key)
{
    // The order matters: the IV length can be set once the cipher is chosen, and the key goes in
    // last, still without an IV. init is OpenSSL's encrypt or decrypt function and so fixes the
    // direction of the context.
    return init(ctx, cipher, nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, ivLen, nullptr) == 1
        && init(ctx, nullptr, nullptr, key, nullptr) == 1;
}

// Seals two pieces as one message: each is encrypted to its own place (which may be where it lies).
bool aeadSealPieces(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* aad, int aadLen,
    const unsigned char* first, int firstLen, unsigned char* firstDst, const unsigned char* second, int secondLen,
    unsigned char* secondDst, unsigned char* tag)
{
    int outLen = 0;
    // Passing the IV alone starts a new message and keeps the cipher and key. The caller must not
    // repeat an IV under the same key. The additional data goes in before the message with a null
    // output, since it is authenticated but not encrypted.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1
        || (aadLen > 0 && EVP_EncryptUpdate(ctx, nullptr, &outLen, aad, aadLen) != 1))
        return false;
    // A stream cipher: each piece comes out whole at once, and the final call only ends the tag.
    const auto piece = [&](const unsigned char* in, int len, unsigned char* out) {
        // A zero length returns before the pointers are used, which lets aeadSealTo() pass null
        // for the second piece.
        return len == 0 || (EVP_EncryptUpdate(ctx, out, &outLen, in, len) == 1 && outLen == len);
    };
    unsigned char rest[kBlockSize];
    // The tag covers first followed by second with no mark between them: pieces of 4 and 6 bytes
    // give the same tag as their 10 bytes joined, so the receiver opens them as one message.
    return piece(first, firstLen, firstDst) && piece(second, secondLen, secondDst)
        && EVP_EncryptFinal_ex(ctx, rest, &outLen) == 1 && outLen == 0
        && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
}

// Encrypts len bytes from data to dst (the same place or apart, not partly overlapping) and
// writes the tag at tag.
bool aeadSealTo(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* aad, int aadLen,
    const unsigned char* data, int len, unsigned char* dst, unsigned char* tag)
{
    return aeadSealPieces(ctx, iv, aad, aadLen, data, len, dst, nullptr, 0, nullptr, tag);
}

// Appends the sealed data and its tag to out (which data must not lie in); out is left as it
// was on failure.
bool aeadSealWith(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* aad, int aadLen,
    const unsigned char* data, int len, QvByteArray* out)
{
    // Kept as an offset to find the old end again on failure. With 5 bytes in out and len 20, the
    // size grows to 41: ciphertext at 5 to 24, tag at 25 to 40.
    const int start = out->size();
    // Left unset: the cipher writes every byte of it.
    unsigned char* dst = reinterpret_cast<unsigned char*>(out->appendUnset(len + kTagSize));
    const bool ok = aeadSealTo(ctx, iv, aad, aadLen, data, len, dst, dst + len);
    if (!ok)
        out->resize(start);
    return ok;
}

// Appends the opened bytes to out (which sealed must not lie in); out is left as it was when
// the tag is wrong or anything fails.
bool aeadOpenWith(EVP_CIPHER_CTX* ctx, const unsigned char* iv, const unsigned char* aad, int aadLen,
    const unsigned char* sealed, int len, QvByteArray* out)
{
    // Anything shorter than a tag cannot be a sealed message; exactly 16 bytes are a sealed empty
    // one.
    if (len < kTagSize)
        return false;
    int outLen = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1
        || (aadLen > 0 && EVP_DecryptUpdate(ctx, nullptr, &outLen, aad, aadLen) != 1))
        return false;
    // For len 36, the first 20 bytes are ciphertext and the tag starts at byte 20.
    const int cipherLen = len - kTagSize;
    const int start = out->size();
    unsigned char* dst = reinterpret_cast<unsigned char*>(out->appendUnset(cipherLen));
    int written = 0;
    bool ok = cipherLen == 0 || EVP_DecryptUpdate(ctx, dst, &outLen, sealed, cipherLen) == 1;
    if (ok && cipherLen > 0)
        written = outLen;
    unsigned char tag[kTagSize];
    std::memcpy(tag, sealed + cipherLen, kTagSize);
    // Without ciphertext no bytes were appended for dst to point at, so the final call gets this
    // scratch block.
    unsigned char rest[kBlockSize];
    // EVP_DecryptFinal_ex() compares the tags, so the expected one must be set before it. The
    // plaintext already lies in out by then, and the resize below takes it off again if the
    // comparison fails.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1
        && EVP_DecryptFinal_ex(ctx, cipherLen > 0 ? dst + written : rest, &outLen) == 1;
    out->resize(ok ? start + written + outLen : start);
    return ok;
}

// The IV is not part of the result: the caller has to pass it on beside the ciphertext and tag.
QvByteArray aeadSeal(const EVP_CIPHER* cipher, const QvByteArray& key, const QvByteArray& iv, const QvByteArray& aad,
    const QvByteArray& data)
{
    CipherContext ctx;
    QvByteArray out;
    if (!ctx.get() || !aeadKey(ctx.get(), cipher, EVP_EncryptInit_ex, iv.size(), bytes(key))
        || !aeadSealWith(ctx.get(), bytes(iv), bytes(aad), aad.size(), bytes(data), data.size(), &out))
        return {};
    return out;
}

// An empty result stands for a failed check as well as for a sealed empty message; aeadOpenWith()
// tells the two apart by its bool.
QvByteArray aeadOpen(const EVP_CIPHER* cipher, const QvByteArray& key, const QvByteArray& iv, const QvByteArray& aad,
    const QvByteArray& sealed)
{
    CipherContext ctx;
    QvByteArray out;
    if (!ctx.get() || !aeadKey(ctx.get(), cipher, EVP_DecryptInit_ex, iv.size(), bytes(key))
        || !aeadOpenWith(ctx.get(), bytes(iv), bytes(aad), aad.size(), bytes(sealed), sealed.size(), &out))
        return {};
    return out;
}

// All-ones when a < b, for values below 2^31; no branch on secret data.
uint32_t maskLess(uint32_t a, uint32_t b) { return uint32_t(0) - ((a - b) >> 31); }

} // namespace

void MD5_Init(MD5_CTX* ctx)
{
    if (!ctx)
        return;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bits = 0;
    std::memset(ctx->block, 0, sizeof ctx->block);
}

void MD5_Update(MD5_CTX* ctx, const void* data, unsigned long len)
{
    if (!ctx || !data || len == 0)
        return;
    const auto* in = static_cast<const unsigned char*>(data);
    // Between calls ctx->block holds the (bits / 8) % 64 bytes that do not yet fill a block, so
    // this is worked out before the count grows. With 60 held and 10 arriving, 4 complete the
    // block, it is compressed, and the other 6 are left for the copy at the end.
    size_t used = (ctx->bits / 8) % 64;
    ctx->bits += uint64_t(len) * 8;
    if (used > 0) {
        size_t take = std::min<size_t>(64 - used, len);
        std::memcpy(ctx->block + used, in, take);
        in += take;
        len -= take;
        if (used + take < 64)
            return;
        md5Compress(ctx->state, ctx->block);
    }
    // Whole blocks are compressed straight from the input, without a copy through ctx->block.
    for (; len >= 64; in += 64, len -= 64)
        md5Compress(ctx->state, in);
    std::memcpy(ctx->block, in, len);
}

void MD5_Final(unsigned char* out, MD5_CTX* ctx)
{
    if (!out || !ctx)
        return;
    // Saved first, because adding the padding through MD5_Update() raises ctx->bits.
    const uint64_t bits = ctx->bits;
    size_t used = (bits / 8) % 64;
    unsigned char padding[72] = {0x80};
    // The padding is 0x80, zeros up to 56 modulo 64, then 8 length bytes. With 3 bytes held padLen
    // is 53, as 3 + 53 + 8 = 64. With 60 held the length no longer fits, so padLen is 60 and the
    // total reaches 128, two blocks. The largest case, 56 held, needs 64 + 8 = 72, the size of the
    // array.
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    for (int i = 0; i < 8; ++i)
        padding[padLen + i] = static_cast<unsigned char>(bits >> (8 * i));
    MD5_Update(ctx, padding, padLen + 8);
    // Each state word goes out lowest byte first, the order in which md5Compress() reads its
    // words.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[i * 4 + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
    // A plain memset could be optimised away here; this call is not. The context needs MD5_Init()
    // before another use.
    OPENSSL_cleanse(ctx, sizeof *ctx);
}

void MD5(const void* data, unsigned long len, unsigned char* out)
{
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, data, len);
    MD5_Final(out, &ctx);
}

QvSha256::QvSha256() { reset(); }

QvSha256::~QvSha256() { EVP_MD_CTX_free(m_ctx); }

// Makes the context on first use and starts a new message in it. On failure m_ctx ends up null,
// which turns update() into a no-op and makes final() return an empty array, so that is where a
// caller learns of it.
void QvSha256::reset()
{
    if (!m_ctx)
        m_ctx = EVP_MD_CTX_new();
    if (m_ctx && EVP_DigestInit_ex(m_ctx, sha256Digest(), nullptr) != 1) {
        EVP_MD_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

void QvSha256::update(const void* data, unsigned long len)
{
    if (m_ctx && data && len > 0)
        EVP_DigestUpdate(m_ctx, data, len);
}

void QvSha256::update(const QvByteArray& b) { update(b.constData(), static_cast<unsigned long>(b.size())); }

QvByteArray QvSha256::final()
{
    if (!m_ctx)
        return {};
    QvByteArray out;
    out.resize(32);
    unsigned int len = 0;
    // This finishes the context; reset() has to come before the next message.
    if (EVP_DigestFinal_ex(m_ctx, bytes(out), &len) != 1 || len != 32)
        return {};
    return out;
}

QvByteArray sha256(const void* data, unsigned long len)
{
    QvSha256 digest;
    digest.update(data, len);
    return digest.final();
}

QvByteArray sha256(const QvByteArray& b) { return sha256(b.constData(), static_cast<unsigned long>(b.size())); }

QvByteArray hmacSha256(const char* key, int keyLen, const char* data, int dataLen)
{
    // A negative length converted to size_t would become a huge one.
    if (keyLen < 0 || dataLen < 0)
        return {};
    QvByteArray out;
    out.resize(32);
    unsigned int len = 0;
    if (!HMAC(sha256Digest(), nonNull(key), keyLen, nonNull(data), size_t(dataLen), bytes(out), &len) || len != 32)
        return {};
    return out;
}

QvByteArray hmacSha256(const QvByteArray& key, const QvByteArray& data)
{
    return hmacSha256(key.constData(), key.size(), data.constData(), data.size());
}

QvByteArray pbkdf2HmacSha256(
    const char* password, int passwordLen, const char* salt, int saltLen, int iterations, int keyLen)
{
    // keyLen may be any positive length, not just 32: PBKDF2 joins as many HMAC blocks as the key
    // needs.
    if (passwordLen < 0 || saltLen < 0 || iterations < 1 || keyLen < 1)
        return {};
    QvByteArray out;
    out.resize(keyLen);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)), passwordLen, nonNull(salt), saltLen,
            iterations, sha256Digest(), keyLen, bytes(out))
        != 1)
        return {};
    return out;
}

QvByteArray hash(HashAlgorithm algorithm, const char* data, int len)
{
    if (len < 0)
        return {};
    Digester digest(algorithm);
    digest.update(data, static_cast<unsigned long>(len));
    return digest.final();
}

QvByteArray hash(HashAlgorithm algorithm, const QvByteArray& b) { return hash(algorithm, b.constData(), b.size()); }

// The file passes through in pieces of 64 KiB, so memory use does not grow with its size. An empty
// file gives the digest of an empty message, whereas one that cannot be opened gives an empty
// array.
QvByteArray hashFile(HashAlgorithm algorithm, const std::string& path)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return {};
    Digester digest(algorithm);
    std::vector<char> block(kFileBlock);
    int n;
    while ((n = file.read(block.data(), kFileBlock)) > 0)
        digest.update(block.data(), static_cast<unsigned long>(n));
    file.close();
    return digest.final();
}

// Up to the limit the result equals that of hashFile(). Above it just six blocks of 64 KiB are
// hashed, so the result compares only with others from this function and does not reflect the
// bytes between the samples.
QvByteArray hashFileFast(HashAlgorithm algorithm, const std::string& path)
{
    QvFile file;
    if (!file.open(path, "rb"))
        return {};
    const int64_t size = file.size();
    if (size <= kFastHashLimit) {
        // hashFile() opens the path itself, so this handle is no longer needed.
        file.close();
        return hashFile(algorithm, path);
    }
    QvByteArray sample;
    sample.reserve(6 * kFileBlock);
    auto take = [&](int64_t offset) {
        file.seek(offset);
        sample.append(file.read(kFileBlock));
    };
    take(0);
    for (int k = 1; k <= 4; ++k) {
        // For 10,000,000 bytes the samples start at 0, 2,000,000, 4,000,000, 6,000,000, 8,000,000
        // and 9,934,464, which makes 393,216 bytes to hash.
        int64_t offset = k * size / 5;
        if (offset + kFileBlock - 1 >= size)
            offset = size - kFileBlock;
        take(offset);
    }
    take(size - kFileBlock);
    file.close();
    return hash(algorithm, sample);
}

QvByteArray aes256CbcEncrypt(const QvByteArray& key, const QvByteArray& iv, const QvByteArray& data)
{
    if (key.size() != kKeySize || iv.size() != kCbcIvSize)
        return {};
    // Adds 1 to 16 bytes, each holding the pad length: 20 bytes of data get 12 bytes of value 12,
    // and 32 bytes get a whole block of 16, so there is a pad to remove in every case.
    const int pad = kBlockSize - data.size() % kBlockSize;
    QvByteArray out = data;
    out.resize(data.size() + pad, static_cast<char>(pad));
    CipherContext ctx;
    int len = 0;
    // The pad is already in place, so OpenSSL's own is switched off. The output then has exactly
    // the size of the input and can overwrite it, and the final call adds nothing.
    if (!ctx.get() || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_EncryptUpdate(ctx.get(), bytes(out), &len, bytes(out), out.size()) != 1 || len != out.size()
        || EVP_EncryptFinal_ex(ctx.get(), bytes(out) + len, &len) != 1)
        return {};
    return out;
}

QvByteArray aes256CbcDecrypt(const QvByteArray& key, const QvByteArray& iv, const QvByteArray& data)
{
    // OpenSSL reads 32 key bytes and 16 IV bytes through bare pointers, so the sizes are checked
    // first. Empty data is refused because even an empty message encrypts to one block of padding.
    if (key.size() != kKeySize || iv.size() != kCbcIvSize || data.size() % kBlockSize != 0 || data.isEmpty())
        return {};
    QvByteArray out;
    out.resize(data.size());
    CipherContext ctx;
    int len = 0;
    // With OpenSSL's pad handling off, the whole padded text comes out and the check below
    // decides.
    if (!ctx.get() || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1
        || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1
        || EVP_DecryptUpdate(ctx.get(), bytes(out), &len, bytes(data), data.size()) != 1 || len != out.size()
        || EVP_DecryptFinal_ex(ctx.get(), bytes(out) + len, &len) != 1)
        return {};
    // Every pad byte is compared, in constant time, so no timing tells a wrong pad from a right one.
    const unsigned char* tail = bytes(out) + out.size() - kBlockSize;
    const uint32_t pad = tail[kBlockSize - 1];
    // A pad of 0 or above 16 sets every bit of bad. The loop makes all 16 turns whatever the pad
    // is: with pad 3, turns 0 to 2 compare the last three bytes with 3, and the mask blanks out
    // the other turns.
    uint32_t bad = ~maskLess(0, pad) | maskLess(kBlockSize, pad);
    for (uint32_t i = 0; i < kBlockSize; ++i)
        bad |= maskLess(i, pad) & (tail[kBlockSize - 1 - i] ^ pad);
    if (bad != 0)
        return {};
    out.resize(out.size() - static_cast<int>(pad));
    return out;
}

// The IV may have any length but zero, since its size is handed to the context. The key must be 32
// bytes, as OpenSSL reads that many whatever the array holds.
QvByteArray aes256GcmEncrypt(
    const QvByteArray& key, const QvByteArray& iv, const QvByteArray& data, const QvByteArray& aad)
{
    if (key.size() != kKeySize || iv.isEmpty())
        return {};
    return aeadSeal(EVP_aes_256_gcm(), key, iv, aad, data);
}

// sealed is the ciphertext with the 16-byte tag at its end, as aes256GcmEncrypt() returns it; iv
// and aad must be the ones used there.
QvByteArray aes256GcmDecrypt(
    const QvByteArray& key, const QvByteArray& iv, const QvByteArray& sealed, const QvByteArray& aad)
{
    if (key.size() != kKeySize || iv.isEmpty())
        return {};
    return aeadOpen(EVP_aes_256_gcm(), key, iv, aad, sealed);
}

QvChaCha20::~QvChaCha20() { release(); }

// The source keeps a null context, so its destructor frees nothing and its cryptInPlace() does
// nothing until the next init().
QvChaCha20::QvChaCha20(QvChaCha20&& other) noexcept : m_ctx(other.m_ctx) { other.m_ctx = nullptr; }

QvChaCha20& QvChaCha20::operator=(QvChaCha20&& other) noexcept
{
    if (this != &other) {
        release();
        m_ctx = other.m_ctx;
        other.m_ctx = nullptr;
    }
    return *this;
}

void QvChaCha20::release()
{
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
}

// Wrong sizes return early and leave a running stream as it was, while a failure inside OpenSSL
// releases it. An existing context is reused and starts over with the new key and nonce.
bool QvChaCha20::init(const QvByteArray& key, const QvByteArray& nonce)
{
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        return false;
    if (!m_ctx)
        m_ctx = EVP_CIPHER_CTX_new();
    // The cipher's 16-byte IV is the little-endian block counter followed by the nonce.
    unsigned char iv[16] = {};
    // Bytes 0 to 3 stay zero, so the key stream starts at block 0; the 12 nonce bytes fill 4 to
    // 15.
    std::memcpy(iv + 4, bytes(nonce), kNonceSize);
    if (!m_ctx || EVP_EncryptInit_ex(m_ctx, EVP_chacha20(), nullptr, bytes(key), iv) != 1) {
        release();
        return false;
    }
    return true;
}

// The key stream runs on from call to call: 10 bytes and then 6 give the same as 16 at once.
// Decryption is the same operation, so the receiver must process the bytes in the order in which
// they were encrypted.
void QvChaCha20::cryptInPlace(char* buf, int len)
{
    if (!m_ctx || !buf || len <= 0)
        return;
    // Encrypting in place XORs the key stream into the buffer.
    auto* p = reinterpret_cast<unsigned char*>(buf);
    int outLen = 0;
    EVP_EncryptUpdate(m_ctx, p, &outLen, p, len);
}

void QvChaCha20::cryptInPlace(QvByteArray& b) { cryptInPlace(b.data(), b.size()); }

QvByteArray QvChaCha20::crypt(const QvByteArray& key, const QvByteArray& nonce, const QvByteArray& data)
{
    QvChaCha20 stream;
    if (!stream.init(key, nonce))
        return {};
    QvByteArray out = data;
    stream.cryptInPlace(out);
    return out;
}

QvChaCha20Poly1305::~QvChaCha20Poly1305() { EVP_CIPHER_CTX_free(m_ctx); }

QvChaCha20Poly1305::QvChaCha20Poly1305(QvChaCha20Poly1305&& other) noexcept
    : m_ctx(other.m_ctx), m_sealing(other.m_sealing)
{
    other.m_ctx = nullptr;
}

QvChaCha20Poly1305& QvChaCha20Poly1305::operator=(QvChaCha20Poly1305&& other) noexcept
{
    // Without this test a move to itself would free the context it is about to keep.
    if (this != &other) {
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = other.m_ctx;
        m_sealing = other.m_sealing;
        other.m_ctx = nullptr;
    }
    return *this;
}

// The old context goes first, so after a failure, a wrong key size included, seal() and open()
// return false. A context works in one direction, recorded in m_sealing, and each of those methods
// refuses the other.
bool QvChaCha20Poly1305::init(const QvByteArray& key, bool sealing)
{
    EVP_CIPHER_CTX_free(m_ctx);
    m_ctx = nullptr;
    if (key.size() != kKeySize)
        return false;
    m_ctx = EVP_CIPHER_CTX_new();
    m_sealing = sealing;
    if (!m_ctx
        || !aeadKey(m_ctx, EVP_chacha20_poly1305(), sealing ? EVP_EncryptInit_ex : EVP_DecryptInit_ex, kNonceSize,
            bytes(key))) {
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
        return false;
    }
    return true;
}

// nonce must point at 12 bytes and tag at room for 16, as no length is passed for either. data is
// replaced by its ciphertext.
bool QvChaCha20Poly1305::seal(const char* nonce, const char* aad, int aadLen, char* data, int len, char* tag)
{
    auto* inPlace = reinterpret_cast<unsigned char*>(data);
    return m_ctx && m_sealing && len >= 0
        && aeadSealTo(
            m_ctx, raw(nonce), raw(aad), aadLen, inPlace, len, inPlace, reinterpret_cast<unsigned char*>(tag));
}

// data is sealed in place and from is sealed into to, both under one tag. To open the message, the
// receiver needs the bytes of data, to and tag joined in this order.
bool QvChaCha20Poly1305::seal(const char* nonce, const char* aad, int aadLen, char* data, int len, const char* from,
    char* to, int fromLen, char* tag)
{
    auto* inPlace = reinterpret_cast<unsigned char*>(data);
    return m_ctx && m_sealing && len >= 0 && fromLen >= 0
        && aeadSealPieces(m_ctx, raw(nonce), raw(aad), aadLen, inPlace, len, inPlace, raw(from), fromLen,
            reinterpret_cast<unsigned char*>(to), reinterpret_cast<unsigned char*>(tag));
}

// len counts the tag as well, and the plaintext is appended to what out already holds.
bool QvChaCha20Poly1305::open(
    const char* nonce, const char* aad, int aadLen, const char* sealed, int len, QvByteArray* out)
{
    return m_ctx && !m_sealing && aeadOpenWith(m_ctx, raw(nonce), raw(aad), aadLen, raw(sealed), len, out);
}

// Keys a context for this one message; for many messages under one key, init() and seal() avoid
// repeating that.
QvByteArray QvChaCha20Poly1305::encrypt(
    const QvByteArray& key, const QvByteArray& nonce, const QvByteArray& aad, const QvByteArray& data)
{
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        return {};
    return aeadSeal(EVP_chacha20_poly1305(), key, nonce, aad, data);
}

QvByteArray QvChaCha20Poly1305::decrypt(
    const QvByteArray& key, const QvByteArray& nonce, const QvByteArray& aad, const QvByteArray& sealed)
{
    if (key.size() != kKeySize || nonce.size() != kNonceSize)
        return {};
    return aeadOpen(EVP_chacha20_poly1305(), key, nonce, aad, sealed);
}

} // namespace QvCrypto
