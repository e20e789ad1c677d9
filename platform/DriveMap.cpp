#include "DriveMap.h"

#include "IniFile.h"
#include "SettingsFolder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace {

const QByteArray ServerSection = ServerSectionName;

char DriveLetter(char c)
{
    if (c >= 'a' && c <= 'z')
        return char(c - 'a' + 'A');
    return (c >= 'A' && c <= 'Z') ? c : '\0';
}

QByteArray DriveKey(char letter)
{
    return "Drive" + QByteArray(1, letter);
}

// Appends the segments of path to out, each after a "/", resolving "." and ".." the way
// Windows does: ".." at the top of the path stays at the top, and never takes away what out
// held before.
void AppendNormal(QByteArray &out, const QByteArray &path)
{
    const qsizetype floor = out.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\')
            continue;
        const QByteArrayView segment(path.constData() + start, i - start);
        start = i + 1;
        if (segment == "..") {
            if (out.size() > floor)
                out.truncate(std::max(floor, out.lastIndexOf('/')));
        } else if (!segment.isEmpty() && segment != ".") {
            out.append('/').append(segment);
        }
    }
}

} // namespace

struct TDriveMap::TFolders
{
    struct TFolder
    {
        bool Known = false;
        QByteArray Stored;
        QByteArray Prefix;
        // The settings file as it read when the letter last gave Mapped: every path of every
        // command is mapped, and a file that reads the same maps it the same.
        std::shared_ptr<const void> Snapshot;
        std::optional<QByteArray> Mapped;
    };
    std::mutex Lock;
    std::array<TFolder, 26> Letters;
};

TDriveMap::TDriveMap(const QString &settingsFilePath)
    : FSettingsFilePath(settingsFilePath)
    , FFolders(std::make_shared<TFolders>())
{
}

// The drive's folder without its closing "/", so "" for "/".
std::optional<QByteArray> TDriveMap::FolderPrefix(char letter) const
{
    auto const drive = DriveLetter(letter);
    if (drive == '\0')
        return std::nullopt;
    const TIniFile file(FSettingsFilePath);
    std::shared_ptr<const void> snapshot = file.Snapshot();
    {
        const std::lock_guard<std::mutex> held(FFolders->Lock);
        const TFolders::TFolder &known = FFolders->Letters[drive - 'A'];
        if (known.Snapshot && known.Snapshot == snapshot)
            return known.Mapped;
    }
    std::optional<QByteArray> mapped =
        PrefixOf(drive, file.ReadValue(ServerSection, DriveKey(drive)));
    const std::lock_guard<std::mutex> held(FFolders->Lock);
    TFolders::TFolder &known = FFolders->Letters[drive - 'A'];
    known.Snapshot = std::move(snapshot);
    known.Mapped = mapped;
    return mapped;
}

std::optional<QByteArray> TDriveMap::PrefixOf(char drive,
                                              const std::optional<QByteArray> &stored) const
{
    if (!stored)
        return drive == 'C' ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    auto const &folder = *stored;
    // SECURITY: a relative folder would depend on the current directory, so it maps nothing
    // rather than falling back to the whole file system.
    if (!folder.startsWith('/'))
        return std::nullopt;
    // Every path names its drive, so the folder's text is resolved once for each text it has.
    const std::lock_guard<std::mutex> held(FFolders->Lock);
    TFolders::TFolder &known = FFolders->Letters[drive - 'A'];
    if (!known.Known || known.Stored != folder) {
        known.Stored = folder;
        known.Prefix.clear();
        AppendNormal(known.Prefix, folder);
        known.Known = true;
    }
    return known.Prefix;
}

std::optional<QByteArray> TDriveMap::DriveFolder(char letter) const
{
    auto const prefix = FolderPrefix(letter);
    if (!prefix)
        return std::nullopt;
    return prefix->isEmpty() ? QByteArray("/") : *prefix;
}

std::optional<QByteArray> TDriveMap::ToLocal(const QByteArray &drivePath) const
{
    auto const mapped = Map(drivePath);
    if (!mapped)
        return std::nullopt;
    return mapped->Local;
}

std::optional<TDriveMap::TMapped> TDriveMap::Map(const QByteArray &drivePath) const
{
    // SECURITY: the OS would cut the path at a NUL byte, naming another file than the one checked.
    if (drivePath.contains('\0'))
        return std::nullopt;
    if (drivePath.size() < 2 || DriveLetter(drivePath[0]) == '\0' || drivePath[1] != ':')
        return std::nullopt;
    auto const rest = drivePath.mid(2);
    if (!rest.isEmpty() && rest[0] != '\\' && rest[0] != '/')
        return std::nullopt;
    auto const prefix = FolderPrefix(drivePath[0]);
    if (!prefix)
        return std::nullopt;
    TMapped mapped{*prefix, prefix->isEmpty() ? QByteArray("/") : *prefix};
    mapped.Local.reserve(prefix->size() + rest.size() + 1);
    AppendNormal(mapped.Local, rest);
    if (mapped.Local.isEmpty())
        mapped.Local = "/";
    return mapped;
}

std::optional<QByteArray> TDriveMap::ToDriveForm(const QByteArray &localPath) const
{
    if (!localPath.startsWith('/') || localPath.contains('\0'))
        return std::nullopt;
    QByteArray path;
    AppendNormal(path, localPath);
    // One read of the section for every letter; only C and the letters with a key map anything.
    std::array<std::optional<QByteArray>, 26> stored;
    if (const auto server = TIniFile(FSettingsFilePath).ReadSectionValues(ServerSection)) {
        for (qsizetype i = 0; i < server->Keys().size(); ++i) {
            const QByteArray &key = server->Keys()[i];
            const char letter = key.size() == 6 ? DriveLetter(key[5]) : '\0';
            if (letter != '\0' && key.left(5).toLower() == "drive")
                stored[letter - 'A'] = server->Values()[i];
        }
    }
    char bestLetter = '\0';
    qsizetype bestLength = -1;
    qsizetype bestPrefix = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (!stored[letter - 'A'] && letter != 'C')
            continue;
        auto const prefix = PrefixOf(letter, stored[letter - 'A']);
        if (!prefix)
            continue;
        // Whole segments only: /srv/ftp holds /srv/ftp/a, not /srv/ftpx.
        const bool holds = path.startsWith(*prefix) &&
                           (path.size() == prefix->size() || path[prefix->size()] == '/');
        const qsizetype length = prefix->count('/');
        if (holds && length > bestLength) {
            bestLetter = letter;
            bestLength = length;
            bestPrefix = prefix->size();
        }
    }
    if (bestLetter == '\0')
        return std::nullopt;

    QByteArray drivePath = bestLetter + QByteArray(":\\");
    drivePath += path.mid(bestPrefix + 1).replace('/', '\\');
    return drivePath;
}
