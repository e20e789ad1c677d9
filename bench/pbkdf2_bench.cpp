// Microseconds per PBKDF2-HMAC-SHA256 derivation of a log-in's shape (10000 iterations, a 32-byte
// key): the path the server takes on this CPU, the portable path, and OpenSSL's own
// PKCS5_PBKDF2_HMAC.
//   build/pbkdf2_bench

#include "Pbkdf2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

constexpr int Iterations = 10000;
constexpr int KeyLength = 32;
// An odd count, so the sorted times have one in the middle.
constexpr int Rounds = 5;
constexpr int DerivationsPerRound = 200;

using TDerive = QByteArray (*)(const QByteArray &, const QByteArray &, int, int);

// Has the TDerive signature so that it fits the table in main. On failure it returns an empty key,
// which cannot equal a derived 32-byte one.
QByteArray OpenSslKey(const QByteArray &password, const QByteArray &salt, int iterations,
                      int length)
{
    QByteArray key(length, '\0');
    const bool ok = PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                                      reinterpret_cast<const unsigned char *>(salt.constData()),
                                      int(salt.size()), iterations, EVP_sha256(), length,
                                      reinterpret_cast<unsigned char *>(key.data())) == 1;
    return ok ? key : QByteArray();
}

const QByteArray Password = "correct horse battery staple";
// The 32 hex digits make a salt of 16 bytes.
const QByteArray Salt = QByteArray::fromHex("9f1c2e7a5b3d4c6e8a0b1d2f3e4c5a6b");

// The median over the rounds of one derivation's mean time in a round.
double MicrosecondsPerDerivation(TDerive derive)
{
    std::vector<double> rounds;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < DerivationsPerRound; ++i)
            derive(Password, Salt, Iterations, KeyLength);
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        // Each round is kept as a mean: 200 derivations in 100000 us are stored as 500 us.
        rounds.push_back(took.count() / DerivationsPerRound);
    }
    std::sort(rounds.begin(), rounds.end());
    // With five rounds the index is 5 / 2 = 2, the third of the sorted times, so one or two
    // disturbed rounds do not shift the result far.
    return rounds[Rounds / 2];
}

} // namespace

int main()
{
    // The label of the first path is chosen at run time, as the same function may or may not use
    // the SHA instructions.
    struct
    {
        const char *name;
        TDerive derive;
    } const paths[] = {
        {Pbkdf2UsesShaInstructions() ? "Pbkdf2HmacSha256 (SHA instructions)"
                                     : "Pbkdf2HmacSha256 (no SHA instructions on this CPU)",
         Pbkdf2HmacSha256},
        {"Pbkdf2HmacSha256Portable", Pbkdf2HmacSha256Portable},
        {"PKCS5_PBKDF2_HMAC", OpenSslKey},
    };
    const QByteArray expected = OpenSslKey(Password, Salt, Iterations, KeyLength);
    std::printf("PBKDF2-HMAC-SHA256, %d iterations, %d-byte key; median of %d rounds of %d\n",
                Iterations, KeyLength, Rounds, DerivationsPerRound);
    for (const auto &path : paths) {
        // Each path must give OpenSSL's key before it is timed, since the speed of a wrong
        // derivation means nothing.
        if (path.derive(Password, Salt, Iterations, KeyLength) != expected) {
            std::printf("%s gives another key\n", path.name);
            return 1;
        }
        std::printf("%-52s %8.1f us\n", path.name, MicrosecondsPerDerivation(path.derive));
    }
    return 0;
}
