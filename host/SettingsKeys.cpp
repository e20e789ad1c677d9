/*
 * Checks stored settings against their key's kind and serves the server's values, falling back to
 * defaults. ReadInt and ReadText both go through Cached, which keeps its answers while the file's
 * snapshot stays the same and asks Usable for one it does not hold. Usable reads the file, lets
 * ValueProblem judge the value and reports an unusable one. The const readers change the cache and
 * the report memory without a lock, so one reader must not be shared between threads.
 */
#include "SettingsKeys.h"

#include "IniFile.h"

#include <QHostAddress>
#include <QRegularExpression>

namespace {

bool IsIPv4Address(const QByteArray &text)
{
    // Dotted quads only: the address parser would also take "10.1" or "0x7f.1".
    static const QRegularExpression quad("^[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}$");
    if (!quad.match(QString::fromLatin1(text)).hasMatch())
        return false;
    for (const QByteArray &part : text.split('.')) {
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

bool IsIPv6Address(const QByteArray &text)
{
    QHostAddress address;
    // Requiring a colon keeps short IPv4 forms such as "10.1" away from the parser.
    return text.contains(':') && address.setAddress(QString::fromLatin1(text)) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
}

bool IsPortRange(const QByteArray &text)
{
    static const QRegularExpression range("^([0-9]{1,5})-([0-9]{1,5})$");
    const auto match = range.match(QString::fromLatin1(text));
    if (!match.hasMatch())
        return false;
    // At most five digits each, so neither number can overflow; 99999 is stopped by the 65535
    // limit, and 50000-50000 is a valid range of one port.
    const int first = match.captured(1).toInt();
    const int last = match.captured(2).toInt();
    return first >= 1 && first <= last && last <= 65535;
}

bool InRange(const TSettingsKey &key, const QByteArray &value)
{
    const auto number = TIniFile::ParseInteger(value);
    return number && *number >= key.Min && *number <= key.Max;
}

} // namespace

std::optional<QByteArray> ValueProblem(const TSettingsKey &key, const QByteArray &value)
{
    switch (key.Kind) {
    case TValueKind::vkSwitch:
        if (!TIniFile::ParseInteger(value))
            return "a whole number is needed";
        break;
    case TValueKind::vkFlag:
        // Compared as text, so "0x1" is refused here although a switch accepts it.
        if (value != "0" && value != "1")
            return "0 or 1 is needed";
        break;
    case TValueKind::vkNumber:
        if (!InRange(key, value))
            return "a whole number from " + QByteArray::number(key.Min) + " to " +
                   QByteArray::number(key.Max) + " is needed";
        break;
    case TValueKind::vkFolder:
        if (!value.startsWith('/'))
            return "an absolute folder is needed";
        break;
    case TValueKind::vkFile:
        if (value.isEmpty())
            return "a file name is needed";
        break;
    case TValueKind::vkAddress:
        if (!value.isEmpty() && !IsIPv4Address(value) && !IsIPv6Address(value))
            return "an IPv4 or IPv6 address without a port is needed";
        break;
    case TValueKind::vkIPv4Address:
        if (!value.isEmpty() && !IsIPv4Address(value))
            return "an IPv4 address without a port is needed";
        break;
    case TValueKind::vkPortRange:
        if (!value.isEmpty() && !IsPortRange(value))
            return "a range of ports such as 50000-50999 is needed";
        break;
    case TValueKind::vkText:
    case TValueKind::vkDigest:
    case TValueKind::vkHome:
        break;
    }
    return std::nullopt;
}

TServerSettings::TServerSettings(const QString &settingsFilePath, TReport report)
    : FSettingsFilePath(settingsFilePath)
    , FReport(std::move(report))
{
}

qint32 TServerSettings::ReadInt(TServerKey key) const
{
    Q_ASSERT(key->Kind == TValueKind::vkSwitch || key->Kind == TValueKind::vkFlag ||
             key->Kind == TValueKind::vkNumber);
    return Cached(*key).Number;
}

QByteArray TServerSettings::ReadText(TServerKey key) const
{
    return Cached(*key).Text;
}

const TServerSettings::TUsableValue &TServerSettings::Cached(const TSettingsKey &key) const
{
    std::shared_ptr<const void> snapshot = TIniFile(FSettingsFilePath).Snapshot();
    // Holding FSnapshot keeps the old object alive, so a new one cannot get the same address and
    // pass for it.
    if (snapshot != FSnapshot) {
        FSnapshot = std::move(snapshot);
        FUsable.clear();
    }
    auto found = FUsable.constFind(&key);
    if (found == FUsable.constEnd()) {
        QByteArray text = Usable(key);
        const qint32 number = TIniFile::ParseInteger(text, 0);
        found = FUsable.insert(&key, {std::move(text), number});
    }
    return *found;
}

QByteArray TServerSettings::Usable(const TSettingsKey &key) const
{
    const auto stored = TIniFile(FSettingsFilePath).ReadValue(ServerSectionName, key.Name);
    if (!stored)
        return key.Default;
    const auto problem = ValueProblem(key, *stored);
    if (!problem) {
        // A usable value clears the memory, so the same bad value stored again later is reported
        // again.
        if (!FReported.isEmpty())
            FReported.remove(key.Name);
        return *stored;
    }
    // value() gives an empty array for a key never reported, which equals an empty stored value;
    // contains() tells the two apart, so a first "DriveC=" is still reported.
    if (FReported.value(key.Name) != *stored || !FReported.contains(key.Name)) {
        FReported.insert(key.Name, *stored);
        if (FReport)
            FReport("! Setting " + QByteArray(key.Name) + "=" + *stored + " cannot be used (" +
                    *problem + "); the default " +
                    (*key.Default ? QByteArray(key.Default) : QByteArray("(empty)")) + " applies");
    }
    return key.Default;
}
