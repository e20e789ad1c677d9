#pragma once

#include <QByteArray>

#include <openssl/evp.h>

// The account every server target logs in with. Its digest takes one PBKDF2 round instead of
// the stored count, so a log-in costs the fuzzer next to nothing; the store accepts any count.
inline constexpr const char *FuzzUser = "fuzz";
inline constexpr const char *FuzzPassword = "fuzz";

inline QByteArray FuzzAccountSection(const QByteArray &homeDir)
{
    const QByteArray salt(16, 's');
    QByteArray key(32, '\0');
    PKCS5_PBKDF2_HMAC(FuzzPassword, 4, reinterpret_cast<const unsigned char *>(salt.constData()),
                      int(salt.size()), 1, EVP_sha256(), int(key.size()),
                      reinterpret_cast<unsigned char *>(key.data()));
    return QByteArray("[") + FuzzUser + "]\nPasswordDigest=1:" + salt.toHex() + ':' + key.toHex() +
           "\nHomeDir=" + homeDir + "\nWrite=1\nDelete=1\nMkDir=1\n";
}
