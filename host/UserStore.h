#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class TIniEdit;
class TIniSection;

// One account as its section holds it. It never carries the password or its digest.
struct TUserAccount
{
    QByteArray Name;
    // "0" when the key is missing.
    QByteArray HomeDir = "0";
    qint32 Write = 0;
    qint32 Delete = 0;
    qint32 MkDir = 0;
    // True when the section holds a password some log-in could match: a non-empty
    // "PasswordDigest", or with no digest a non-empty "Password".
    bool HasPassword = false;
};

// The parts of an account that one change sets; what is left empty stays as stored.
struct TAccountChange
{
    // An empty password removes the stored one, so the account cannot log in.
    std::optional<QByteArray> Password;
    std::optional<QByteArray> HomeDir;
    std::optional<bool> Write;
    std::optional<bool> Delete;
    std::optional<bool> MkDir;
};

// One account's stored password, read once, and the check of a password against it. Matches
// runs exactly one key derivation whatever was stored, and touches no file and no shared state,
// so it may run on any thread.
class TPasswordCheck
{
public:
    bool Matches(const QByteArray &password) const;
    // The account the check was read for; nothing for a name without one.
    const std::optional<TUserAccount> &Account() const { return FAccount; }

private:
    friend class TUserStore;
    enum class TStored { None, Digest, Clear };
    TStored FStored = TStored::None;
    QByteArray FStoredText;
    std::optional<TUserAccount> FAccount;
};

// What a change does to a name that is no account yet.
enum class TMissingAccount { maCreate, maRefuse };

// The user accounts of the settings file: every section but "FtpServer" is one account, named
// after its header. Each operation goes to the file and keeps nothing, so a hand edit or an
// editor's write is seen by the next call; each change is one locked, atomic change of the file,
// so an account is never left half-written. It stores passwords only as salted
// PBKDF2-HMAC-SHA256 digests, and it holds the one rule of which names, passwords and homes an
// account may have; it decides no permissions, that is the access policy's job.
class TUserStore
{
public:
    // Longer names and passwords never log in.
    static constexpr qsizetype MaxNameLength = 40;
    static constexpr qsizetype MaxPasswordLength = 40;
    // The home of an account made without one.
    static constexpr const char *DefaultHomeDir = "C:\\Temp";

    explicit TUserStore(const QString &settingsFilePath);

    // Why a name cannot be an account, or nothing when it can.
    static std::optional<QByteArray> NameProblem(const QByteArray &name);
    // Why a new password could never log in, or nothing when it can.
    static std::optional<QByteArray> PasswordProblem(const QByteArray &password);
    // Why a home directory cannot be used, or nothing when it can.
    std::optional<QByteArray> HomeProblem(const QByteArray &homeDir) const;
    // The home as a log-in uses it: normalised drive form with a closing backslash; nothing
    // when it cannot be used.
    std::optional<QByteArray> UsableHome(const QByteArray &homeDir) const;

    // Account names in file order, a duplicated section twice; headers without keys included.
    QList<QByteArray> ListUsers() const;
    // An account exists when its section holds at least one key.
    bool UserExists(const QByteArray &name) const;
    std::optional<TUserAccount> LoadUser(const QByteArray &name) const;
    // Runs exactly one key derivation whatever the outcome, so timing tells nothing.
    bool CheckPassword(const QByteArray &name, const QByteArray &password) const;
    // The account when the password matches, from one read of the file; one key derivation.
    std::optional<TUserAccount> Authenticate(const QByteArray &name,
                                             const QByteArray &password) const;
    // The same in two steps: the read now, the derivation whenever (and wherever) it suits.
    TPasswordCheck PasswordCheck(const QByteArray &name) const;
    // key is "Write", "Delete" or "MkDir"; 0 when missing or not a number.
    qint32 ReadPermission(const QByteArray &name, const QByteArray &key) const;

    // Every write below refuses a name NameProblem refuses, with std::runtime_error, and is one
    // change of the file: it happens whole or not at all (EIniFileException).

    // Writes the password (when given), "HomeDir", "Write", "Delete", "MkDir", in that order. An
    // empty password removes the stored one, so the account cannot log in.
    void SaveUser(const QByteArray &name, const QByteArray &homeDir, bool write, bool del,
                  bool mkDir, const std::optional<QByteArray> &password);
    // Writes what the change sets, in SaveUser's order. False, with nothing written, when the
    // account does not exist and missing is maRefuse.
    bool ChangeUser(const QByteArray &name, const TAccountChange &change,
                    TMissingAccount missing = TMissingAccount::maCreate);
    // SaveUser for a name that is no account yet; false, with nothing written, when it is one.
    bool AddUser(const QByteArray &name, const QByteArray &homeDir, bool write, bool del,
                 bool mkDir, const QByteArray &password);
    // Writes a fresh digest and removes the clear "Password" key; an empty password removes
    // both, so the account cannot log in.
    void SetPassword(const QByteArray &name, const QByteArray &password);
    void SetHomeDir(const QByteArray &name, const QByteArray &homeDir);
    // Removes "HomeDir", so the account cannot log in until it has a home again.
    void RemoveHomeDir(const QByteArray &name);
    void SetPermission(const QByteArray &name, const QByteArray &key, bool granted);
    void EraseUser(const QByteArray &name);

private:
    std::optional<TIniSection> AccountSection(const QByteArray &name) const;
    void Change(const QByteArray &name, const std::function<void(TIniEdit &edit)> &change);

    QString FSettingsFilePath;
};
