#pragma once

#include "FileSystem.h"

#include <QByteArray>

// The last-write time of a file as UTC text YYYYMMDDHHMMSS.mmm, from the file's own time (so
// its date's daylight rule applies, not today's). A directory, or a name that ends in a
// separator, has no file time: the error "Invalid argument to date encode" is raised.
QByteArray FileUtcStr(const TFileSystem &fileSystem, const QByteArray &fileName);
