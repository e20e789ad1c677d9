// FTPS, explicit TLS: AUTH turns the control connection into a TLS connection, PBSZ and PROT
// choose whether data connections are encrypted, and under PROT P each data connection finishes
// its own handshake before the transfer's first byte.

#include "FtpSrv.h"

#include "SocketErrors.h"

namespace {

bool IsTransferKeyword(const QByteArray &keyword)
{
    static const char *const transfers[] = {"RETR", "STOR", "APPE", "STOU", "LIST", "NLST", "MLSD"};
    for (const char *transfer : transfers) {
        if (keyword == transfer)
            return true;
    }
    return false;
}

// Why a data connection's handshake did not finish, for the transfer's failure reply.
QByteArray DataHandshakeFailure(const TCustomAsyncSocket *data, quint16 error)
{
    if (!data->TlsErrorText().isEmpty())
        return data->TlsErrorText().toUtf8();
    if (error != 0)
        return "TLS handshake failed: " + WinsockErrorText(error);
    return "TLS handshake failed: connection closed";
}

} // namespace

TFtpTlsSettings TFtpServer::TlsSettings(TFtpCtrlSocket *client)
{
    TFtpTlsSettings settings;
    if (OnTlsSettings)
        OnTlsSettings(this, client, settings);
    return settings;
}

void TFtpServer::CommandAUTH(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (Client->Tls() || Client->PendingTls || Client->FtpState == ftpcReady) {
        Answer = "503 Bad sequence of commands.";
        return;
    }
    const QByteArray mechanism = AsciiUpper(TrimBlanks(Params));
    if (mechanism != "TLS" && mechanism != "TLS-C" && mechanism != "SSL") {
        Answer = "504 AUTH type not supported.";
        return;
    }
    if (!TlsContext) {
        Answer = "431 TLS is not available.";
        return;
    }
    try {
        Client->PendingTls = std::make_unique<TTlsSession>(TlsContext);
    } catch (const std::exception &) {
        Answer = "431 TLS is not available.";
        return;
    }
    Client->PendingTlsTimeoutMs = TlsSettings(Client).ControlHandshakeMs;
    // A user name given in clear text does not carry over into the encrypted session.
    Client->FtpState = ftpcWaitingUserCode;
    Client->ProtectionBufferSet = false;
    Client->ProtectData = false;
    // The control socket starts the handshake once this reply is queued, so the reply is the
    // last thing that goes in clear text.
    Answer = "234 AUTH TLS successful.";
}

void TFtpServer::CommandPBSZ(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!Client->Tls()) {
        Answer = "503 Bad sequence of commands.";
        return;
    }
    // TLS needs no protection buffer: every size is answered with 0.
    Client->ProtectionBufferSet = true;
    Answer = "200 PBSZ=0";
}

void TFtpServer::CommandPROT(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!Client->Tls() || !Client->ProtectionBufferSet) {
        Answer = "503 Bad sequence of commands.";
        return;
    }
    const QByteArray level = AsciiUpper(TrimBlanks(Params));
    if (level == "P" || level == "C") {
        Client->ProtectData = level == "P";
        Answer = "200 Protection level set to " + level + ".";
        return;
    }
    Answer = "536 Protection level not supported.";
}

bool TFtpServer::CheckTlsForLogin(TFtpCtrlSocket *client, TFtpString &answer)
{
    if (client->Tls() || !TlsSettings(client).RequireTls)
        return true;
    answer = "530 TLS required: send AUTH TLS first.";
    return false;
}

bool TFtpServer::CheckDataProtection(TFtpCtrlSocket *client, const QByteArray &keyword,
                                     TFtpString &answer)
{
    if (client->ProtectData || client->FtpState != ftpcReady || !IsTransferKeyword(keyword) ||
        !TlsSettings(client).RequireTls)
        return true;
    answer = "521 Data connections must be encrypted.";
    return false;
}

bool TFtpServer::SecureDataConnection(TFtpCtrlSocket *client, TAsyncSocket *data)
{
    if (!client->ProtectData || data->Tls())
        return false;
    // Counted as open from here, so a new command or ABOR ends it with its final reply.
    client->DataSessionOpen = true;
    client->Passive = false;
    const TFtpTlsSettings settings = TlsSettings(client);
    try {
        if (!client->Tls() || !TlsContext)
            throw FtpServerException("TLS is not available");
        data->StartTls(std::make_unique<TTlsSession>(TlsContext, *client->Tls()),
                       settings.DataHandshakeMs);
        data->SetReceivePaused(false);
    } catch (const std::exception &failure) {
        AbortTransfer(client, failure.what());
        return true;
    }
    // The transfer's own handlers take over once the handshake is done; until then a close
    // ends the transfer with the handshake's failure.
    const TSocketEvent start = data->OnSessionConnected;
    const TSocketEvent closed = data->OnSessionClosed;
    data->OnSessionClosed = [closed](TCustomAsyncSocket *sender, quint16 error) {
        TFtpCtrlSocket *owner = ClientOf(sender);
        if (!owner->AbortingTransfer) {
            owner->SetAbortingTransfer(true);
            owner->TransferStatus = DataHandshakeFailure(sender, error);
        }
        sender->OnTlsEstablished = nullptr;
        sender->OnSessionClosed = closed;
        if (closed)
            closed(sender, error);
    };
    data->OnTlsEstablished = [this, start, closed,
                              reuse = settings.SessionReuse](TCustomAsyncSocket *sender, quint16) {
        TFtpCtrlSocket *owner = ClientOf(sender);
        sender->OnTlsEstablished = nullptr;
        sender->OnSessionClosed = closed;
        // SECURITY: a data connection that does not resume this control connection's session
        // may come from anyone who reached the port; it gets no byte of the file.
        if (reuse && (!owner->Tls() || !sender->Tls()->ResumedFrom(*owner->Tls()))) {
            AbortTransfer(owner, "TLS session not resumed");
            return;
        }
        if (start)
            start(sender, 0);
    };
    return true;
}

void TFtpServer::ClientTlsEstablished(TFtpCtrlSocket *client)
{
    if (OnClientTlsEstablished)
        OnClientTlsEstablished(this, client);
}
