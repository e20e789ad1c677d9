#include "AccessPolicy.h"

#include "Confinement.h"
#include "DriveMap.h"
#include "IniFile.h"

#include <QFileInfo>

TAccessPolicy::TAccessPolicy(TEventsList &events, TStatusOutputs &outputs,
                             const TOptionFlags &flags, const QString &settingsFilePath)
    : FEvents(events)
    , FOutputs(outputs)
    , FFlags(flags)
    , FSettingsFilePath(settingsFilePath)
{
}

void TAccessPolicy::Balloon(const QString &text)
{
    if (FFlags.IsChecked(TOptionFlag::ShowBalloonInfo))
        FOutputs.ShowBalloon("Info", text, 5, TBalloonIcon::Information);
}

bool TAccessPolicy::Confined() const
{
    return TIniFile(FSettingsFilePath).ReadInteger("FtpServer", "ConfineToHome", 1) != 0;
}

bool TAccessPolicy::MayReach(const TFtpCtrlSocket *client, const QByteArray &path) const
{
    // SECURITY: with confinement on, nothing outside the home tree is read, listed or changed.
    return !Confined() || IsInsideHome(path, client->HomeDir);
}

bool TAccessPolicy::Granted(const TFtpCtrlSocket *client, const QByteArray &key) const
{
    return TUserStore(FSettingsFilePath).ReadPermission(client->UserName, key) == 1;
}

void TAccessPolicy::CheckPermission(const TFtpCtrlSocket *client, const QByteArray &path,
                                    const QByteArray &key, bool &allowed) const
{
    allowed = MayReach(client, path) && Granted(client, key);
}

QByteArray TAccessPolicy::HomeForClient(const QByteArray &storedHome) const
{
    QByteArray home = storedHome;
    if (home.startsWith('/')) {
        if (const auto driveForm = TDriveMap(FSettingsFilePath).ToDriveForm(home))
            home = *driveForm;
    }
    // The home in the form the directory setter gives it, so confinement compares like with like.
    // A home the setter refuses stays as stored and fails at log-in with the setter's message.
    try {
        return ResolveDirectory(DefaultDirectory, home, 0);
    } catch (const std::exception &) {
        return storedHome;
    }
}

void TAccessPolicy::FtpServer1Authenticate(TFtpCtrlSocket *client, const TFtpString &userName,
                                           const TFtpString &password, bool &authenticated)
{
    Balloon("User(s) try to authenticate");
    if (userName.size() > MaxNameLength || password.size() > MaxPasswordLength) {
        authenticated = false;
        return;
    }
    const TUserStore store(FSettingsFilePath);
    // SECURITY: the password is always checked, so an unknown name costs as much as a known one
    // and the reply time does not tell which accounts exist.
    const bool passwordOk = store.CheckPassword(userName, password);
    const auto account = store.LoadUser(userName);
    if (!account || !passwordOk) {
        authenticated = false;
        return;
    }
    client->HomeDir = HomeForClient(account->HomeDir);
    FEvents.Add("! " + client->PeerAddr + " User \"" + userName + "\" is authenticated");
    Balloon("User(s) - " + QString::fromUtf8(userName) + " - is authenticated");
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

void TAccessPolicy::FtpServer1ValidatePut(TFtpCtrlSocket *client, TFtpString &filePath,
                                          bool &allowed)
{
    CheckPermission(client, filePath, "Write", allowed);
}

void TAccessPolicy::FtpServer1ValidateDele(TFtpCtrlSocket *client, TFtpString &filePath,
                                           bool &allowed)
{
    CheckPermission(client, filePath, "Delete", allowed);
}

void TAccessPolicy::FtpServer1MakeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                            bool &allowed)
{
    CheckPermission(client, directory, "MkDir", allowed);
}

void TAccessPolicy::FtpServer1ValidateRmd(TFtpCtrlSocket *client, TFtpString &filePath,
                                          bool &allowed)
{
    CheckPermission(client, filePath, "Delete", allowed);
}

void TAccessPolicy::FtpServer1ValidateRnFr(TFtpCtrlSocket *client, TFtpString &filePath,
                                           bool &allowed)
{
    CheckPermission(client, filePath, "Write", allowed);
}

void TAccessPolicy::FtpServer1ValidateRnTo(TFtpCtrlSocket *client, TFtpString &filePath,
                                           bool &allowed)
{
    CheckPermission(client, filePath, "Write", allowed);
}

void TAccessPolicy::FtpServer1ValidateGet(TFtpCtrlSocket *client, TFtpString &filePath,
                                          bool &allowed)
{
    // Reading needs no right, only a path the client may reach.
    allowed = MayReach(client, filePath);
}

void TAccessPolicy::FtpServer1ValidateSize(TFtpCtrlSocket *client, TFtpString &filePath,
                                           bool &allowed)
{
    allowed = MayReach(client, filePath);
}

void TAccessPolicy::FtpServer1ValidateMdtm(TFtpCtrlSocket *client, TFtpString &filePath,
                                           bool &allowed)
{
    allowed = MayReach(client, filePath);
}

void TAccessPolicy::FtpServer1BuildDirectory(TFtpCtrlSocket *client, const TFtpString &directory)
{
    const QByteArray listed =
        directory.isEmpty() ? client->Directory()
                            : QByteArray(TFtpServer::BuildFilePath(client->Directory(), directory));
    if (!MayReach(client, listed))
        throw FtpServerException("Permission denied");
}
