#pragma once

#include "SettingsFolder.h"

#include <QByteArray>
#include <QString>

#include <QHash>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

// What a stored value must look like to be used.
enum class TValueKind {
    vkSwitch,      // a whole number; 0 is off, any other number on
    vkFlag,        // 0 or 1
    vkNumber,      // a whole number from Min to Max
    vkFolder,      // an absolute folder
    vkFile,        // a file name, relative to the settings folder
    vkAddress,     // an IPv4 or IPv6 address without a port; empty: none
    vkIPv4Address, // an IPv4 address without a port; empty: none
    vkPortRange,   // "FIRST-LAST", ports from 1 to 65535 with FIRST <= LAST; empty: none
    vkText,        // any text
    vkDigest,      // "COUNT:SALT:KEY", checked by the account store
    vkHome,        // a home directory, checked by the account store against the drive map
};

// One key of the settings file: its name, the value that applies when it is missing or cannot
// be used, the check its value must pass, and what it means. Whole numbers follow the file's
// integer rule (decimal, or hexadecimal after "0x", "0X" or "$").
struct TSettingsKey
{
    const char *Name;
    const char *Default;
    TValueKind Kind;
    qint32 Min;
    qint32 Max;
    const char *Meaning;
};

// Every key of section "FtpServer". A new setting is one row here plus the code that reads it.
inline constexpr TSettingsKey ServerKeys[] = {
    {"Port", "21", TValueKind::vkNumber, 1, 65530, "the port the server listens on"},
    {"Autostart", "0", TValueKind::vkSwitch, 0, 0, "not 0: the desktop program starts at log-on"},
    {"PlayingAtStart", "0", TValueKind::vkSwitch, 0, 0,
     "not 0: the desktop program starts the server when it starts"},
    {"ShowBalloonInfo", "0", TValueKind::vkSwitch, 0, 0,
     "not 0: the tray icon shows information balloons"},
    {"StopAnimate", "0", TValueKind::vkSwitch, 0, 0, "not 0: the animation stays still"},
    {"DriveC", "/", TValueKind::vkFolder, 0, 0, "the folder of drive C"},
    {"DriveX", "", TValueKind::vkFolder, 0, 0,
     "the folder of drive X, for every other letter X from A to Z; none: the drive is missing"},
    {"ConfineToHome", "1", TValueKind::vkFlag, 0, 0,
     "1: a client stays inside its home directory tree; 0: it may roam"},
    {"RefusedPeerAddress", "", TValueKind::vkAddress, 0, 0,
     "connections from this address are refused"},
    {"HomeAsRoot", "0", TValueKind::vkFlag, 0, 0, "1: each client sees its home as \"/\""},
    {"ListenIPv6", "1", TValueKind::vkFlag, 0, 0, "1: listen on the IPv6 any-address too"},
    {"TlsCertificate", "ftpserver.crt", TValueKind::vkFile, 0, 0,
     "the TLS certificate chain (PEM)"},
    {"TlsKey", "ftpserver.key", TValueKind::vkFile, 0, 0, "the TLS private key (PEM)"},
    {"RequireTls", "0", TValueKind::vkFlag, 0, 0,
     "1: log-ins and data connections must be encrypted"},
    {"TlsSessionReuse", "1", TValueKind::vkFlag, 0, 0,
     "1: a data connection must resume the control connection's TLS session"},
    {"LoginFailureDelay", "1000", TValueKind::vkNumber, 0, 60000,
     "milliseconds before a refused password is answered"},
    {"MaxLoginFailures", "3", TValueKind::vkNumber, 0, 1000,
     "refused passwords after which a connection is closed; 0: no limit"},
    {"BanFailures", "10", TValueKind::vkNumber, 0, 100000,
     "refused log-ins of one address within BanMinutes that ban it; 0: no bans"},
    {"BanMinutes", "15", TValueKind::vkNumber, 1, 525600,
     "minutes in which failures count, and the length of a ban"},
    {"MaxClientsPerAddress", "0", TValueKind::vkNumber, 0, 100000,
     "connections one address may hold at once; 0: no limit"},
    {"LoginTimeout", "60", TValueKind::vkNumber, 0, 86400,
     "seconds a connection may take to log in; 0: no limit"},
    {"IdleTimeout", "900", TValueKind::vkNumber, 0, 86400,
     "seconds a logged-in connection may stay silent; 0: no limit"},
    {"DataTimeout", "120", TValueKind::vkNumber, 0, 86400,
     "seconds a data connection may move no byte; 0: no limit"},
    {"PassivePorts", "", TValueKind::vkPortRange, 0, 0,
     "the ports passive mode listens on, such as 50000-50999; empty: any port"},
    {"PassiveAddress", "", TValueKind::vkIPv4Address, 0, 0,
     "the address the 227 reply announces, for a server behind NAT; empty: the local one"},
};

