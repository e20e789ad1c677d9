// Time-outs: a connection that does not log in, a logged-in one that falls silent, and a data
// connection that moves nothing. Each connection has one timer, armed for the earliest of its
// deadlines; activity only moves a time stamp, and the timer looks again when it fires.

#include "FtpSrv.h"

#include "SocketQueue.h"

#include <algorithm>
#include <chrono>
#include <limits>

qint64 TFtpServer::SteadyNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool TFtpServer::DataConnectionOpen(const TFtpCtrlSocket *client)
{
    return client->DataWSocket && client->DataWSocket->State() != wsClosed;
}

bool TFtpServer::TransferPending(const TFtpCtrlSocket *client)
{
    return client->DataSessionOpen || client->PassiveWaiting ||
           (client->DataWSocket && client->DataWSocket->State() == wsConnecting);
}

namespace {

// What the data connection still holds for its peer; between two chunks it only shrinks, and
// then only because the peer takes bytes.
qint64 QueuedForPeer(const TFtpCtrlSocket *client)
{
    const TAsyncSocket *data = client->DataWSocket;
    if (!data || data->State() != wsConnected)
        return 0;
    return data->BufferedBytes() + UnsentSocketBytes(data->HSocket());
}

} // namespace

void TFtpServer::NoteDataActivity(TFtpCtrlSocket *client)
{
    client->LastDataAt = SteadyNow();
    client->DataBacklog = QueuedForPeer(client);
}

void TFtpServer::ScheduleTimeouts(TFtpCtrlSocket *client)
{
    constexpr qint64 none = std::numeric_limits<qint64>::max();
    qint64 due = none;
    if (client->FtpState != ftpcReady) {
        if (LoginTimeout > 0)
            due = client->ConnectedAt + qint64(LoginTimeout) * 1000;
    } else if (IdleTimeout > 0 && !TransferPending(client)) {
        due = client->LastCommandAt + qint64(IdleTimeout) * 1000;
    }
    if (DataTimeout > 0 && DataConnectionOpen(client))
        due = std::min(due, client->LastDataAt + qint64(DataTimeout) * 1000);
    if (due == none)
        client->ClearDeadline();
    else
        client->SetDeadline(due, SteadyNow());
}

void TFtpServer::CheckTimeouts(TFtpCtrlSocket *client)
{
    if (!IsClient(client) || client->State() != wsConnected)
        return;
    const qint64 now = SteadyNow();
    if (client->FtpState != ftpcReady) {
        if (LoginTimeout > 0 && now >= client->ConnectedAt + qint64(LoginTimeout) * 1000) {
            CloseForTimeout(client, "421 Log-in timed out.");
            return;
        }
    } else if (IdleTimeout > 0 && !TransferPending(client) &&
               now >= client->LastCommandAt + qint64(IdleTimeout) * 1000) {
        CloseForTimeout(client, "421 Timeout.");
        return;
    }
    if (DataTimeout > 0 && DataConnectionOpen(client)) {
        // A slow reader takes bytes from the queues between two chunks; that is movement too.
        const qint64 backlog = QueuedForPeer(client);
        if (backlog != client->DataBacklog) {
            client->DataBacklog = backlog;
            client->LastDataAt = now;
        }
        if (now >= client->LastDataAt + qint64(DataTimeout) * 1000)
            TimeOutDataConnection(client);
    }
    ScheduleTimeouts(client);
}

void TFtpServer::CloseForTimeout(TFtpCtrlSocket *client, const QByteArray &reply)
{
    client->ClearDeadline();
    SendAnswer(client, reply);
    // A client that reads nothing would hold a graceful close for ever.
    if (client->AllSent())
        PostMessage(FtpSrvCloseRequest, client);
    else
        client->Close();
}

void TFtpServer::TimeOutDataConnection(TFtpCtrlSocket *client)
{
    // A transfer ends through its own close handling, with its failure reply; a listener or
    // connection no transfer uses yet just goes, and the next transfer says it is gone.
    if (TransferPending(client)) {
        client->SetAbortingTransfer(true);
        client->TransferStatus = "Data connection timed out";
    }
    client->DataWSocket->Shutdown(wsShutdownBoth);
    if (client->DataWSocket)
        client->DataWSocket->Close();
    client->ReleaseDataSocket();
    client->DataBacklog = -1;
}
