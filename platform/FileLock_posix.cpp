#include "FileLock.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::runtime_error Failure(const char *what)
{
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// True when the descriptor's file is still the one the path names. A holder removes the lock
// file before it lets go, so a waiter that then gets the lock holds a file nobody else will
// lock again and must start over with the path's new file.
bool StillNamedBy(int handle, const QByteArray &path)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    return fstat(handle, &held) == 0 && stat(path.constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

TFileLock::TFileLock(const QString &lockFilePath, int timeoutMs)
    : FPath(lockFilePath)
{
    const QByteArray path = QFile::encodeName(lockFilePath);
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        const int handle = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (handle < 0)
            throw Failure("cannot create the lock file");
        if (flock(handle, LOCK_EX | LOCK_NB) == 0) {
            if (StillNamedBy(handle, path)) {
                FHandle = handle;
                return;
            }
            ::close(handle);
            continue;
        }
        const int error = errno;
        ::close(handle);
        if (error != EWOULDBLOCK && error != EINTR) {
            errno = error;
            throw Failure("cannot lock the lock file");
        }
        if (deadline.hasExpired())
            throw std::runtime_error("another process keeps holding the lock");
        QThread::msleep(2);
    }
}

TFileLock::~TFileLock()
{
    // Removed while still held, so no waiter can take a lock on a file that is about to go.
    ::unlink(QFile::encodeName(FPath).constData());
    ::close(FHandle);
}
