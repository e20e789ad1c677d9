#pragma once

#include "EventsList.h"
#include "FtpSrv.h"
#include "OptionFlags.h"
#include "StatusOutputs.h"
#include "UserStore.h"

#include <QString>

// The host's answers to the engine's log-in and validation events: who may log in, and which
// directory changes, uploads, deletions, renames, directory creations and removals an account's
// rights allow. With "ConfineToHome" on (the default) it also keeps every client inside its home
// directory tree. It keeps no state: every check reads the settings file at that moment, so an
// editor's change applies to the next command.
class TAccessPolicy
{
public:
    static constexpr qsizetype MaxNameLength = 40;
    static constexpr qsizetype MaxPasswordLength = 40;

    TAccessPolicy(TEventsList &events, TStatusOutputs &outputs, const TOptionFlags &flags,
                  const QString &settingsFilePath);

    void FtpServer1Authenticate(TFtpCtrlSocket *client, const TFtpString &userName,
                                const TFtpString &password, bool &authenticated);
    void FtpServer1ChangeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                   bool &allowed);
    void FtpServer1ValidatePut(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1ValidateDele(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1MakeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                 bool &allowed);
    void FtpServer1ValidateRmd(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1ValidateRnFr(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1ValidateRnTo(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1ValidateGet(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1ValidateSize(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    void FtpServer1ValidateMdtm(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    // Listings: raises an error when the listed path lies outside the client's home.
    void FtpServer1BuildDirectory(TFtpCtrlSocket *client, const TFtpString &directory);

    // The virtual tree needs no folder on disk.
    static constexpr const char *VirtualRoot = "C:\\VIRTUAL\\";

private:
    bool Confined() const;
    bool MayReach(const TFtpCtrlSocket *client, const QByteArray &path) const;
    bool Granted(const TFtpCtrlSocket *client, const QByteArray &key) const;
    void CheckPermission(const TFtpCtrlSocket *client, const QByteArray &path,
                         const QByteArray &key, bool &allowed) const;
    QByteArray HomeForClient(const QByteArray &storedHome) const;
    void Balloon(const QString &text);

    TEventsList &FEvents;
    TStatusOutputs &FOutputs;
    const TOptionFlags &FFlags;
    QString FSettingsFilePath;
};
