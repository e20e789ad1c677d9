// File management commands: each builds its local path, asks the host where an event exists,
// calls the file system and answers in one reply that shows the local path.

#include "FtpSrv.h"
#include "FtpSrvT.h"

namespace {

QByteArray Quoted(const char *pattern, const QByteArray &path)
{
    return FormatReply(pattern, path);
}

} // namespace

void TFtpServer::CommandDELE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path = BuildFilePath(Client->Directory(), Params);
    bool allowed = true;
    TriggerValidateDele(Client, path, allowed);
    if (!allowed)
        Answer = "550 Cannot delete.";
    else if (Params.isEmpty())
        Answer = "501 Syntax error in parameter.";
    else if (!FileSystem.FileExists(path))
        Answer = Quoted("550 '%s': no such file or directory.", path);
    else if (FileSystem.DeleteFile(path))
        Answer = Quoted("250 File '%s' deleted.", path);
    else
        Answer = Quoted("450 File '%s' can't be deleted.", path);
}

void TFtpServer::CommandSIZE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path = BuildFilePath(Client->Directory(), Params);
    bool allowed = true;
    TriggerValidateSize(Client, path, allowed);
    if (!allowed) {
        Answer = FormatReply("550 Command failed: %s.", "Permission denied");
        return;
    }
    if (Params.isEmpty()) {
        Answer = "501 Syntax error in parameter.";
        return;
    }
    try {
        const qint64 size = FileSystem.FindFileSize(path);
        if (size >= 0)
            Answer = "213 " + QByteArray::number(size);
        else
            Answer = FormatReply("550 Command failed: %s.", "File not found");
    } catch (const std::exception &error) {
        Answer = FormatReply("550 Command failed: %s.", error.what());
    }
}

void TFtpServer::CommandRNFR(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path = BuildFilePath(Client->Directory(), Params);
    bool allowed = true;
    TriggerValidateRnFr(Client, path, allowed);
    if (!allowed) {
        Answer = "500 Cannot RNFR.";
    } else if (Params.isEmpty()) {
        // Clients may match on this wording, so it stays as it has always been.
        Answer = "501 Syntax error is parameter.";
    } else if (FileSystem.FileExists(path)) {
        Client->RenameFrom = path;
        Answer = "350 File exists, ready for destination name.";
    } else {
        Answer = Quoted("550 '%s': no such file or directory.", path);
    }
}

void TFtpServer::CommandRNTO(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path = BuildFilePath(Client->Directory(), Params);
    bool allowed = true;
    TriggerValidateRnTo(Client, path, allowed);
    if (!allowed) {
        Answer = "500 Cannot RNTO.";
    } else if (Params.isEmpty()) {
        Answer = "501 Syntax error in parameter.";
    } else if (FileSystem.FileExists(path)) {
        Answer = Quoted("553 '%s': file already exists.", path);
    } else if (!FileSystem.FileExists(Client->RenameFrom)) {
        Answer = Quoted("550 '%s': no such file or directory.", Client->RenameFrom);
    } else {
        Client->RenameTo = path;
        if (FileSystem.RenameFile(Client->RenameFrom, Client->RenameTo))
            Answer = FormatReply("250 File '%s' renamed to '%s'.",
                                 {Client->RenameFrom, Client->RenameTo});
        else
            Answer = Quoted("450 File '%s' can't be renamed.", Client->RenameFrom);
    }
}

void TFtpServer::CommandMKD(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                            TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    try {
        const QByteArray path = BuildFilePath(Client->Directory(), Params);
        bool allowed = true;
        TriggerMakeDirectory(Client, path, allowed);
        if (!allowed)
            Answer = Quoted("550 '%s': can't create directory.", path);
        else if (Params.isEmpty())
            Answer = "501 Syntax error in parameter.";
        else if (FileSystem.FileExists(path))
            Answer = Quoted("550 '%s': file or directory already exists.", path);
        else if (FileSystem.CreateDirectory(path))
            Answer = Quoted("257 '%s': directory created.", path);
        else
            Answer = Quoted("550 '%s': can't create directory.", path);
    } catch (const std::exception &error) {
        Answer = Quoted("550 '%s': can't create directory.", error.what());
    }
}

void TFtpServer::CommandRMD(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                            TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path = BuildFilePath(Client->Directory(), Params);
    bool allowed = true;
    TriggerValidateRmd(Client, path, allowed);
    if (!allowed)
        Answer = "500 Cannot remove directory.";
    else if (Params.isEmpty())
        Answer = "501 Syntax error in parameter.";
    else if (!FileSystem.DirectoryExists(path))
        Answer = Quoted("550 '%s': no such directory.", path);
    else if (FileSystem.RemoveDirectory(path))
        Answer = Quoted("250 '%s': directory removed.", path);
    else
        Answer = Quoted("550 '%s': can't remove directory.", path);
}

void TFtpServer::CommandMDTM(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path = BuildFilePath(Client->Directory(), Params);
    bool allowed = true;
    TriggerValidateMdtm(Client, path, allowed);
    if (!allowed) {
        Answer = FormatReply("550 Command failed: %s.", "Permission denied");
        return;
    }
    if (Params.isEmpty()) {
        Answer = "501 Syntax error in MDTM parameter.";
        return;
    }
    if (!FileSystem.FileExists(path)) {
        Answer = Quoted("550 '%s': no such file or directory.", path);
        return;
    }
    try {
        Answer = "213 " + FileUtcStr(FileSystem, path);
    } catch (const std::exception &error) {
        Answer = FormatReply("550 Command failed: %s.", error.what());
    }
}
