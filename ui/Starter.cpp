#include "Starter.h"

#include <QDesktopServices>
#include <QFileInfo>

namespace {

bool IsBrowser(const QString &command)
{
    return command.compare("iexplore.exe", Qt::CaseInsensitive) == 0 ||
           command.compare("iexplore", Qt::CaseInsensitive) == 0;
}

bool IsWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && (scheme == "http" || scheme == "https" || scheme == "ftp");
}

std::optional<QUrl> BrowserAddress(const QString &address)
{
    // SECURITY: a local file is opened only when it is an existing HTML page, so a link can never
    // hand a program or a script to the desktop's open action.
    if (address.startsWith('/')) {
        const QFileInfo file(address);
        const QString suffix = file.suffix().toLower();
        if (file.isFile() && (suffix == "html" || suffix == "htm"))
            return QUrl::fromLocalFile(address);
        return std::nullopt;
    }
    const QUrl url = QUrl::fromUserInput(address);
    return IsWebAddress(url) ? std::optional<QUrl>(url) : std::nullopt;
}

std::optional<QUrl> DirectAddress(const QString &command)
{
    if (command.startsWith("mailto:", Qt::CaseInsensitive))
        return QUrl(command);
    const QUrl url(command);
    if (IsWebAddress(url))
        return url;
    // A bare address such as "someone@example.org" is a mail target.
    if (command.contains('@') && !command.contains(':') && !command.contains('/'))
        return QUrl("mailto:" + command);
    return std::nullopt;
}

} // namespace

std::optional<QUrl> TStarter::TargetUrl(const QString &command, const QString &parameters)
{
    if (IsBrowser(command))
        return parameters.isEmpty() ? std::nullopt : BrowserAddress(parameters);
    return DirectAddress(command);
}

void TStarter::Execute() const
{
    const auto url = TargetUrl(Command, Parameters);
    if (!url)
        return;
    if (OpenUrl)
        OpenUrl(*url);
    else
        QDesktopServices::openUrl(*url);
}
