/*
 * Drives the host through its life without a window: startup from a settings file, edits to the
 * port, flag clicks, starting and stopping the server, and closing. Each step is judged by what it
 * leaves behind in the settings file, the engine, the events list and the recorded outputs.
 * Startup has to come first, since it reads the settings, fills the port and runs the actions of
 * stored flags. The port is written to the file before the engine gets it, so a failed write
 * leaves the engine unchanged. The fixture's host serves most tests; the table tests build a new
 * host for each row.
 */
#include "HostFixture.h"
#include "RootTempGuard.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

namespace {

using FtpHostTest = HostFixture;

// Listening on port 0 lets the system pick a free port. The probe closes on return, so the number
// is free at that moment but not reserved for the caller.
quint16 FreeLoopbackPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

// The keys come back in the order they stand in the file, and the tests compare that order as well
// as the names.
QList<QByteArray> ServerKeys(const QString &settingsPath)
{
    return TIniFile(settingsPath).ReadSection("FtpServer");
}

// Gives the message of a standard exception. The marker returned when nothing was thrown makes a
// comparison with an expected message fail, so a missing error is noticed too.
std::string ErrorOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "<no error>";
}

TEST_F(FtpHostTest, FirstStartWithoutSettingsStoresPort21AndTheCloseAddsTheFlags)
{
    TRootTempGuard rootTemp;
    Host->Startup(Dir.path());
    EXPECT_EQ(Host->PortText, "21");
    EXPECT_EQ(Host->FtpServer1->Port, "21");
    EXPECT_FALSE(Host->FtpServer1->Active());
    EXPECT_EQ(TIniFile(SettingsPath()).ReadSections(), QList<QByteArray>{"FtpServer"});
    // Startup stores nothing but the port here; the flags are still absent and appear only once
    // the form closes.
    EXPECT_EQ(ServerKeys(SettingsPath()), QList<QByteArray>{"Port"});
    EXPECT_EQ(StoredSetting("Port"), "21");

    Host->FormClose();
    const QList<QByteArray> keys = {"Port", "Autostart", "PlayingAtStart", "ShowBalloonInfo",
                                    "StopAnimate"};
    EXPECT_EQ(ServerKeys(SettingsPath()), keys);
    for (const char *flag : {"Autostart", "PlayingAtStart", "ShowBalloonInfo", "StopAnimate"})
        EXPECT_EQ(StoredSetting(flag), "0") << flag;
}

TEST_F(FtpHostTest, StartupEntersTheFolderMakesTempAndEmptiesTheList)
{
    WriteSettings(BaseSettings());
    // A line is put in before startup so that the empty list below proves it was cleared and not
    // merely unused.
    Host->EventsList.Add("left from before");
    Host->Startup(Dir.path());
    // Both sides are made canonical because a temporary folder may be reached through a symbolic
    // link, which would make equal folders compare as different paths.
    EXPECT_EQ(QDir::current().canonicalPath(), QDir(Dir.path()).canonicalPath());
    EXPECT_EQ(Host->SettingsFilePath, SettingsPath());
    EXPECT_TRUE(QFileInfo(DriveC + "/Temp").isDir());
    EXPECT_TRUE(Host->EventsList.Lines().isEmpty());
    EXPECT_EQ(Outputs.AnimationPath, Dir.filePath("logo.avi"));
    // Nothing is shown or started before a flag asks for it.
    EXPECT_EQ(Outputs.TrayIconIndex, -1);
    EXPECT_FALSE(Outputs.Light.has_value());
}

