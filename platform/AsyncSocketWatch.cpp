#include "AsyncSocketWatch.h"

#include <QPointer>

// What both readiness backends share; each backend file holds the rest.

void TSocketWatch::SetRead(bool wanted)
{
    FRead = wanted && FHandle != INVALID_SOCKET;
    Apply();
}

void TSocketWatch::SetWrite(bool wanted)
{
    FWrite = wanted && FHandle != INVALID_SOCKET;
    Apply();
}

// Each callback runs from a copy, since it may delete the watch with its socket.
void TSocketWatch::NotifyRead(bool bytesOnly, bool peerEnd)
{
    const TReady callback = FOnRead;
    const QPointer<TSocketWatch> guard(this);
    FBytesOnly = bytesOnly;
    FPeerEnd = peerEnd;
    callback();
    if (guard)
        FBytesOnly = FPeerEnd = false;
}

void TSocketWatch::NotifyWrite()
{
    const TReady callback = FOnWrite;
    callback();
}
