#pragma once

#include <QString>

// The folder that holds the settings file, the help folder and the animation: the command-line
// value when given, else the system-wide "Path" value (QSettings system scope of organisation and
// application "OrvelFtpServer", read only), else the current directory.
QString FindSettingsFolder(const QString &commandLineFolder);

// The settings file inside a folder, with one separator between them.
QString SettingsFilePathFor(const QString &folder);

// The section of the settings file that holds the server's own settings; every other section is
// a user account.
inline constexpr char ServerSectionName[] = "FtpServer";
