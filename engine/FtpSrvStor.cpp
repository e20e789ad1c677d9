// Uploads: STOR, APPE and STOU. The file is opened when the first bytes arrive, written chunk by
// chunk, and closed when the client closes the data connection, the normal end of an upload.

#include "FtpSrv.h"

namespace {

// SECURITY: writing starts nowhere past a file's end, so no client can make a huge sparse file.
void RequireOffsetWithin(qint64 offset, qint64 fileSize)
{
    if (offset > fileSize)
        throw FtpServerException("Restart offset beyond the end of the file");
}

} // namespace

void TFtpServer::AssignUploadHandlers(TAsyncSocket *data)
{
    data->OnSessionConnected = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientStorSessionConnected(sender, error);
    };
    data->OnSessionClosed = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientStorSessionClosed(sender, error);
    };
    data->OnDataAvailable = [this](TCustomAsyncSocket *sender, quint16 error) {
        ClientStorDataAvailable(sender, error);
    };
    data->OnDataSent = nullptr;
}

void TFtpServer::BeginUpload(TFtpCtrlSocket *client, TFtpCommandKind kind, const QByteArray &name)
{
    PrepareTransfer(client);
    client->CurrentCommand = kind;
    client->TransferName = ToLocalSeparators(name);
}

bool TFtpServer::AllowUpload(TFtpCtrlSocket *client)
{
    TFtpString path = BuildFilePath(client, client->TransferName);
    bool allowed = true;
    TriggerValidatePut(client, path, allowed);
    if (allowed)
        client->TransferPath = path;
    return allowed;
}

void TFtpServer::CommandSTOR(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    try {
        BeginUpload(Client, fckSTOR, Params);
        if (!AllowUpload(Client)) {
            Answer = "501 Permission Denied";
            return;
        }
        // A missing file is left to the opening, which needs an existing file at an offset.
        if (const qint64 size = FileSystem.FindFileSize(Client->TransferPath); size >= 0)
            RequireOffsetWithin(Client->RestartOffset, size);
        StartDataConnection(Client, TLocalBinding::FtpData);
        Answer = FormatReply("150 Opening data connection for %s.", Params);
    } catch (const std::exception &error) {
        Answer = FormatReply("501 Cannot STOR. %s", error.what());
    }
}

void TFtpServer::CommandAPPE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    try {
        BeginUpload(Client, fckAPPE, Params);
        if (!AllowUpload(Client)) {
            Answer = "500 Cannot APPE.";
            return;
        }
        StartDataConnection(Client, TLocalBinding::Any);
        const qint64 size = FileSystem.FindFileSize(Client->TransferPath);
        Client->RestartOffset = size < 0 ? 0 : size;
        Answer =
            FormatReply("150 APPE supported.  Ready to append file \"%s\" at offset ", Params) +
            QByteArray::number(Client->RestartOffset) + ".";
    } catch (const std::exception &) {
        Answer = "550 APPE failed.";
    }
}

void TFtpServer::CommandSTOU(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    try {
        PrepareTransfer(Client);
        Client->CurrentCommand = fckSTOU;
        TFtpString unique;
        TriggerGetUniqueFileName(Client, unique);
        // SECURITY: a proposed name is used only when nothing of that name exists, so STOU never
        // writes over a file.
        QByteArray placeholder;
        if (unique.isEmpty() || FileSystem.FindFirst(BuildFilePath(Client, unique), faAnyFile)) {
            const TUniqueFileName generated = FileSystem.MakeUniqueTempFile(Client->Directory());
            if (!generated.Path)
                throw FtpServerException(generated.Reason);
            unique = Client->ClientView(*generated.Path);
            placeholder = *generated.Path + ".TMP";
        }
        BeginUpload(Client, fckSTOU, unique);
        if (!AllowUpload(Client)) {
            // SECURITY: a client without the right to upload leaves no file behind either.
            if (!placeholder.isEmpty())
                FileSystem.DeleteFile(placeholder);
            Answer = "501 Permission Denied";
            return;
        }
        StartDataConnection(Client, TLocalBinding::FtpData);
        Answer = FormatReply("150 Opening data connection for %s.", unique);
    } catch (const std::exception &error) {
        Answer = FormatReply("501 Cannot STOU. %s", error.what());
    }
}

