/*
 * Drives the main window through its own widgets and checks the effects around it: control texts,
 * tray state, recorded errors and launches, and the settings file on disk. A test that needs other
 * settings rewrites the file first, because the form reads it in FormCreate, which CreateForm
 * calls. Tests that need a running server click Start with port 0 and can read the real port back
 * from the listening socket. The path of the logon entry does not depend on the temporary folder,
 * so the fixture removes that entry before and after each test.
 */
#include "Controls.h"
#include "FtpSrv1.h"
#include "HostFixture.h"
#include "LogonEntry.h"
#include "RecordingTray.h"
#include "RootTempGuard.h"
#include "Unit1.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Upper limit in milliseconds; qWaitFor returns as soon as its condition holds, so a passing test
// does not use it up.
constexpr int WaitMs = 5000;

// A main window over a settings folder of its own, with a recording tray, errors and launches
// recorded instead of shown, and the engine on a loopback port of the system's choosing.
class MainWindowTest : public ::testing::Test
{
protected:
    // Some tests write settings with no drive map.
    TRootTempGuard RootTemp;
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        QFile::remove(LogonEntryPath());
        DriveC = Dir.filePath("c");
        QDir().mkpath(DriveC);
        // encodeName gives the path in the bytes the file system uses, as the settings file is
        // written raw. With this map the folder "c" stands for drive C:, which the folder picking
        // test relies on.
        WriteSettings("[FtpServer]\nPort=21\nDriveC=" + QFile::encodeName(DriveC) + "\n");
    }

    void TearDown() override
    {
        // Errors and Opened are declared after Form and would be destroyed before it, so the form
        // whose callbacks write to them is ended here first.
        Form.reset();
        QFile::remove(LogonEntryPath());
    }

    void WriteSettings(const QByteArray &bytes) const
    {
        QFile file(SettingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    QString SettingsPath() const { return Dir.filePath("MyServerSettings.ini"); }

    QByteArray Stored(const QByteArray &section, const QByteArray &key) const
    {
        // A new TIniFile is opened for the call, so the answer comes from the disk and not from
        // the form. The default "<missing>" tells an absent key from an empty value.
        return TIniFile(SettingsPath()).ReadString(section, key, "<missing>");
    }

    void CreateForm()
    {
        Form = std::make_unique<TFtpServerForm>(std::make_unique<TRecordingTray>(Tray));
        Form->ShowError = [this](const QString &message) { Errors << message; };
        Form->LMDStarter1.OpenTarget = [this](const QString &target) { Opened << target; };
        Form->FormCreate(Dir.path());
        // Set after FormCreate, so the loopback addresses count for a start made by the test, not
        // for one made during start-up.
        Form->Host().FtpServer1->Addr = "127.0.0.1";
        Form->Host().FtpServer1->Addr6 = TestIPv6ListenAddress();
    }

    // Starts from the Start button on a port of the system's choosing.
    quint16 StartOnAnyPort()
    {
        Form->Host().FtpServer1->Port = "0";
        Form->LMDButton1->click();
        EXPECT_TRUE(Form->Host().FtpServer1->Active());
        return Form->Host().FtpServer1->ServerWSocket->GetXPort();
    }

    // An empty memo gives one empty line, not an empty list, so last() always has an element.
    QStringList MemoLines() const { return Form->InfoMemo->toPlainText().split('\n'); }

    QTemporaryDir Dir;
    QString DriveC;
    TRecordingTray::TState Tray;
    std::unique_ptr<TFtpServerForm> Form;
    QStringList Errors;
    QStringList Opened;
};

TEST_F(MainWindowTest, WindowAndControlsHaveTheirPlacesCaptionsAndHints)
{
    CreateForm();
    EXPECT_EQ(Form->windowTitle(), "Orvel FtpServer v1.0");
    EXPECT_EQ(Form->size(), QSize(295, 494));
    EXPECT_EQ(Form->minimumSize(), Form->maximumSize());
    EXPECT_FALSE(Form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(Form->windowFlags() & Qt::WindowMinimizeButtonHint);

    struct
    {
        QWidget *control;
        QRect place;
        // Ampersands mark the mnemonic keys. A value read from the control itself, such as the
        // text of Edit3, is left open by its row, and the row still checks the rest.
        QString caption;
        QString hint;
    } const cases[] = {
        {Form->Panel1, {1, 1, 125, 39}, {}, {}},
        {Form->Image1, {2, 2, 120, 34}, {}, Form->Image1->toolTip()},
        {Form->Animate1, {129, 2, 86, 39}, {}, {}},
        {Form->LMDButton6, {218, 1, 55, 20}, "A&bout", "About Orvel FtpServer"},
        {Form->LMDButton14, {274, 1, 19, 20}, "", "Minimize in TrayBar"},
        {Form->LMDButton7, {218, 22, 75, 20}, "&Help", "Show Orvel FtpServer Help"},
        {Form->GroupBox1, {1, 43, 293, 73}, "Server", {}},
        {Form->LightCheck1, {12, 26, 7, 7}, {}, {}},
        {Form->LMDButton1, {28, 16, 69, 28}, "&Start", "Start server"},
        {Form->LMDButton2, {106, 16, 69, 28}, "S&top", "Stop server"},
        {Form->LMDButton5,
         {184, 16, 97, 28},
         "Try it &using IE",
         "Try FtpServer by using IE ftp client"},
        {Form->Label5, {10, 52, 89, 15}, "IP Server address: ", {}},
        {Form->Edit3, {100, 48, 99, 21}, Form->Edit3->text(), {}},
        {Form->Label7, {202, 52, 25, 13}, "Port: ", {}},
        {Form->Edit4, {226, 48, 55, 21}, "21", "FTP Port (default = 21)"},
        {Form->InfoMemo, {1, 116, 292, 127}, {}, "Events List"},
        {Form->GroupBox2, {1, 244, 293, 222}, "User", {}},
        {Form->LMDButton3, {8, 16, 77, 28}, "Add / &Edit", "Add new user"},
        {Form->LMDButton4, {93, 16, 61, 28}, "&Delete", "Delete selected user"},
        {Form->Label1, {162, 8, 35, 15}, "Select: ", {}},
        {Form->ComboBox1, {162, 21, 125, 21}, {}, "Select user"},
        {Form->Label2, {10, 53, 61, 15}, "User name: ", {}},
        {Form->Edit1, {70, 50, 215, 21}, "", "Edit user name (max. 40 chars)"},
        {Form->Label3, {10, 80, 61, 15}, "Password: ", {}},
        {Form->Edit2, {70, 76, 215, 21}, "", "Edit user password (max. 40 chars)"},
        {Form->Label4, {10, 106, 61, 15}, "Home dir.: ", {}},
        {Form->LMDBrowseEdit1,
         {70, 102, 216, 21},
         "",
         "Edit or choose Home Directory for user. \nDefault it is C:\\Temp."},
        {Form->GroupBox3, {3, 126, 287, 41}, "Permissions", {}},
        {Form->CheckBox4, {6, 17, 47, 15}, "&Read", "READ permission"},
        {Form->CheckBox1, {62, 17, 49, 15}, "&Write", "WRITE permission"},
        {Form->CheckBox2, {120, 17, 53, 15}, "D&elete", "DELETE permission"},
        {Form->CheckBox3, {184, 17, 99, 15}, "&Make Directory", "MAKE DIRECTORY. permission"},
        {Form->Clear,
         {234, 171, 55, 25},
         "&Clear",
         "Clear Events List, User name, \nPassword and Home dir."},
        {Form->CheckBox5, {8, 168, 219, 17}, "&Launch server when Windows startup", {}},
        {Form->CheckBox6, {8, 185, 160, 17}, "&Autostart Orvel FtpServer", {}},
        {Form->CheckBox7, {8, 202, 175, 17}, "Show \"&Balloon Info\" in TrayBar", {}},
        {Form->CheckBox8, {206, 202, 83, 17}, "Stop Animate", {}},
        {Form->LMDScrollText1, {1, 467, 293, 26}, {}, Form->LMDScrollText1->toolTip()},
        {Form->LMDButton8, {234, 468, 57, 25}, "&Quit", "Close Orvel FtpServer and exit"},
    };
    for (const auto &c : cases) {
        const QString name = c.control->metaObject()->className() + QString(" ") + c.caption;
        EXPECT_EQ(c.control->geometry(), c.place) << name.toStdString();
        EXPECT_EQ(c.control->toolTip(), c.hint) << name.toStdString();
        // The widget class decides which getter gives the caption. A control of none of the four
        // kinds goes on to the next row after its place and hint were checked.
        QString caption;
        if (auto *button = qobject_cast<QAbstractButton *>(c.control))
            caption = button->text();
        else if (auto *label = qobject_cast<QLabel *>(c.control))
            caption = label->text();
        else if (auto *group = qobject_cast<QGroupBox *>(c.control))
            caption = group->title();
        else if (auto *edit = qobject_cast<QLineEdit *>(c.control))
            caption = edit->text();
        else
            continue;
        EXPECT_EQ(caption, c.caption) << name.toStdString();
    }
    // The form is not shown here, so isVisible() would be false for all its children; isVisibleTo
    // asks whether the control would appear if the form did.
    EXPECT_FALSE(Form->users->isVisibleTo(Form.get()));
    EXPECT_EQ(Form->Edit1->maxLength(), 40);
    EXPECT_EQ(Form->Edit2->maxLength(), 40);
    EXPECT_EQ(Form->Edit2->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Form->CheckBox4->isChecked());
    EXPECT_FALSE(Form->CheckBox4->isEnabled());
    EXPECT_TRUE(Form->InfoMemo->isReadOnly());
    EXPECT_TRUE(Form->LMDScrollText1->IsScrolling());
    EXPECT_EQ(Form->LMDButton1->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_NE(Form->LMDButton14->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(MainWindowTest, LaunchShowsIconZeroAndItsHintAndTheStoredPort)
{
    // The leading zero must survive: the edit shows the port as stored, not as a parsed number 21.
    WriteSettings("[FtpServer]\nPort=021\n");
    CreateForm();
    EXPECT_EQ(Tray.IconIndex, 0);
    EXPECT_EQ(Tray.Hint, "No user(s) logged");
    EXPECT_EQ(Form->Edit4->text(), "021");
    EXPECT_FALSE(Form->LightCheck1->IsOn());
    EXPECT_TRUE(Errors.isEmpty());
    EXPECT_FALSE(Form->Edit3->text().isEmpty());
}

TEST_F(MainWindowTest, StartAndStopDriveTheEngineLightTrayAndBalloons)
{
    CreateForm();
    Form->CheckBox7->setChecked(true);
    const quint16 port = StartOnAnyPort();
    EXPECT_TRUE(Form->LightCheck1->IsOn());
    // The icon index follows the state: 0 running without clients, 1 with a client connected, 2
    // stopped. The launch test finds 0 as well, before any start, so the hint is what separates
    // those two.
    EXPECT_EQ(Tray.IconIndex, 0);
    EXPECT_EQ(Tray.Hint, "Server is started");
    EXPECT_EQ(Tray.BalloonTexts, QStringList{"Orvel FtpServer is started"});
    EXPECT_EQ(Tray.BalloonTitles, QStringList{"Info"});
    EXPECT_EQ(Tray.BalloonTimeouts, QList<int>{5});
    // The certificate's notices follow the start line in the window's list as in the daemon's.
    ASSERT_TRUE(MemoLines().contains("! Server started"));
    EXPECT_TRUE(MemoLines().last().contains(", SHA-256 fingerprint "))
        << MemoLines().last().toStdString();

    QTcpSocket client;
    client.connectToHost("127.0.0.1", port);
    // qWaitFor keeps the event loop running, which the client socket needs to complete its
    // connection; a plain sleep would not do.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Tray.IconIndex == 1; }, WaitMs));
    EXPECT_EQ(Form->users->text(), "1 users");
    EXPECT_EQ(Tray.Hint, "User(s) logged");
    EXPECT_EQ(MemoLines().last(), "! 127.0.0.1 connected");
    QScrollBar *bar = Form->InfoMemo->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());

    Form->LMDButton2->click();
    EXPECT_FALSE(Form->Host().FtpServer1->Active());
    EXPECT_FALSE(Form->LightCheck1->IsOn());
    EXPECT_EQ(Tray.IconIndex, 2);
    EXPECT_EQ(Tray.Hint, "Server is stopped");
    EXPECT_EQ(Tray.BalloonTexts.last(),
              "Orvel FtpServer is stopped and all users are disconnected");
    EXPECT_EQ(MemoLines().last(), "! Server stopped");

    // A second Stop, from the button or the tray menu, does nothing.
    const qsizetype balloons = Tray.BalloonTexts.size();
    Form->LMDButton2->click();
    Form->StopServer1->trigger();
    EXPECT_EQ(Tray.BalloonTexts.size(), balloons);
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(MainWindowTest, AnimationFollowsStopAnimateAndAMissingFileStaysStill)
{
    // The copy is made before CreateForm, so the animation is in the settings folder when the form
    // starts up. ORVEL_DATA_DIR has to be a string literal, since it is joined to the file name at
    // compile time.
    QFile::copy(ORVEL_DATA_DIR "/logo.avi", Dir.filePath("logo.avi"));
    CreateForm();
    EXPECT_EQ(Form->Animate1->FrameCount(), 24);
    StartOnAnyPort();
    EXPECT_TRUE(Form->Animate1->IsPlaying());
    Form->CheckBox8->click();
    EXPECT_FALSE(Form->Animate1->IsPlaying());
    Form->CheckBox8->click();
    EXPECT_FALSE(Form->Animate1->IsPlaying()) << "unticking waits for the next start";
    // The server is still running at this click; Start sets the animation going again all the
    // same.
    Form->LMDButton1->click();
    EXPECT_TRUE(Form->Animate1->IsPlaying());

    Form->Animate1->Load(Dir.filePath("missing.avi"));
    Form->Animate1->Play();
    EXPECT_EQ(Form->Animate1->FrameCount(), 0);
    EXPECT_FALSE(Form->Animate1->IsPlaying());
}

TEST_F(MainWindowTest, TypedPortIsCheckedAtEveryKeystroke)
{
    CreateForm();
    Form->Edit4->selectAll();
    QStringList stored;
    for (const char key : QByteArray("2121")) {
        QTest::keyClick(Form->Edit4, key);
        // Reading the file after each key catches the values on the way: "2", "21", "212" and
        // "2121" are stored one after another, without Enter or a change of focus.
        stored << QString::fromLatin1(Stored("FtpServer", "Port"));
    }
    EXPECT_EQ(stored, (QStringList{"2", "21", "212", "2121"}));
    EXPECT_EQ(Form->Host().FtpServer1->Port, "2121");

    QTest::keyClick(Form->Edit4, 'x');
    // Text that is no number is reported and stays in the edit for correction, while the file
    // keeps the last good value.
    EXPECT_EQ(Errors, QStringList{"'2121x' is not a valid integer value"});
    EXPECT_EQ(Form->Edit4->text(), "2121x");
    EXPECT_EQ(Stored("FtpServer", "Port"), "2121");

    Form->Edit4->selectAll();
    // A typed zero replaces the whole text but is not kept as a port: both the edit and the file
    // go back to the default 21.
    QTest::keyClick(Form->Edit4, '0');
    EXPECT_EQ(Form->Edit4->text(), "21");
    EXPECT_EQ(Stored("FtpServer", "Port"), "21");
}

TEST_F(MainWindowTest, CloseStepWritesTheFourFlagsFromEveryWayOfClosing)
{
    struct
    {
        const char *way;
        std::function<void(TFtpServerForm &)> close;
    } const cases[] = {
        {"Quit button", [](TFtpServerForm &f) { f.LMDButton8->click(); }},
        {"close box", [](TFtpServerForm &f) { f.close(); }},
        {"tray Quit while hidden",
         [](TFtpServerForm &f) {
             // The window is hidden first, so Quit must reach the close step without a visible
             // window.
             f.HideOrvelFtpServer1->trigger();
             f.Quit1->trigger();
         }},
    };
    for (const auto &c : cases) {
        CreateForm();
        Form->show();
        bool closed = false;
        QObject::connect(Form.get(), &TFtpServerForm::Closed, [&closed] { closed = true; });
        Form->CheckBox5->setChecked(true);
        Form->CheckBox7->setChecked(true);
        c.close(*Form);
        EXPECT_TRUE(closed) << c.way;
        // The key "Autostart" holds CheckBox5, the launch at logon, and not the box whose caption
        // says Autostart. With boxes 5 and 7 ticked the four keys read 1, 0, 1, 0, so a value
        // written under a neighbouring key shows up.
        EXPECT_EQ(Stored("FtpServer", "Autostart"), "1") << c.way;
        EXPECT_EQ(Stored("FtpServer", "PlayingAtStart"), "0") << c.way;
        EXPECT_EQ(Stored("FtpServer", "ShowBalloonInfo"), "1") << c.way;
        EXPECT_EQ(Stored("FtpServer", "StopAnimate"), "0") << c.way;
        // The form goes before the file is rewritten, and the rewrite removes the four keys, so a
        // later row cannot pass on values stored by an earlier one.
        Form.reset();
        WriteSettings("[FtpServer]\nPort=21\n");
    }
}

TEST_F(MainWindowTest, AutostartBoxFollowsTheLogonEntryAndStartupWritesItAgain)
{
    // SetUp has removed the logon entry, so the one read below was written during start-up because
    // of Autostart=1.
    WriteSettings("[FtpServer]\nPort=21\nAutostart=1\n");
    CreateForm();
    EXPECT_TRUE(Form->CheckBox5->isChecked());
    QFile entry(LogonEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    EXPECT_TRUE(text.contains("Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\""));
    // The entry brings back the same settings folder, wherever the session starts it.
    EXPECT_TRUE(text.contains(" --settings-folder \"" + QFile::encodeName(Dir.path()) + "\"\n"))
        << text.toStdString();
    entry.close();
    Form->CheckBox5->click();
    EXPECT_FALSE(QFile::exists(LogonEntryPath()));
}

TEST_F(MainWindowTest, TrayMenuHidesShowsAndRemovesTheBalloon)
{
    CreateForm();
    QStringList captions;
    for (QAction *action : Form->PopupMenu1->actions())
        captions << action->text();
    EXPECT_EQ(captions, (QStringList{"Show Orvel FtpServer", "Hide Orvel FtpServer", "Start Server",
                                     "Stop Server", "Quit"}));
    EXPECT_EQ(Form->PopupMenu1->defaultAction(), Form->ShowOrvelFtpServer1);

    Form->show();
    Form->LMDButton14->click();
    EXPECT_FALSE(Form->isVisible());
    Form->CoolTrayIcon1().OnDoubleClick();
    EXPECT_TRUE(Form->isVisible());
    Form->HideOrvelFtpServer1->trigger();
    EXPECT_FALSE(Form->isVisible());
    Form->ShowOrvelFtpServer1->trigger();
    EXPECT_TRUE(Form->isVisible());

    // Without a notification area the window only minimises, so it can always be found again.
    Tray.Available = false;
    // Both ways of hiding are tried in turn. The lambdas have different types, so they are wrapped
    // in std::function to stand in one list.
    for (const auto &hide :
         {std::function<void()>([&] { Form->LMDButton14->click(); }),
          std::function<void()>([&] { Form->HideOrvelFtpServer1->trigger(); })}) {
        hide();
        // A minimised window still counts as visible in Qt, so the window state has to be checked
        // as well.
        EXPECT_TRUE(Form->isVisible());
        EXPECT_TRUE(Form->windowState() & Qt::WindowMinimized);
        Form->ShowOrvelFtpServer1->trigger();
        EXPECT_FALSE(Form->windowState() & Qt::WindowMinimized);
    }

    Form->CheckBox7->setChecked(true);
    EXPECT_EQ(Tray.Removals, 0);
    Form->CheckBox7->setChecked(false);
    // The count goes from 0 to 1: unticking the box takes the balloon away, ticking it did not.
    EXPECT_EQ(Tray.Removals, 1);
}

TEST_F(MainWindowTest, TryItOpensTheFtpAddressBuiltFromBothEdits)
{
    CreateForm();
    Form->Edit3->setText("10.0.0.7");
    Form->Edit4->setText("2121");
    Form->LMDButton5->click();
    EXPECT_EQ(Form->LMDStarter1.Command, "iexplore.exe");
    EXPECT_EQ(Form->LMDStarter1.Parameters, "ftp://10.0.0.7:2121");
    ASSERT_EQ(Opened.size(), 1);
    EXPECT_EQ(Opened[0], "ftp://10.0.0.7:2121");

    // Half-typed or wrong text reaches the browser as it stands, for the browser to report.
    struct
    {
        const char *address;
        const char *port;
    } const typed[] = {{"10.0.0", "2121"}, {"my host", "21"}, {"10.0.0.7", "21x"}, {"", ""}};
    for (const auto &c : typed) {
        Opened.clear();
        Form->Edit3->setText(c.address);
        Form->Edit4->setText(c.port);
        Form->LMDButton5->click();
        EXPECT_EQ(Opened, QStringList{QString("ftp://%1:%2").arg(c.address, c.port)}) << c.address;
    }
}

TEST_F(MainWindowTest, UserEditorWidgetsStoreThroughTheController)
{
    WriteSettings("[FtpServer]\nPort=21\n[zed]\nHomeDir=C:\\z\nWrite=1\n");
    CreateForm();
    Form->show();
    QTest::keyClicks(Form->Edit1, "anna");
    QTest::keyClicks(Form->Edit2, "pw");
    QTest::keyClicks(Form->LMDBrowseEdit1, "C:\\anna");
    Form->CheckBox3->click();
    // The Add button has not been clicked yet: typing and ticking alone have stored the account.
    // The password is checked through TUserStore, so the test does not depend on the form in which
    // it is kept.
    EXPECT_TRUE(TUserStore(SettingsPath()).CheckPassword("anna", "pw"));
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\anna");
    EXPECT_EQ(Stored("anna", "MkDir"), "1");
    Form->LMDButton3->click();
    EXPECT_TRUE(Form->Edit1->text().isEmpty());

    Form->Host().EventsList.Add("a line");
    Form->activateWindow();
    // Keyboard focus reaches a control only in an active window, and getting the focus is what
    // fills the selector.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    Form->ComboBox1->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Form->ComboBox1->count() == 2; }, WaitMs));
    EXPECT_EQ(Form->ComboBox1->itemText(0), "anna");
    EXPECT_EQ(Form->ComboBox1->itemText(1), "zed");
    // Entering the selector also empties the events list, which is why a line was added before.
    EXPECT_TRUE(Form->InfoMemo->toPlainText().isEmpty());
    QTest::keyClick(Form->ComboBox1, Qt::Key_Down);
    EXPECT_EQ(Form->Edit1->text(), "anna");
    EXPECT_EQ(Form->LMDBrowseEdit1->text(), "C:\\anna");
    EXPECT_TRUE(Form->CheckBox3->isChecked());
    // The password is not loaded back into the edit, so an empty field on a loaded account does
    // not mean that there is none.
    EXPECT_TRUE(Form->Edit2->text().isEmpty());
    QTest::keyClick(Form->ComboBox1, Qt::Key_Down);
    EXPECT_EQ(Form->Edit1->text(), "zed");
    EXPECT_TRUE(Form->CheckBox1->isChecked());
    EXPECT_FALSE(Form->CheckBox3->isChecked());
}

TEST_F(MainWindowTest, ThePasswordFieldSaysWhatItsEmptinessMeans)
{
    WriteSettings("[FtpServer]\nPort=21\n[zed]\nHomeDir=C:\\z\n");
    CreateForm();
    TUserStore(SettingsPath()).SetPassword("zed", "pw");
    Form->show();
    const QString cannot = "no password: cannot log in";
    const QString kept = "stored password unchanged";
    EXPECT_EQ(Form->Edit2->placeholderText(), "") << "no account named";

    QTest::keyClicks(Form->Edit1, "anna");
    EXPECT_EQ(Form->Edit2->placeholderText(), cannot) << "a new account";
    QTest::keyClicks(Form->Edit2, "n");
    QTest::keyClick(Form->Edit2, Qt::Key_Backspace);
    EXPECT_TRUE(Form->Edit2->text().isEmpty());
    EXPECT_EQ(Form->Edit2->placeholderText(), cannot) << "an erased keystroke";

    // Enter fills the list, Change loads the account; calling the handlers directly needs neither
    // focus nor an active window.
    Form->Editor().ComboBox1Enter();
    Form->Editor().ComboBox1Change("zed");
    EXPECT_EQ(Form->Edit1->text(), "zed");
    EXPECT_EQ(Form->Edit2->placeholderText(), kept) << "a loaded account with a password";
    QTest::keyClicks(Form->Edit2, "x");
    EXPECT_EQ(Form->Edit2->placeholderText(), "") << "a typed password";
    // Erasing differs from never typing: before "x" the empty field left the stored password
    // alone, after the erasure it means an account without one.
    QTest::keyClick(Form->Edit2, Qt::Key_Backspace);
    EXPECT_EQ(Form->Edit2->placeholderText(), cannot) << "the loaded password erased";
}

TEST_F(MainWindowTest, TheSelectorListIsBlueOnYellowAndWideEnoughForLongNames)
{
    const QByteArray longName = "Maximilian-Alexander.Featherstonehaugh-II";
    ASSERT_EQ(longName.size(), 41);
    const QByteArray name = longName.left(40);
    WriteSettings("[FtpServer]\nPort=21\n[" + name + "]\nHomeDir=C:\\m\n[bo]\nHomeDir=C:\\b\n");
    CreateForm();
    Form->show();
    Form->Editor().ComboBox1Enter();
    ASSERT_EQ(Form->ComboBox1->count(), 2);
    QAbstractItemView *list = Form->ComboBox1->view();
    Form->ComboBox1->showPopup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, WaitMs));
    // The names as the list draws them are blue; the ground is the list's light yellow base.
    EXPECT_EQ(list->palette().color(QPalette::Base), QColor(255, 255, 225));
    QWidget *popup = list->window();
    const QImage drawn = popup->grab().toImage();
    // index(1, 0) is the second row, counted from 0. visualRect answers in viewport coordinates,
    // while the grabbed image covers the whole popup, so the rectangle is moved by the viewport's
    // place in the popup.
    const QRect firstRow = list->visualRect(Form->ComboBox1->model()->index(1, 0))
                               .translated(list->viewport()->mapTo(popup, QPoint(0, 0)));
    bool blue = false;
    for (int x = firstRow.left(); x < firstRow.right() && !blue; ++x) {
        for (int y = firstRow.top(); y <= firstRow.bottom() && !blue; ++y) {
            const QColor c = drawn.pixelColor(x, y);
            // Smoothed text has mixed colours at its edges, so a range is tested instead of one
            // exact value. Pure blue (0, 0, 255) passes; the ground (255, 255, 225) fails on its
            // red.
            blue = c.blue() > 200 && c.red() < 120 && c.green() < 120;
        }
    }
    EXPECT_TRUE(blue) << "no blue in the drawn name";
    const int nameWidth = list->fontMetrics().horizontalAdvance(QString::fromUtf8(name));
    // A precondition: if the name fitted the closed box, the width check below would prove
    // nothing.
    EXPECT_GT(nameWidth, Form->ComboBox1->width()) << "the name must not fit the closed box";
    EXPECT_GE(list->viewport()->width(), nameWidth);
    Form->ComboBox1->hidePopup();
}

TEST_F(MainWindowTest, AFailedEditorWriteIsShownAndTheFieldsStay)
{
    CreateForm();
    Form->show();
    QTest::keyClicks(Form->Edit1, "anna");
    {
        // The limit lives for this block alone, so the click runs under it and later file access
        // does not.
        TFileSizeLimit limit(8);
        Form->LMDButton3->click();
    }
    ASSERT_EQ(Errors.size(), 1);
    EXPECT_EQ(Errors[0], "Unable to write to " + SettingsPath());
    // A successful Add clears the name; after a failed one the typed name stays, so the user can
    // try again.
    EXPECT_EQ(Form->Edit1->text(), "anna");
}

TEST_F(MainWindowTest, APickedFolderEntersInDriveForm)
{
    CreateForm();
    QString asked;
    // Stands in for the folder dialog: keeps the folder it is asked to start in and answers with a
    // folder below drive C:.
    Form->ChooseFolder = [&](const QString &start) {
        asked = start;
        return DriveC + "/home/anna";
    };
    QTest::keyClicks(Form->Edit1, "anna");
    Form->LMDBrowseEdit1->BrowseButton()->click();
    EXPECT_EQ(asked, DriveC);
    // DriveC stands for C:, so its path is replaced by the drive letter and the rest,
    // "/home/anna", gets backslashes.
    EXPECT_EQ(Form->LMDBrowseEdit1->text(), "C:\\home\\anna");
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\home\\anna");
}

TEST_F(MainWindowTest, EventLinesShowControlBytesAsText)
{
    CreateForm();
    // The escape byte 0x1b would begin a terminal sequence. It must appear as the four characters
    // \x1b, while "[2Jb" after it stays as it is.
    Form->Host().EventsList.Add("< 1.2.3.4 USER a\x1b[2Jb");
    EXPECT_EQ(MemoLines().last(), "< 1.2.3.4 USER a\\x1b[2Jb");
}

} // namespace

TEST_F(MainWindowTest, AStartUpThatCannotListenGoesOnToTheCallerWithTheRemainingStepsUndone)
{
    // The program shows such an error and ends; the window must not carry on half set up.
    QTcpServer blocker;
    // Listening on any address with port 0 takes a free port for all IPv4 addresses, so the engine
    // cannot bind it whichever of them it uses.
    ASSERT_TRUE(blocker.listen(QHostAddress::Any, 0));
    // PlayingAtStart=1 makes FormCreate start the server itself, so the taken port is met during
    // start-up.
    WriteSettings("[FtpServer]\nPort=" + QByteArray::number(blocker.serverPort()) +
                  "\nPlayingAtStart=1\nDriveC=" + QFile::encodeName(DriveC) + "\n");
    Form = std::make_unique<TFtpServerForm>(std::make_unique<TRecordingTray>(Tray));
    EXPECT_THROW(Form->FormCreate(Dir.path()), std::exception);
    EXPECT_FALSE(Form->Host().FtpServer1->Active());
}
