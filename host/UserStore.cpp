/*
 * Reads and writes FTP log-in accounts as sections of the settings file, and judges names,
 * passwords and home folders. Reads go through AccountSection, and AccountFrom turns the section
 * into an account. Writes that set or delete keys go through Change, which vets the name and runs
 * one edit of the file; new password digests are computed before that edit starts. A log-in first
 * copies the stored password into a TPasswordCheck, whose Matches then works without the file.
 * Home verdicts are the one state shared between stores: a table guarded by a mutex and valid for
 * one snapshot of the file.
 */
#include "UserStore.h"

#include "DriveMap.h"
#include "FtpSrvC.h"
#include "IniFile.h"
#include "Pbkdf2.h"
#include "SettingsKeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QHash>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// The names come from the account-key table, so the code that reads a key and the code that writes
// it cannot drift apart in spelling. They are built during static initialisation, so TAccountKey
// has to work that early.
const QByteArray DigestKey = TAccountKey("PasswordDigest")->Name;
const QByteArray ClearPasswordKey = TAccountKey("Password")->Name;
const QByteArray HomeDirKey = TAccountKey("HomeDir")->Name;
const QByteArray WriteKey = TAccountKey("Write")->Name;
const QByteArray DeleteKey = TAccountKey("Delete")->Name;
const QByteArray MkDirKey = TAccountKey("MkDir")->Name;

// Used for new digests and for the dummy derivation, so that both cost the same. A stored digest
// carries its own count, so changing this number leaves existing digests readable.
constexpr int StoredIterations = 10000;
// SECURITY: a hand-edited digest with a huge count would stall the one thread that serves every
// client, so counts above a million (well over today's recommended counts) refuse the log-in.
constexpr qint64 MaxIterations = 1000000;
// Both lengths are in bytes; in a stored digest they appear as 32 and 64 hex digits. ParseDigest
// demands exactly these lengths, so changing either one makes it refuse every digest already
// stored.
constexpr int SaltLength = 16;
constexpr int KeyLength = 32;

// The decoded form of the stored text "iterations:salt:key". ParseDigest fills it only when all
// three fields are valid.
struct TDigest
{
    int Iterations = 0;
    QByteArray Salt;
    QByteArray Key;
};

bool IsPermissionKey(const QByteArray &key)
{
    return key == WriteKey || key == DeleteKey || key == MkDirKey;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
// below the blank and be taken for a control character.
bool IsControl(char c)
{
    auto const byte = static_cast<unsigned char>(c);
    return byte < ' ' || byte == 0x7f;
}

// Length and digits are checked first because QByteArray::fromHex skips characters that are not
// hex instead of failing, so a damaged field would otherwise decode to fewer bytes without notice.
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

// Accepts plain digits only, without sign or blank. The limit of nine digits keeps the sum below
// 1,000,000,000, so it cannot overflow before the range check: "10000" gives 10000, while "0" and
// "1000001" are refused.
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

// The split keeps empty fields, so a text passes only with exactly two colons and three valid
// parts. A single bad part refuses the whole digest; nothing is repaired or defaulted.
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
    return Pbkdf2HmacSha256(password, salt, iterations, KeyLength);
}

// CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be compared
// first. That test also turns away the empty key of a failed derivation, as a parsed digest holds
// 32 bytes.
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

// A malformed digest still pays for one derivation before it fails, which keeps the promise of
// TPasswordCheck that each check runs exactly one.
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

// The buffer has room for the longest hash OpenSSL knows and is cut to the length it reports, 32
// bytes for SHA-256. Both sides of a comparison therefore have equal size whatever the length of
// the text.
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

// The derivation comes before the test for an empty password so that both ways out cost the same.
// Its result is dropped; the verdict comes from the two hashes.
bool CheckClearPassword(const QByteArray &stored, const QByteArray &password)
{
    SpendOneDerivation(password);
    // SECURITY: an empty stored password is no password, so an empty PASS never opens it.
    if (stored.isEmpty())
        return false;
    // SECURITY: hashing both sides first makes the comparison constant in time and blind to the
    // stored password's length.
    return SameBytes(Sha256(stored), Sha256(password));
}

// The inverse of ParseDigest: the field order and the colons here must stay in step with it.
QByteArray FormatDigest(int iterations, const QByteArray &salt, const QByteArray &key)
{
    return QByteArray::number(iterations) + ':' + salt.toHex() + ':' + key.toHex();
}

