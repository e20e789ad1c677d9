// Data connections: PORT and PASV prepare them, ABOR ends them, and the set-up steps that every
// transfer runs to open one in active or passive mode.

#include "FtpSrv.h"

#include "EphemeralPorts.h"
#include "SocketErrors.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstdint>
#include <numeric>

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

// A dotted IPv4 address in host byte order; empty for anything else, an empty text among them.
std::optional<quint32> ParseIPv4Address(const QByteArray &text)
{
    const QList<QByteArray> parts = text.split('.');
    if (parts.size() != 4)
        return std::nullopt;
    quint32 address = 0;
    for (const QByteArray &part : parts) {
        const bool digits =
            !part.isEmpty() && part.size() <= 3 &&
            std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        const uint value = part.toUInt();
        if (!digits || value > 255)
            return std::nullopt;
        address = (address << 8) | value;
    }
    return address;
}

// An accepted passive connection may have been closed since, by the client or by ABOR, and a
// listener by its time-out, while no transfer was using it. A transfer started on it would never
// see its end and never reply, so the command fails instead, and the next transfer needs a new
// PASV or PORT.
void RequireOpenPassiveConnection(TFtpCtrlSocket *client)
{
    const TSocketState state = client->DataWSocket ? client->DataWSocket->State() : wsClosed;
    if (state == (client->PassiveAccepted ? wsConnected : wsListening))
        return;
    client->Passive = false;
    client->PassiveAccepted = false;
    throw FtpServerException("Passive data connection already closed");
}

// The buffer the last finished transfer of this thread let go of, for the next one to take:
// one buffer goes round instead of one being made and freed for every transfer.
thread_local std::unique_ptr<char[]> SpareTransferBuffer;

// IPv6: PASV and PORT carry four address bytes and cannot name an IPv6 address (RFC 2428).
bool RefusedOnIPv6(const TFtpCtrlSocket *client, TFtpString &answer)
{
    if (!TCustomAsyncSocket::IsIPv6Address(client->PeerAddr))
        return false;
    answer = "522 Use EPSV or EPRT on IPv6.";
    return true;
}

// IPv6: a passive listener takes the family of the control connection's local address.
QByteArray PassiveListenAddress(const QByteArray &localAddr)
{
    return TCustomAsyncSocket::IsIPv6Address(localAddr) ? "::" : "0.0.0.0";
}

} // namespace

TFtpCtrlSocket *TFtpServer::ClientOf(TCustomAsyncSocket *dataSocket)
{
    auto *client = qobject_cast<TFtpCtrlSocket *>(dataSocket->Owner());
    Q_ASSERT(client);
    return client;
}

std::optional<TEprtAddress> ParseEprtParameter(const QByteArray &params)
{
    // "<d>protocol<d>address<d>port<d>": the delimiter is any printable byte that cannot occur
    // in the fields themselves.
    if (params.size() < 7)
        return std::nullopt;
    const char delimiter = params[0];
    const bool printable = delimiter >= 33 && delimiter <= 126;
    const bool inFields = (delimiter >= '0' && delimiter <= '9') ||
                          (delimiter >= 'a' && delimiter <= 'z') ||
                          (delimiter >= 'A' && delimiter <= 'Z') || delimiter == '.' ||
                          delimiter == ':' || delimiter == '%';
    if (!printable || inFields || !params.endsWith(delimiter))
        return std::nullopt;
    const QList<QByteArray> fields = params.mid(1, params.size() - 2).split(delimiter);
    if (fields.size() != 3)
        return std::nullopt;
    TEprtAddress result;
    if (fields[0] == "1")
        result.Protocol = 1;
    else if (fields[0] == "2")
        result.Protocol = 2;
    else
        return std::nullopt;
    if (result.Protocol == 1) {
        const std::optional<quint32> address = ParseIPv4Address(fields[1]);
        if (!address)
            return std::nullopt;
        result.Address = fields[1];
    } else {
        // SECURITY: a plain address only, no zone, in the one text form the peer's has.
        if (fields[1].contains('%') || !TCustomAsyncSocket::IsIPv6Address(fields[1]))
            return std::nullopt;
        result.Address = TCustomAsyncSocket::NormalAddress(fields[1]);
    }
    const QByteArray &port = fields[2];
    const bool digits =
        !port.isEmpty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const uint number = digits ? port.toUInt() : 0;
    if (number == 0 || number > 65535)
        return std::nullopt;
    result.Port = quint16(number);
    return result;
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
    if (!CheckLoggedIn(Client, Answer) || RefusedOnIPv6(Client, Answer) ||
        !CheckNotEpsvOnly(Client, Answer))
        return;
    // SECURITY: six numbers in range or nothing, so a sloppy parameter never names a place the
    // client did not mean.
    const std::optional<TPortAddress> target = ParsePortParameter(Params);
    if (!target || !AllowedDataTarget(Client, target->Address, target->Port)) {
        Answer = "501 Invalid PORT command.";
        return;
    }
    UseActiveTarget(Client, target->Address, target->Port);
    Answer = "200 Port command successful.";
}

