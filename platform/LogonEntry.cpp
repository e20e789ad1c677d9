#include "LogonEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

QString LogonEntryPath()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + "/autostart/orvel-ftpserver.desktop";
}

void SetLogonEntry(bool on, const QString &programPath)
{
    const QString path = LogonEntryPath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Quoted, with the characters that the Exec key reserves escaped.
    QString quoted = programPath;
    quoted.replace('\\', "\\\\").replace('"', "\\\"").replace('`', "\\`").replace('$', "\\$");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write("[Desktop Entry]\nType=Application\nName=Orvel FtpServer\n");
    file.write("Exec=\"" + quoted.toUtf8() + "\"\n");
    file.write("X-GNOME-Autostart-enabled=true\n");
    file.commit();
}
