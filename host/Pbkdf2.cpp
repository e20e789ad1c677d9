// The low-level SHA-256 calls are deprecated for general use in OpenSSL 3, but they are the only
// way to run the compression function on a prepared block, which is all an iteration needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

constexpr int BlockSize = 64;
constexpr int HashSize = 32;
// Every block an iteration hashes ends a message of one key block and one hash.
constexpr std::uint32_t IteratedMessageBits = (BlockSize + HashSize) * 8;

// A hash followed by SHA-256's padding for a message of one key block and one hash: exactly one
// block.
struct THashBlock
{
    unsigned char Bytes[BlockSize] = {};

    THashBlock()
    {
        Bytes[HashSize] = 0x80;
        Bytes[BlockSize - 2] = IteratedMessageBits >> 8;
        Bytes[BlockSize - 1] = IteratedMessageBits & 0xff;
    }
};

// All a derivation learns from the password, kept in one place so that it is wiped once, when
// the derivation ends, rather than after each compression.
struct TSecrets
{
    unsigned char Key[BlockSize] = {};
    unsigned char PaddedKey[BlockSize];
    SHA256_CTX Inner;
    SHA256_CTX Outer;
    SHA256_CTX Work;
    THashBlock U;
    THashBlock InnerHash;
    unsigned char T[HashSize];

    explicit TSecrets(const QByteArray &password)
    {
        if (password.size() > BlockSize)
            SHA256(reinterpret_cast<const unsigned char *>(password.constData()),
                   size_t(password.size()), Key);
        else if (!password.isEmpty())
            std::memcpy(Key, password.constData(), size_t(password.size()));
        Inner = KeyedState(0x36);
        Outer = KeyedState(0x5c);
    }
    ~TSecrets() { OPENSSL_cleanse(this, sizeof *this); }
    TSecrets(const TSecrets &) = delete;
    TSecrets &operator=(const TSecrets &) = delete;

private:
    // The state after one block of the key padded with pad.
    SHA256_CTX KeyedState(unsigned char pad)
    {
        for (int i = 0; i < BlockSize; ++i)
            PaddedKey[i] = Key[i] ^ pad;
        SHA256_Init(&Work);
        SHA256_Update(&Work, PaddedKey, BlockSize);
        return Work;
    }
};

// Runs one block on a copy of from and writes the resulting hash big-endian into out.
void Compress(TSecrets &s, const SHA256_CTX &from, const unsigned char *block, unsigned char *out)
{
    s.Work = from;
    SHA256_Transform(&s.Work, block);
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(s.Work.h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(s.Work.h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(s.Work.h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(s.Work.h[i]);
    }
}

// U1 = HMAC(salt || INT(block)), a message of any length; leaves it in both s.U and s.T.
void FirstU(TSecrets &s, const QByteArray &salt, int block)
{
    const unsigned char index[4] = {
        static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    s.Work = s.Inner;
    SHA256_Update(&s.Work, salt.constData(), size_t(salt.size()));
    SHA256_Update(&s.Work, index, sizeof index);
    SHA256_Final(s.InnerHash.Bytes, &s.Work);
    Compress(s, s.Outer, s.InnerHash.Bytes, s.U.Bytes);
    std::memcpy(s.T, s.U.Bytes, HashSize);
}

// Folds U2 .. U(iterations) into s.T, each U the HMAC of the one before, with OpenSSL's
// compression of the prepared blocks.
class TPortableRounds
{
public:
    explicit TPortableRounds(const TSecrets &) {}

    void Run(TSecrets &s, int iterations) const
    {
        for (int round = 1; round < iterations; ++round) {
            Compress(s, s.Inner, s.U.Bytes, s.InnerHash.Bytes);
            Compress(s, s.Outer, s.InnerHash.Bytes, s.U.Bytes);
            for (int i = 0; i < HashSize; ++i)
                s.T[i] ^= s.U.Bytes[i];
        }
    }
};

#if defined(__x86_64__)

// Only these functions use the SHA instructions, and only once the CPU has been asked, so the
// rest of the program still runs on any x86-64.
#define ORVEL_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define ORVEL_SHA_INLINE ORVEL_SHA_TARGET __attribute__((always_inline)) inline

alignas(16) constexpr std::uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// A SHA-256 state as the round instruction takes it: A, B, E, F and C, D, G, H, the first
// letter in the highest lane.
struct TShaState
{
    __m128i Abef;
    __m128i Cdgh;
};

// The state h0 .. h7 in that layout.
ORVEL_SHA_INLINE TShaState ShaState(const SHA256_CTX &state)
{
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state.h));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state.h + 4));
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xf0)};
}