void TFtpServer::CommandEPRT(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer) || !CheckNotEpsvOnly(Client, Answer))
        return;
    const std::optional<TEprtAddress> target = ParseEprtParameter(Params);
    if (!target) {
        Answer = "501 Invalid EPRT command.";
        return;
    }
    if (target->Protocol != ControlProtocol(Client)) {
        Answer = UnsupportedProtocolReply(Client);
        return;
    }
    if (!AllowedDataTarget(Client, target->Address, target->Port)) {
        Answer = "501 Invalid EPRT command.";
        return;
    }
    UseActiveTarget(Client, target->Address, target->Port);
    Answer = "200 EPRT command successful.";
}

void TFtpServer::UseActiveTarget(TFtpCtrlSocket *client, const QByteArray &address, quint16 port)
{
    // The last of PASV and PORT decides, so a client told "200" is never left waiting for a
    // connection that would go to the passive listener instead.
    if (client->Passive)
        LeavePassiveMode(client);
    client->DataPeerAddr = address;
    client->DataPeerPort = QByteArray::number(port);
}

int TFtpServer::ControlProtocol(const TFtpCtrlSocket *client)
{
    return TCustomAsyncSocket::IsIPv6Address(client->PeerAddr) ? 2 : 1;
}

QByteArray TFtpServer::UnsupportedProtocolReply(const TFtpCtrlSocket *client)
{
    return "522 Network protocol not supported, use (" +
           QByteArray::number(ControlProtocol(client)) + ")";
}

bool TFtpServer::CheckNotEpsvOnly(const TFtpCtrlSocket *client, TFtpString &answer)
{
    if (!client->EpsvOnly)
        return true;
    answer = "501 Only EPSV is allowed after EPSV ALL.";
    return false;
}

bool TFtpServer::AllowedDataTarget(const TFtpCtrlSocket *client, const QByteArray &address,
                                   quint16 port) const
{
    // SECURITY: data goes only to the client's own address, so no one can make the server
    // connect to a third host.
    if (!TCustomAsyncSocket::SameAddress(address, client->PeerAddr))
        return false;
    // SECURITY: never to a privileged service of the client's host, nor to this server's own
    // command port, which would take a file's lines for commands.
    if (port < 1024)
        return false;
    return !(ServerWSocket && ServerWSocket->State() == wsListening &&
             port == ServerWSocket->GetXPort());
}

void TFtpServer::LeavePassiveMode(TFtpCtrlSocket *client)
{
    // A transfer waiting for the passive connection ends here with its own final reply.
    InterruptTransfer(client);
    if (client->DataWSocket)
        client->DataWSocket->Close();
    client->ReleaseDataSocket();
    client->Passive = false;
    client->PassiveWaiting = false;
    client->PassiveAccepted = false;
}

namespace {

// Listens on a port of the range, at most tries of them, skipping those skip names: true once
// one listens.
// SECURITY: a random start and a random stride that visits every port of the range once, so the
// next passive port cannot be guessed from the last one.
bool ListenInRange(TAsyncSocket *data, TPortRange range, quint32 tries,
                   const std::function<bool(quint16 port)> &skip)
{
    const quint32 count = quint32(range.Last) - range.First + 1;
    QRandomGenerator *random = QRandomGenerator::system();
    quint32 stride = 1;
    if (count > 2) {
        do
            stride = 1 + random->bounded(count - 1);
        while (std::gcd(stride, count) != 1);
    }
    quint32 offset = random->bounded(count);
    for (quint32 tried = 0; tried < std::min(tries, count);
         ++tried, offset = (offset + stride) % count) {
        const quint16 port = quint16(range.First + offset);
        if (skip && skip(port))
            continue;
        data->Port = QByteArray::number(port);
        try {
            data->Listen();
            return true;
        } catch (const ESocketException &error) {
            if (error.Code != WSAEADDRINUSE && error.Code != WSAEACCES)
                throw;
        }
    }
    return false;
}

// The system's own pick of a port walks its whole ephemeral range while recent data connections
// hold most of it in TIME_WAIT, at every PASV of a busy server; a listener with address reuse
// may take such a port, so a few picks of our own come first.
constexpr quint32 EphemeralPicks = 32;

} // namespace

void TFtpServer::ListenOnPassivePort(TAsyncSocket *data)
{
    if (PassivePortFirst == 0 || PassivePortLast < PassivePortFirst) {
        const TEphemeralPorts &system = TEphemeralPorts::System();
        if (ListenInRange(data, system.Range, EphemeralPicks,
                          [&system](quint16 port) { return system.IsReserved(port); }))
            return;
        data->Port = "0";
        data->Listen();
        return;
    }
    if (!ListenInRange(data, {PassivePortFirst, PassivePortLast}, UINT32_MAX, nullptr))
        throw FtpServerException("No free passive port");
}

