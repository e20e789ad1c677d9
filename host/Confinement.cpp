/*
 * Adds no check of its own; IsWithinDirectory decides every case.
 */
#include "Confinement.h"

#include "FtpSrvC.h"

bool IsInsideHome(const QByteArray &path, const QByteArray &home)
{
    return IsWithinDirectory(path, home);
}