// A missing key never fails the read: a missing right becomes an empty text, which parses to the
// fallback 0, and a missing home takes the key table's default.
TUserAccount AccountFrom(const QByteArray &name, const TIniSection &section)
{
    auto const integer = [&section](const QByteArray &key) {
        return TIniFile::ParseInteger(section.Value(key).value_or(QByteArray()), 0);
    };
    TUserAccount account;
    account.Name = name;
    account.HomeDir = section.Value(HomeDirKey).value_or(TAccountKey("HomeDir")->Default);
    account.Write = integer(WriteKey);
    account.Delete = integer(DeleteKey);
    account.MkDir = integer(MkDirKey);
    auto const digest = section.Value(DigestKey);
    // Mirrors the choice made in PasswordCheck: once the digest key is present it alone decides.
    // An empty "PasswordDigest" beside "Password=abc" therefore counts as no password.
    account.HasPassword =
        digest ? !digest->isEmpty() : !section.Value(ClearPasswordKey).value_or("").isEmpty();
    return account;
}

// A digest made before the file is locked, so the derivation never holds up another writer.
QByteArray NewDigest(const QByteArray &password)
{
    // Drawn anew on each call, so two accounts with the same password get different digests.
    QByteArray salt(SaltLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), SaltLength) != 1)
        throw std::runtime_error("Unable to draw a random salt for the password");
    auto const key = DeriveKey(password, salt, StoredIterations);
    // Without this stop a failed derivation would be stored with an empty key field, which
    // ParseDigest refuses, and the account would be locked while the change seemed to succeed.
    if (key.isEmpty())
        throw std::runtime_error("Unable to derive the password digest");
    return FormatDigest(StoredIterations, salt, key);
}

// An empty digest stands for no password.
void StorePassword(TIniEdit &edit, const QByteArray &name, const QByteArray &digest)
{
    if (digest.isEmpty())
        edit.DeleteKey(name, DigestKey);
    else
        edit.WriteString(name, DigestKey, digest);
    // The clear password goes in both cases. If it stayed behind after the digest was deleted,
    // PasswordCheck would fall back to it and the removed password would open the account again.
    edit.DeleteKey(name, ClearPasswordKey);
}

// The digest arrives apart from the change because it was derived before the lock was taken;
// change.Password is not read here. No digest leaves the stored password alone, and an empty one
// removes it.
void StoreAccount(TIniEdit &edit, const QByteArray &name, const TAccountChange &change,
                  const std::optional<QByteArray> &digest)
{
    if (digest)
        StorePassword(edit, name, *digest);
    if (change.HomeDir)
        edit.WriteString(name, HomeDirKey, *change.HomeDir);
    const std::pair<const QByteArray &, std::optional<bool>> rights[] = {
        {WriteKey, change.Write}, {DeleteKey, change.Delete}, {MkDirKey, change.MkDir}};
    for (auto const &[key, granted] : rights) {
        if (granted)
            edit.WriteInteger(name, key, *granted ? 1 : 0);
    }
}

// Keeps three cases apart: no value means leave the password as stored, an empty value means
// remove it, and anything else becomes a freshly salted digest.
std::optional<QByteArray> DigestFor(const std::optional<QByteArray> &password)
{
    if (!password)
        return std::nullopt;
    return password->isEmpty() ? QByteArray() : NewDigest(*password);
}

// The verdict on one home. Callers test Problem: when it is empty, Home holds the resolved folder;
// otherwise Home is empty and Problem gives the reason.
struct THomeCheck
{
    QByteArray Home;
    QByteArray Problem;
};

// Segments after the drive letter, at both separators; a leading and a closing separator do not
// make an empty segment.
bool HasDotOrEmptySegment(const QByteArray &path)
{
    // Traced: "C:\ftp\..\x" leaves the segments "ftp", ".." and "x" and is caught. "C:\" leaves
    // nothing and passes as the drive's root. "/srv//ftp" becomes "srv", "" and "ftp" and is
    // caught, since only one leading separator is taken off.
    QByteArray rest = path.size() >= 2 && path[1] == ':' ? path.mid(2) : path;
    rest.replace('/', '\\');
    if (rest.startsWith('\\'))
        rest.remove(0, 1);
    if (rest.endsWith('\\'))
        rest.chop(1);
    if (rest.isEmpty())
        return false;
    for (const QByteArray &segment : rest.split('\\')) {
        if (segment.isEmpty() || segment == "." || segment == "..")
            return true;
    }
    return false;
}