TEST_F(FtpHostTest, RelativeSettingsFolderIsTheOneNamedFromWhereTheProgramStarted)
{
    TRootTempGuard rootTemp; // a wrong folder has no drive map
    ASSERT_TRUE(QDir().mkpath(Dir.filePath("conf")));
    QFile file(Dir.filePath("conf/MyServerSettings.ini"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(BaseSettings().replace("Port=21", "Port=2100"));
    file.close();
    // The relative name has to be resolved from here. Startup also enters the settings folder, and
    // resolving "conf" again after that would lead to conf/conf, which the last check rules out.
    ASSERT_TRUE(QDir::setCurrent(Dir.path()));

    Host->Startup("conf");
    EXPECT_EQ(Host->PortText, "2100");
    EXPECT_EQ(
        TIniFile(Dir.filePath("conf/MyServerSettings.ini")).ReadString("FtpServer", "Port", ""),
        "2100");
    EXPECT_FALSE(QFileInfo::exists(Dir.filePath("conf/conf")));
}

TEST_F(FtpHostTest, StoredPortIsCheckedAtStartup)
{
    struct
    {
        // Whole numbers from 1 to 65530 are used, and their text is kept as stored, so 021 stays
        // 021. Anything else, such as 65531, an empty text or the hexadecimal 0x15, is replaced by
        // 21 in the field, the engine and the file.
        const char *stored;
        const char *used;
    } const cases[] = {
        {"21", "21"},    {"1", "1"},    {"65530", "65530"},    {"021", "021"}, {"65531", "21"},
        {"65535", "21"}, {"0", "21"},   {"-5", "21"},          {"abc", "21"},  {"", "21"},
        {"0x15", "21"},  {"2 1", "21"}, {"99999999999", "21"},
    };
    int row = 0;
    for (const auto &c : cases) {
        // Each row gets its own folder and host, so no port or file from an earlier row can make a
        // later one pass.
        const QString folder = Dir.filePath("row" + QString::number(row++));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString settings = folder + "/MyServerSettings.ini";
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const QByteArray before = BaseSettings().replace("Port=21", "Port=" + QByteArray(c.stored));
        file.write(before);
        file.close();

        TRecordingOutputs outputs;
        TPlainOptionFlags flags;
        TFtpHost host(outputs, flags);
        QStringList shown;
        // Connected before Startup, because the change of the field under test happens during that
        // call.
        host.OnPortTextChanged = [&](const QString &text) { shown << text; };
        host.Startup(folder);
        EXPECT_EQ(host.PortText, c.used) << "stored: " << c.stored;
        EXPECT_EQ(host.FtpServer1->Port, c.used) << "stored: " << c.stored;
        EXPECT_EQ(TIniFile(settings).ReadString("FtpServer", "Port", "<missing>"), c.used)
            << "stored: " << c.stored;
        // The field already shows "21": a stored "21" changes nothing, so nothing is written.
        const bool unchanged = QByteArray(c.stored) == "21";
        // With no change recorded the index is -1, for which value() returns an empty string
        // instead of failing; that is the expected result for a stored 21.
        EXPECT_EQ(shown.value(shown.size() - 1), unchanged ? "" : c.used) << "stored: " << c.stored;
        if (unchanged) {
            QFile after(settings);
            ASSERT_TRUE(after.open(QIODevice::ReadOnly));
            EXPECT_EQ(after.readAll(), before);
        }
    }
}

TEST_F(FtpHostTest, TypedPortIsStoredAsTypedAtEachAcceptedChange)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    QStringList shown;
    Host->OnPortTextChanged = [&](const QString &text) { shown << text; };
    // Typing "2121" over a selected "21".
    for (const char *text : {"2", "21", "212", "2121", "021", "65530"}) {
        // Each keystroke counts as a full change: typing 2121 stores 2, 21, 212 and 2121 in turn.
        Host->Edit4Change(text);
        EXPECT_EQ(StoredSetting("Port"), text);
        EXPECT_EQ(Host->FtpServer1->Port, text);
        EXPECT_EQ(Host->PortText, text);
    }
    EXPECT_TRUE(shown.isEmpty()) << "typed text is never put back into the field";
    // The listening socket stays; the port applies at the next start.
    EXPECT_TRUE(Host->FtpServer1->Active());
    // Compared with the port noted when the host started, as the engine's Port text has already
    // moved on.
    EXPECT_EQ(Host->FtpServer1->ServerWSocket->GetXPort(), ListenPort);

    for (const char *text : {"0", "65531", "-1", "100000"}) {
        // An accepted port goes in first so that the 21 found afterwards must come from this
        // round's refusal and not from the round before.
        Host->Edit4Change("65530");
        shown.clear();
        Host->Edit4Change(text);
        EXPECT_EQ(Host->PortText, "21") << "typed: " << text;
        EXPECT_EQ(shown, QStringList{"21"}) << "typed: " << text;
        EXPECT_EQ(StoredSetting("Port"), "21") << "typed: " << text;
        EXPECT_EQ(Host->FtpServer1->Port, "21") << "typed: " << text;
    }
}

TEST_F(FtpHostTest, TypedTextThatIsNoWholeNumberChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    // A port other than the default, so that a silent fall back to 21 would show up in the checks
    // below.
    Host->Edit4Change("2121");
    for (const char *text : {"abc", "", "12a", "0x10", "$10", "-", "1.5"}) {
        // The field takes the text before the number is read, and the error comes before anything
        // is stored. Hexadecimal forms fail here, although stored flags accept them.
        EXPECT_EQ(ErrorOf([&] { Host->Edit4Change(text); }),
                  "'" + std::string(text) + "' is not a valid integer value");
        EXPECT_EQ(Host->PortText, text) << "the field keeps what was typed";
        EXPECT_EQ(StoredSetting("Port"), "2121") << "typed: " << text;
        EXPECT_EQ(Host->FtpServer1->Port, "2121") << "typed: " << text;
    }
}

TEST_F(FtpHostTest, StoredFlagsTickTheirBoxesAndRunTheirActions)
{
    struct
    {
        // A stored flag is on when it reads as a whole number other than zero, in decimal or in
        // hexadecimal after 0x, 0X or $. Words, an empty text and 0x0 are off.
        const char *stored;
        bool on;
    } const cases[] = {
        {"1", true},    {"0x1", true}, {"0X1", true}, {"$1", true}, {"-1", true},   {"7", true},
        {"yes", false}, {"on", false}, {"0", false},  {"", false},  {"0x0", false},
    };
    // PlayingAtStart is left out because ticking it would make each row's host start listening.
    const TOptionFlag flags[] = {TOptionFlag::Autostart, TOptionFlag::ShowBalloonInfo,
                                 TOptionFlag::StopAnimate};
    for (const auto &c : cases) {
        const QByteArray v = c.stored;
        WriteSettings(BaseSettings("Autostart=" + v + "\nShowBalloonInfo=" + v +
                                   "\nStopAnimate=" + v + "\n"));
        // The outputs and boxes are declared before the host and so are destroyed after it; the
        // host still works through them until then.
        TRecordingOutputs outputs;
        TPlainOptionFlags boxes;
        TFtpHost host(outputs, boxes);
        QList<bool> logonEntries;
        // Set before Startup, since a stored Autostart runs its action during that call.
        host.SetLogonEntry = [&](bool on) { logonEntries << on; };
        host.Startup(Dir.path());
        for (const TOptionFlag flag : flags)
            EXPECT_EQ(boxes.IsChecked(flag), c.on) << "stored: " << c.stored;
        EXPECT_FALSE(boxes.IsChecked(TOptionFlag::PlayingAtStart));
        // The log-on entry is written again at every start-up with the flag on.
        EXPECT_EQ(logonEntries, c.on ? QList<bool>{true} : QList<bool>{}) << "stored: " << c.stored;
        EXPECT_EQ(outputs.Calls.contains("stop"), c.on) << "stored: " << c.stored;
    }
}

TEST_F(FtpHostTest, PlayingAtStartListensRightAfterStartupWithTheStartBalloon)
{
    // The port must be known before the settings are written. Storing 0 to let the system choose
    // would not work, because startup replaces it with 21.
    const quint16 port = FreeLoopbackPort();
    WriteSettings(BaseSettings("PlayingAtStart=1\nShowBalloonInfo=1\n")
                      .replace("Port=21", "Port=" + QByteArray::number(port)));
    Host->Startup(Dir.path());
    ASSERT_TRUE(Host->FtpServer1->Active());
    EXPECT_EQ(Host->FtpServer1->ServerWSocket->GetXPort(), port);
    EXPECT_EQ(Outputs.BalloonTexts(), QStringList{"Orvel FtpServer is started"});
    EXPECT_EQ(Outputs.Balloons.at(0).Title, "Info");
    EXPECT_EQ(Outputs.Balloons.at(0).TimeoutSeconds, 5);
    EXPECT_EQ(Outputs.TrayIconIndex, 0);
    EXPECT_EQ(Outputs.TrayHint, "Server is started");
    EXPECT_TRUE(Outputs.Playing);
    EXPECT_EQ(Outputs.Light, true);
    // The start line comes first; the certificate's notices follow it.
    ASSERT_EQ(Lines().size(), 3);
    EXPECT_EQ(Lines().value(0), "! Server started");
    EXPECT_TRUE(Lines().value(1).startsWith("! Made a new self-signed TLS certificate "));
    EXPECT_TRUE(Lines().value(2).contains(", SHA-256 fingerprint "));

    // NewClient takes no port, so the fixture's ListenPort is set to the one used here first. The
    // connection proves that the server really accepts clients.
    ListenPort = port;
    NewClient();
}

TEST_F(FtpHostTest, SecondStartRepeatsTheStatusButNotTheLine)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings("ShowBalloonInfo=1\n")));
    TFtpTestClient &client = NewClient();
    // The connected client has moved the icon to 1, so the 0 after the second start shows that the
    // icon was set again.
    EXPECT_EQ(Outputs.TrayIconIndex, 1);

    Host->StartServer();
    EXPECT_EQ(Outputs.BalloonTexts(),
              (QStringList{"Orvel FtpServer is started", "Orvel FtpServer is started"}));
    EXPECT_EQ(Outputs.TrayIconIndex, 0) << "set even while a client is connected";
    EXPECT_EQ(Lines().count("! Server started"), 1);
    // The same port and the client's working connection show that the second start left the
    // running server alone.
    EXPECT_EQ(Host->FtpServer1->ServerWSocket->GetXPort(), ListenPort);
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(FtpHostTest, StartKeepsTheAnimationStillWithStopAnimate)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings("StopAnimate=1\n")));
    // StopAnimate holds back the animation, and the missing ShowBalloonInfo holds back the
    // balloon.
    EXPECT_FALSE(Outputs.Calls.contains("play"));
    EXPECT_TRUE(Outputs.BalloonTexts().isEmpty());
}

