#pragma once

#include <QString>

#include <functional>
#include <optional>

// The program launcher: a command and its parameters, handed to the desktop's open action. The
// command "iexplore.exe" (or "iexplore") stands for the web browser with the parameters as its
// address; any other command is itself the address, as a mail link is. The address goes to the
// desktop as text, exactly as it was built, never parsed and written out again: an address that
// is wrong or half typed reaches the browser as the operator typed it, and the browser reports
// it. A failure to start anything is not reported.
class TStarter
{
public:
    QString Command;
    QString Parameters;

    void Execute() const;

    // The text Execute hands to the desktop, or none when the command and parameters name
    // nothing that may be opened.
    static std::optional<QString> Target(const QString &command, const QString &parameters);

    // The desktop's open action; tests put a recorder here.
    std::function<void(const QString &target)> OpenTarget;
};
