#include "DriveMap.h"

#include "IniFile.h"
#include "SettingsFolder.h"

#include <QList>

#include <algorithm>
#include <array>
#include <mutex>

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

// Splits at both separators and resolves "." and ".." the way Windows does: ".." at the top of
// the path stays at the top.
QList<QByteArray> NormalSegments(const QByteArray &path)
{
    QList<QByteArray> segments;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\')
            continue;
        auto const segment = path.mid(start, i - start);
        start = i + 1;
        if (segment == "..") {
            if (!segments.isEmpty())
                segments.removeLast();
        } else if (!segment.isEmpty() && segment != ".") {
            segments.append(segment);
        }
    }
    return segments;
}

bool StartsWith(const QList<QByteArray> &segments, const QList<QByteArray> &prefix)
{
    if (prefix.size() > segments.size())
        return false;
    for (qsizetype i = 0; i < prefix.size(); ++i) {
        if (segments[i] != prefix[i])
            return false;
    }
    return true;
}

} // namespace

struct TDriveMap::TFolders
{
    struct TFolder
    {
        bool Known = false;
        QByteArray Stored;
        QByteArray Prefix;
    };
    std::mutex Lock;
    std::array<TFolder, 26> Letters;
};

TDriveMap::TDriveMap(const QString &settingsFilePath)
    : FSettingsFilePath(settingsFilePath)
    , FFolders(std::make_shared<TFolders>())
{
}

// Appends the segments of path to out the way NormalSegments resolves them, each after a "/";
// ".." never takes away what out held before.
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

// The drive's folder without its closing "/", so "" for "/".
std::optional<QByteArray> TDriveMap::FolderPrefix(char letter) const
{
    auto const drive = DriveLetter(letter);
    if (drive == '\0')
        return std::nullopt;
    auto const stored = TIniFile(FSettingsFilePath).ReadValue(ServerSection, DriveKey(drive));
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
    auto const segments = NormalSegments(localPath);

    // Only C and the letters that have a key can map anything.
    QByteArray letters = "C";
    for (auto const &key : TIniFile(FSettingsFilePath).ReadSection(ServerSection)) {
        if (key.size() == 6 && key.left(5).toLower() == "drive" && DriveLetter(key[5]) != '\0')
            letters += DriveLetter(key[5]);
    }
    std::sort(letters.begin(), letters.end());

    char bestLetter = '\0';
    qsizetype bestLength = -1;
    for (char const letter : letters) {
        auto const folder = DriveFolder(letter);
        if (!folder)
            continue;
        auto const folderSegments = NormalSegments(*folder);
        if (folderSegments.size() > bestLength && StartsWith(segments, folderSegments)) {
            bestLetter = letter;
            bestLength = folderSegments.size();
        }
    }
    if (bestLetter == '\0')
        return std::nullopt;

    QByteArray drivePath = bestLetter + QByteArray(":\\");
    drivePath += segments.mid(bestLength).join('\\');
    return drivePath;
}