TEST_F(FtpHostTest, StopWithTwoClientsDisconnectsThemWithoutDisconnectLines)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings("ShowBalloonInfo=1\n")));
    TFtpTestClient &first = NewClient();
    TFtpTestClient &second = NewClient();
    EXPECT_EQ(Outputs.CountText, "2 users");

    Host->StopServer();
    EXPECT_FALSE(Host->FtpServer1->Active());
    EXPECT_EQ(Host->FtpServer1->ClientCount(), 0);
    ASSERT_TRUE(first.WaitClosed());
    ASSERT_TRUE(second.WaitClosed());
    // The wait gives late close events the chance to add a disconnect line; checking at once could
    // pass too early.
    QTest::qWait(100); // let the engine handle the closes it posted

    EXPECT_EQ(Lines().value(Lines().size() - 1), "! Server stopped");
    for (const QByteArray &line : Lines())
        EXPECT_FALSE(line.endsWith(" disconnected")) << line.constData();
    EXPECT_EQ(Outputs.CountText, "2 users");
    EXPECT_EQ(Outputs.TrayIconIndex, 2);
    EXPECT_EQ(Outputs.TrayHint, "Server is stopped");
    EXPECT_EQ(Outputs.Light, false);
    EXPECT_FALSE(Outputs.Playing);
    EXPECT_EQ(Outputs.BalloonTexts().value(Outputs.Balloons.size() - 1),
              "Orvel FtpServer is stopped and all users are disconnected");

    // And it starts again.
    Host->StartServer();
    ASSERT_TRUE(Host->FtpServer1->Active());
    // The restarted server may listen on another port, so the number is read again before a client
    // connects.
    ListenPort = Host->FtpServer1->ServerWSocket->GetXPort();
    // Notices about the certificate can follow the start line, so they are filtered out before the
    // last line is taken.
    EXPECT_EQ(LinesBesideTlsNotices().value(LinesBesideTlsNotices().size() - 1),
              "! Server started");
    NewClient();
}

