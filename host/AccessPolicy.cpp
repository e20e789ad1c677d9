#include "AccessPolicy.h"

#include "Confinement.h"
#include "DriveMap.h"
#include "InfoBalloon.h"
#include "UserStore.h"

#include <QFileInfo>

TAccessPolicy::TAccessPolicy(TEventsList &events, TStatusOutputs &outputs,
                             const TOptionFlags &flags, const TServerSettings &settings,
                             const QString &settingsFilePath)
    : FEvents(events)
    , FOutputs(outputs)
    , FFlags(flags)
    , FSettings(settings)
    , FSettingsFilePath(settingsFilePath)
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
                                           const TFtpString &password, bool &authenticated)
{
    ShowInfoBalloon(FOutputs, FFlags, "User(s) try to authenticate");
    authenticated = false;
    if (userName.size() > TUserStore::MaxNameLength ||
        password.size() > TUserStore::MaxPasswordLength)
        return;
    const TUserStore store(FSettingsFilePath);
    // SECURITY: the password is always checked, so an unknown name costs as much as a known one
    // and the reply time does not tell which accounts exist.
    const auto account = store.Authenticate(userName, password);
    if (!account)
        return;
    // SECURITY: a home that is not one normalised folder under a drive folder refuses the
    // log-in, so a stored "..", a relative or an unmapped home can never widen what is reached.
    const auto home = store.UsableHome(account->HomeDir);
    if (!home) {
        FEvents.Add("! " + client->PeerAddr + " User \"" + userName +
                    "\" is refused: " + store.HomeProblem(account->HomeDir).value_or(""));
        return;
    }
    client->HomeDir = *home;
    authenticated = true;
    FEvents.Add("! " + client->PeerAddr + " User \"" + userName + "\" is authenticated");
    ShowInfoBalloon(FOutputs, FFlags,
                    "User(s) - " + QString::fromUtf8(userName) + " - is authenticated");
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
