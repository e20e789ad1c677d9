// The low-level SHA-256 calls are deprecated for general use in OpenSSL 3, but they are the only
// way to run the compression function on a prepared block, which is all an iteration needs.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "Pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int BlockSize = 64;
constexpr int HashSize = 32;

// The state after one block of the key padded with pad.
SHA256_CTX KeyedState(const unsigned char *key, unsigned char pad)
{
    unsigned char block[BlockSize];
    for (int i = 0; i < BlockSize; ++i)
        block[i] = key[i] ^ pad;
    SHA256_CTX state;
    SHA256_Init(&state);
    SHA256_Update(&state, block, BlockSize);
    OPENSSL_cleanse(block, sizeof block);
    return state;
}

// The rest of an HMAC whose message is one hash: the hash, then SHA-256's padding for a message
// of one key block and one hash (96 bytes), makes exactly one block.
struct THashBlock
{
    unsigned char Bytes[BlockSize] = {};

    THashBlock()
    {
        Bytes[HashSize] = 0x80;
        Bytes[BlockSize - 2] = (BlockSize + HashSize) * 8 >> 8;
        Bytes[BlockSize - 1] = (BlockSize + HashSize) * 8 & 0xff;
    }
};

// Runs one block on a copy of from and writes the resulting hash big-endian into out.
void Compress(const SHA256_CTX &from, const unsigned char *block, unsigned char *out)
{
    SHA256_CTX state = from;
    SHA256_Transform(&state, block);
    for (int i = 0; i < 8; ++i) {
        out[4 * i] = static_cast<unsigned char>(state.h[i] >> 24);
        out[4 * i + 1] = static_cast<unsigned char>(state.h[i] >> 16);
        out[4 * i + 2] = static_cast<unsigned char>(state.h[i] >> 8);
        out[4 * i + 3] = static_cast<unsigned char>(state.h[i]);
    }
    OPENSSL_cleanse(&state, sizeof state);
}

} // namespace

QByteArray Pbkdf2HmacSha256(const QByteArray &password, const QByteArray &salt, int iterations,
                            int keyLength)
{
    if (iterations < 1 || keyLength < 1)
        return {};
    unsigned char key[BlockSize] = {};
    if (password.size() > BlockSize)
        SHA256(reinterpret_cast<const unsigned char *>(password.constData()),
               size_t(password.size()), key);
    else if (!password.isEmpty())
        std::memcpy(key, password.constData(), size_t(password.size()));
    const SHA256_CTX inner = KeyedState(key, 0x36);
    const SHA256_CTX outer = KeyedState(key, 0x5c);
    OPENSSL_cleanse(key, sizeof key);

    QByteArray result(keyLength, '\0');
    auto *out = reinterpret_cast<unsigned char *>(result.data());
    THashBlock u;
    THashBlock innerHash;
    unsigned char t[HashSize];
    for (int block = 1, done = 0; done < keyLength; ++block) {
        // U1 = HMAC(salt || INT(block)), a message of any length.
        const unsigned char index[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        SHA256_CTX state = inner;
        SHA256_Update(&state, salt.constData(), size_t(salt.size()));
        SHA256_Update(&state, index, sizeof index);
        SHA256_Final(innerHash.Bytes, &state);
        Compress(outer, innerHash.Bytes, u.Bytes);
        std::memcpy(t, u.Bytes, HashSize);
        // Each later U is HMAC(previous U): two compressions of prepared blocks.
        for (int round = 1; round < iterations; ++round) {
            Compress(inner, u.Bytes, innerHash.Bytes);
            Compress(outer, innerHash.Bytes, u.Bytes);
            for (int i = 0; i < HashSize; ++i)
                t[i] ^= u.Bytes[i];
        }
        const int take = std::min(HashSize, keyLength - done);
        std::memcpy(out + done, t, size_t(take));
        done += take;
    }
    OPENSSL_cleanse(u.Bytes, sizeof u.Bytes);
    OPENSSL_cleanse(innerHash.Bytes, sizeof innerHash.Bytes);
    OPENSSL_cleanse(t, sizeof t);
    return result;
}
