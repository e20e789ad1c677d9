#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Turns drive-form paths ("C:\dir\file"), which the engine and the host speak, into POSIX paths
// and back. Drive X is the folder in key "DriveX" of section "FtpServer", read at each call; C
// defaults to "/", every other letter without a key is a missing drive. Letters match in either
// case. It resolves "." and ".." lexically, so a path never leaves its drive's folder, but it does
// not look at the disk.
//
// Separators: a POSIX result never ends in "/" unless it is "/"; a drive-form result ends in "\"
// only for a drive root ("C:\").
class TDriveMap
{
public:
    explicit TDriveMap(const QString &settingsFilePath);

    // The absolute folder of a drive, without a closing "/" unless it is "/"; empty when missing.
    // A key holding an empty or relative folder makes the drive missing, C included.
    std::optional<QByteArray> DriveFolder(char letter) const;
    // Empty when the text is not "X:" or "X:\..." or the drive is missing.
    std::optional<QByteArray> ToLocal(const QByteArray &drivePath) const;
    // The same, with the folder of the path's drive beside it, from one read of the settings.
    struct TMapped
    {
        QByteArray Local;
        QByteArray DriveFolder;
    };
    std::optional<TMapped> Map(const QByteArray &drivePath) const;
    // The drive whose folder is the longest prefix of the absolute path wins (A before Z on a
    // tie); empty when the path is relative or under no drive.
    std::optional<QByteArray> ToDriveForm(const QByteArray &localPath) const;

private:
    std::optional<QByteArray> FolderPrefix(char letter) const;
    // drive: an upper-case letter; stored: its key's value, if it has one.
    std::optional<QByteArray> PrefixOf(char drive, const std::optional<QByteArray> &stored) const;

    // What each drive's folder text last resolved to; copies of a map share it, and an entry
    // holds for the text it was made from only.
    struct TFolders;

    QString FSettingsFilePath;
    std::shared_ptr<TFolders> FFolders;
};
