#include "UserStore.h"

#include "IniFile.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace {

const QByteArray DigestKey = "PasswordDigest";
const QByteArray ClearPasswordKey = "Password";
const QByteArray HomeDirKey = "HomeDir";

constexpr int StoredIterations = 10000;
// SECURITY: a hand-edited digest with a huge count would stall the one thread that serves every
// client, so counts above a million (well over today's recommended counts) refuse the log-in.
constexpr qint64 MaxIterations = 1000000;
constexpr int SaltLength = 16;
constexpr int KeyLength = 32;

struct TDigest
{
    int Iterations = 0;
    QByteArray Salt;
    QByteArray Key;
};

bool IsPermissionKey(const QByteArray &key)
{
    return key == "Write" || key == "Delete" || key == "MkDir";
}

QByteArray TrimBlanksAndControls(const QByteArray &text)
{
    auto const isBlank = [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte == 0x7f;
    };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<QByteArray> DecodeHex(const QByteArray &text, qsizetype byteCount)
{
    if (text.size() != byteCount * 2)
        return std::nullopt;
    for (char const c : text) {
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return std::nullopt;
    }
    return QByteArray::fromHex(text);
}

std::optional<int> ParseIterations(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    qint64 count = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        count = count * 10 + (c - '0');
    }
    if (count < 1 || count > MaxIterations)
        return std::nullopt;
    return int(count);
}

std::optional<TDigest> ParseDigest(const QByteArray &text)
{
    auto const fields = text.split(':');
    if (fields.size() != 3)
        return std::nullopt;
    auto const iterations = ParseIterations(fields[0]);
    auto const salt = DecodeHex(fields[1], SaltLength);
    auto const key = DecodeHex(fields[2], KeyLength);
    if (!iterations || !salt || !key)
        return std::nullopt;
    return TDigest{*iterations, *salt, *key};
}

// Empty when the library fails, which then matches no stored key.
QByteArray DeriveKey(const QByteArray &password, const QByteArray &salt, int iterations)
{
    QByteArray key(KeyLength, '\0');
    auto const *saltBytes = reinterpret_cast<const unsigned char *>(salt.constData());
    auto *keyBytes = reinterpret_cast<unsigned char *>(key.data());
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), saltBytes, int(salt.size()),
                          iterations, EVP_sha256(), KeyLength, keyBytes) != 1)
        return QByteArray();
    return key;
}

bool SameBytes(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), a.size()) == 0;
}

// SECURITY: a name without an account or without a password costs the same derivation as a real
// check, so reply timing does not tell which accounts exist.
void SpendOneDerivation(const QByteArray &password)
{
    static const QByteArray dummySalt = QByteArray::fromHex("6f7276656c2d64756d6d792d73616c74");
    DeriveKey(password, dummySalt, StoredIterations);
}

bool CheckDigest(const QByteArray &stored, const QByteArray &password)
{
    auto const digest = ParseDigest(stored);
    if (!digest) {
        SpendOneDerivation(password);
        return false;
    }
    auto const key = DeriveKey(password, digest->Salt, digest->Iterations);
    // SECURITY: compared in constant time, so timing does not reveal how many bytes matched.
    return SameBytes(key, digest->Key);
}

QByteArray Sha256(const QByteArray &text)
{
    QByteArray hash(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(text.constData(), size_t(text.size()),
                   reinterpret_cast<unsigned char *>(hash.data()), &length, EVP_sha256(),
                   nullptr) != 1)
        throw std::runtime_error("Unable to compute a SHA-256 hash");
    hash.truncate(length);
    return hash;
}

bool CheckClearPassword(const QByteArray &stored, const QByteArray &password)
{
    SpendOneDerivation(password);
    // SECURITY: hashing both sides first makes the comparison constant in time and blind to the
    // stored password's length.
    return SameBytes(Sha256(stored), Sha256(password));
}

QByteArray FormatDigest(int iterations, const QByteArray &salt, const QByteArray &key)
{
    return QByteArray::number(iterations) + ':' + salt.toHex() + ':' + key.toHex();
}

} // namespace

TUserStore::TUserStore(const QString &settingsFilePath)
    : FSettingsFilePath(settingsFilePath)
{
}