quint16 TFtpServer::OpenPassiveListener(TFtpCtrlSocket *client)
{
    InterruptTransfer(client);
    if (client->DataWSocket)
        client->DataWSocket->Close();
    // Made after the close: the close handling of a transfer lets go of the old socket.
    TAsyncSocket *data = client->OpenDataSocket();
    try {
        data->Proto = "tcp";
        QByteArray localAddr;
        quint16 localPort = 0;
        if (const int error = client->LocalAddress(localAddr, localPort); error != 0)
            throw ESocketException(error, "GetSockName");
        data->Addr = PassiveListenAddress(localAddr);
        AssignPassiveListenerHandlers(data);
        data->ComponentOptions = wsoNoReceiveLoop;
        ListenOnPassivePort(data);
    } catch (const std::exception &) {
        data->Close();
        client->ReleaseDataSocket();
        throw;
    }
    client->Passive = true;
    client->PassiveWaiting = false;
    client->PassiveAccepted = false;
    NoteDataActivity(client);
    return data->GetXPort();
}

void TFtpServer::CommandPASV(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer) || RefusedOnIPv6(Client, Answer) ||
        !CheckNotEpsvOnly(Client, Answer))
        return;
    try {
        // The address the client used to reach us is the one it can reach again, unless the
        // server sits behind a translating router whose outer address it is told.
        QByteArray address;
        quint16 localPort = 0;
        if (const int error = Client->LocalAddress(address, localPort); error != 0)
            throw ESocketException(error, "GetSockName");
        if (ParseIPv4Address(PassiveAddress))
            address = PassiveAddress;
        const quint16 port = OpenPassiveListener(Client);
        QByteArray reply;
        reply.reserve(64);
        reply.append("227 Entering Passive Mode (")
            .append(address.replace('.', ','))
            .append(',')
            .append(QByteArray::number(port >> 8))
            .append(',')
            .append(QByteArray::number(port & 0xFF))
            .append(").");
        Answer = reply;
    } catch (const std::exception &error) {
        Answer = FormatReply("500 PASV exception: '%s'.", error.what());
    }
}

void TFtpServer::CommandEPSV(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    const QByteArray argument = AsciiUpper(TrimBlanks(Params));
    if (argument == "ALL") {
        Client->EpsvOnly = true;
        Answer = "200 EPSV ALL command successful.";
        return;
    }
    const bool number =
        !argument.isEmpty() &&
        std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!argument.isEmpty() && !number) {
        Answer = "501 Invalid EPSV command.";
        return;
    }
    if (number && argument != QByteArray::number(ControlProtocol(Client))) {
        Answer = UnsupportedProtocolReply(Client);
        return;
    }
    try {
        const quint16 port = OpenPassiveListener(Client);
        Answer = "229 Entering Extended Passive Mode (|||" + QByteArray::number(port) + "|)";
    } catch (const std::exception &error) {
        Answer = FormatReply("500 EPSV exception: '%s'.", error.what());
    }
}

void TFtpServer::CommandABOR(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    TAsyncSocket *data = Client->DataWSocket;
    if (data && data->State() == wsConnected) {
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
    if (!TCustomAsyncSocket::SameAddress(TCustomAsyncSocket::HandlePeerAddr(handle),
                                         client->PeerAddr)) {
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
    NoteDataActivity(client);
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
    RequireOpenPassiveConnection(client);
    AssignTransferHandlers(client);
    if (client->PassiveAccepted && IsUpload(client->CurrentCommand)) {
        TransferSessionConnected(client);
        return;
    }
    client->PassiveWaiting = true;
    // A client that connected before its command would get a download's first bytes before
    // the command's 150 reply, which it reads first; the transfer starts once that has left.
    if (client->PassiveAccepted)
        PostMessage(FtpSrvStartTransfer, client);
}

void TFtpServer::StartDataConnection(TFtpCtrlSocket *client, TLocalBinding binding)
{
    NoteDataActivity(client);
    if (client->Passive) {
        StartPassiveTransfer(client);
        return;
    }
    if (client->DataWSocket)
        client->DataWSocket->Close();
    TAsyncSocket *data = client->OpenDataSocket();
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
    // A download about to start on its accepted connection counts as running.
    if (client->DataSessionOpen || (client->PassiveWaiting && client->PassiveAccepted)) {
        InterruptTransfer(client);
        data->Close();
    } else if (client->PassiveWaiting && data && data->OnSessionClosed) {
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
    if (!client->TransferBuffer) {
        client->TransferBuffer = SpareTransferBuffer
                                     ? std::move(SpareTransferBuffer)
                                     : std::make_unique_for_overwrite<char[]>(TransferChunkSize);
    }
    return client->TransferBuffer.get();
}

void TFtpServer::ReleaseTransferChunk(TFtpCtrlSocket *client)
{
    if (client->TransferBuffer)
        SpareTransferBuffer = std::move(client->TransferBuffer);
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
    client->ReleaseDataSocket();
    // Silence counts from the end of the transfer, not from the command that started it.
    client->LastCommandAt = SteadyNow();
    ScheduleTimeouts(client);
}
