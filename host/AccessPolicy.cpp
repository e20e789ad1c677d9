#include "AccessPolicy.h"

#include "Confinement.h"
#include "DriveMap.h"
#include "InfoBalloon.h"
#include "UserStore.h"

#include <QFileInfo>

TAccessPolicy::TAccessPolicy(TEventsList &events, TStatusOutputs &outputs,
                             const TOptionFlags &flags, const TServerSettings &settings,
                             const QString &settingsFilePath, const TFtpServer &server,
                             TPasswordDeriver &deriver)
    : FEvents(events)
    , FOutputs(outputs)
    , FFlags(flags)
    , FSettings(settings)
    , FSettingsFilePath(settingsFilePath)
    , FServer(server)
    , FDeriver(deriver)
{
}

bool TAccessPolicy::Confined() const
{
    return FSettings.ReadFlag("ConfineToHome");
}

bool TAccessPolicy::MayReach(const TFtpCtrlSocket *client, const QByteArray &path) const
{
    // SECURITY: with confinement on, nothing outside the home tree is read, listed or changed.
    return !Confined() || IsInsideHome(path, client->HomeDir);
}

bool TAccessPolicy::Allows(const TRightRule &rule, const TFtpCtrlSocket *client,
                           const QByteArray &path) const
{
    if (!MayReach(client, path))
        return false;
    return !rule.Right ||
           TUserStore(FSettingsFilePath).ReadPermission(client->UserName, rule.Right) == 1;
}

void TAccessPolicy::FtpServer1Authenticate(TFtpCtrlSocket *client, const TFtpString &userName,
                                           const TFtpString &password, TAuthenticated done)
{
    ShowInfoBalloon(FOutputs, FFlags, "User(s) try to authenticate");
    const bool tooLong = userName.size() > TUserStore::MaxNameLength ||
                         password.size() > TUserStore::MaxPasswordLength;
    // SECURITY: the password is always checked, even for a name that has no account or is too
    // long for one, so the reply time does not tell which accounts exist.
    const TPasswordCheck check =
        tooLong ? TPasswordCheck() : TUserStore(FSettingsFilePath).PasswordCheck(userName);
    const int number = client->ClientNumber;
    FDeriver.Check(check, password, [this, client, number, check, done](bool matches) {
        TFtpCtrlSocket *live = FServer.LiveClient(client, number);
        if (!live)
            return;
        bool admitted = false;
        // Runs as a queued call, where an exception has nobody to catch it: it refuses instead.
        try {
            admitted = matches && check.Account() && AdmitAccount(live, *check.Account());
        } catch (const std::exception &error) {
            FEvents.Add("! " + live->PeerAddr + " User \"" + live->UserName +
                        "\" is refused: " + error.what());
        }
        done(live, admitted);
    });
}

bool TAccessPolicy::AdmitAccount(TFtpCtrlSocket *client, const TUserAccount &account)
{
    const TUserStore store(FSettingsFilePath);
    // SECURITY: a home that is not one normalised folder under a drive folder refuses the
    // log-in, so a stored "..", a relative or an unmapped home can never widen what is reached.
    const auto home = store.UsableHome(account.HomeDir);
    if (!home) {
        FEvents.Add("! " + client->PeerAddr + " User \"" + client->UserName +
                    "\" is refused: " + store.HomeProblem(account.HomeDir).value_or(""));
        return false;
    }
    client->HomeDir = *home;
    client->HomeAsRoot = FSettings.ReadFlag("HomeAsRoot");
    // The rights machine listings show; every command still asks the policy on its own.
    client->Rights = TFtpRights{account.Write == 1, account.Delete == 1, account.MkDir == 1};
    FEvents.Add(TEventsList::Joined(
        {"! ", client->PeerAddr, " User \"", client->UserName, "\" is authenticated"}));
    ShowInfoBalloon(FOutputs, FFlags,
                    "User(s) - " + QString::fromUtf8(client->UserName) + " - is authenticated");
    return true;
}

void TAccessPolicy::FtpServer1ChangeDirectory(TFtpCtrlSocket *client, const TFtpString &,
                                              bool &allowed)
{
    const QByteArray directory = client->Directory();
    if (AsciiUpper(directory) == "C:\\" || !MayReach(client, directory)) {
        allowed = false;
        return;
    }
    if (AsciiUpper(directory).startsWith(VirtualRoot))
        return;
    const auto local = TDriveMap(FSettingsFilePath).ToLocal(directory);
    if (!local || !QFileInfo(QString::fromLocal8Bit(*local)).isDir())
        throw std::runtime_error("Directory not found");
}

void TAccessPolicy::FtpServer1BuildDirectory(TFtpCtrlSocket *client, const TFtpString &directory)
{
    const QByteArray listed =
        directory.isEmpty() ? client->Directory()
                            : QByteArray(TFtpServer::BuildFilePath(client->Directory(), directory));
    if (!MayReach(client, listed))
        throw FtpServerException("Permission denied");
}
