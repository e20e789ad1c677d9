#pragma once

#include "FileSystem.h"

#include <QByteArray>

// A number right-aligned in width columns, filled on the left; a longer number is not cut.
QByteArray PaddedNumber(qint64 value, int width, char fill = '0');

// A time as UTC text YYYYMMDDHHMMSS, whole seconds, as machine listings and MDTM give it.
QByteArray UtcTimeText(const QDateTime &time);

// The last-write time of a file as UTC text YYYYMMDDHHMMSS.mmm, from the file's own time (so
// its date's daylight rule applies, not today's). A directory, or a name that ends in a
// separator, has no file time: the error "Invalid argument to date encode" is raised.
QByteArray FileUtcStr(const TFileSystem &fileSystem, const QByteArray &fileName);