// The separator after the colon is required, so "C:" and the drive-relative "C:ftp" do not pass.
bool IsDriveForm(const QByteArray &path)
{
    return path.size() >= 3 &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

QByteArray NoDriveFolder(const QByteArray &what)
{
    return what + " lies under no drive folder; add a key such as DriveD=/folder to section [" +
           ServerSectionName + "] of the settings file";
}

THomeCheck CheckHome(const QString &settingsFilePath, const QByteArray &stored)
{
    if (std::any_of(stored.begin(), stored.end(), IsControl))
        return {{}, "it holds control characters"};
    // SECURITY: "." and ".." are refused, never resolved, so a home names exactly one folder.
    if (HasDotOrEmptySegment(stored))
        return {{}, "it holds \".\" or \"..\" or an empty name between separators"};
    // A POSIX path is first turned into drive form, so from here on both spellings go through the
    // same tests. A path that no mapped drive covers cannot be expressed that way and ends here.
    TDriveMap const drives(settingsFilePath);
    QByteArray home = stored;
    if (stored.startsWith('/')) {
        auto const driveForm = drives.ToDriveForm(stored);
        if (!driveForm)
            return {{}, NoDriveFolder("the folder " + stored)};
        home = *driveForm;
    }
    if (!IsDriveForm(home))
        return {{}, "it is no absolute path such as C:\\ftp\\alice or /srv/ftp/alice"};
    // The form alone is not enough: "X:\ftp" is well formed but useless unless the settings map
    // drive X to a folder.
    if (!drives.DriveFolder(home[0]))
        return {{}, NoDriveFolder("drive " + home.left(2))};
    home.replace('/', '\\');
    // ResolveDirectory reports a refusal by throwing. Turning it into a Problem lets the callers
    // treat it like the other refusals and lets the verdict be remembered.
    try {
        return {ResolveDirectory(DefaultDirectory, home, 0), {}};
    } catch (const std::exception &error) {
        return {{}, error.what()};
    }
}

// Every log-in checks its account's home, which takes the whole drive map; while the settings
// file reads the same, each home checks the same.
THomeCheck RememberedHomeCheck(const QString &settingsFilePath, const QByteArray &stored)
{
    // One table serves every store in the process. Holding the shared pointer, not just its
    // address, keeps the old snapshot alive, so a new one cannot land at the same address and be
    // mistaken for it.
    static std::mutex lock;
    static std::shared_ptr<const void> checkedIn;
    static QHash<QByteArray, THomeCheck> checks;
    // Beyond this many homes the list starts again rather than grow without end.
    constexpr qsizetype MaxRemembered = 1024;
    std::shared_ptr<const void> snapshot = TIniFile(settingsFilePath).Snapshot();
    {
        const std::lock_guard<std::mutex> held(lock);
        if (snapshot == checkedIn) {
            const auto found = checks.constFind(stored);
            if (found != checks.constEnd())
                return *found;
        }
    }
    // Runs without the lock so that a slow check does not hold up other threads. Two threads may
    // then check the same home at once; the second insert simply replaces the first.
    THomeCheck check = CheckHome(settingsFilePath, stored);
    const std::lock_guard<std::mutex> held(lock);
    // Compared again because another thread may have changed the table while the lock was free.
    // The old verdicts belong to another state of the file and must go before this one is added.
    if (snapshot != checkedIn || checks.size() >= MaxRemembered) {
        checkedIn = std::move(snapshot);
        checks.clear();
    }
    checks.insert(stored, check);
    return check;
}

} // namespace

TUserStore::TUserStore(const QString &settingsFilePath)
    : FSettingsFilePath(settingsFilePath)
{
}

// Returns the first problem found. With the server's section named "FtpServer", "ftpserver" fails
// the comparison without case and "myFtpServer" fails the containment test, while "myftpserver"
// passes both. The length counts bytes, so an accented letter in UTF-8 takes two of the forty.
std::optional<QByteArray> TUserStore::NameProblem(const QByteArray &name)
{
    if (name.isEmpty())
        return "the name is empty";
    if (name.size() > MaxNameLength)
        return "it is longer than 40 characters";
    // Sections match without regard to case, so such a name would write into the server's own.
    if (name.compare(ServerSectionName, Qt::CaseInsensitive) == 0)
        return QByteArray("it is the name of the server's own section");
    // The account list leaves out every header holding the server's section name as written.
    if (name.contains(ServerSectionName))
        return "it holds \"" + QByteArray(ServerSectionName) + "\", so it would not be listed";
    for (const char c : name) {
        if (IsControl(c) || c == '[' || c == ']' || c == '=')
            return "it may not contain [, ], = or control characters";
    }
    if (name.startsWith(';') || name.startsWith(' ') || name.endsWith(' '))
        return "it may not start with ; or a blank, nor end with a blank";
    return std::nullopt;
}

