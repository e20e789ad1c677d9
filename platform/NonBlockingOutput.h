#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Writes whole lines to a descriptor that a slow or stopped reader can leave full (a pipe, a
// terminal, the journal's socket) without ever waiting for that reader. What the descriptor
// cannot take at once waits in a bounded queue that drains on write readiness; past the bound,
// lines are counted and dropped until the queue has drained, and one line then says how many.
// Lines are never split between writers or reordered; only Flush waits, and for a bounded time.
// Lines that come within a few milliseconds of each other leave together in one write.
class TNonBlockingOutput : public QObject
{
    Q_OBJECT

public:
    // Several thousand events-list lines, so a reader that pauses for a few seconds loses
    // nothing, while a reader that never comes back holds only a little memory.
    static constexpr qsizetype DefaultMaxQueuedBytes = 1024 * 1024;
    // The longest the destructor waits for a stopped reader before the rest is lost.
    static constexpr int ExitFlushMilliseconds = 2000;
    // Lines wait this long to leave together, or until this many bytes wait.
    static constexpr int DrainDelayMs = 2;
    static constexpr qsizetype DrainDueBytes = 64 * 1024;

    explicit TNonBlockingOutput(int fd, qsizetype maxQueuedBytes = DefaultMaxQueuedBytes,
                                QObject *owner = nullptr);
    ~TNonBlockingOutput() override;

    // line, then end: one line with its closing '\n' in either, so a caller need not join them.
    void WriteLine(QByteArrayView line, QByteArrayView end = {});
    // Waits up to timeoutMs for everything queued, the drop notice included, to be written;
    // true when it was.
    bool Flush(int timeoutMs);
    qsizetype QueuedBytes() const { return FQueue.size() - FQueueStart; }

    static QByteArray DropNotice(qint64 droppedLines);

private:
    void OpenForNonBlockingWrites(int fd);
    bool Drain();
    // Arms the drain due DrainDelayMs from now, or disarms it.
    void SetDrainAlarm(bool armed);
    void WritePending();
    qint64 WriteSome(const char *data, qsizetype size);
    void Abandon();

    // The descriptor written to: fd itself, or a non-blocking one of our own for its pipe or
    // terminal; -1 once the reader has gone for good.
    int FFd = -1;
    int FSharedFd = -1;
    bool FOwnsFd = false;
    bool FIsSocket = false;
    // fd's flags before we made it non-blocking, or -1 when we left them alone.
    int FRestoreFlags = -1;
    qsizetype FMaxQueuedBytes = 0;
    // Keeps its storage between drains, up to KeptQueueBytes, so a steady trickle of lines
    // copies each once instead of growing a new buffer for every batch.
    QByteArray FQueue;
    static constexpr qsizetype KeptQueueBytes = 64 * 1024;
    qsizetype FQueueStart = 0;
    // Non-zero while lines are being dropped: the queue must drain before the next line.
    qint64 FDropped = 0;
    // Lines wait to leave together (not for a regular file, whose other writers they would
    // overtake); the queue is waiting for the drain alarm.
    bool FGathers = true;
    bool FDrainDue = false;
    int FDrainAlarm = -1;
    QSocketNotifier *FDrainAlarmNotifier = nullptr;
    QSocketNotifier *FNotifier = nullptr;
};
