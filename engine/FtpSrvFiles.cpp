// File management commands: each builds its local path, asks the host where an event exists,
// calls the file system and answers in one reply that shows the path as the client sees it.

#include "FtpSrv.h"
#include "FtpSrvT.h"

namespace {

// The local path of a command's parameter. A name that cannot be a path in the client's view
// gets the command's own syntax-error reply instead; other failures reach the dispatcher.
bool BuildCommandPath(const TFtpCtrlSocket *client, const QByteArray &params,
                      const char *syntaxReply, TFtpString &path, TFtpString &answer)
{
    // Only EFtpPathSyntax is caught, which BuildFilePath throws for a client with HomeAsRoot set.
    // When this returns false the answer is already filled in and path is not to be used, so
    // callers just return.
    try {
        path = TFtpServer::BuildFilePath(client, params);
        return true;
    } catch (const EFtpPathSyntax &) {
        answer = syntaxReply;
        return false;
    }
}

// SIZE and MDTM: the local path once the host has let it through and a name was given, or the
// reply that refuses it.
template<typename TValidate>
bool InspectedPath(const TFtpCtrlSocket *client, const QByteArray &params, const char *syntaxReply,
                   TValidate validate, TFtpString &path, TFtpString &answer)
{
    // The order decides the reply: a bad name comes first, then the host's refusal, and only then
    // a missing name. The host is therefore asked even when the client gave no name.
    if (!BuildCommandPath(client, params, syntaxReply, path, answer))
        return false;
    bool allowed = true;
    // The validator gets the path by reference, and the caller goes on with whatever it holds
    // afterwards.
    validate(path, allowed);
    if (!allowed)
        answer = FormatReply("550 Command failed: %s.", "Permission denied");
    else if (params.isEmpty())
        answer = syntaxReply;
    return allowed && !params.isEmpty();
}

// Replies go through ClientView so that they show the path in the client's terms rather than the
// local one. The pattern must hold exactly one %s.
QByteArray Quoted(const TFtpCtrlSocket *client, const char *pattern, const QByteArray &path)
{
    return FormatReply(pattern, client->ClientView(path));
}

// SECURITY: the home, or a directory holding it, is never removed or renamed from under its
// own client.
bool HoldsHome(const TFtpCtrlSocket *client, const QByteArray &path)
{
    // The home is the first argument because the question is whether it lies within the path. With
    // the home "C:\ftp\ann\", the path "C:\ftp\" is held back, but "C:\ftp\ann\old\" is not.
    return IsWithinDirectory(client->HomeDir, path);
}

} // namespace

// Each test guards the ones below it, and the file system is touched only once the host has agreed
// and a name was given. A missing file gets 550, while a failed deletion of an existing one gets
// 450, the code for a failure that may pass.
void TFtpServer::CommandDELE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path;
    if (!BuildCommandPath(Client, Params, "501 Syntax error in parameter.", path, Answer))
        return;
    bool allowed = true;
    TriggerValidateDele(Client, path, allowed);
    // An empty name resolves to the current directory when HomeAsRoot is off, so it has to be
    // stopped before path is used.
    if (!allowed)
        Answer = "550 Cannot delete.";
    else if (Params.isEmpty())
        Answer = "501 Syntax error in parameter.";
    else if (!FileSystem.FileExists(path))
        Answer = Quoted(Client, "550 '%s': no such file or directory.", path);
    else if (FileSystem.DeleteFile(path))
        Answer = Quoted(Client, "250 File '%s' deleted.", path);
    else
        Answer = Quoted(Client, "450 File '%s' can't be deleted.", path);
}

void TFtpServer::CommandSIZE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path;
    const auto validate = [&](TFtpString &p, bool &ok) { TriggerValidateSize(Client, p, ok); };
    if (!InspectedPath(Client, Params, "501 Syntax error in parameter.", validate, path, Answer))
        return;
    try {
        const qint64 size = FileSystem.FindFileSize(path);
        // Zero is a valid size, so an empty file answers "213 0"; only a negative result means
        // that nothing was found.
        if (size >= 0)
            Answer = "213 " + QByteArray::number(size);
        else
            Answer = FormatReply("550 Command failed: %s.", "File not found");
    } catch (const std::exception &error) {
        Answer = FormatReply("550 Command failed: %s.", error.what());
    }
}

// First half of a rename: it changes nothing on disk and only leaves the checked source path in
// RenameFrom for CommandRNTO to use.
void TFtpServer::CommandRNFR(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    // Clients may match on this wording, so it stays as it has always been.
    const char *const syntaxError = "501 Syntax error is parameter.";
    TFtpString path;
    if (!BuildCommandPath(Client, Params, syntaxError, path, Answer))
        return;
    bool allowed = true;
    TriggerValidateRnFr(Client, path, allowed);
    if (!allowed) {
        Answer = "500 Cannot RNFR.";
    } else if (Params.isEmpty()) {
        // Tested before HoldsHome, so a missing name gets the syntax reply even when the current
        // directory is the home.
        Answer = syntaxError;
    } else if (HoldsHome(Client, path)) {
        // Same reply as for a refusal by the host, so the client cannot tell the two apart.
        Answer = "500 Cannot RNFR.";
    } else if (FileSystem.FileExists(path) || FileSystem.IsDirectory(path)) {
        // The full local path is stored, so a CWD between RNFR and RNTO does not change which
        // entry is renamed.
        Client->RenameFrom = path;
        Answer = "350 File exists, ready for destination name.";
    } else {
        Answer = Quoted(Client, "550 '%s': no such file or directory.", path);
    }
}

