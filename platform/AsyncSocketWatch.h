#pragma once

#include "AsyncSocket.h"

#include <QObject>

#include <functional>

// Read and write readiness of one socket handle, reported from the event loop of the thread that
// made the watch. On Linux every watch of a thread lives in one epoll set, the only descriptor
// the Qt event loop polls, so a handle that waits costs nothing per turn of the loop; elsewhere
// each watch is a pair of QSocketNotifiers. Both report level-triggered and never for a direction
// that is not wanted.
class TSocketWatch : public QObject
{
    Q_OBJECT

public:
    using TReady = std::function<void()>;

    TSocketWatch(QObject *owner, TReady onRead, TReady onWrite);
    ~TSocketWatch() override;

    // Watches handle from now on; INVALID_SOCKET lets go, which must happen before the handle
    // is closed. Both directions start unwanted.
    void SetHandle(TSocketHandle handle);
    void SetRead(bool wanted);
    void SetWrite(bool wanted);
    bool WatchesRead() const { return FRead; }
    bool WatchesWrite() const { return FWrite; }

    // True while a read notification runs for which the system reported bytes and neither an
    // end nor an error, so the bytes are there to be read without a look first.
    bool ReadyWithBytesOnly() const { return FBytesOnly; }
    // True while a read notification runs for which the system reported the peer's end (with
    // or without bytes before it, but no error).
    bool ReadyWithPeerEnd() const { return FPeerEnd; }

    // Takes work to run once the socket notifications being handled now are all done, so what
    // many of them add up to (events-list lines) leaves in one write, after their replies. False,
    // with work not taken, when no notification is being handled.
    static bool DeferToEndOfDispatch(std::function<void()> work);
    // A number of the dispatch of socket notifications running now on this thread, unique in
    // the process; 0 when none is running.
    static quint64 DispatchSerial();
    // Runs work as a dispatch of its own when none is running (for work that reaches the loop
    // by another way, such as a worker thread's result): it gets a serial, and what it defers
    // runs when it returns.
    static void RunAsDispatch(const std::function<void()> &work);

    // Raise the callbacks; called by the readiness backend only.
    void NotifyRead(bool bytesOnly = false, bool peerEnd = false);
    void NotifyWrite();
    // Takes a direction the handle reported but nobody wants out of the backend, which may
    // keep one a while after it was switched off; called by the readiness backend only.
    void DropUnwanted();

private:
    struct TBackend;

    void Apply();
    void Sync(quint32 wanted);

    TReady FOnRead;
    TReady FOnWrite;
    TSocketHandle FHandle = INVALID_SOCKET;
    bool FRead = false;
    bool FWrite = false;
    bool FBytesOnly = false;
    bool FPeerEnd = false;
    TBackend *FBackend = nullptr;
};