QList<QByteArray> TUserStore::ListUsers() const
{
    QList<QByteArray> names;
    QFile file(FSettingsFilePath);
    if (!file.open(QIODevice::ReadOnly))
        return names;
    for (auto const &rawLine : file.readAll().split('\n')) {
        auto const line = TrimBlanksAndControls(rawLine);
        // The shortest header that names an account holds one character between the brackets.
        auto const close = line.indexOf(']');
        if (!line.startsWith('[') || close < 2)
            continue;
        // Exact case on purpose: this drops the server's own section and any header holding it.
        if (line.contains("FtpServer"))
            continue;
        names.append(line.mid(1, close - 1));
    }
    return names;
}

bool TUserStore::UserExists(const QByteArray &name) const
{
    return !name.isEmpty() && !TIniFile(FSettingsFilePath).ReadSection(name).isEmpty();
}

std::optional<TUserAccount> TUserStore::LoadUser(const QByteArray &name) const
{
    if (!UserExists(name))
        return std::nullopt;
    TIniFile const ini(FSettingsFilePath);
    TUserAccount account;
    account.Name = name;
    account.HomeDir = ini.ReadString(name, HomeDirKey, "0");
    account.Write = ini.ReadInteger(name, "Write", 0);
    account.Delete = ini.ReadInteger(name, "Delete", 0);
    account.MkDir = ini.ReadInteger(name, "MkDir", 0);
    account.HasPassword =
        ini.ValueExists(name, DigestKey) || ini.ValueExists(name, ClearPasswordKey);
    return account;
}

bool TUserStore::CheckPassword(const QByteArray &name, const QByteArray &password) const
{
    TIniFile const ini(FSettingsFilePath);
    if (UserExists(name)) {
        // A digest, even a malformed one, rules out the clear password.
        if (ini.ValueExists(name, DigestKey))
            return CheckDigest(ini.ReadString(name, DigestKey, QByteArray()), password);
        if (ini.ValueExists(name, ClearPasswordKey))
            return CheckClearPassword(ini.ReadString(name, ClearPasswordKey, QByteArray()),
                                      password);
    }
    SpendOneDerivation(password);
    return false;
}

qint32 TUserStore::ReadPermission(const QByteArray &name, const QByteArray &key) const
{
    Q_ASSERT(IsPermissionKey(key));
    if (name.isEmpty())
        return 0;
    return TIniFile(FSettingsFilePath).ReadInteger(name, key, 0);
}

void TUserStore::SaveUser(const QByteArray &name, const QByteArray &homeDir, bool write, bool del,
                          bool mkDir, const std::optional<QByteArray> &password)
{
    if (password)
        SetPassword(name, *password);
    SetHomeDir(name, homeDir);
    SetPermission(name, "Write", write);
    SetPermission(name, "Delete", del);
    SetPermission(name, "MkDir", mkDir);
}

void TUserStore::SetPassword(const QByteArray &name, const QByteArray &password)
{
    Q_ASSERT(!name.isEmpty());
    QByteArray salt(SaltLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), SaltLength) != 1)
        throw std::runtime_error("Unable to draw a random salt for the password");
    auto const key = DeriveKey(password, salt, StoredIterations);
    if (key.isEmpty())
        throw std::runtime_error("Unable to derive the password digest");

    TIniFile ini(FSettingsFilePath);
    ini.WriteString(name, DigestKey, FormatDigest(StoredIterations, salt, key));
    ini.DeleteKey(name, ClearPasswordKey);
}

void TUserStore::SetHomeDir(const QByteArray &name, const QByteArray &homeDir)
{
    Q_ASSERT(!name.isEmpty());
    TIniFile(FSettingsFilePath).WriteString(name, HomeDirKey, homeDir);
}

void TUserStore::SetPermission(const QByteArray &name, const QByteArray &key, bool granted)
{
    Q_ASSERT(!name.isEmpty());
    Q_ASSERT(IsPermissionKey(key));
    TIniFile(FSettingsFilePath).WriteInteger(name, key, granted ? 1 : 0);
}

void TUserStore::EraseUser(const QByteArray &name)
{
    if (name.isEmpty())
        return;
    TIniFile(FSettingsFilePath).EraseSection(name);
}
