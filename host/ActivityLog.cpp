/*
 * Turns the engine's events into lines of the event list and keeps the server light, user count,
 * tray icon and tray hint in step with them. A line starts with "!" for a notice, "<" for what a
 * client sent and ">" for what it was answered. Data session results pass through one helper that
 * drops successes. An accepted connect and a disconnect both end in the same display refresh,
 * which asks the server for the count, so no tally is kept here.
 */
#include "ActivityLog.h"

TActivityLog::TActivityLog(TFtpServer &server, TEventsList &events, TStatusOutputs &outputs,
                           const TOptionFlags &flags, const TServerSettings &settings)
    : FServer(server)
    , FEvents(events)
    , FOutputs(outputs)
    , FFlags(flags)
    , FSettings(settings)
{
}

void TActivityLog::FtpServer1Start()
{
    FOutputs.SetServerLight(true);
    FEvents.Add("! Server started");
}

void TActivityLog::FtpServer1Stop()
{
    FOutputs.SetServerLight(false);
    FEvents.Add("! Server stopped");
}

void TActivityLog::FtpServer1ClientConnect(TFtpCtrlSocket *client)
{
    // Asked for again at each connect, not held in a field; an empty value refuses nobody.
    const QByteArray refused = FSettings.ReadText("RefusedPeerAddress");
    // Either family; two texts of one IPv6 address match, an IPv4 quad only as written.
    if (!refused.isEmpty() && TCustomAsyncSocket::SameAddress(client->PeerAddr, refused)) {
        // The reply must go before the close. Returning here skips the "connected" line and the
        // display refresh below.
        client->SendStr("421 Connection not allowed.\r\n");
        client->Close();
        return;
    }
    FEvents.Add(TEventsList::Joined({"! ", client->PeerAddr, " connected"}));
    UpdateUserStatus();
}

void TActivityLog::FtpServer1ClientDisconnect(TFtpCtrlSocket *client)
{
    FEvents.Add(TEventsList::Joined({"! ", client->PeerAddr, " disconnected"}));
    UpdateUserStatus();
}

void TActivityLog::FtpServer1ClientCommand(TFtpCtrlSocket *client, const TFtpString &keyword,
                                           const TFtpString &params)
{
    // SECURITY: the password never reaches the list, whatever its length.
    const QByteArrayView shown = keyword == "PASS" ? QByteArrayView("***") : QByteArrayView(params);
    // shown is a view that owns no bytes; params and the literal both outlive this statement, so
    // it stays valid.
    FEvents.Add(TEventsList::Joined({"< ", client->PeerAddr, " ", keyword, " ", shown}));
}

void TActivityLog::FtpServer1AnswerToClient(TFtpCtrlSocket *client, const TFtpString &answer)
{
    FEvents.Add(TEventsList::Joined({"> ", client->PeerAddr, " ", answer}));
}

void TActivityLog::ErrorLine(TFtpCtrlSocket *client, const char *what, quint16 error)
{
    // Zero means success and adds nothing; 104 after "Data sent." ends the line with "Data sent.
    // Error #104".
    if (error != 0)
        FEvents.Add("! " + client->PeerAddr + " " + what + " Error #" + QByteArray::number(error));
}

void TActivityLog::FtpServer1StorSessionConnected(TFtpCtrlSocket *client, quint16 error)
{
    ErrorLine(client, "Data session failed to open.", error);
}

void TActivityLog::FtpServer1StorSessionClosed(TFtpCtrlSocket *client, quint16 error)
{
    ErrorLine(client, "Data session closed.", error);
}

void TActivityLog::FtpServer1RetrSessionConnected(TFtpCtrlSocket *client, quint16 error)
{
    // A session that opens normally leaves no line, so this text appears just with an error
    // number.
    ErrorLine(client, "Data session connected.", error);
}

void TActivityLog::FtpServer1RetrDataSent(TFtpCtrlSocket *client, quint16 error)
{
    ErrorLine(client, "Data sent.", error);
}

void TActivityLog::FtpServer1RetrSessionClosed(TFtpCtrlSocket *client, quint16 error)
{
    ErrorLine(client, "Data session closed.", error);
}

void TActivityLog::FtpServer1AcceptError(quint16 error)
{
    FEvents.Add("! Cannot accept connections. Error #" + QByteArray::number(error) + ". Retrying.");
}

void TActivityLog::FtpServer1IPv6ListenError(const QByteArray &reason)
{
    FEvents.Add("! IPv6 is not available (" + reason + "); listening on IPv4 only");
}

void TActivityLog::UpdateUserStatus()
{
    const int count = FServer.ClientCount();
    // The flag governs the hint alone: with it off, count text and icon still change while the
    // hint keeps its last text.
    const bool hints = FFlags.IsChecked(TOptionFlag::ShowBalloonInfo);
    if (count > 0) {
        FOutputs.SetCountText(QString::number(count) + " users");
        FOutputs.SetTrayIconIndex(1);
        if (hints)
            FOutputs.SetTrayHint("User(s) logged");
    } else {
        FOutputs.SetCountText("No user");
        FOutputs.SetTrayIconIndex(0);
        if (hints)
            FOutputs.SetTrayHint("No user logged");
    }
}
