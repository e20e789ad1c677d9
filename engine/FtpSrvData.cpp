// Data connections: PORT and PASV prepare them, ABOR ends them, and the set-up steps that every
// transfer runs to open one in active or passive mode.

#include "FtpSrv.h"

#include <QtEndian>

namespace {

bool IsBlankOrTab(char c)
{
    return c == ' ' || c == '\t';
}

// One number of a PORT parameter, blanks or tabs around it; -1 unless it is 0 to 255.
int PortNumber(const QByteArray &field)
{
    qsizetype first = 0;
    qsizetype last = field.size();
    while (first < last && IsBlankOrTab(field[first]))
        ++first;
    while (last > first && IsBlankOrTab(field[last - 1]))
        --last;
    if (first == last)
        return -1;
    int value = 0;
    for (qsizetype at = first; at < last; ++at) {
        if (field[at] < '0' || field[at] > '9')
            return -1;
        value = value * 10 + (field[at] - '0');
        if (value > 255)
            return -1;
    }
    return value;
}

// An accepted passive connection may have been closed since, by the client or by ABOR, while no
// transfer was using it. A transfer started on it would never see its end and never reply, so
// the command fails instead, and the next transfer needs a new PASV or PORT.
void RequireOpenPassiveConnection(TFtpCtrlSocket *client)
{
    if (client->DataWSocket->State() == wsConnected)
        return;
    client->Passive = false;
    client->PassiveAccepted = false;
    throw FtpServerException("Passive data connection already closed");
}

// A transfer's buffer hangs off its client, so it goes with the client whatever ends it.
class TTransferBuffer : public QObject
{
public:
    explicit TTransferBuffer(QObject *owner)
        : QObject(owner)
        , Bytes(TFtpServer::TransferChunkSize, Qt::Uninitialized)
    {
        setObjectName(Name);
    }
    static constexpr const char *Name = "TransferBuffer";
    QByteArray Bytes;
};

TTransferBuffer *FindTransferBuffer(TFtpCtrlSocket *client)
{
    return static_cast<TTransferBuffer *>(
        client->findChild<QObject *>(TTransferBuffer::Name, Qt::FindDirectChildrenOnly));
}

} // namespace

TFtpCtrlSocket *TFtpServer::ClientOf(TCustomAsyncSocket *dataSocket)
{
    auto *client = qobject_cast<TFtpCtrlSocket *>(dataSocket->Owner());
    Q_ASSERT(client);
    return client;
}

std::optional<TPortAddress> ParsePortParameter(const QByteArray &params)
{
    const QList<QByteArray> fields = params.split(',');
    if (fields.size() != 6)
        return std::nullopt;
    int numbers[6];
    for (int i = 0; i < 6; ++i) {
        numbers[i] = PortNumber(fields[i]);
        if (numbers[i] < 0)
            return std::nullopt;
    }
    TPortAddress result;
    result.Address = QByteArray::number(numbers[0]) + '.' + QByteArray::number(numbers[1]) + '.' +
                     QByteArray::number(numbers[2]) + '.' + QByteArray::number(numbers[3]);
    result.Port = quint16(numbers[4] * 256 + numbers[5]);
    return result;
}

void TFtpServer::CommandPORT(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    // SECURITY: six numbers in range or nothing, so a sloppy parameter never names a place the
    // client did not mean.
    const std::optional<TPortAddress> target = ParsePortParameter(Params);
    // SECURITY: data goes only to the client's own address, so no one can make the server
    // connect to a third host.
    if (!target || target->Address != Client->PeerAddr) {
        Answer = "501 Invalid PORT command.";
        return;
    }
    // The last of PASV and PORT decides, so a client told "200" is never left waiting for a
    // connection that would go to the passive listener instead.
    if (Client->Passive)
        LeavePassiveMode(Client);
    Client->DataPeerAddr = target->Address;
    Client->DataPeerPort = QByteArray::number(target->Port);
    Answer = "200 Port command successful.";
}

void TFtpServer::LeavePassiveMode(TFtpCtrlSocket *client)
{
    // A transfer waiting for the passive connection ends here with its own final reply.
    InterruptTransfer(client);
    client->DataWSocket->Close();
    client->Passive = false;
    client->PassiveWaiting = false;
    client->PassiveAccepted = false;
}

