#include "SettingsFolder.h"

#include <QDir>
#include <QSettings>

QString FindSettingsFolder(const QString &commandLineFolder)
{
    if (!commandLineFolder.isEmpty())
        return commandLineFolder;
    // Read only: the value belongs to whoever installed the program system-wide.
    QSettings const systemSettings(QSettings::SystemScope, "OrvelFtpServer", "OrvelFtpServer");
    auto const folder = systemSettings.value("Path").toString();
    if (!folder.isEmpty())
        return folder;
    return QDir::currentPath();
}

QString SettingsFilePathFor(const QString &folder)
{
    QString const fileName = "MyServerSettings.ini";
    if (folder.isEmpty())
        return fileName;
    return folder.endsWith('/') ? folder + fileName : folder + '/' + fileName;
}