// SetPassword, AddUser and ChangeUser store a password without asking this, so a caller that wants
// the rule kept asks first.
std::optional<QByteArray> TUserStore::PasswordProblem(const QByteArray &password)
{
    if (password.isEmpty())
        return "the password is empty";
    if (password.size() > MaxPasswordLength)
        return "the password is longer than 40 characters and could never log in";
    if (TrimBlanks(password) != password)
        return "the password starts or ends with a blank, which a log-in never sends";
    return std::nullopt;
}

std::optional<QByteArray> TUserStore::HomeProblem(const QByteArray &homeDir) const
{
    auto const check = RememberedHomeCheck(FSettingsFilePath, homeDir);
    if (check.Problem.isEmpty())
        return std::nullopt;
    return "'" + homeDir + "' cannot be a home directory: " + check.Problem;
}

// Uses the same remembered verdict as HomeProblem, so for an unchanged file the two cannot
// disagree about a home.
std::optional<QByteArray> TUserStore::UsableHome(const QByteArray &homeDir) const
{
    auto const check = RememberedHomeCheck(FSettingsFilePath, homeDir);
    if (!check.Problem.isEmpty())
        return std::nullopt;
    return check.Home;
}

QList<QByteArray> TUserStore::ListUsers() const
{
    QList<QByteArray> names;
    for (auto const &header : TIniFile(FSettingsFilePath).ReadSectionHeaders()) {
        // Exact case on purpose: this drops the server's own section and any header holding it.
        if (header.Name.isEmpty() || header.Line.contains(ServerSectionName))
            continue;
        names.append(header.Name);
    }
    return names;
}

std::optional<TIniSection> TUserStore::AccountSection(const QByteArray &name) const
{
    if (name.isEmpty())
        return std::nullopt;
    auto section = TIniFile(FSettingsFilePath).ReadSectionValues(name);
    // A bare header without keys counts as no account, so it cannot log in and AddUser may still
    // fill it.
    if (!section || section->IsEmpty())
        return std::nullopt;
    return section;
}

bool TUserStore::UserExists(const QByteArray &name) const
{
    return AccountSection(name).has_value();
}

std::optional<TUserAccount> TUserStore::LoadUser(const QByteArray &name) const
{
    auto const section = AccountSection(name);
    if (!section)
        return std::nullopt;
    return AccountFrom(name, *section);
}

bool TUserStore::CheckPassword(const QByteArray &name, const QByteArray &password) const
{
    return PasswordCheck(name).Matches(password);
}

std::optional<TUserAccount> TUserStore::Authenticate(const QByteArray &name,
                                                     const QByteArray &password) const
{
    // Password and account come from the same read, so an edit of the file during the derivation
    // cannot pair an old password with new rights.
    auto const check = PasswordCheck(name);
    if (!check.Matches(password))
        return std::nullopt;
    return check.Account();
}

TPasswordCheck TUserStore::PasswordCheck(const QByteArray &name) const
{
    TPasswordCheck check;
    auto const section = AccountSection(name);
    // The untouched check has its stored kind at None, so an unknown name still goes through a
    // full derivation in Matches and looks like a wrong password.
    if (!section)
        return check;
    check.FAccount = AccountFrom(name, *section);
    // The stored password decides: a digest, even a malformed one, rules out the clear password.
    if (auto const digest = section->Value(DigestKey)) {
        check.FStored = TPasswordCheck::TStored::Digest;
        check.FStoredText = *digest;
    } else if (auto const clear = section->Value(ClearPasswordKey)) {
        check.FStored = TPasswordCheck::TStored::Clear;
        check.FStoredText = *clear;
    }
    return check;
}