TEST_F(FtpHostTest, FailedListenLeavesEverythingAsItWas)
{
    QTcpServer blocker;
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    WriteSettings(BaseSettings("ShowBalloonInfo=1\n"));
    Host->Startup(Dir.path());
    // Set on the engine after startup, which leaves the settings file out of this test; the
    // blocker already listens on this port.
    Host->FtpServer1->Port = QByteArray::number(blocker.serverPort());
    // Startup may have recorded calls of its own. Once they are cleared, an empty list means that
    // the failed start touched no output.
    Outputs.Calls.clear();

    const std::string error = ErrorOf([&] { Host->StartServer(); });
    EXPECT_NE(error.find("10048"), std::string::npos) << error;
    EXPECT_FALSE(Host->FtpServer1->Active());
    EXPECT_TRUE(Outputs.Calls.isEmpty()) << Outputs.Calls.join(", ").toStdString();
    EXPECT_TRUE(Lines().isEmpty());
}

TEST_F(FtpHostTest, CloseWritesTheFourFlagsInOrderAndNothingElse)
{
    WriteSettings(BaseSettings({}, "[anna]\nHomeDir=C:\\home\\anna\n"));
    Host->Startup(Dir.path());
    Flags.SetChecked(TOptionFlag::Autostart, true);
    Flags.SetChecked(TOptionFlag::ShowBalloonInfo, true);
    Host->FormClose();
    // Port and DriveC come from the written settings and keep their places; the four flags are
    // appended behind them in the order the close writes them.
    const QList<QByteArray> keys = {"Port",           "DriveC",          "Autostart",
                                    "PlayingAtStart", "ShowBalloonInfo", "StopAnimate"};
    EXPECT_EQ(ServerKeys(SettingsPath()), keys);
    const char *const expected[][2] = {{"Autostart", "1"},
                                       {"PlayingAtStart", "0"},
                                       {"ShowBalloonInfo", "1"},
                                       {"StopAnimate", "0"}};
    for (const auto &pair : expected)
        EXPECT_EQ(StoredSetting(pair[0]), pair[1]) << pair[0];
    EXPECT_EQ(TIniFile(SettingsPath()).ReadString("anna", "HomeDir", ""), "C:\\home\\anna");
}