// Second half of a rename: Params names the target, and the source comes from RenameFrom. The
// source is looked up again here because it may have gone since RNFR.
void TFtpServer::CommandRNTO(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path;
    if (!BuildCommandPath(Client, Params, "501 Syntax error in parameter.", path, Answer))
        return;
    const QByteArray &from = Client->RenameFrom;
    bool allowed = true;
    TriggerValidateRnTo(Client, path, allowed);
    if (!allowed) {
        Answer = "500 Cannot RNTO.";
    } else if (Params.isEmpty()) {
        // The target is tested before the source, so a rename is not tried onto an entry that is
        // already there, and 553 is the answer even if the source is gone too.
        Answer = "501 Syntax error in parameter.";
    } else if (FileSystem.FileExists(path) || FileSystem.IsDirectory(path)) {
        Answer = Quoted(Client, "553 '%s': file already exists.", path);
    } else if (FileSystem.FileExists(from)) {
        RenameEntry(Client, path, Answer);
    } else if (FileSystem.IsDirectory(from)) {
        // A directory cannot go inside itself; the system's rename would refuse it too, but
        // nothing is tried.
        if (IsWithinDirectory(path, from))
            Answer = "500 Cannot RNTO.";
        else
            RenameEntry(Client, path, Answer);
    } else {
        Answer = Quoted(Client, "550 '%s': no such file or directory.", from);
    }
}

// Shared last step for files and directories. It checks nothing itself: CommandRNTO must already
// have the host's consent, a free target and an existing source in RenameFrom.
void TFtpServer::RenameEntry(TFtpCtrlSocket *client, const QByteArray &to, TFtpString &answer)
{
    // Set before the attempt, so RenameTo holds the target even when the rename fails.
    client->RenameTo = to;
    if (FileSystem.RenameFile(client->RenameFrom, client->RenameTo))
        answer =
            FormatReply("250 File '%s' renamed to '%s'.", {client->ClientView(client->RenameFrom),
                                                           client->ClientView(client->RenameTo)});
    else
        answer = Quoted(client, "450 File '%s' can't be renamed.", client->RenameFrom);
}

void TFtpServer::CommandMKD(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                            TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    // The try also covers the building of the path, so an exception there that is not a syntax
    // error becomes a 550 here, where DELE or RMD would let it reach the dispatcher.
    try {
        TFtpString path;
        if (!BuildCommandPath(Client, Params, "501 Syntax error in parameter.", path, Answer))
            return;
        bool allowed = true;
        TriggerMakeDirectory(Client, path, allowed);
        if (!allowed)
            Answer = Quoted(Client, "550 '%s': can't create directory.", path);
        else if (Params.isEmpty())
            Answer = "501 Syntax error in parameter.";
        else if (FileSystem.FileExists(path))
            Answer = Quoted(Client, "550 '%s': file or directory already exists.", path);
        else if (!FileSystem.CreateDirectory(path))
            Answer = Quoted(Client, "550 '%s': can't create directory.", path);
        else if (Client->HomeAsRoot)
            // Clients of the home-as-root view read the new name from the RFC 959 form.
            Answer = Quoted(Client, "257 \"%s\" directory created.", path);
        else
            Answer = Quoted(Client, "257 '%s': directory created.", path);
    } catch (const std::exception &error) {
        // The path is out of scope here and may never have been built, so the error text stands in
        // the quotes instead.
        Answer = FormatReply("550 '%s': can't create directory.", error.what());
    }
}

// Like CommandDELE, but with HoldsHome tested before the file system is asked, so a directory
// holding the home is refused whatever it contains.
void TFtpServer::CommandRMD(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                            TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path;
    if (!BuildCommandPath(Client, Params, "501 Syntax error in parameter.", path, Answer))
        return;
    bool allowed = true;
    TriggerValidateRmd(Client, path, allowed);
    // This refusal comes from the host and names no path; the later ones quote the path as the
    // client sees it.
    if (!allowed)
        Answer = "500 Cannot remove directory.";
    else if (Params.isEmpty())
        Answer = "501 Syntax error in parameter.";
    else if (HoldsHome(Client, path))
        Answer = Quoted(Client, "550 '%s': can't remove directory.", path);
    else if (!FileSystem.DirectoryExists(path))
        Answer = Quoted(Client, "550 '%s': no such directory.", path);
    else if (FileSystem.RemoveDirectory(path))
        Answer = Quoted(Client, "250 '%s': directory removed.", path);
    else
        Answer = Quoted(Client, "550 '%s': can't remove directory.", path);
}

// Shares its checks with SIZE through InspectedPath, but has its own syntax reply and looks for
// the file before reading its time, so a missing one gets a reply that names the path.
void TFtpServer::CommandMDTM(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    TFtpString path;
    const auto validate = [&](TFtpString &p, bool &ok) { TriggerValidateMdtm(Client, p, ok); };
    if (!InspectedPath(Client, Params, "501 Syntax error in MDTM parameter.", validate, path,
                       Answer))
        return;
    if (!FileSystem.FileExists(path)) {
        Answer = Quoted(Client, "550 '%s': no such file or directory.", path);
        return;
    }
    try {
        // An exception while the time is read becomes a 550 with its text instead of reaching the
        // dispatcher.
        Answer = "213 " + FileUtcStr(FileSystem, path);
    } catch (const std::exception &error) {
        Answer = FormatReply("550 Command failed: %s.", error.what());
    }
}
