#pragma once

#include <QByteArray>

// True when a drive-form path lies inside the home directory tree (the home itself included).
// Both must be normalised ("." and ".." resolved); the home's closing backslash keeps
// C:\home\alice from containing C:\home\alice2. The drive letter matches in either case, the rest
// exactly, as the POSIX file system compares names.
bool IsInsideHome(const QByteArray &path, const QByteArray &home);
