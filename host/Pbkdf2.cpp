#include "Pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int BlockSize = 64;
constexpr int HashSize = 32;

struct TDigestFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    void operator()(EVP_MD *digest) const { EVP_MD_free(digest); }
};
using TContext = std::unique_ptr<EVP_MD_CTX, TDigestFree>;

// The HMAC of one message from the prepared inner and outer states.
bool Hmac(const EVP_MD_CTX *inner, const EVP_MD_CTX *outer, EVP_MD_CTX *work,
          const unsigned char *first, size_t firstLength, const unsigned char *second,
          size_t secondLength, unsigned char *out)
{
    return EVP_MD_CTX_copy_ex(work, inner) == 1 &&
           EVP_DigestUpdate(work, first, firstLength) == 1 &&
           (secondLength == 0 || EVP_DigestUpdate(work, second, secondLength) == 1) &&
           EVP_DigestFinal_ex(work, out, nullptr) == 1 && EVP_MD_CTX_copy_ex(work, outer) == 1 &&
           EVP_DigestUpdate(work, out, HashSize) == 1 &&
           EVP_DigestFinal_ex(work, out, nullptr) == 1;
}

} // namespace

QByteArray Pbkdf2HmacSha256(const QByteArray &password, const QByteArray &salt, int iterations,
                            int keyLength)
{
    if (iterations < 1 || keyLength < 1)
        return {};
    const std::unique_ptr<EVP_MD, TDigestFree> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    const TContext inner(EVP_MD_CTX_new());
    const TContext outer(EVP_MD_CTX_new());
    const TContext work(EVP_MD_CTX_new());
    if (!sha256 || !inner || !outer || !work)
        return {};

    unsigned char key[BlockSize] = {};
    if (password.size() > BlockSize) {
        if (EVP_Digest(password.constData(), size_t(password.size()), key, nullptr, sha256.get(),
                       nullptr) != 1)
            return {};
    } else if (!password.isEmpty()) {
        std::memcpy(key, password.constData(), size_t(password.size()));
    }
    unsigned char pad[BlockSize];
    for (int i = 0; i < BlockSize; ++i)
        pad[i] = key[i] ^ 0x36;
    bool ok = EVP_DigestInit_ex(inner.get(), sha256.get(), nullptr) == 1 &&
              EVP_DigestUpdate(inner.get(), pad, BlockSize) == 1;
    for (int i = 0; i < BlockSize; ++i)
        pad[i] = key[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer.get(), sha256.get(), nullptr) == 1 &&
         EVP_DigestUpdate(outer.get(), pad, BlockSize) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok)
        return {};

    QByteArray result(keyLength, '\0');
    auto *out = reinterpret_cast<unsigned char *>(result.data());
    const auto *saltBytes = reinterpret_cast<const unsigned char *>(salt.constData());
    for (int block = 1, done = 0; done < keyLength; ++block) {
        const unsigned char index[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        unsigned char u[HashSize];
        unsigned char t[HashSize];
        if (!Hmac(inner.get(), outer.get(), work.get(), saltBytes, size_t(salt.size()), index,
                  sizeof index, u))
            return {};
        std::memcpy(t, u, HashSize);
        for (int round = 1; round < iterations; ++round) {
            if (!Hmac(inner.get(), outer.get(), work.get(), u, HashSize, nullptr, 0, u))
                return {};
            for (int i = 0; i < HashSize; ++i)
                t[i] ^= u[i];
        }
        const int take = std::min(HashSize, keyLength - done);
        std::memcpy(out + done, t, size_t(take));
        done += take;
    }
    return result;
}
