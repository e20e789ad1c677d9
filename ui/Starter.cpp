#include "Starter.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

namespace {

bool IsBrowser(const QString &command)
{
    return command.compare("iexplore.exe", Qt::CaseInsensitive) == 0 ||
           command.compare("iexplore", Qt::CaseInsensitive) == 0;
}

// The scheme the text begins with, in lower case, or empty when it begins with none.
QString SchemeOf(const QString &text)
{
    static const QRegularExpression scheme("^([A-Za-z][A-Za-z0-9+.-]*):");
    const auto match = scheme.match(text);
    return match.hasMatch() ? match.captured(1).toLower() : QString();
}

bool IsWebAddress(const QString &text)
{
    const QString scheme = SchemeOf(text);
    return scheme == "http" || scheme == "https" || scheme == "ftp";
}

std::optional<QString> BrowserAddress(const QString &address)
{
    // SECURITY: a local file is opened only when it is an existing HTML page, so a link can never
    // hand a program or a script to the desktop's open action.
    if (address.startsWith('/')) {
        const QFileInfo file(address);
        const QString suffix = file.suffix().toLower();
        if (file.isFile() && (suffix == "html" || suffix == "htm"))
            return QUrl::fromLocalFile(address).toString(QUrl::FullyEncoded);
        return std::nullopt;
    }
    if (IsWebAddress(address))
        return address;
    // A web address written without its scheme, as help pages write "www." links.
    if (SchemeOf(address).isEmpty() && address.startsWith("www.", Qt::CaseInsensitive))
        return "http://" + address;
    return std::nullopt;
}

std::optional<QString> DirectAddress(const QString &command)
{
    if (SchemeOf(command) == "mailto" || IsWebAddress(command))
        return command;
    // A bare address such as "someone@example.org" is a mail target.
    if (command.contains('@') && !command.contains(':') && !command.contains('/'))
        return "mailto:" + command;
    return std::nullopt;
}

void OpenOnTheDesktop(const QString &target)
{
    // The text as one argument of the desktop's opener, with no shell between; only where
    // there is no opener does Qt's own open action, which parses the address, stand in.
    if (!QProcess::startDetached("xdg-open", {target}))
        QDesktopServices::openUrl(QUrl(target));
}

} // namespace

std::optional<QString> TStarter::Target(const QString &command, const QString &parameters)
{
    if (IsBrowser(command))
        return parameters.isEmpty() ? std::nullopt : BrowserAddress(parameters);
    return DirectAddress(command);
}

void TStarter::Execute() const
{
    const auto target = Target(Command, Parameters);
    if (!target)
        return;
    if (OpenTarget)
        OpenTarget(*target);
    else
        OpenOnTheDesktop(*target);
}
