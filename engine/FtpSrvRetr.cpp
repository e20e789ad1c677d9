// Downloads: RETR and REST, and the sending machinery that listings share. A stream is sent in
// chunks of TransferChunkSize bytes, each read only after the previous one has gone out.

#include "FtpSrv.h"

#include <optional>

namespace {

// Optional sign, then decimal digits or hexadecimal digits after "$" or "0x"; blanks before the
// number are skipped. Empty when the text is no such number.
std::optional<qint64> ParseOffset(const QByteArray &text)
{
    qsizetype at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    int base = 10;
    if (at < text.size() && text[at] == '$') {
        base = 16;
        ++at;
    } else if (at + 1 < text.size() && text[at] == '0' &&
               (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    bool ok = false;
    const QByteArray digits = text.mid(at);
    const bool onlyDigits =
        !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [base](char c) {
            return (c >= '0' && c <= '9') ||
                   (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        });
    const qint64 value = onlyDigits ? digits.toLongLong(&ok, base) : 0;
    if (!ok)
        return std::nullopt;
    return negative ? -value : value;
}

} // namespace

void TFtpServer::CommandRETR(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    try {
        // The transfer this one replaces is answered as the kind it was.
        PrepareTransfer(Client);
        Client->CurrentCommand = fckRETR;
        Client->TransferName = ToLocalSeparators(Params);
        TFtpString path = BuildFilePath(Client, Client->TransferName);
        bool allowed = true;
        TriggerValidateGet(Client, path, allowed);
        if (!allowed) {
            Answer = "500 Cannot RETR.";
            return;
        }
        // Clients leave an empty local file behind when a missing file is answered with a 150.
        bool available = FileSystem.FileExists(path);
        if (!available)
            TriggerHostFile(Client, path, available);
        if (!available) {
            Answer = FormatReply("550 '%s': no such file or directory.", Params);
            return;
        }
        Client->TransferPath = path;
        Answer = FormatReply("150 Opening data connection for %s.", Params);
        StartSendData(Client);
    } catch (const std::exception &error) {
        Answer = FormatReply("501 Cannot RETR. %s", error.what());
    }
}

void TFtpServer::CommandREST(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    const std::optional<qint64> offset = ParseOffset(Params);
    if (!offset) {
        Client->RestartOffset = 0;
        Answer = FormatReply("501 Syntax error in parameter: %s.",
                             "'" + Params + "' is not a valid integer value");
        return;
    }
    // REST 0 is an offset like any other: clients send it to probe for restart support.
    if (*offset < 0) {
        Client->RestartOffset = 0;
        Answer = "501 Required byte offset parameter bad or missing.";
        return;
    }
    Client->RestartOffset = *offset;
    Answer =
        "350 REST supported. Ready to resume at byte offset " + QByteArray::number(*offset) + ".";
}

void TFtpServer::AssignDownloadHandlers(TAsyncSocket *data)
{
    data->OnSessionConnected = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientRetrSessionConnected(sender, error);
    };
    data->OnSessionClosed = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientRetrSessionClosed(sender, error);
    };
    data->OnDataAvailable = nullptr;
    data->OnDataSent = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientRetrDataSent(sender, error);
    };
}

void TFtpServer::ClientRetrSessionConnected(TCustomAsyncSocket *sender, quint16 error)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    if (error == 0 && SecureDataConnection(client, data))
        return;
    client->DataSessionOpen = error == 0;
    client->Passive = false;
    try {
        TriggerRetrSessionConnected(client, data, error);
        if (error != 0)
            throw FtpServerException("Client data socket connection error: " +
                                     QByteArray::number(error));
        if (!client->StreamOwned && !client->TransferPath.isEmpty() && !client->TransferStream) {
            std::unique_ptr<QIODevice> file = FileSystem.OpenRead(client->TransferPath);
            file->seek(client->RestartOffset);
            AdoptTransferStream(client, std::move(file));
        }
    } catch (const std::exception &failure) {
        AbortTransfer(client, failure.what());
        return;
    }
    SendNextDataChunk(client, data);
}

qint64 TFtpServer::SendChunk(TFtpCtrlSocket *client, TAsyncSocket *data)
{
    QIODevice *stream = client->TransferStream;
    if (!stream)
        return 0;
    // A file of ours goes from the file to the socket without passing through this process; a
    // host's stream, a listing or anything the socket encrypts is copied.
    if (const std::optional<int> file =
            client->StreamOwned && !data->Tls() ? ReadableFileHandle(*stream) : std::nullopt) {
        qint64 offset = stream->pos();
        const qint64 sent = data->SendFile(*file, offset, SendFileChunkSize);
        stream->seek(offset);
        return sent;
    }
    const qint64 count = stream->read(TransferChunk(client), TransferChunkSize);
    if (count < 0)
        throw FtpServerException("Cannot read file " + client->TransferPath);
    if (count > 0)
        data->Send(TransferChunk(client), int(count));
    return count;
}

void TFtpServer::SendNextDataChunk(TFtpCtrlSocket *client, TAsyncSocket *data)
{
    NoteDataActivity(client);
    try {
        if (SendChunk(client, data) == 0 && !client->EndOfData) {
            client->EndOfData = true;
            PostMessage(FtpSrvCloseData, client);
        }
    } catch (const std::exception &failure) {
        AbortTransfer(client, failure.what());
    }
}

void TFtpServer::ClientRetrDataSent(TCustomAsyncSocket *sender, quint16 error)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    if (client->AbortingTransfer)
        return;
    try {
        TriggerRetrDataSent(client, data, error);
        if (error != 0)
            throw FtpServerException("Send: error #" + QByteArray::number(error));
        SendNextDataChunk(client, data);
    } catch (const std::exception &failure) {
        // Only the close answers, so the transfer gets one final reply however it ends.
        AbortTransfer(client, failure.what());
    }
}

void TFtpServer::ClientRetrSessionClosed(TCustomAsyncSocket *sender, quint16 error)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    // A connection closed before its download began carried nothing, which is no success.
    if (error == 0 && !client->AbortingTransfer && !client->DataSessionOpen &&
        client->PassiveWaiting && client->PassiveAccepted) {
        client->SetAbortingTransfer(true);
        client->TransferStatus = "Data connection closed before the transfer began";
    }
    EndDataSession(client);
    ReleaseTransferStream(client, THostStream::Keep);
    if (client->AbortingTransfer)
        SendAnswer(client, FormatReply("501 Cannot RETR. %s", client->TransferStatus));
    else if (error != 0)
        SendAnswer(client,
                   FormatReply("501 Cannot RETR. %s", "Error #" + QByteArray::number(error)));
    else
        SendAnswer(client, "226 File sent ok");
    TriggerRetrSessionClosed(client, data, error);
}
