#include "AsyncSocketWatch.h"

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
void TSocketWatch::NotifyRead()
{
    const TReady callback = FOnRead;
    callback();
}

void TSocketWatch::NotifyWrite()
{
    const TReady callback = FOnWrite;
    callback();
}
