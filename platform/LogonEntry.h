#pragma once

#include <QString>

// The entry that starts the desktop program when the user logs on: an XDG autostart file,
// ~/.config/autostart/orvel-ftpserver.desktop, whose Exec line is the quoted program path.
// Failures are ignored: the box keeps its state and the close step stores it.
void SetLogonEntry(bool on, const QString &programPath);
QString LogonEntryPath();
