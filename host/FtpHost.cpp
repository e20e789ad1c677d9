#include "FtpHost.h"

#include "DriveMap.h"
#include "IniFile.h"
#include "OwnAddress.h"
#include "SettingsFolder.h"

#include <QDir>
#include <QRegularExpression>

#include <climits>

namespace {

struct TFlagKey
{
    TOptionFlag Flag;
    const char *Key;
};

// In the order the close step writes them.
constexpr TFlagKey FlagKeys[] = {
    {TOptionFlag::Autostart, "Autostart"},
    {TOptionFlag::PlayingAtStart, "PlayingAtStart"},
    {TOptionFlag::ShowBalloonInfo, "ShowBalloonInfo"},
    {TOptionFlag::StopAnimate, "StopAnimate"},
};

std::optional<int> WholeDecimalNumber(const QString &text)
{
    static const QRegularExpression decimal("^[+-]?[0-9]+$");
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok)
        return text.startsWith('-') ? INT_MIN : INT_MAX;
    return value;
}

} // namespace

TFtpHost::TFtpHost(TStatusOutputs &outputs, TOptionFlags &flags, QObject *owner)
    : QObject(owner)
    , FOutputs(outputs)
    , FFlags(flags)
{
    FtpServer1 = new TFtpServer(this);
    FtpServer1->Addr = "0.0.0.0";
    FtpServer1->Port = "21";
    FtpServer1->Banner = "220 Orvel FTP Server ready";
    FtpServer1->UserData = 0;
    FtpServer1->MaxClients = 0;
    FFlags.OnChanged = [this](TOptionFlag flag) {
        if (flag == TOptionFlag::Autostart)
            CheckBox5Click();
        else if (flag == TOptionFlag::ShowBalloonInfo)
            CheckBox7Click();
        else if (flag == TOptionFlag::StopAnimate)
            CheckBox8Click();
    };
}

TFtpHost::~TFtpHost()
{
    // The engine goes first, so none of its events reaches the parts below.
    delete FtpServer1;
    FtpServer1 = nullptr;
    FFlags.OnChanged = nullptr;
}

void TFtpHost::Startup(const QString &settingsFolderArgument)
{
    SettingsFolder = FindSettingsFolder(settingsFolderArgument);
    // Made absolute first: once the folder is the current directory, a relative name would
    // point one level further down.
    if (QDir::isRelativePath(SettingsFolder))
        SettingsFolder = QDir::current().absoluteFilePath(SettingsFolder);
    QDir::setCurrent(SettingsFolder);
    SettingsFilePath = SettingsFilePathFor(SettingsFolder);
    FtpServer1->FileSystem = TFileSystem(SettingsFilePath);
    FActivityLog =
        std::make_unique<TActivityLog>(*FtpServer1, EventsList, FOutputs, FFlags, SettingsFilePath);
    FAccessPolicy = std::make_unique<TAccessPolicy>(EventsList, FOutputs, FFlags, SettingsFilePath);
    WireEngine();

    FOutputs.LoadAnimation(QDir(SettingsFolder).filePath("logo.avi"));
    // The directory a client starts in before its log-in; failures do not matter.
    if (const auto temp = TDriveMap(SettingsFilePath).ToLocal("C:\\Temp"))
        QDir().mkpath(QString::fromLocal8Bit(*temp));
    OwnAddress = OwnIPv4Address();
    EventsList.Clear();

    const TIniFile settings(SettingsFilePath);
    const QString stored = QString::fromLatin1(settings.ReadString(SettingsSection, "Port", "0"));
    if (stored != PortText) {
        try {
            SetPortText(stored);
        } catch (const EIniFileException &) {
            // A settings file that cannot be written stops start-up here.
            throw;
        } catch (const std::exception &) {
            // Text that is no number is handled by the second check below.
        }
    }
    const auto port = WholeDecimalNumber(PortText);
    if (port && *port >= 1 && *port <= 65530)
        FtpServer1->Port = PortText.toLatin1();
    else
        SetPortText("21");

    for (const auto &flagKey : FlagKeys) {
        if (settings.ReadInteger(SettingsSection, flagKey.Key, 0) != 0)
            FFlags.SetChecked(flagKey.Flag, true);
    }
    if (FFlags.IsChecked(TOptionFlag::PlayingAtStart))
        StartServer();
}

