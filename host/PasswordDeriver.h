#pragma once

#include "UserStore.h"

#include <QObject>
#include <QThreadPool>

#include <functional>

// Runs password checks, each one key derivation, on a few worker threads (one per core), so a
// log-in never stalls the event loop that serves every client. A finished check is handed back
// to the receiver's thread as a queued call, so no worker touches an object of the loop.
class TPasswordDeriver
{
public:
    using TDone = std::function<void(bool matches)>;

    explicit TPasswordDeriver(QObject *receiver);
    // Drops the checks still waiting and waits for the running ones; their answers never come.
    ~TPasswordDeriver();

    void Check(const TPasswordCheck &check, const QByteArray &password, TDone done);

private:
    QObject *FReceiver;
    QThreadPool FPool;
};
