// Working directory commands and the one routine that turns client-given names into local paths.

#include "FtpSrv.h"

// Moves a logged-in client between directories, reports where it is, and resolves names to local
// paths. CWD and CDUP both end in CommandChangeDir, which changes the client's directory first,
// asks the host second, and puts the old directory back on a refusal or an exception. The
// BuildFilePath overloads join a name to the current directory, resolve dot segments and check the
// length last. They report failure by throwing, so a caller needs a handler or must let the
// exception pass on.
void TFtpServer::CommandCWD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                            TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    CommandChangeDir(Client, Keyword, Params, Answer);
}

void TFtpServer::CommandCDUP(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    Params = "..";
    CommandChangeDir(Client, Keyword, Params, Answer);
}

void TFtpServer::CommandChangeDir(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                                  TFtpString &Answer)
{
    // A copy, because ChangeDirectory alters what Directory() returns and both failure paths need
    // the earlier value.
    const QByteArray oldDirectory = Client->Directory();
    try {
        Client->ChangeDirectory(TrimBlanks(ToLocalSeparators(Params)));
        bool allowed = true;
        // Asked after the change, so the host judges the directory actually reached, not the text
        // the client sent.
        TriggerChangeDirectory(Client, Client->Directory(), allowed);
        if (allowed) {
            Answer = FormatReply("250 CWD command successful. \"%s\" is current directory.",
                                 ToClientSeparators(Client->ClientView(Client->Directory())));
            return;
        }
        Client->SetDirectory(oldDirectory);
        Answer = FormatReply("501 CWD failed. %s", "No permission");
    } catch (const std::exception &error) {
        Client->SetDirectory(oldDirectory);
        Answer = FormatReply("501 CWD failed. %s", error.what());
    }
}

void TFtpServer::CommandPWD(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    Answer = FormatReply("257 \"%s\" is current directory.",
                         ToClientSeparators(Client->ClientView(Client->Directory())));
}

void TFtpServer::CommandXPWD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer)
{
    CommandPWD(Client, Keyword, Params, Answer);
}

namespace {

// Length of the part of a path that "." and ".." never climb above: "C:\" or "\\server\share\".
qsizetype RootLength(const QByteArray &path)
{
    if (IsUNC(path)) {
        // The search starts behind the two leading backslashes. For "\\srv\pub\a" it finds 5, the
        // next search finds 9, and the root is the first 10 characters.
        const qsizetype server = path.indexOf('\\', 2);
        if (server < 0)
            return path.size();
        const qsizetype share = path.indexOf('\\', server + 1);
        return share < 0 ? path.size() : share + 1;
    }
    if (path.size() >= 3 && path[1] == ':' && path[2] == '\\')
        return 3;
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

// Walks the segments behind the root and lets each ".." drop the last one kept: "C:\a\b\..\c"
// becomes "C:\a\c".
QByteArray ResolveDots(const QByteArray &path)
{
    const qsizetype rootLength = RootLength(path);
    // Most paths hold no dot segment, and splitting and joining them again gives them back.
    if (!HoldsDotSegment(path, rootLength))
        return path;
    const QByteArray root = path.left(rootLength);
    const QList<QByteArray> segments = path.mid(rootLength).split('\\');
    QList<QByteArray> kept;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const QByteArray &segment = segments[i];
        const bool last = i == segments.size() - 1;
        if (segment == ".") {
            if (last)
                kept.append(QByteArray()); // keep the trailing backslash
            continue;
        }
        if (segment == "..") {
            // With nothing left to drop, ".." is ignored, so "C:\..\..\x" gives "C:\x".
            if (!kept.isEmpty())
                kept.removeLast();
            // The empty last segment makes the join end in a backslash: "C:\a\b\.." gives "C:\a\".
            if (last)
                kept.append(QByteArray());
            continue;
        }
        kept.append(segment);
    }
    return root + kept.join('\\');
}

QByteArray CheckedLength(const QByteArray &path)
{
    // SECURITY: a path too long for the engine's text is refused, never cut to another path.
    if (path.size() > TFtpString::MaxLength)
        throw FtpServerException("Path too long");
    return path;
}

} // namespace

// With the directory "C:\home\", "x" gives "C:\home\x", "\x" gives "C:\x" and "d:\x" gives "D:\x",
// while "d:x" throws because no current directory is kept for other drives. The directory must end
// in a backslash, as the name is simply appended; an empty name yields the directory itself.
TFtpString TFtpServer::BuildFilePath(const QByteArray &directory, const QByteArray &fileName)
{
    const QByteArray name = PatchIE5(ToLocalSeparators(fileName));
    QByteArray result;
    if (IsUNC(name)) {
        result = name;
    } else {
        QByteArray drive;
        QByteArray rest;
        if (name.size() >= 2 && name[1] == ':') {
            drive = AsciiUpper(name.left(2));
            rest = name.mid(2);
        } else {
            drive = directory.left(2);
            rest = name;
        }
        if (rest.startsWith('\\'))
            result = drive + rest;
        else if (drive != directory.left(2))
            throw FtpServerException("No current dir for '" + drive + "'");
        else
            result = directory + rest;
    }
    // Dots are resolved after joining, so ".." in a relative name can climb through the directory,
    // and only the final path's length counts.
    return CheckedLength(ResolveDots(result));
}

TFtpString TFtpServer::BuildFilePath(const TFtpCtrlSocket *client, const QByteArray &fileName)
{
    if (!client->HomeAsRoot)
        return BuildFilePath(client->Directory(), fileName);
    QByteArray local;
    try {
        local = ResolveHomeRooted(client->HomeDir, client->Directory(), fileName);
    } catch (const std::exception &error) {
        // A type of its own lets callers answer a bad name with their syntax reply.
        throw EFtpPathSyntax(error.what());
    }
    // Outside the try, so an overlong path is not reported as a syntax error.
    return CheckedLength(local);
}