TEST_F(FtpHostTest, CloseReplacesStoredFlagsWhereTheyStand)
{
    WriteSettings("[FtpServer]\nStopAnimate=1\nPort=21\nDriveC=" + QFile::encodeName(DriveC) +
                  "\nAutostart=1\n[anna]\nHomeDir=C:\\home\\anna\n");
    Host->Startup(Dir.path());
    Flags.SetChecked(TOptionFlag::StopAnimate, false);
    Flags.SetChecked(TOptionFlag::Autostart, false);
    Host->FormClose();
    // StopAnimate and Autostart keep the places they had in the file, while the two flags that
    // were missing go to the end of the section, still ahead of the anna section.
    const QList<QByteArray> keys = {"StopAnimate", "Port",           "DriveC",
                                    "Autostart",   "PlayingAtStart", "ShowBalloonInfo"};
    EXPECT_EQ(ServerKeys(SettingsPath()), keys);
    EXPECT_EQ(StoredSetting("StopAnimate"), "0");
    EXPECT_EQ(StoredSetting("Autostart"), "0");
    EXPECT_EQ(TIniFile(SettingsPath()).ReadSections(), (QList<QByteArray>{"FtpServer", "anna"}));
}

TEST_F(FtpHostTest, ClosingWithClientsConnectedAddsNoLine)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    NewClient();
    NewClient();
    int added = 0;
    // Attached once both clients are in, so their connect lines are not counted. The counter is
    // declared outside the host and outlives its reset.
    Host->EventsList.OnLineAdded = [&](const QByteArray &) { ++added; };
    Host->FormClose();
    Host.reset();
    QTest::qWait(100); // any late event would arrive now
    EXPECT_EQ(added, 0);
    // The server was listening at the close, yet 0 is stored: the flag follows its box, not the
    // state of the server.
    EXPECT_EQ(StoredSetting("PlayingAtStart"), "0");
}

