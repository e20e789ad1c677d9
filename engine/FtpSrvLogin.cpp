// Log-in and session commands: they take a client from the banner to the logged-in state or
// only set or report session parameters.

#include "FtpSrv.h"

#include <QTimer>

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
    // SECURITY: the password is not kept for the life of the session once the host has had it.
    Client->PassWord.clear();
    if (Client->IsHeld(hrAuthentication))
        return;
    FinishAuthentication(Client, authenticated, Answer);
}

void TFtpServer::DeferAuthentication(TFtpCtrlSocket *client)
{
    client->Hold(hrAuthentication);
}

void TFtpServer::CompleteAuthentication(TFtpCtrlSocket *client, int clientNumber,
                                        bool authenticated)
{
    if (!LiveClient(client, clientNumber) || !client->IsHeld(hrAuthentication))
        return;
    TFtpString answer;
    try {
        FinishAuthentication(client, authenticated, answer);
    } catch (const std::exception &error) {
        answer = TFtpString(QByteArray("501 ") + error.what());
    }
    if (!answer.isEmpty())
        SendAnswer(client, answer);
    // Released after the reply, so the lines pipelined behind the PASS are answered after it.
    client->Release(hrAuthentication);
}

void TFtpServer::FinishAuthentication(TFtpCtrlSocket *client, bool authenticated,
                                      TFtpString &answer)
{
    if (!authenticated) {
        RefuseLogin(client, answer);
        return;
    }
    // The state changes before the directory: a refused home still leaves the client logged in.
    client->FtpState = ftpcReady;
    client->SetDirectory(client->HomeDir);
    answer = FormatReply("230 User %s logged in.", client->UserName);
}

void TFtpServer::RefuseLogin(TFtpCtrlSocket *client, TFtpString &answer)
{
    client->FtpState = ftpcWaitingUserCode;
    ++client->LoginFailures;
    TFtpLoginRefusal refusal;
    TriggerLoginRefused(client, refusal);
    if (refusal.DelayMs <= 0 && !refusal.Close) {
        answer = "530 Login incorrect.";
        return;
    }
    if (refusal.DelayMs <= 0) {
        SendRefusal(client, true);
        return;
    }
    // SECURITY: a guessing client waits out the delay before its next try on this connection,
    // and the one thread serves everybody else meanwhile.
    client->Hold(hrFailureDelay);
    const int number = client->ClientNumber;
    QTimer::singleShot(refusal.DelayMs, client, [this, client, number, close = refusal.Close] {
        if (!LiveClient(client, number))
            return;
        SendRefusal(client, close);
        client->Release(hrFailureDelay);
    });
}

void TFtpServer::SendRefusal(TFtpCtrlSocket *client, bool close)
{
    SendAnswer(client, "530 Login incorrect.");
    if (!close)
        return;
    SendAnswer(client, "421 Too many failed log-ins.");
    client->Hold(hrClosing);
    PostMessage(FtpSrvCloseRequest, client);
}

void TFtpServer::TriggerLoginRefused(TFtpCtrlSocket *client, TFtpLoginRefusal &refusal)
{
    if (OnLoginRefused)
        OnLoginRefused(this, client, refusal);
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
    Client->Hold(hrClosing);
    // Bounded, so a client that keeps sending cannot hold the one thread here.
    char discard[1024];
    for (int round = 0; round < 64 && Client->Receive(discard, sizeof discard) > 0; ++round) {
    }
    Answer = "500 Command too long";
    PostMessage(FtpSrvCloseRequest, Client);
}
