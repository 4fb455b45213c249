// Digest and cipher wrappers; compare with `openssl speed -evp sha256` (and
// aes-256-gcm, chacha20-poly1305) at the same block sizes.
#include "QvCore/QvCrypto.h"

#include <benchmark/benchmark.h>

namespace {

QvByteArray block(int size)
{
    QvByteArray data;
    data.resize(size, 'x');
    return data;
}

// 32 bytes is the 256-bit key size that both AES-256 and ChaCha20 take, and the 12 bytes below are
// the 96-bit nonce, so one pair serves both ciphers.
const QvByteArray kKey = block(32);
const QvByteArray kNonce = block(12);

void BM_Sha256(benchmark::State& state)
{
    // Built outside the loop, so filling the input is not part of the measured time.
    const QvByteArray data = block(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(QvCrypto::sha256(data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// At 16 bytes the fixed cost of a call weighs most; at 16384 the rate comes close to the bulk
// speed of the digest.
BENCHMARK(BM_Sha256)->Arg(16)->Arg(1024)->Arg(16384);

void BM_Md5(benchmark::State& state)
{
    const QvByteArray data = block(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(QvCrypto::hash(QvCrypto::HashMd5, data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(16)->Arg(1024)->Arg(16384);

void BM_Aes256GcmEncrypt(benchmark::State& state)
{
    const QvByteArray data = block(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(QvCrypto::aes256GcmEncrypt(kKey, kNonce, data, QvByteArray()));
    // Counts plaintext only; the authentication tag adds work but no bytes to the rate.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aes256GcmEncrypt)->Arg(16)->Arg(1024)->Arg(16384);

void BM_ChaCha20Poly1305Encrypt(benchmark::State& state)
{
    // The argument order differs from the AES call above: here the empty array comes before the
    // data, there after it.
    const QvByteArray data = block(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(QvCrypto::QvChaCha20Poly1305::encrypt(kKey, kNonce, QvByteArray(), data));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Encrypt)->Arg(16)->Arg(1024)->Arg(16384);

void BM_ChaCha20Poly1305Decrypt(benchmark::State& state)
{
    // Sealed once, with the same key, nonce and empty third argument that decrypt gets below; a
    // mismatch in any of them would fail authentication.
    const QvByteArray sealed =
        QvCrypto::QvChaCha20Poly1305::encrypt(kKey, kNonce, QvByteArray(), block(int(state.range(0))));
    for (auto _ : state)
        benchmark::DoNotOptimize(QvCrypto::QvChaCha20Poly1305::decrypt(kKey, kNonce, QvByteArray(), sealed));
    // The rate uses the plaintext size from range(0), as in the encrypt case, so the two can be
    // compared directly.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChaCha20Poly1305Decrypt)->Arg(16)->Arg(1024)->Arg(16384);

} // namespace

BENCHMARK_MAIN();