TEST_F(FtpHostTest, UnwritableSettingsFileFailsPortChangesAndTheClose)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    // A folder that is a regular file stops every writer, root included.
    QFile plain(Dir.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QString unwritable = Dir.filePath("plain/MyServerSettings.ini");
    Host->SettingsFilePath = unwritable;
    const std::string message = "Unable to write to " + unwritable.toStdString();

    EXPECT_EQ(ErrorOf([&] { Host->Edit4Change("2121"); }), message);
    EXPECT_EQ(Host->FtpServer1->Port, "0") << "the engine keeps its port when the store fails";
    // A port out of range takes the other path, where 21 is to be stored in its place, and that
    // write must report its failure as well.
    EXPECT_EQ(ErrorOf([&] { Host->Edit4Change("0"); }), message);
    EXPECT_EQ(ErrorOf([&] { Host->FormClose(); }), message);
}

TEST_F(FtpHostTest, FailedWriteAtStartupStopsTheRemainingSteps)
{
    // 65531 is above the accepted range, which forces startup to write the file; with a usable
    // port there would be no write to fail.
    WriteSettings(BaseSettings("ShowBalloonInfo=1\n").replace("Port=21", "Port=65531"));
    std::string error;
    {
        // Too small for the rewritten file: the port's replacement cannot be stored.
        TFileSizeLimit limit(16);
        // Run in an inner block so that the size limit ends before the file is read again below.
        error = ErrorOf([&] { Host->Startup(Dir.path()); });
    }
    EXPECT_EQ(error, "Unable to write to " + SettingsPath().toStdString());
    // The box stays clear although the file has the flag on, because the error leaves Startup
    // before the flags are applied. The old port in the file shows that a failed write does not
    // damage the stored settings.
    EXPECT_FALSE(Flags.IsChecked(TOptionFlag::ShowBalloonInfo));
    EXPECT_FALSE(Host->FtpServer1->Active());
    EXPECT_EQ(StoredSetting("Port"), "65531");
}

TEST_F(FtpHostTest, FlagBoxesRunTheirClickActions)
{
    WriteSettings(BaseSettings());
    Host->Startup(Dir.path());
    QList<bool> logonEntries;
    Host->SetLogonEntry = [&](bool on) { logonEntries << on; };
    // Leaves only the calls made by the clicks below.
    Outputs.Calls.clear();

    Flags.SetChecked(TOptionFlag::Autostart, true);
    Flags.SetChecked(TOptionFlag::Autostart, false);
    EXPECT_EQ(logonEntries, (QList<bool>{true, false}));

    Flags.SetChecked(TOptionFlag::ShowBalloonInfo, true);
    Flags.SetChecked(TOptionFlag::ShowBalloonInfo, false);
    Flags.SetChecked(TOptionFlag::StopAnimate, true);
    // Ticking ShowBalloonInfo makes no call and clearing it removes the balloon, so four clicks on
    // the two boxes would not be needed: these three give two calls.
    EXPECT_EQ(Outputs.Calls, (QStringList{"remove balloon", "stop"}));
}

} // namespace
