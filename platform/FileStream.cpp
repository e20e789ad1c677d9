/*
 * Keeps FOffset in step with QIODevice's position: seek sets both, and each transfer advances
 * FOffset by the bytes actually moved, so the descriptor's own offset plays no part.
 */
#include "FileStream.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

TFileStream::TFileStream(int fd, OpenMode mode)
    : FFd(fd)
{
    QIODevice::open(mode | Unbuffered);
}

TFileStream::~TFileStream()
{
    // The base destructor can no longer reach this override, so the descriptor is released here;
    // after an explicit close this does nothing.
    TFileStream::close();
}

bool TFileStream::seek(qint64 pos)
{
    if (FFd < 0 || pos < 0 || !QIODevice::seek(pos))
        return false;
    FOffset = pos;
    return true;
}

qint64 TFileStream::size() const
{
    struct stat status;
    return FFd >= 0 && ::fstat(FFd, &status) == 0 ? qint64(status.st_size) : 0;
}

bool TFileStream::atEnd() const
{
    return FOffset >= size();
}

void TFileStream::close()
{
    if (FFd < 0)
        return;
    QIODevice::close();
    ::close(FFd);
    FFd = -1;
}

qint64 TFileStream::readData(char *data, qint64 maxSize)
{
    for (;;) {
        const ssize_t count = ::pread(FFd, data, size_t(maxSize), off_t(FOffset));
        if (count >= 0) {
            FOffset += count;
            return count;
        }
        if (errno != EINTR)
            return -1;
    }
}

qint64 TFileStream::writeData(const char *data, qint64 maxSize)
{
    qint64 written = 0;
    while (written < maxSize) {
        const ssize_t count =
            ::pwrite(FFd, data + written, size_t(maxSize - written), off_t(FOffset));
        if (count < 0 && errno == EINTR)
            continue;
        // An error after partial progress still returns the bytes already written: 60 of 100, then
        // a full disk, gives 60, not -1.
        if (count <= 0)
            return written > 0 ? written : -1;
        written += count;
        FOffset += count;
    }
    return written;
}
