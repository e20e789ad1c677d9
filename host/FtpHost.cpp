/*
 * Runs one FTP engine for the application: sets it up from the settings folder, connects its
 * events to the log, the access policy, the log-in guard and the virtual files, and starts and
 * stops it. Startup has to come before StartServer, because it finds the settings file, creates
 * the log and the policy and wires the handlers that use them. A port text passes through
 * SetPortText and Edit4Change, which check it, store it and hand it to the engine. The connection
 * limits are read again at each start and after each connection the guard lets in, so edits of the
 * file reach a running server.
 */
#include "FtpHost.h"

#include "DriveMap.h"
#include "InfoBalloon.h"
#include "IniFile.h"
#include "InstalledData.h"
#include "OwnAddress.h"
#include "SettingsFolder.h"
#include "TlsCertificate.h"
#include "UserStore.h"

#include <QDir>
#include <QRegularExpression>

#include <climits>

namespace {

// Ties an option flag to its settings key. Start-up and the close step walk the same table, so a
// flag is read back under the name it was written with.
struct TFlagKey
{
    TOptionFlag Flag;
    TServerKey Key;
};

// In the order the close step writes them.
constexpr TFlagKey FlagKeys[] = {
    {TOptionFlag::Autostart, "Autostart"},
    {TOptionFlag::PlayingAtStart, "PlayingAtStart"},
    {TOptionFlag::ShowBalloonInfo, "ShowBalloonInfo"},
    {TOptionFlag::StopAnimate, "StopAnimate"},
};

constexpr TServerKey PortKey = "Port";

// The engine's connection limits as the settings file holds them now; an unusable value gets
// its default and its events-list line from the reader.
void ApplyConnectionLimits(TFtpServer &server, const TServerSettings &settings,
                           const QString &settingsFilePath)
{
    // Out of descriptors the file would read as empty, and every limit as its default; the
    // limits then stay as they were.
    if (!TIniFile(settingsFilePath).ReadsWhole())
        return;
    server.LoginTimeout = settings.ReadInt("LoginTimeout");
    server.IdleTimeout = settings.ReadInt("IdleTimeout");
    server.DataTimeout = settings.ReadInt("DataTimeout");
    // "50000-50100" splits into two parts and gives the range 50000 to 50100. Text without a
    // hyphen gives one part, and both ends become 0.
    const QList<QByteArray> range = settings.ReadText("PassivePorts").split('-');
    const bool ranged = range.size() == 2;
    server.PassivePortFirst = ranged ? quint16(range[0].toUInt()) : 0;
    server.PassivePortLast = ranged ? quint16(range[1].toUInt()) : 0;
    server.PassiveAddress = settings.ReadText("PassiveAddress");
}

// No value means the text is not a number at all. A number too large for int still counts as one
// and comes back as the nearest limit, so callers reject it by their range check.
std::optional<int> WholeDecimalNumber(const QString &text)
{
    static const QRegularExpression decimal("^[+-]?[0-9]+$");
    if (!decimal.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const int value = text.toInt(&ok);
    // The pattern has already matched, so a failed conversion can only be an overflow:
    // "99999999999" becomes INT_MAX.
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
    // The engine is a child object of the host, but the destructor deletes it by hand. The port
    // set below holds only until Startup has read the stored one.
    FtpServer1 = new TFtpServer(this);
    FtpServer1->Addr = "0.0.0.0";
    FtpServer1->Addr6 = "::";
    FtpServer1->Port = "21";
    FtpServer1->Banner = "220 Orvel FTP Server ready";
    FtpServer1->UserData = 0;
    FtpServer1->MaxClients = 0;
    // PlayingAtStart has no branch because changing it has no immediate effect; Startup reads it
    // once, as its last step.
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
    // Members are destroyed before the QObject base deletes its children, so leaving the engine to
    // the base would let it outlive the log and the policy its handlers refer to.
    FtpServer1 = nullptr;
    // The flags belong to the caller and may outlive the host, while this handler holds a pointer
    // to the host.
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
    // Both objects must exist before WireEngine, which dereferences them and puts references to
    // them into the handlers.
    FActivityLog =
        std::make_unique<TActivityLog>(*FtpServer1, EventsList, FOutputs, FFlags, Settings);
    FAccessPolicy = std::make_unique<TAccessPolicy>(
        EventsList, FOutputs, FFlags, Settings, SettingsFilePath, *FtpServer1, FPasswordDeriver);
    WireEngine();

    FOutputs.LoadAnimation(DataFilePath(SettingsFolder, "logo.avi"));
    // The directory a client starts in before its log-in; failures do not matter.
    if (const auto temp = TDriveMap(SettingsFilePath).ToLocal("C:\\Temp"))
        QDir().mkpath(QString::fromLocal8Bit(*temp));
    OwnAddress = OwnIPv4Address();
    // Lines added by the steps above are dropped here; those from the port check, the flags and
    // the server start below remain.
    EventsList.Clear();

    // The port takes the text check of the port field, whose failures put "21" in its place.
    const QString stored = QString::fromLatin1(
        TIniFile(SettingsFilePath).ReadString(ServerSectionName, PortKey->Name, "0"));
    // A missing entry reads as "0", which is out of range, so the check stores "21". A stored "21"
    // equals the initial text and skips the check; the engine gets it further down.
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
    // This looks at PortText, not at the stored text, since the check above may have replaced it.
    // After "abc" the check has thrown and PortText is still "abc", so there is no number and "21"
    // goes in.
    const auto port = WholeDecimalNumber(PortText);
    if (port && *port >= 1 && *port <= 65530)
        FtpServer1->Port = PortText.toLatin1();
    else
        SetPortText("21");

    // Only flags that are on are set; the others stay as the caller passed them in.
    for (const auto &flagKey : FlagKeys) {
        if (Settings.ReadFlag(flagKey.Key))
            FFlags.SetChecked(flagKey.Flag, true);
    }
    // This comes last because StartServer needs the wired handlers, the port and the animation and
    // balloon flags.
    if (FFlags.IsChecked(TOptionFlag::PlayingAtStart))
        StartServer();
}

void TFtpHost::SetPortText(const QString &text)
{
    PortText = text;
    // The field is told before the check runs, so it already shows the text if the check throws.
    // For "70000" it is told twice, first "70000" and then "21".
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
    // With "70000" SetPortText calls this method again with "21", which is in range, so the
    // nesting ends after one level. The inner call has then written the file and set the engine's
    // port, and the outer one must return without storing its own text.
    if (*port < 1 || *port > 65530) {
        SetPortText("21");
        return;
    }
    // The file is written before the engine is changed, so if the write throws, the engine keeps
    // its former port.
    TIniFile(SettingsFilePath).WriteString(ServerSectionName, PortKey->Name, text.toLatin1());
    FtpServer1->Port = text.toLatin1();
}

void TFtpHost::StartServer()
{
    FOutputs.Repaint();
    // The settings go into the engine before Start, so the listener and the first connection
    // already work with the current values.
    FtpServer1->ListenIPv6 = Settings.ReadFlag("ListenIPv6");
    ApplyConnectionLimits(*FtpServer1, Settings, SettingsFilePath);
    FtpServer1->Start();
    // If Start throws, nothing from here on runs, and the animation, tray icon, hint and balloon
    // stay as they were.
    if (!FFlags.IsChecked(TOptionFlag::StopAnimate))
        FOutputs.PlayAnimation();
    FOutputs.SetTrayIconIndex(0);
    FOutputs.SetTrayHint("Server is started");
    ShowInfoBalloon(FOutputs, FFlags, "Orvel FtpServer is started");
}

void TFtpHost::StopServer()
{
    // Ending the sessions is a step of its own after Stop, and the outputs change only once both
    // have returned.
    FtpServer1->Stop();
    FtpServer1->DisconnectAll();
    FOutputs.StopAnimation();
    FOutputs.SetTrayIconIndex(2);
    FOutputs.SetTrayHint("Server is stopped");
    ShowInfoBalloon(FOutputs, FFlags, "Orvel FtpServer is stopped and all users are disconnected");
}

void TFtpHost::FormClose()
{
    // One change of the file, so it never undoes an account change made meanwhile.
    TIniFile(SettingsFilePath).Update([this](TIniEdit &edit) {
        // Flags that are off are written too, as "0", or an earlier "1" would switch them on again
        // at the next start. The port is not written here because its check stores it at each
        // valid change.
        for (const auto &flagKey : FlagKeys)
            edit.WriteString(ServerSectionName, flagKey.Key->Name,
                             FFlags.IsChecked(flagKey.Flag) ? "1" : "0");
    });
}

void TFtpHost::CheckBox5Click()
{
    // The callback is optional; where nobody has set it, the flag is only kept and saved.
    if (SetLogonEntry)
        SetLogonEntry(FFlags.IsChecked(TOptionFlag::Autostart));
}

void TFtpHost::CheckBox7Click()
{
    // Switching the option on shows nothing by itself; the next start or stop does.
    if (!FFlags.IsChecked(TOptionFlag::ShowBalloonInfo))
        FOutputs.RemoveBalloon();
}

void TFtpHost::CheckBox8Click()
{
    // Clearing the flag does not resume the animation; it plays again at the next StartServer.
    if (FFlags.IsChecked(TOptionFlag::StopAnimate))
        FOutputs.StopAnimation();
}

void TFtpHost::WireEngine()
{
    TFtpServer &s = *FtpServer1;
    TActivityLog &log = *FActivityLog;
    TAccessPolicy &policy = *FAccessPolicy;

    // The certificate's lines follow the start line, at each start, and the files are read
    // afresh, so a replaced certificate applies from the next start.
    s.OnStart = [&log, this](TFtpServer *) {
        log.FtpServer1Start();
        LoadTlsCertificate();
    };
    s.OnStop = [&log](TFtpServer *) { log.FtpServer1Stop(); };
    s.OnClientConnect = [&log, this](TFtpServer *server, TFtpCtrlSocket *c, quint16) {
        // The guard comes before the log and the limits, so a refused connection gets its 421
        // reply and is closed without a connect line from here.
        if (const auto refusal = FLoginGuard.ConnectRefusal(*server, c)) {
            c->SendStr(*refusal + "\r\n");
            c->Close();
            return;
        }
        log.FtpServer1ClientConnect(c);
        // Reading the limits for each connection lets a changed settings file apply without a
        // restart.
        ApplyConnectionLimits(*server, Settings, SettingsFilePath);
    };
    s.OnLoginRefused = [this](TFtpServer *, TFtpCtrlSocket *c, TFtpLoginRefusal &refusal) {
        FLoginGuard.LoginRefused(c, refusal);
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
    s.OnHostFile = [](TFtpServer *, TFtpCtrlSocket *, const TFtpString &path, bool &served) {
        served = TVirtualFiles::Serves(path);
    };
    s.OnAcceptError = [&log](TFtpServer *, quint16 e) { log.FtpServer1AcceptError(e); };
    s.OnIPv6ListenError = [&log](TFtpServer *, const QByteArray &reason) {
        log.FtpServer1IPv6ListenError(reason);
    };

    s.OnBuildDirectory = [&policy, this](TFtpServer *, TFtpCtrlSocket *c, TFtpString &dir,
                                         bool detailed) {
        // The policy handles the directory first, and the virtual files then get the same variable
        // with whatever the policy left in it.
        policy.FtpServer1BuildDirectory(c, dir);
        FVirtualFiles.FtpServer1BuildDirectory(c, dir, detailed);
    };
    s.OnAlterDirectory = [this](TFtpServer *, TFtpCtrlSocket *c, TFtpString &, bool detailed) {
        FVirtualFiles.FtpServer1AlterDirectory(c, detailed);
    };
    // This has to run before the rename handler is wrapped below: the wrapper copies the handler
    // present at that moment, and wiring the rights later could replace the wrapper.
    WireAccessPolicy();
    WireTls();
    // The virtual directory cannot be renamed, whatever the account's rights say.
    s.OnValidateRnFr = [rnfr = s.OnValidateRnFr, this](TFtpServer *sender, TFtpCtrlSocket *c,
                                                       TFtpString &path, bool &ok) {
        // The account's rights decide first; the virtual files then get that answer by reference
        // and can still change it.
        rnfr(sender, c, path, ok);
        FVirtualFiles.FtpServer1ValidateRnFr(path, ok);
    };
}

void TFtpHost::WireAccessPolicy()
{
    TFtpServer &s = *FtpServer1;
    TAccessPolicy &policy = *FAccessPolicy;
    s.OnAuthenticate = [&policy](TFtpServer *server, TFtpCtrlSocket *c, TFtpString user,
                                 TFtpString password, bool &) {
        // The result arrives through the callback, not through the handler's bool, which stays
        // unused. The client number goes along with the pointer to the engine.
        policy.FtpServer1Authenticate(c, user, password, [server](TFtpCtrlSocket *client, bool ok) {
            server->CompleteAuthentication(client, client->ClientNumber, ok);
        });
        // Only once the check is under way: a failure to start it is answered at once.
        server->DeferAuthentication(c);
    };
    s.OnChangeDirectory = [&policy](TFtpServer *, TFtpCtrlSocket *c, TFtpString dir, bool &ok) {
        policy.FtpServer1ChangeDirectory(c, dir, ok);
    };
    // Each rule names the engine event it guards as a member pointer in a variant. The generic
    // lambda lets one loop fill slots of different handler types, so a new right needs a table
    // entry and no code here.
    for (const TRightRule &rule : RightRules) {
        std::visit(
            [&](auto slot) {
                // The rule is captured by reference, so the table must live as long as the
                // handlers. The answer replaces whatever ok held before.
                s.*slot = [&policy, &rule](TFtpServer *, TFtpCtrlSocket *c, auto path, bool &ok) {
                    ok = policy.Allows(rule, c, path);
                };
            },
            rule.Slot);
    }
}

void TFtpHost::LoadTlsCertificate()
{
    // Clearing both first means a failed reload leaves no context from the previous start, and a
    // successful one leaves no old reason for TlsRefusal to report.
    FtpServer1->TlsContext.reset();
    FTlsReason.clear();
    const TTlsCertificate certificate = TTlsCertificate::Load(
        SettingsFolder, QString::fromUtf8(Settings.ReadText("TlsCertificate")),
        QString::fromUtf8(Settings.ReadText("TlsKey")));
    for (const QString &notice : certificate.Notices)
        EventsList.Add("! " + notice.toUtf8());
    // Unusable files and a context that cannot be built both end up in FTlsReason, so one line
    // below covers both. Neither stops the server from starting.
    if (certificate.Usable()) {
        try {
            FtpServer1->TlsContext = TTlsContext::NewServer(certificate);
        } catch (const ETlsError &error) {
            FTlsReason = QString::fromUtf8(error.what());
        }
    } else {
        FTlsReason = certificate.Reason;
    }
    if (!FTlsReason.isEmpty())
        EventsList.Add("! " + FTlsReason.toUtf8() + "; TLS is not available");
}

std::optional<QString> TFtpHost::TlsRefusal()
{
    // The reason dates from the latest start, so before the first one there is no refusal.
    // RequireTls is read now, and while it is off, missing TLS is no reason to refuse.
    if (FTlsReason.isEmpty() || !Settings.ReadFlag("RequireTls"))
        return std::nullopt;
    return FTlsReason;
}

void TFtpHost::WireTls()
{
    TFtpServer &s = *FtpServer1;
    s.OnTlsSettings = [this](TFtpServer *, TFtpCtrlSocket *, TFtpTlsSettings &tls) {
        tls.RequireTls = Settings.ReadFlag("RequireTls");
        tls.SessionReuse = Settings.ReadFlag("TlsSessionReuse");
        // A handshake that never ends would hold its connection for good, so a time-out of 0
        // still bounds it.
        const auto bound = [](qint32 seconds) { return (seconds > 0 ? seconds : 30) * 1000; };
        tls.ControlHandshakeMs = bound(Settings.ReadInt("LoginTimeout"));
        tls.DataHandshakeMs = bound(Settings.ReadInt("DataTimeout"));
    };
    s.OnClientTlsEstablished = [this](TFtpServer *, TFtpCtrlSocket *c) {
        EventsList.Add("! " + c->PeerAddr + " TLS established (" + c->Tls()->Version() + ")");
    };
}