void TFtpServer::ClientStorSessionConnected(TCustomAsyncSocket *sender, quint16 error)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    if (error == 0 && SecureDataConnection(client, data))
        return;
    client->DataSessionOpen = true;
    client->Passive = false;
    try {
        TriggerStorSessionConnected(client, data, error);
        if (error != 0)
            throw FtpServerException("Client data socket connection error: " +
                                     QByteArray::number(error));
    } catch (const std::exception &failure) {
        AbortTransfer(client, failure.what());
    }
}

void TFtpServer::OpenUploadFile(TFtpCtrlSocket *client)
{
    const QByteArray &path = client->TransferPath;
    std::unique_ptr<QIODevice> file;
    if (client->CurrentCommand == fckAPPE && FileSystem.FileExists(path))
        file = FileSystem.OpenReadWriteAt(path, client->RestartOffset);
    else if (client->RestartOffset > 0)
        file = FileSystem.OpenWriteAt(path, client->RestartOffset);
    else
        file = FileSystem.Create(path);
    // The file may have shrunk since the command was accepted.
    RequireOffsetWithin(client->RestartOffset, file->size());
    AdoptTransferStream(client, std::move(file));
}

bool TFtpServer::NeedsUploadFile(const TFtpCtrlSocket *client)
{
    return !client->StreamOwned && !client->TransferPath.isEmpty() && !client->TransferStream;
}

// Once an upload's first chunk has come, through the process like any other, a file of ours
// takes the rest straight from the socket: a small upload is over before the pipe this needs
// would pay off. A host that watches the bytes, a host's stream or an encrypted connection gets
// every chunk copied.
bool TFtpServer::ReceivedIntoFile(TFtpCtrlSocket *client, TAsyncSocket *data)
{
    QIODevice *stream = client->TransferStream;
    if (OnStorDataAvailable || client->AbortingTransfer || !stream || !client->StreamOwned)
        return false;
    const std::optional<int> file = WritableFileHandle(*stream);
    if (!file || !data->CanReceiveToFile())
        return false;
    qint64 offset = stream->pos();
    int fileError = 0;
    const qint64 count = data->ReceiveToFile(*file, offset, TransferChunkSize, fileError);
    stream->seek(offset);
    if (fileError != 0)
        AbortTransfer(client, "Stream write error");
    else if (count > 0)
        NoteDataActivity(client);
    return true;
}

void TFtpServer::ClientStorDataAvailable(TCustomAsyncSocket *sender, quint16 error)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    if (ReceivedIntoFile(client, data))
        return;
    char *buffer = TransferChunk(client);
    const int count = data->Receive(buffer, TransferChunkSize);
    // Bytes that come in while an abort is under way are dropped.
    if (count <= 0 || client->AbortingTransfer)
        return;
    NoteDataActivity(client);
    try {
        TriggerStorDataAvailable(client, data, buffer, count, error);
        if (NeedsUploadFile(client))
            OpenUploadFile(client);
        if (client->TransferStream && client->TransferStream->write(buffer, count) != count)
            throw FtpServerException("Stream write error");
    } catch (const std::exception &failure) {
        AbortTransfer(client, failure.what());
    }
}

void TFtpServer::ClientStorSessionClosed(TCustomAsyncSocket *sender, quint16 error)
{
    auto *data = static_cast<TAsyncSocket *>(sender);
    TFtpCtrlSocket *client = ClientOf(data);
    // An upload that brought no bytes still creates or truncates its file, as one with bytes
    // would have.
    if (client->DataSessionOpen && !client->AbortingTransfer && error == 0 &&
        NeedsUploadFile(client)) {
        try {
            OpenUploadFile(client);
        } catch (const std::exception &failure) {
            client->SetAbortingTransfer(true);
            client->TransferStatus = failure.what();
        }
    }
    EndDataSession(client);
    ReleaseTransferStream(client, THostStream::Keep);
    TriggerStorSessionClosed(client, data, error);
    if (client->AbortingTransfer)
        SendAnswer(client, FormatReply("426 Connection closed; %s.", client->TransferStatus));
    else if (error != 0)
        SendAnswer(client,
                   "426 Connection closed; transfer aborted. Error #" + QByteArray::number(error));
    else if (client->CurrentCommand == fckSTOU)
        SendAnswer(client, FormatReply("250 '%s': file created.", client->TransferName));
    else
        SendAnswer(client, "226 File received ok");
}