bool TPasswordCheck::Matches(const QByteArray &password) const
{
    switch (FStored) {
    case TStored::Digest:
        return CheckDigest(FStoredText, password);
    case TStored::Clear:
        return CheckClearPassword(FStoredText, password);
    case TStored::None:
        break;
    }
    // Reached only for None, where no derivation has run yet; the other two cases run their own
    // and return.
    SpendOneDerivation(password);
    return false;
}

qint32 TUserStore::ReadPermission(const QByteArray &name, const QByteArray &key) const
{
    Q_ASSERT(IsPermissionKey(key));
    if (name.isEmpty())
        return 0;
    auto const value = TIniFile(FSettingsFilePath).ReadValue(name, key);
    return TIniFile::ParseInteger(value.value_or(QByteArray()), 0);
}

// The name is judged before the file is opened, so a refused name changes nothing. The callbacks
// capture their caller's locals by reference and set flags read right after this call, so Update
// has to run them before it returns.
void TUserStore::Change(const QByteArray &name, const std::function<void(TIniEdit &edit)> &change)
{
    if (auto const problem = NameProblem(name))
        throw std::runtime_error(
            ("'" + name + "' cannot be a user name: " + *problem).toStdString());
    TIniFile(FSettingsFilePath).Update(change);
}

void TUserStore::SaveUser(const QByteArray &name, const QByteArray &homeDir, bool write, bool del,
                          bool mkDir, const std::optional<QByteArray> &password)
{
    // The values are matched to TAccountChange by position. Reordering its three rights would
    // still compile and would silently swap them here and in AddUser. A missing password keeps the
    // stored one.
    ChangeUser(name, {password, homeDir, write, del, mkDir});
}

bool TUserStore::ChangeUser(const QByteArray &name, const TAccountChange &change,
                            TMissingAccount missing)
{
    // Derived before Change takes the lock, even if the account then turns out to be missing and
    // the digest goes unused.
    auto const digest = DigestFor(change.Password);
    bool changed = false;
    // The account's existence is judged under the lock, so a concurrent removal is not undone.
    Change(name, [&](TIniEdit &edit) {
        if (missing == TMissingAccount::maRefuse && edit.ReadSection(name).isEmpty())
            return;
        StoreAccount(edit, name, change, digest);
        changed = true;
    });
    return changed;
}

bool TUserStore::AddUser(const QByteArray &name, const QByteArray &homeDir, bool write, bool del,
                         bool mkDir, const QByteArray &password)
{
    auto const digest = DigestFor(password);
    bool added = false;
    // Checked under the lock, so two additions of one name cannot both succeed.
    Change(name, [&](TIniEdit &edit) {
        if (!edit.ReadSection(name).isEmpty())
            return;
        // The password inside the braces only fills its place; what gets stored is the digest. As
        // a password is always passed, an empty one creates an account that cannot log in yet.
        StoreAccount(edit, name, {password, homeDir, write, del, mkDir}, digest);
        added = true;
    });
    return added;
}

void TUserStore::SetPassword(const QByteArray &name, const QByteArray &password)
{
    // A plain QByteArray always becomes a filled optional, so DigestFor returns a value here and
    // the dereference holds; for an empty password that value is the empty digest that
    // StorePassword takes as removal.
    auto const digest = *DigestFor(password);
    Change(name, [&](TIniEdit &edit) { StorePassword(edit, name, digest); });
}

void TUserStore::SetHomeDir(const QByteArray &name, const QByteArray &homeDir)
{
    // Writes the text as given, without the check of HomeProblem; a POSIX path stays in that form
    // in the file and is converted when the home is checked.
    Change(name, [&](TIniEdit &edit) { edit.WriteString(name, HomeDirKey, homeDir); });
}

void TUserStore::RemoveHomeDir(const QByteArray &name)
{
    // The key is deleted, not emptied, so AccountFrom reports the default home. With the "0" that
    // TUserAccount documents, IsDriveForm refuses it as shorter than three characters.
    Change(name, [&](TIniEdit &edit) { edit.DeleteKey(name, HomeDirKey); });
}

void TUserStore::SetPermission(const QByteArray &name, const QByteArray &key, bool granted)
{
    Q_ASSERT(IsPermissionKey(key));
    Change(name, [&](TIniEdit &edit) { edit.WriteInteger(name, key, granted ? 1 : 0); });
}

void TUserStore::EraseUser(const QByteArray &name)
{
    // Not held to the name rule: a section written by hand under any name can still go.
    if (name.isEmpty())
        return;
    TIniFile(FSettingsFilePath).EraseSection(name);
}
