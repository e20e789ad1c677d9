#include "NonBlockingOutput.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

TNonBlockingOutput::TNonBlockingOutput(int fd, qsizetype maxQueuedBytes, QObject *owner)
    : QObject(owner)
    , FSharedFd(fd)
    , FMaxQueuedBytes(maxQueuedBytes)
{
    OpenForNonBlockingWrites(fd);
    if (FFd < 0)
        return;
    // The kernel keeps the drain's time, so the event loop's waits carry no timeout of their
    // own: a wait with one sets the system's timer and takes it back each time, which costs a
    // trap on a virtual machine, many times within each batch.
    FDrainAlarm = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (FDrainAlarm >= 0) {
        FDrainAlarmNotifier = new QSocketNotifier(FDrainAlarm, QSocketNotifier::Read, this);
        connect(FDrainAlarmNotifier, &QSocketNotifier::activated, this, [this] {
            quint64 expirations = 0;
            [[maybe_unused]] const ssize_t read =
                ::read(FDrainAlarm, &expirations, sizeof expirations);
            if (FDrainDue) {
                FDrainDue = false;
                Drain();
            }
        });
    }
    FNotifier = new QSocketNotifier(FFd, QSocketNotifier::Write, this);
    FNotifier->setEnabled(false);
    connect(FNotifier, &QSocketNotifier::activated, this, &TNonBlockingOutput::Drain);
}

TNonBlockingOutput::~TNonBlockingOutput()
{
    Flush(ExitFlushMilliseconds);
    Abandon();
    delete FDrainAlarmNotifier;
    if (FDrainAlarm >= 0)
        ::close(FDrainAlarm);
}

void TNonBlockingOutput::SetDrainAlarm(bool armed)
{
    FDrainDue = armed;
    itimerspec when = {};
    when.it_value.tv_nsec = armed ? DrainDelayMs * 1000000L : 0;
    // Without an alarm the lines leave at once.
    if (FDrainAlarm < 0 || ::timerfd_settime(FDrainAlarm, 0, &when, nullptr) != 0) {
        FDrainDue = false;
        if (armed)
            Drain();
    }
}

void TNonBlockingOutput::OpenForNonBlockingWrites(int fd)
{
    struct stat shared = {};
    if (::fstat(fd, &shared) != 0)
        return;
    if (S_ISSOCK(shared.st_mode)) {
        // Each send says it must not wait, which leaves the socket's own flags alone.
        FFd = fd;
        FIsSocket = true;
        return;
    }
    if (!S_ISFIFO(shared.st_mode) && !S_ISCHR(shared.st_mode)) {
        // A regular file never waits for a reader, and a descriptor of our own would write
        // at its own offset over the lines of others; its lines leave at once, in their place
        // among what other writers of the file write.
        FFd = fd;
        FGathers = false;
        return;
    }
    // The flag belongs to the open file, which fd may share with other processes (a terminal
    // is usually the shell's standard input too), so the pipe or terminal is opened anew.
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    const int own = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat opened = {};
    if (own >= 0 && ::fstat(own, &opened) == 0 && opened.st_dev == shared.st_dev &&
        opened.st_ino == shared.st_ino) {
        FFd = own;
        FOwnsFd = true;
        return;
    }
    if (own >= 0)
        ::close(own);
    // Without /proc the shared flag is set, and put back at the end.
    FFd = fd;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        FRestoreFlags = flags;
}

void TNonBlockingOutput::WriteLine(QByteArrayView line, QByteArrayView end)
{
    if (FFd < 0)
        return;
    if (QueuedBytes() == 0) {
        FQueue.resize(0);
        FQueue.append(line).append(end);
        FQueueStart = 0;
        // The lines of a busy moment leave together a little later, after the replies of the
        // commands they tell of: one write, and one wake-up of the reader, for many lines.
        if (!FGathers) {
            Drain();
            return;
        }
        SetDrainAlarm(true);
        return;
    }
    // Once a line is lost, every later one is too until the queue has drained, so the gap
    // sits in one place and the notice that follows the queue marks it exactly.
    if (FDropped > 0 || QueuedBytes() + line.size() + end.size() > FMaxQueuedBytes) {
        ++FDropped;
        return;
    }
    // A drain is due or the notifier is waiting; writing now would overtake the queue.
    FQueue.append(line).append(end);
    // A busy turn does not hold back so much that a reader that keeps up could lose lines.
    if (FDrainDue && QueuedBytes() >= DrainDueBytes) {
        SetDrainAlarm(false);
        Drain();
    }
}

bool TNonBlockingOutput::Flush(int timeoutMs)
{
    if (FDrainDue)
        SetDrainAlarm(false);
    const QDeadlineTimer deadline(timeoutMs);
    while (!Drain()) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0)
            return false;
        pollfd ready = {FFd, POLLOUT, 0};
        if (::poll(&ready, 1, int(remaining)) < 0 && errno != EINTR)
            return false;
    }
    return FFd >= 0;
}

QByteArray TNonBlockingOutput::DropNotice(qint64 droppedLines)
{
    return "! " + QByteArray::number(droppedLines) +
           (droppedLines == 1 ? " events-list line" : " events-list lines") +
           " dropped: standard output was not read\n";
}

// Writes what the descriptor takes now, then the drop notice once the queue is empty; true
// when nothing is left to write.
bool TNonBlockingOutput::Drain()
{
    WritePending();
    if (FFd >= 0 && QueuedBytes() == 0 && FDropped > 0) {
        FQueue = DropNotice(FDropped);
        FQueueStart = 0;
        FDropped = 0;
        WritePending();
    }
    if (FNotifier)
        FNotifier->setEnabled(FFd >= 0 && QueuedBytes() > 0);
    return QueuedBytes() == 0;
}

void TNonBlockingOutput::WritePending()
{
    while (QueuedBytes() > 0) {
        const qint64 written = WriteSome(FQueue.constData() + FQueueStart, QueuedBytes());
        if (written == 0 || (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            break;
        if (written < 0) {
            // The reader has gone (EPIPE) or the output failed: nobody is left to tell.
            Abandon();
            return;
        }
        FQueueStart += written;
    }
    if (QueuedBytes() == 0) {
        if (FQueue.capacity() > KeptQueueBytes)
            FQueue.clear();
        else
            FQueue.resize(0);
        FQueueStart = 0;
    } else if (FQueueStart > FQueue.size() / 2) {
        FQueue.remove(0, FQueueStart);
        FQueueStart = 0;
    }
}

qint64 TNonBlockingOutput::WriteSome(const char *data, qsizetype size)
{
    for (;;) {
        const ssize_t written = FIsSocket
                                    ? ::send(FFd, data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(FFd, data, size_t(size));
        if (written >= 0 || errno != EINTR)
            return written;
    }
}

void TNonBlockingOutput::Abandon()
{
    if (FNotifier)
        FNotifier->setEnabled(false);
    FQueue.clear();
    FQueueStart = 0;
    FDropped = 0;
    if (FOwnsFd && FFd >= 0)
        ::close(FFd);
    if (FRestoreFlags >= 0)
        ::fcntl(FSharedFd, F_SETFL, FRestoreFlags);
    FRestoreFlags = -1;
    FOwnsFd = false;
    FFd = -1;
}