void TFtpServer::CommandPASV(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TAsyncSocket *data = Client->DataWSocket;
    try {
        // The address the client used to reach us is the one it can reach again.
        sockaddr_in local{};
        if (const int error = Client->GetSockName(local); error != 0)
            throw ESocketException(error, "GetSockName");
        InterruptTransfer(Client);
        data->Close();
        data->Proto = "tcp";
        data->Addr = "0.0.0.0";
        data->Port = "0";
        AssignPassiveListenerHandlers(data);
        data->ComponentOptions = wsoNoReceiveLoop;
        data->Listen();
        const quint16 port = data->GetXPort();
        const quint32 address = qFromBigEndian<quint32>(local.sin_addr.s_addr);
        Answer = QByteArray("227 Entering Passive Mode (") + QByteArray::number(address >> 24) +
                 ',' + QByteArray::number((address >> 16) & 0xFF) + ',' +
                 QByteArray::number((address >> 8) & 0xFF) + ',' +
                 QByteArray::number(address & 0xFF) + ',' + QByteArray::number(port >> 8) + ',' +
                 QByteArray::number(port & 0xFF) + ").";
        Client->Passive = true;
        Client->PassiveWaiting = false;
        Client->PassiveAccepted = false;
    } catch (const std::exception &error) {
        Answer = FormatReply("500 PASV exception: '%s'.", error.what());
        try {
            data->Close();
        } catch (const std::exception &) {
        }
    }
}

void TFtpServer::CommandABOR(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    TAsyncSocket *data = Client->DataWSocket;
    if (data->State() == wsConnected) {
        Client->TransferStatus = "ABORT requested by client";
        Client->SetAbortingTransfer(true);
        // The transfer's own close handling sends its final reply before this one.
        data->Close();
    }
    Answer = "225 ABOR command successful.";
}

void TFtpServer::AssignPassiveListenerHandlers(TAsyncSocket *data)
{
    data->OnSessionAvailable = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientPassiveSessionAvailable(sender, error);
    };
    data->OnSessionConnected = nullptr;
    data->OnSessionClosed = nullptr;
    data->OnDataAvailable = nullptr;
}

void TFtpServer::AssignIdleHandlers(TAsyncSocket *data)
{
    data->OnSessionConnected = nullptr;
    data->OnSessionClosed = nullptr;
    data->OnDataAvailable = nullptr;
    data->OnDataSent = nullptr;
}

bool TFtpServer::IsUpload(TFtpCommandKind kind)
{
    return kind == fckSTOR || kind == fckAPPE || kind == fckSTOU;
}

// The handler set of the transfer command that prepared the data connection.
void TFtpServer::AssignTransferHandlers(TFtpCtrlSocket *client)
{
    if (IsUpload(client->CurrentCommand))
        AssignUploadHandlers(client->DataWSocket);
    else
        AssignDownloadHandlers(client->DataWSocket);
}

// Starts the pending transfer on a data connection that is already up.
void TFtpServer::TransferSessionConnected(TFtpCtrlSocket *client)
{
    if (IsUpload(client->CurrentCommand))
        ClientStorSessionConnected(client->DataWSocket, 0);
    else
        ClientRetrSessionConnected(client->DataWSocket, 0);
}

void TFtpServer::ClientPassiveSessionAvailable(TCustomAsyncSocket *sender, quint16)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    const TSocketHandle handle = data->Accept();
    if (handle == INVALID_SOCKET)
        return;
    // SECURITY: only the control connection's peer may take the transfer; anyone else is
    // turned away and the listener keeps waiting.
    if (TCustomAsyncSocket::HandlePeerAddr(handle) != client->PeerAddr) {
        TCustomAsyncSocket::CloseHandle(handle);
        return;
    }
    data->OnSessionClosed = nullptr;
    data->Close();
    const bool waiting = client->PassiveWaiting;
    if (waiting)
        AssignTransferHandlers(client);
    else
        AssignIdleHandlers(data);
    data->LingerOnOff = wsLingerOff;
    data->LingerTimeout = 0;
    data->Dup(handle);
    client->PassiveAccepted = true;
    // Under PROT P a client may begin its TLS handshake before the transfer command; those bytes
    // wait unread for the transfer that takes the connection.
    if (!waiting && client->ProtectData)
        data->SetReceivePaused(true);
    if (waiting)
        TransferSessionConnected(client);
}

