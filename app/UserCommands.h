#pragma once

#include <QStringList>

// "user list|add|set|passwd|remove ..." of the daemon: account administration through the
// account store. Returns the process exit code; messages go to standard output and error.
int RunUserCommand(const QString &settingsFilePath, const QStringList &arguments);
