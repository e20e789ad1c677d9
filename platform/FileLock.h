#pragma once

#include <QString>

// An exclusive advisory lock, held from construction to destruction, on a lock file that exists
// only while it is held. Every process that changes the same file takes the same lock first, so
// their read-modify-write steps never interleave. The kernel drops the lock of a process that
// dies; a lock file such a process leaves behind is taken over by the next one. It does not
// stop a program that ignores the lock.
class TFileLock
{
public:
    // Waits at most timeoutMs for another holder; throws std::runtime_error with the reason when
    // the lock file cannot be made or the lock stays taken.
    TFileLock(const QString &lockFilePath, int timeoutMs);
    ~TFileLock();
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

private:
    QString FPath;
    int FHandle = -1;
};