// Every key of an account section, the section being named after the account.
inline constexpr TSettingsKey AccountKeys[] = {
    {"PasswordDigest", "", TValueKind::vkDigest, 0, 0,
     "the salted PBKDF2-HMAC-SHA256 digest of the password, COUNT:SALT:KEY in hexadecimal"},
    {"Password", "", TValueKind::vkText, 0, 0,
     "the password as clear text, from older files; read, never written; empty: no password"},
    {"HomeDir", "0", TValueKind::vkHome, 0, 0,
     "the home directory, in drive form or as a folder under a drive folder"},
    {"Write", "0", TValueKind::vkFlag, 0, 0, "1: may upload, rename and overwrite"},
    {"Delete", "0", TValueKind::vkFlag, 0, 0, "1: may delete files and remove directories"},
    {"MkDir", "0", TValueKind::vkFlag, 0, 0, "1: may make directories"},
};

// A key named in code, looked up in its table when the program is compiled, so a misspelt name
// does not build.
template<const auto &Table>
class TKeyOf
{
public:
    consteval TKeyOf(const char *name)
        : FKey(&Find(name))
    {
    }
    constexpr const TSettingsKey &operator*() const { return *FKey; }
    constexpr const TSettingsKey *operator->() const { return FKey; }

private:
    static consteval const TSettingsKey &Find(std::string_view name)
    {
        for (const TSettingsKey &key : Table) {
            if (name == key.Name)
                return key;
        }
        throw "no such settings key";
    }

    const TSettingsKey *FKey;
};
using TServerKey = TKeyOf<ServerKeys>;
using TAccountKey = TKeyOf<AccountKeys>;

// Why a value fails its key's check, or nothing when it can be used.
std::optional<QByteArray> ValueProblem(const TSettingsKey &key, const QByteArray &value);

// The typed reader of section "FtpServer". Every read goes to the file at that moment, so a
// change applies at its next use. A value that cannot be used reads as the key's default and is
// reported once through the callback (again only when it changes to another unusable value); a
// missing key reads as the default without a report.
class TServerSettings
{
public:
    using TReport = std::function<void(const QByteArray &line)>;

    // The path is read at each use, so the reader follows the host once start-up has found it.
    TServerSettings(const QString &settingsFilePath, TReport report);

    qint32 ReadInt(TServerKey key) const;
    bool ReadFlag(TServerKey key) const { return ReadInt(key) != 0; }
    QByteArray ReadText(TServerKey key) const;

private:
    struct TUsableValue;
    const TUsableValue &Cached(const TSettingsKey &key) const;
    QByteArray Usable(const TSettingsKey &key) const;

    const QString &FSettingsFilePath;
    TReport FReport;
    // The unusable value last reported for each key.
    mutable QHash<QByteArray, QByteArray> FReported;
    // What each key gave while the file reads as FSnapshot: a server reads a handful of keys at
    // every command, and a file that has not changed gives the same answers.
    struct TUsableValue
    {
        QByteArray Text;
        qint32 Number;
    };
    mutable std::shared_ptr<const void> FSnapshot;
    mutable QHash<const TSettingsKey *, TUsableValue> FUsable;
};
