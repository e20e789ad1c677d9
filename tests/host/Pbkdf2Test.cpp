/*
 * Checks the PBKDF2-HMAC-SHA256 key derivation against fixed vectors and against OpenSSL's own
 * result. The tests are parameterised over a table of implementations: each test body runs once
 * per row and reaches the row's function through the fixture's Key. The fixture asks first whether
 * the CPU can run that row and skips the test if not, so a skipped row says nothing about its
 * implementation. An implementation added to the table gets all the tests without further code.
 */
#include "Pbkdf2.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace {

// The independent result to compare with. On failure it returns an empty array instead of the
// zero-filled buffer, so an OpenSSL error shows up as a mismatch with a derived key.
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

// Each way the derivation can run; a path this CPU cannot take is skipped.
struct TPath
{
    // Becomes the last part of the test's name, so it must be unique and made of characters
    // GoogleTest allows there: letters, digits and underscores.
    const char *Name;
    // Takes password, salt, iterations and key length in bytes, in this order. The last two are
    // both int, so swapping them would compile.
    QByteArray (*Derive)(const QByteArray &, const QByteArray &, int, int);
    bool (*Available)();
};

const TPath Paths[] = {
    {"ShaInstructions", Pbkdf2HmacSha256, Pbkdf2UsesShaInstructions},
    {"Portable", Pbkdf2HmacSha256Portable, [] { return true; }},
};

class Pbkdf2Test : public testing::TestWithParam<TPath>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so a path the CPU lacks is not called.
        if (!GetParam().Available())
            GTEST_SKIP() << "this CPU has no SHA instructions";
    }

    static QByteArray Key(const QByteArray &password, const QByteArray &salt, int iterations,
                          int length)
    {
        return GetParam().Derive(password, salt, iterations, length);
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Pbkdf2Test, testing::ValuesIn(Paths),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST_P(Pbkdf2Test, PublishedVectors)
{
    struct
    {
        // QByteArray rather than a C string, because one vector has zero bytes inside: the
        // explicit lengths 9 and 5 keep what follows them.
        QByteArray password;
        QByteArray salt;
        int iterations;
        const char *key;
    } const vectors[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096,
         "89b69d0516f829893c696226650a8687"},
        // RFC 7914, section 11.
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b"
         "39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841"
         "b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v.password.toStdString() + " / " + std::to_string(v.iterations));
        // The expected text also sets the length asked for: 80 hex digits, for example, ask for a
        // key of 40 bytes.
        const QByteArray expected = QByteArray::fromHex(v.key);
        // Compared as hex so that a failure prints readable text.
        EXPECT_EQ(Key(v.password, v.salt, v.iterations, int(expected.size())).toHex(),
                  expected.toHex());
    }
}

TEST_P(Pbkdf2Test, MatchesOpenSslForEveryLengthThatChangesTheWork)
{
    // Around the HMAC block of 64 bytes, where a longer password is hashed first, and around the
    // 32-byte output block, where the key takes a second block.
    const QByteArray passwords[] = {"",
                                    "p",
                                    QByteArray(63, 'a'),
                                    QByteArray(64, 'b'),
                                    QByteArray(65, 'c'),
                                    QByteArray(200, '\xff')};
    // The salt of 100 bytes is longer than one 64-byte hash block, so the first HMAC of each
    // output block has to take in several.
    const QByteArray salts[] = {"", QByteArray::fromHex("00112233445566778899aabbccddeeff"),
                                QByteArray(100, 's')};
    for (const QByteArray &password : passwords) {
        for (const QByteArray &salt : salts) {
            for (const int iterations : {1, 3, 1000}) {
                // A length of 33 takes a single byte from the second block; 100 takes three whole
                // blocks and 4 bytes of a fourth. With 6 passwords, 3 salts and 3 counts this
                // makes 270 keys per path.
                for (const int length : {1, 32, 33, 64, 100}) {
                    SCOPED_TRACE(std::to_string(password.size()) + " " +
                                 std::to_string(salt.size()) + " " + std::to_string(iterations) +
                                 " " + std::to_string(length));
                    EXPECT_EQ(Key(password, salt, iterations, length).toHex(),
                              OpenSslKey(password, salt, iterations, length).toHex());
                }
            }
        }
    }
}

TEST_P(Pbkdf2Test, UnusableArgumentsGiveNoKey)
{
    // An empty array is how the derivation reports arguments it cannot use; PBKDF2 needs at least
    // one iteration.
    EXPECT_TRUE(Key("pw", "salt", 0, 32).isEmpty());
    EXPECT_TRUE(Key("pw", "salt", 1, 0).isEmpty());
}
