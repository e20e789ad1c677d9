/*
 * Settles the settings folder by taking the first source that names one, and builds the settings
 * file's path from a folder. Only the user-data fallback creates its folder; the other answers are
 * returned without a check that they exist.
 */
#include "SettingsFolder.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

QString FindSettingsFolder(const QString &commandLineFolder, TSettingsFallback fallback)
{
    if (!commandLineFolder.isEmpty())
        return commandLineFolder;
    // Read only: the value belongs to whoever installed the program system-wide.
    QSettings const systemSettings(QSettings::SystemScope, "OrvelFtpServer", "OrvelFtpServer");
    auto const folder = systemSettings.value("Path").toString();
    if (!folder.isEmpty())
        return folder;
    if (fallback == TSettingsFallback::sfCurrentDirectory)
        return QDir::currentPath();
    QString const dataFolder = UserDataFolder();
    QDir().mkpath(dataFolder);
    return dataFolder;
}

QString UserDataFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           "/orvel-ftpserver";
}

QString SettingsFilePathFor(const QString &folder)
{
    QString const fileName = "MyServerSettings.ini";
    // Joining an empty folder would give "/MyServerSettings.ini" at the root; the bare name stays
    // relative to the current directory.
    if (folder.isEmpty())
        return fileName;
    return folder.endsWith('/') ? folder + fileName : folder + '/' + fileName;
}
