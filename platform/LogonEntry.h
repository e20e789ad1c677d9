#pragma once

#include <QByteArray>
#include <QString>

// The entry that starts the desktop program when the user logs on: an XDG autostart file,
// ~/.config/autostart/orvel-ftpserver.desktop. It names the settings folder the program runs
// with, so a start at log-on, in whatever folder the session starts it, finds the same accounts
// and options. Failures are ignored: the box keeps its state and the close step stores it.
void SetLogonEntry(bool on, const QString &programPath, const QString &settingsFolder);
QString LogonEntryPath();

// The value of the entry's Exec key: the program and "--settings-folder" with the folder, each
// quoted and escaped as desktop entries require, so any path comes back to the program as it is.
QByteArray LogonEntryExec(const QString &programPath, const QString &settingsFolder);