void TFtpHost::SetPortText(const QString &text)
{
    PortText = text;
    if (OnPortTextChanged)
        OnPortTextChanged(text);
    Edit4Change(text);
}

void TFtpHost::Edit4Change(const QString &text)
{
    PortText = text;
    const auto port = WholeDecimalNumber(text);
    if (!port)
        throw std::runtime_error(
            QString("'%1' is not a valid integer value").arg(text).toStdString());
    if (*port < 1 || *port > 65530) {
        SetPortText("21");
        return;
    }
    TIniFile(SettingsFilePath).WriteString(SettingsSection, "Port", text.toLatin1());
    FtpServer1->Port = text.toLatin1();
}

void TFtpHost::ShowInfoBalloon(const QString &text)
{
    if (FFlags.IsChecked(TOptionFlag::ShowBalloonInfo))
        FOutputs.ShowBalloon("Info", text, 5, TBalloonIcon::Information);
}

void TFtpHost::StartServer()
{
    FOutputs.Repaint();
    FtpServer1->Start();
    if (!FFlags.IsChecked(TOptionFlag::StopAnimate))
        FOutputs.PlayAnimation();
    FOutputs.SetTrayIconIndex(0);
    FOutputs.SetTrayHint("Server is started");
    ShowInfoBalloon("Orvel FtpServer is started");
}

void TFtpHost::StopServer()
{
    FtpServer1->Stop();
    FtpServer1->DisconnectAll();
    FOutputs.StopAnimation();
    FOutputs.SetTrayIconIndex(2);
    FOutputs.SetTrayHint("Server is stopped");
    ShowInfoBalloon("Orvel FtpServer is stopped and all users are disconnected");
}

void TFtpHost::FormClose()
{
    TIniFile settings(SettingsFilePath);
    for (const auto &flagKey : FlagKeys)
        settings.WriteString(SettingsSection, flagKey.Key,
                             FFlags.IsChecked(flagKey.Flag) ? "1" : "0");
}

void TFtpHost::CheckBox5Click()
{
    if (SetLogonEntry)
        SetLogonEntry(FFlags.IsChecked(TOptionFlag::Autostart));
}

void TFtpHost::CheckBox7Click()
{
    if (!FFlags.IsChecked(TOptionFlag::ShowBalloonInfo))
        FOutputs.RemoveBalloon();
}

void TFtpHost::CheckBox8Click()
{
    if (FFlags.IsChecked(TOptionFlag::StopAnimate))
        FOutputs.StopAnimation();
}

