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
    // An upload sends its peer nothing, so there is nothing to ask the system about.
    const TFtpCommandKind kind = client->CurrentCommand;
    if (kind == fckSTOR || kind == fckAPPE || kind == fckSTOU)
        return 0;
    return data->BufferedBytes() + UnsentSocketBytes(data->HSocket());
}

} // namespace

void TFtpServer::NoteDataActivity(TFtpCtrlSocket *client)
{
    client->LastDataAt = SteadyNow();
    client->DataBacklog = QueuedForPeer(client);
}

TFtpServer::TDeadlines TFtpServer::DeadlinesOf(const TFtpCtrlSocket *client) const
{
    constexpr qint64 none = std::numeric_limits<qint64>::max();
    const auto after = [](qint64 from, int seconds) {
        return seconds > 0 ? from + qint64(seconds) * 1000 : none;
    };
    TDeadlines due{none, none, none};
    if (client->FtpState != ftpcReady) {
        due.Login = after(client->ConnectedAt, LoginTimeout);
    } else {
        // Silence is a connection that sends no command while no transfer moves a byte.
        const qint64 lastSign = client->DataSessionOpen
                                    ? std::max(client->LastCommandAt, client->LastDataAt)
                                    : client->LastCommandAt;
        due.Idle = after(lastSign, IdleTimeout);
    }
    // A data connection in its TLS handshake is bounded by the handshake's own time-out, which
    // names the handshake as the cause.
    const TTlsSession *dataTls = client->DataWSocket ? client->DataWSocket->Tls() : nullptr;
    if (DataConnectionOpen(client) && !(dataTls && dataTls->State() == tsHandshaking))
        due.Data = after(client->LastDataAt, DataTimeout);
    return due;
}

void TFtpServer::ScheduleTimeouts(TFtpCtrlSocket *client)
{
    const TDeadlines due = DeadlinesOf(client);
    const qint64 first = std::min({due.Login, due.Idle, due.Data});
    if (first == std::numeric_limits<qint64>::max())
        client->ClearDeadline();
    else
        client->SetDeadline(first, SteadyNow());
}

void TFtpServer::CheckTimeouts(TFtpCtrlSocket *client)
{
    if (!IsClient(client) || client->State() != wsConnected)
        return;
    const qint64 now = SteadyNow();
    if (DataConnectionOpen(client)) {
        // A slow reader takes bytes from the queues between two chunks; that is movement too.
        const qint64 backlog = QueuedForPeer(client);
        if (backlog != client->DataBacklog) {
            client->DataBacklog = backlog;
            client->LastDataAt = now;
        }
    }
    const TDeadlines due = DeadlinesOf(client);
    if (now >= due.Login) {
        CloseForTimeout(client, "421 Log-in timed out.");
        return;
    }
    if (now >= due.Idle) {
        CloseForTimeout(client, "421 Timeout.");
        return;
    }
    if (now >= due.Data)
        TimeOutDataConnection(client);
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
