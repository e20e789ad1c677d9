#include "Confinement.h"

#include "FtpSrvC.h"

bool IsInsideHome(const QByteArray &path, const QByteArray &home)
{
    if (home.isEmpty() || path.isEmpty())
        return false;
    const QByteArray root = home.endsWith('\\') ? home : home + '\\';
    const QByteArray candidate = path.endsWith('\\') ? path : path + '\\';
    // SECURITY: a path that still holds "." or ".." segments is not trusted to stay inside.
    for (const QByteArray &segment : candidate.split('\\')) {
        if (segment == "." || segment == "..")
            return false;
    }
    if (candidate.size() < root.size())
        return false;
    const bool driveForm = root.size() >= 2 && root[1] == ':';
    if (driveForm && AsciiUpper(candidate[0]) != AsciiUpper(root[0]))
        return false;
    const qsizetype from = driveForm ? 1 : 0;
    return candidate.mid(from, root.size() - from) == root.mid(from);
}
