#pragma once

#include <QByteArray>

// True when a drive-form path lies inside the home directory tree (the home itself included),
// by the engine's one rule for directory trees (normalised paths, a closing backslash on the
// home, the drive letter in either case, the rest exactly).
bool IsInsideHome(const QByteArray &path, const QByteArray &home);