// Four rounds on the message words w (the first in the lowest lane) with round constants from
// first on.
ORVEL_SHA_INLINE void FourRounds(TShaState &state, __m128i w, int first)
{
    const __m128i wk =
        _mm_add_epi32(w, _mm_load_si128(reinterpret_cast<const __m128i *>(RoundConstants + first)));
    state.Cdgh = _mm_sha256rnds2_epu32(state.Cdgh, state.Abef, wk);
    state.Abef = _mm_sha256rnds2_epu32(state.Abef, state.Cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// The hash of a message of one key block (already run into start) and the hash w0:w1, as
// words h0 .. h7 in w0:w1 again; the rest of the block is the padding, known in advance.
ORVEL_SHA_INLINE void HashOfHash(const TShaState &start, __m128i &w0, __m128i &w1)
{
    TShaState state = start;
    __m128i m0 = w0;
    __m128i m1 = w1;
    __m128i m2 = _mm_set_epi32(0, 0, 0, int(0x80000000u));
    __m128i m3 = _mm_set_epi32(int(IteratedMessageBits), 0, 0, 0);
    FourRounds(state, m0, 0);
    FourRounds(state, m1, 4);
    FourRounds(state, m2, 8);
    FourRounds(state, m3, 12);
    for (int first = 16; first < 64; first += 4) {
        const __m128i next = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);
        m0 = m1;
        m1 = m2;
        m2 = m3;
        m3 = next;
        FourRounds(state, next, first);
    }
    const __m128i feba = _mm_shuffle_epi32(_mm_add_epi32(state.Abef, start.Abef), 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(_mm_add_epi32(state.Cdgh, start.Cdgh), 0xb1);
    w0 = _mm_blend_epi16(feba, dchg, 0xf0);
    w1 = _mm_alignr_epi8(dchg, feba, 8);
}

// What TPortableRounds does, on the CPU's SHA instructions. U and T stay in 32-bit words from
// U1 to the end of the block, so no iteration converts bytes.
class TShaRounds
{
public:
    ORVEL_SHA_TARGET explicit TShaRounds(const TSecrets &s)
        : Inner(ShaState(s.Inner))
        , Outer(ShaState(s.Outer))
    {
    }
    ~TShaRounds()
    {
        OPENSSL_cleanse(&Inner, sizeof Inner);
        OPENSSL_cleanse(&Outer, sizeof Outer);
    }
    TShaRounds(const TShaRounds &) = delete;
    TShaRounds &operator=(const TShaRounds &) = delete;

    ORVEL_SHA_TARGET void Run(TSecrets &s, int iterations) const
    {
        const __m128i byteOrder =
            _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
        auto *u = reinterpret_cast<const __m128i *>(s.U.Bytes);
        __m128i u0 = _mm_shuffle_epi8(_mm_loadu_si128(u), byteOrder);
        __m128i u1 = _mm_shuffle_epi8(_mm_loadu_si128(u + 1), byteOrder);
        __m128i t0 = u0;
        __m128i t1 = u1;
        for (int round = 1; round < iterations; ++round) {
            HashOfHash(Inner, u0, u1);
            HashOfHash(Outer, u0, u1);
            t0 = _mm_xor_si128(t0, u0);
            t1 = _mm_xor_si128(t1, u1);
        }
        auto *t = reinterpret_cast<__m128i *>(s.T);
        _mm_storeu_si128(t, _mm_shuffle_epi8(t0, byteOrder));
        _mm_storeu_si128(t + 1, _mm_shuffle_epi8(t1, byteOrder));
    }

private:
    TShaState Inner;
    TShaState Outer;
};

#undef ORVEL_SHA_INLINE
#undef ORVEL_SHA_TARGET

#endif

template<typename TRounds>
QByteArray Derive(const QByteArray &password, const QByteArray &salt, int iterations, int keyLength)
{
    if (iterations < 1 || keyLength < 1)
        return {};
    TSecrets secrets(password);
    const TRounds rounds(secrets);
    QByteArray result(keyLength, '\0');
    auto *out = reinterpret_cast<unsigned char *>(result.data());
    for (int block = 1, done = 0; done < keyLength; ++block) {
        FirstU(secrets, salt, block);
        rounds.Run(secrets, iterations);
        const int take = std::min(HashSize, keyLength - done);
        std::memcpy(out + done, secrets.T, size_t(take));
        done += take;
    }
    return result;
}

} // namespace

QByteArray Pbkdf2HmacSha256(const QByteArray &password, const QByteArray &salt, int iterations,
                            int keyLength)
{
#if defined(__x86_64__)
    if (Pbkdf2UsesShaInstructions())
        return Derive<TShaRounds>(password, salt, iterations, keyLength);
#endif
    return Derive<TPortableRounds>(password, salt, iterations, keyLength);
}

QByteArray Pbkdf2HmacSha256Portable(const QByteArray &password, const QByteArray &salt,
                                    int iterations, int keyLength)
{
    return Derive<TPortableRounds>(password, salt, iterations, keyLength);
}

bool Pbkdf2UsesShaInstructions()
{
#if defined(__x86_64__)
    // Asked with cpuid itself: clang 14's __builtin_cpu_supports does not know "sha".
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
    }();
    return has;
#else
    return false;
#endif
}
