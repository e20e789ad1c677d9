#pragma once

#include "EventsList.h"
#include "FtpSrv.h"
#include "OptionFlags.h"
#include "SettingsKeys.h"
#include "StatusOutputs.h"

// Turns the engine's events into lines of the events list, the server light and the user
// status, and turns away the refused peer address before the engine greets it. It never alters
// a keyword, a parameter or a reply.
class TActivityLog
{
public:
    TActivityLog(TFtpServer &server, TEventsList &events, TStatusOutputs &outputs,
                 const TOptionFlags &flags, const TServerSettings &settings);

    void FtpServer1Start();
    void FtpServer1Stop();
    void FtpServer1ClientConnect(TFtpCtrlSocket *client);
    void FtpServer1ClientDisconnect(TFtpCtrlSocket *client);
    void FtpServer1ClientCommand(TFtpCtrlSocket *client, const TFtpString &keyword,
                                 const TFtpString &params);
    void FtpServer1AnswerToClient(TFtpCtrlSocket *client, const TFtpString &answer);
    void FtpServer1StorSessionConnected(TFtpCtrlSocket *client, quint16 error);
    void FtpServer1StorSessionClosed(TFtpCtrlSocket *client, quint16 error);
    void FtpServer1RetrSessionConnected(TFtpCtrlSocket *client, quint16 error);
    void FtpServer1RetrDataSent(TFtpCtrlSocket *client, quint16 error);
    void FtpServer1RetrSessionClosed(TFtpCtrlSocket *client, quint16 error);
    void FtpServer1AcceptError(quint16 error);
    void FtpServer1IPv6ListenError(const QByteArray &reason);
    void UpdateUserStatus();

private:
    void ErrorLine(TFtpCtrlSocket *client, const char *what, quint16 error);

    TFtpServer &FServer;
    TEventsList &FEvents;
    TStatusOutputs &FOutputs;
    const TOptionFlags &FFlags;
    const TServerSettings &FSettings;
};
