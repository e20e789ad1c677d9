#include "LogonEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// One argument of an Exec line. Quoting comes first, with the four characters that stay special
// inside quotes escaped; a literal percent sign is doubled so that no launcher takes it for a
// field code; last, the value is escaped as every string value of the file is, which turns each
// backslash of the quoted argument into two and keeps line breaks on one line.
QByteArray ExecArgument(const QString &argument)
{
    QString quoted;
    for (const QChar c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted = '"' + quoted.replace('%', "%%") + '"';
    QByteArray value;
    for (const char c : quoted.toUtf8()) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

} // namespace

QString LogonEntryPath()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config + "/autostart/orvel-ftpserver.desktop";
}

QByteArray LogonEntryExec(const QString &programPath, const QString &settingsFolder)
{
    return ExecArgument(programPath) + " --settings-folder " + ExecArgument(settingsFolder);
}

void SetLogonEntry(bool on, const QString &programPath, const QString &settingsFolder)
{
    const QString path = LogonEntryPath();
    if (!on) {
        QFile::remove(path);
        return;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write("[Desktop Entry]\nType=Application\nName=Orvel FtpServer\n");
    file.write("Comment=Starts the FTP server at log-on\nIcon=orvel-ftpserver\n");
    file.write("Exec=" + LogonEntryExec(programPath, settingsFolder) + "\n");
    file.write("Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    file.commit();
}
