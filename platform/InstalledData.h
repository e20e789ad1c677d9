#pragma once

#include <QString>

// The folder of the help page and the animation that come with an installed program:
// share/orvel-ftpserver beside the program's own bin folder, so an installation keeps working
// wherever its prefix lies. It may not exist (a program run from its build folder).
QString InstalledDataDir();

// NAME ("logo.avi", "Help/OrvelFtpServer.html") inside the settings folder when the file is there,
// else inside InstalledDataDir() when it is there: an operator's own copy wins over the
// installed one, and with neither the settings folder's path is given.
QString DataFilePath(const QString &settingsFolder, const QString &name);
