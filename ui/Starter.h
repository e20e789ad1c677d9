#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// The program launcher: a command and its parameters, handed to the desktop's open action. The
// command "iexplore.exe" (or "iexplore") stands for the web browser with the parameters as its
// address; any other command is itself the address, as a mail link is. A failure to start
// anything is not reported.
class TStarter
{
public:
    QString Command;
    QString Parameters;

    void Execute() const;

    // The address Execute opens, or none when the command and parameters name nothing that may
    // be opened.
    static std::optional<QUrl> TargetUrl(const QString &command, const QString &parameters);

    // The desktop's open action; tests put a recorder here.
    std::function<void(const QUrl &url)> OpenUrl;
};
