#pragma once

#include "EventsList.h"
#include "FtpSrv.h"
#include "OptionFlags.h"
#include "PasswordDeriver.h"
#include "SettingsKeys.h"
#include "StatusOutputs.h"

#include <QString>

#include <variant>

// Which right of its account a command needs; a null right: only a path the client may reach.
struct TRightRule
{
    std::variant<TFtpSrvValidateXferEvent TFtpServer::*, TFtpSrvChangeDirectoryEvent TFtpServer::*>
        Slot;
    const char *Right;
};

inline constexpr TRightRule RightRules[] = {
    {&TFtpServer::OnValidatePut, "Write"}, // STOR, APPE, STOU
    {&TFtpServer::OnValidateRnFr, "Write"},  {&TFtpServer::OnValidateRnTo, "Write"},
    {&TFtpServer::OnValidateDele, "Delete"}, {&TFtpServer::OnValidateRmd, "Delete"},
    {&TFtpServer::OnMakeDirectory, "MkDir"}, {&TFtpServer::OnValidateGet, nullptr},
    {&TFtpServer::OnValidateSize, nullptr},  {&TFtpServer::OnValidateMdtm, nullptr},
};

// The host's answers to the engine's log-in and validation events: who may log in, into which
// home, and which commands an account's rights allow (RightRules). With "ConfineToHome" on (the
// default) it also keeps every client inside its home directory tree. It keeps no state: every
// check reads the settings file at that moment, so an editor's change applies to the next
// command. Password checks run on the deriver's worker threads.
class TAccessPolicy
{
public:
    // Runs on the loop's thread, and only while the client is still the one that asked.
    using TAuthenticated = std::function<void(TFtpCtrlSocket *client, bool authenticated)>;

    TAccessPolicy(TEventsList &events, TStatusOutputs &outputs, const TOptionFlags &flags,
                  const TServerSettings &settings, const QString &settingsFilePath,
                  const TFtpServer &server, TPasswordDeriver &deriver);

    // Reads the account now and checks the password on a worker; done brings the answer, with
    // the client's home set when it is yes.
    void FtpServer1Authenticate(TFtpCtrlSocket *client, const TFtpString &userName,
                                const TFtpString &password, TAuthenticated done);
    void FtpServer1ChangeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                   bool &allowed);
    // The answer of one rule of RightRules for a path.
    bool Allows(const TRightRule &rule, const TFtpCtrlSocket *client, const QByteArray &path) const;
    // Listings: raises an error when the listed path lies outside the client's home.
    void FtpServer1BuildDirectory(TFtpCtrlSocket *client, const TFtpString &directory);

    // The virtual tree needs no folder on disk.
    static constexpr const char *VirtualRoot = "C:\\VIRTUAL\\";

private:
    bool Confined() const;
    bool MayReach(const TFtpCtrlSocket *client, const QByteArray &path) const;
    bool AdmitAccount(TFtpCtrlSocket *client, const TUserAccount &account);

    TEventsList &FEvents;
    TStatusOutputs &FOutputs;
    const TOptionFlags &FFlags;
    const TServerSettings &FSettings;
    QString FSettingsFilePath;
    const TFtpServer &FServer;
    TPasswordDeriver &FDeriver;
};
