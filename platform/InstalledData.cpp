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
    if (QFileInfo::exists(own))
        return own;
    return QDir(InstalledDataDir()).filePath(name);
}
