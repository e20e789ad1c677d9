#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One account as its section holds it. It never carries the password or its digest.
struct TUserAccount
{
    QByteArray Name;
    // "0" when the key is missing.
    QByteArray HomeDir = "0";
    qint32 Write = 0;
    qint32 Delete = 0;
    qint32 MkDir = 0;
    // True when "PasswordDigest" or "Password" is present, even empty.
    bool HasPassword = false;
};

// The user accounts of the settings file: every section but "FtpServer" is one account, named
// after its header. Each operation goes to the file and keeps nothing, so a hand edit or an
// editor's write is seen by the next call. It stores passwords only as salted PBKDF2-HMAC-SHA256
// digests; it decides no permissions, that is the access policy's job.
class TUserStore
{
public:
    explicit TUserStore(const QString &settingsFilePath);

    // Account names in file order, a duplicated section twice; headers without keys included.
    QList<QByteArray> ListUsers() const;
    // An account exists when its section holds at least one key.
    bool UserExists(const QByteArray &name) const;
    std::optional<TUserAccount> LoadUser(const QByteArray &name) const;
    // Runs exactly one key derivation whatever the outcome, so timing tells nothing.
    bool CheckPassword(const QByteArray &name, const QByteArray &password) const;
    // key is "Write", "Delete" or "MkDir"; 0 when missing or not a number.
    qint32 ReadPermission(const QByteArray &name, const QByteArray &key) const;

    // Writes the password (when given), "HomeDir", "Write", "Delete", "MkDir", in that order;
    // a failed write throws EIniFileException and the keys written before it stay.
    void SaveUser(const QByteArray &name, const QByteArray &homeDir, bool write, bool del,
                  bool mkDir, const std::optional<QByteArray> &password);
    // Writes a fresh digest, then removes the clear "Password" key.
    void SetPassword(const QByteArray &name, const QByteArray &password);
    void SetHomeDir(const QByteArray &name, const QByteArray &homeDir);
    void SetPermission(const QByteArray &name, const QByteArray &key, bool granted);
    void EraseUser(const QByteArray &name);

private:
    QString FSettingsFilePath;
};
