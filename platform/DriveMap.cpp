#include "DriveMap.h"

#include "IniFile.h"
#include "SettingsFolder.h"

#include <QList>

#include <algorithm>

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

QByteArray JoinPosix(const QList<QByteArray> &segments)
{
    if (segments.isEmpty())
        return "/";
    qsizetype size = 0;
    for (auto const &segment : segments)
        size += 1 + segment.size();
    QByteArray path;
    path.reserve(size);
    for (auto const &segment : segments)
        path.append('/').append(segment);
    return path;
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

TDriveMap::TDriveMap(const QString &settingsFilePath)
    : FSettingsFilePath(settingsFilePath)
{
}

std::optional<QList<QByteArray>> TDriveMap::FolderSegments(char letter) const
{
    auto const drive = DriveLetter(letter);
    if (drive == '\0')
        return std::nullopt;
    auto const stored = TIniFile(FSettingsFilePath).ReadValue(ServerSection, DriveKey(drive));
    if (!stored)
        return drive == 'C' ? std::optional<QList<QByteArray>>(QList<QByteArray>()) : std::nullopt;
    auto const &folder = *stored;
    // SECURITY: a relative folder would depend on the current directory, so it maps nothing
    // rather than falling back to the whole file system.
    if (!folder.startsWith('/'))
        return std::nullopt;
    return NormalSegments(folder);
}

std::optional<QByteArray> TDriveMap::DriveFolder(char letter) const
{
    auto const segments = FolderSegments(letter);
    if (!segments)
        return std::nullopt;
    return JoinPosix(*segments);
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
    auto const folder = FolderSegments(drivePath[0]);
    if (!folder)
        return std::nullopt;
    return TMapped{JoinPosix(*folder + NormalSegments(rest)), JoinPosix(*folder)};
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
