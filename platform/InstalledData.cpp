#include "InstalledData.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifndef ORVEL_DATA_DIR_FROM_PROGRAM
#error "CMake gives the data folder relative to the program's folder"
#endif

QString InstalledDataDir()
{
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                               .filePath(QStringLiteral(ORVEL_DATA_DIR_FROM_PROGRAM)));
}

QString DataFilePath(const QString &settingsFolder, const QString &name)
{
    const QString own = QDir(settingsFolder).filePath(name);
    const QString installed = QDir(InstalledDataDir()).filePath(name);
    // With neither copy present the settings folder's name is kept, so a missing file is
    // reported where the operator would put it.
    if (QFileInfo::exists(own) || !QFileInfo::exists(installed))
        return own;
    return installed;
}
