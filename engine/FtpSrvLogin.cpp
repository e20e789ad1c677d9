// Log-in and session commands: they take a client from the banner to the logged-in state or
// only set or report session parameters.

#include "FtpSrv.h"

void TFtpServer::CommandUSER(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckTlsForLogin(Client, Answer))
        return;
    Client->UserName = TrimBlanks(Params);
    Client->FtpState = ftpcWaitingPassword;
    Answer = FormatReply("331 Password required for %s.", Client->UserName);
}

void TFtpServer::CommandPASS(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (Client->FtpState != ftpcWaitingPassword) {
        Answer = "503 Login with USER first.";
        return;
    }
    Client->PassWord = TrimBlanks(Params);
    bool authenticated = true;
    TriggerAuthenticate(Client, Client->UserName, Client->PassWord, authenticated);
    if (!authenticated) {
        Client->FtpState = ftpcWaitingUserCode;
        Answer = "530 Login incorrect.";
        return;
    }
    // The state changes before the directory: a refused home still leaves the client logged in.
    Client->FtpState = ftpcReady;
    Client->SetDirectory(Client->HomeDir);
    Answer = FormatReply("230 User %s logged in.", Client->UserName);
}

void TFtpServer::CommandQUIT(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    Answer = "221 Goodbye.";
    PostMessage(FtpSrvCloseRequest, Client);
}

void TFtpServer::CommandNOOP(TFtpCtrlSocket *, TFtpString &, TFtpString &Params, TFtpString &Answer)
{
    Answer = FormatReply("200 Ok. Parameter was '%s'.", Params);
}

void TFtpServer::CommandSYST(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    Answer = "215 UNIX Type: L8 Tarsel";
}

void TFtpServer::CommandTYPE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    // Only acknowledged: transfers copy bytes unchanged in every type.
    const QByteArray type = AsciiUpper(TrimBlanks(Params));
    if (type == "A" || type == "A N" || type == "I")
        Answer = FormatReply("200 Type set to %s.", Params);
    else
        Answer = FormatReply("500 'TYPE %s': command not understood.", Params);
}

void TFtpServer::CommandSTRU(TFtpCtrlSocket *, TFtpString &, TFtpString &Params, TFtpString &Answer)
{
    Answer = FormatReply("200 Ok. STRU parameter '%s' ignored.", Params);
}

void TFtpServer::CommandMODE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    if (Params.isEmpty())
        Answer = "501 Missing argument for MODE";
    else if (Params == "S" || Params == "s")
        Answer = "200 MODE Ok";
    else
        Answer = "502 MODE other than S not supported";
}

void TFtpServer::CommandOverflow(TFtpCtrlSocket *Client, TFtpString &, TFtpString &,
                                 TFtpString &Answer)
{
    Client->Shutdown(wsShutdownReceive);
    // Nothing more is read from a connection that is about to close, so an endless line makes
    // one overflow, not one per buffer.
    Client->SetReceivePaused(true);
    // Bounded, so a client that keeps sending cannot hold the one thread here.
    char discard[1024];
    for (int round = 0; round < 64 && Client->Receive(discard, sizeof discard) > 0; ++round) {
    }
    Answer = "500 Command too long";
    PostMessage(FtpSrvCloseRequest, Client);
}