void TFtpHost::WireEngine()
{
    TFtpServer &s = *FtpServer1;
    TActivityLog &log = *FActivityLog;
    TAccessPolicy &policy = *FAccessPolicy;

    s.OnStart = [&log](TFtpServer *) { log.FtpServer1Start(); };
    s.OnStop = [&log](TFtpServer *) { log.FtpServer1Stop(); };
    s.OnClientConnect = [&log](TFtpServer *, TFtpCtrlSocket *c, quint16) {
        log.FtpServer1ClientConnect(c);
    };
    s.OnClientDisconnect = [&log](TFtpServer *, TFtpCtrlSocket *c, quint16) {
        log.FtpServer1ClientDisconnect(c);
    };
    s.OnClientCommand = [&log](TFtpServer *, TFtpCtrlSocket *c, TFtpString &keyword,
                               TFtpString &params,
                               TFtpString &) { log.FtpServer1ClientCommand(c, keyword, params); };
    s.OnAnswerToClient = [&log](TFtpServer *, TFtpCtrlSocket *c, TFtpString &answer) {
        log.FtpServer1AnswerToClient(c, answer);
    };
    s.OnStorSessionConnected = [&log](TFtpServer *, TFtpCtrlSocket *c, TAsyncSocket *, quint16 e) {
        log.FtpServer1StorSessionConnected(c, e);
    };
    s.OnStorSessionClosed = [&log](TFtpServer *, TFtpCtrlSocket *c, TAsyncSocket *, quint16 e) {
        log.FtpServer1StorSessionClosed(c, e);
    };
    s.OnRetrSessionConnected = [&log, this](TFtpServer *, TFtpCtrlSocket *c, TAsyncSocket *,
                                            quint16 e) {
        log.FtpServer1RetrSessionConnected(c, e);
        FVirtualFiles.FtpServer1RetrSessionConnected(c, e);
    };
    s.OnRetrDataSent = [&log](TFtpServer *, TFtpCtrlSocket *c, TAsyncSocket *, quint16 e) {
        log.FtpServer1RetrDataSent(c, e);
    };
    s.OnRetrSessionClosed = [&log, this](TFtpServer *, TFtpCtrlSocket *c, TAsyncSocket *,
                                         quint16 e) {
        log.FtpServer1RetrSessionClosed(c, e);
        FVirtualFiles.FtpServer1RetrSessionClosed(c, e);
    };
    s.OnAcceptError = [&log](TFtpServer *, quint16 e) { log.FtpServer1AcceptError(e); };

    s.OnAuthenticate = [&policy, this](TFtpServer *, TFtpCtrlSocket *c, TFtpString user,
                                       TFtpString password, bool &ok) {
        policy.FtpServer1Authenticate(c, user, password, ok);
        c->HomeAsRoot =
            TIniFile(SettingsFilePath).ReadInteger(SettingsSection, "HomeAsRoot", 0) != 0;
        // The rights machine listings show; every command still asks the policy on its own.
        const TUserStore store(SettingsFilePath);
        c->Rights = {store.ReadPermission(user, "Write") == 1,
                     store.ReadPermission(user, "Delete") == 1,
                     store.ReadPermission(user, "MkDir") == 1};
    };
    s.OnChangeDirectory = [&policy](TFtpServer *, TFtpCtrlSocket *c, TFtpString dir, bool &ok) {
        policy.FtpServer1ChangeDirectory(c, dir, ok);
    };
    s.OnMakeDirectory = [&policy](TFtpServer *, TFtpCtrlSocket *c, TFtpString dir, bool &ok) {
        policy.FtpServer1MakeDirectory(c, dir, ok);
    };
    s.OnBuildDirectory = [&policy, this](TFtpServer *, TFtpCtrlSocket *c, TFtpString &dir,
                                         bool detailed) {
        policy.FtpServer1BuildDirectory(c, dir);
        FVirtualFiles.FtpServer1BuildDirectory(c, dir, detailed);
    };
    s.OnAlterDirectory = [this](TFtpServer *, TFtpCtrlSocket *c, TFtpString &, bool detailed) {
        FVirtualFiles.FtpServer1AlterDirectory(c, detailed);
    };
    using TValidate = void (TAccessPolicy::*)(TFtpCtrlSocket *, TFtpString &, bool &);
    const auto bind = [&policy](TValidate check) {
        return [&policy, check](TFtpServer *, TFtpCtrlSocket *c, TFtpString &path, bool &ok) {
            (policy.*check)(c, path, ok);
        };
    };
    s.OnValidatePut = bind(&TAccessPolicy::FtpServer1ValidatePut);
    s.OnValidateDele = bind(&TAccessPolicy::FtpServer1ValidateDele);
    s.OnValidateRmd = bind(&TAccessPolicy::FtpServer1ValidateRmd);
    s.OnValidateRnFr = [&policy, this](TFtpServer *, TFtpCtrlSocket *c, TFtpString &path,
                                       bool &ok) {
        policy.FtpServer1ValidateRnFr(c, path, ok);
        FVirtualFiles.FtpServer1ValidateRnFr(path, ok);
    };
    s.OnValidateRnTo = bind(&TAccessPolicy::FtpServer1ValidateRnTo);
    s.OnValidateGet = bind(&TAccessPolicy::FtpServer1ValidateGet);
    s.OnValidateSize = bind(&TAccessPolicy::FtpServer1ValidateSize);
    s.OnValidateMdtm = bind(&TAccessPolicy::FtpServer1ValidateMdtm);
}
