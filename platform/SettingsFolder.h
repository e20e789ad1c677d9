#pragma once

#include <QString>

// Where the lookup ends when neither the command line nor the system names a folder: the daemon
// takes the folder it was started in, the desktop program, started from a menu or at log-on in
// whatever folder, takes the user's own data folder.
enum class TSettingsFallback { sfCurrentDirectory, sfUserDataFolder };

// The folder that holds the settings file, the help folder and the animation: the command-line
// value when given, else the system-wide "Path" value (QSettings system scope of organisation and
// application "OrvelFtpServer", read only), else the fallback. The user data folder is created
// when it is the answer; a failure to create it is left to the first write to report.
QString FindSettingsFolder(const QString &commandLineFolder,
                           TSettingsFallback fallback = TSettingsFallback::sfCurrentDirectory);

// $XDG_DATA_HOME/orvel-ftpserver, usually ~/.local/share/orvel-ftpserver.
QString UserDataFolder();

// The settings file inside a folder, with one separator between them.
QString SettingsFilePathFor(const QString &folder);

// The section of the settings file that holds the server's own settings; every other section is
// a user account.
inline constexpr char ServerSectionName[] = "FtpServer";