void TFtpServer::PrepareActiveConnection(TFtpCtrlSocket *client, TLocalBinding binding)
{
    TAsyncSocket *data = client->DataWSocket;
    data->Proto = "tcp";
    data->Addr = client->DataPeerAddr;
    data->Port = client->DataPeerPort;
    if (binding == TLocalBinding::FtpData) {
        data->LocalAddr = client->GetXAddr();
        data->LocalPort = "ftp-data";
    }
    data->LingerOnOff = wsLingerOff;
    data->LingerTimeout = 0;
    data->ComponentOptions = wsoNoReceiveLoop;
}

// Passive mode: the transfer starts at once on a connection already accepted, or when the
// connection arrives.
void TFtpServer::StartPassiveTransfer(TFtpCtrlSocket *client)
{
    if (client->PassiveAccepted)
        RequireOpenPassiveConnection(client);
    AssignTransferHandlers(client);
    if (client->PassiveAccepted)
        TransferSessionConnected(client);
    else
        client->PassiveWaiting = true;
}

void TFtpServer::StartDataConnection(TFtpCtrlSocket *client, TLocalBinding binding)
{
    if (client->Passive) {
        StartPassiveTransfer(client);
        return;
    }
    TAsyncSocket *data = client->DataWSocket;
    data->Close();
    PrepareActiveConnection(client, binding);
    AssignTransferHandlers(client);
    data->Connect();
}

void TFtpServer::StartSendData(TFtpCtrlSocket *client)
{
    StartDataConnection(client, TLocalBinding::FtpData);
}

void TFtpServer::InterruptTransfer(TFtpCtrlSocket *client)
{
    // A transfer cut short by a new command must not end with a success reply.
    if (client->DataSessionOpen || client->PassiveWaiting) {
        client->SetAbortingTransfer(true);
        client->TransferStatus = "Transfer interrupted by a new command";
    }
}

void TFtpServer::PrepareTransfer(TFtpCtrlSocket *client)
{
    // A transfer still running ends here, with its own final reply, before the new one is set
    // up; otherwise its stream would be taken for the new transfer's.
    TAsyncSocket *data = client->DataWSocket;
    if (client->DataSessionOpen) {
        InterruptTransfer(client);
        data->Close();
    } else if (client->PassiveWaiting && data->OnSessionClosed) {
        // A transfer still waiting for its passive connection gives way to the new one; its own
        // close handling answers it, so no command is left without a final reply.
        InterruptTransfer(client);
        const TSocketEvent closeHandling = data->OnSessionClosed;
        closeHandling(data, 0);
    }
    ReleaseTransferStream(client, THostStream::Detach);
    client->SetAbortingTransfer(false);
    client->EndOfData = false;
    client->TransferStatus = "Transfer Ok";
}

void TFtpServer::AdoptTransferStream(TFtpCtrlSocket *client, std::unique_ptr<QIODevice> stream)
{
    Q_ASSERT(!client->TransferStream);
    client->TransferStream = stream.release();
    client->StreamOwned = true;
}

void TFtpServer::ReleaseTransferStream(TFtpCtrlSocket *client, THostStream hostStream)
{
    // A stream of the host's stays the host's to free; at most it is detached.
    if (client->StreamOwned) {
        delete client->TransferStream;
        client->TransferStream = nullptr;
        client->StreamOwned = false;
    } else if (hostStream == THostStream::Detach) {
        client->TransferStream = nullptr;
    }
}

void TFtpServer::AbortTransfer(TFtpCtrlSocket *client, const QByteArray &status)
{
    client->SetAbortingTransfer(true);
    client->TransferStatus = status;
    PostMessage(FtpSrvAbortTransfer, client);
}

char *TFtpServer::TransferChunk(TFtpCtrlSocket *client)
{
    TTransferBuffer *buffer = FindTransferBuffer(client);
    if (!buffer)
        buffer = new TTransferBuffer(client);
    return buffer->Bytes.data();
}

void TFtpServer::ReleaseTransferChunk(TFtpCtrlSocket *client)
{
    delete FindTransferBuffer(client);
}

void TFtpServer::EndDataSession(TFtpCtrlSocket *client)
{
    ReleaseTransferChunk(client);
    // The transfer's handlers go first, so no later close can answer the transfer a second time.
    AssignIdleHandlers(client->DataWSocket);
    client->DataSessionOpen = false;
    client->PassiveWaiting = false;
    client->PassiveAccepted = false;
    client->RestartOffset = 0;
    client->DataPeerPort = "ftp-data";
}
