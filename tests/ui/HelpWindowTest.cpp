/*
 * Checks the help and about windows, from the rule that sorts a link target to the geometry of the
 * shown window. Two table tests pass plain strings to ResolveHelpLink and TStarter::Target without
 * any widget. The fixture tests write small HTML pages into a temporary folder, open the help
 * window over them, and read launches and messages from two lists filled by replaced callbacks.
 * Tests that measure a window's frame first wait until the window is exposed.
 */
#include "About.h"
#include "FtpSrv1.h"
#include "Pictures.h"
#include "RecordingTray.h"
#include "RootTempGuard.h"
#include "Unit1.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

namespace {

const char *const Page = "/folder/Help/OrvelFtpServer.html";

// Each row gives one target and the whole expected result. Fields that do not apply to the kind
// are expected empty, so a path left in a launch result fails as well as a wrong kind.
TEST(HelpLinkRule, TargetsGoToTheLauncherOrAreFollowedInside)
{
    using K = THelpLink;
    struct
    {
        const char *target;
        THelpLink::TKind kind;
        // For a web address the command is the browser name and the address goes into the
        // parameters; a mail address is itself the command and leaves the parameters empty.
        const char *command;
        const char *parameters;
        const char *path;
        // The text after '#', without the sign: "second.html#part" splits into a path and "part",
        // while "#accounts" alone has an empty path and stays on the page.
        const char *anchor;
    } const cases[] = {
        {"#accounts", K::hlAnchor, "", "", "", "accounts"},
        {"http://www.orvel.example/page.html", K::hlLaunch, "iexplore.exe",
         "http://www.orvel.example/page.html", "", ""},
        {"www.orvel.example", K::hlLaunch, "iexplore.exe", "www.orvel.example", "", ""},
        {"https://x.example/www.y", K::hlLaunch, "iexplore.exe", "https://x.example/www.y", "", ""},
        // The scheme in capitals is not "http://" as written: the viewer follows the page.
        {"HTTP://ORVEL.EXAMPLE/PAGE.HTML", K::hlPage, "", "", "HTTP://ORVEL.EXAMPLE/PAGE.HTML", ""},
        {"mailto:support@orvel.example", K::hlLaunch, "mailto:support@orvel.example", "", "", ""},
        {"support@orvel.example", K::hlLaunch, "support@orvel.example", "", "", ""},
        {"second.html#part", K::hlPage, "", "", "/folder/Help/second.html", "part"},
        {"../Other.HTM", K::hlPage, "", "", "/folder/Other.HTM", ""},
        {"/abs/page.htm", K::hlPage, "", "", "/abs/page.htm", ""},
        {"pics/shot.PNG", K::hlPicture, "", "", "/folder/Help/pics/shot.PNG", ""},
        {"a.jpeg", K::hlPicture, "", "", "/folder/Help/a.jpeg", ""},
        {"notes.txt", K::hlNothing, "", "", "", ""},
        {"ftp://host/dir", K::hlNothing, "", "", "", ""},
    };
    for (const auto &c : cases) {
        const THelpLink link = ResolveHelpLink(c.target, Page);
        EXPECT_EQ(link.Kind, c.kind) << c.target;
        EXPECT_EQ(link.Command, c.command) << c.target;
        EXPECT_EQ(link.Parameters, c.parameters) << c.target;
        EXPECT_EQ(link.Path, c.path) << c.target;
        EXPECT_EQ(link.Anchor, c.anchor) << c.target;
    }
}

// Target returns an optional string. value_or turns a refusal into an empty string, so the rows
// with an empty url are the refused ones.
TEST(Launcher, OpensOnlyWebMailAndLocalPageAddresses)
{
    QTemporaryDir dir;
    const QString page = dir.filePath("page.html");
    QFile(page).open(QIODevice::WriteOnly);
    struct
    {
        QString command;
        QString parameters;
        QString url;
    } const cases[] = {
        {"iexplore.exe", "ftp://10.0.0.7:2121", "ftp://10.0.0.7:2121"},
        // The text as typed, never rewritten by an address parser.
        {"iexplore.exe", "ftp://10.0.0:2121", "ftp://10.0.0:2121"},
        {"iexplore.exe", "ftp://my host:21", "ftp://my host:21"},
        {"iexplore.exe", "HTTP://Orvel.Example/A%20B", "HTTP://Orvel.Example/A%20B"},
        {"iexplore.exe", "http://www.orvel.example/", "http://www.orvel.example/"},
        {"iexplore.exe", "www.orvel.example", "http://www.orvel.example"},
        {"iexplore", page, QUrl::fromLocalFile(page).toString()},
        {"mailto:support@orvel.example", "", "mailto:support@orvel.example"},
        {"support@orvel.example", "", "mailto:support@orvel.example"},
        // Nothing that could start a program or a script.
        {"iexplore.exe", "javascript:alert(1)", ""},
        {"iexplore.exe", "/bin/sh", ""},
        {"iexplore.exe", "", ""},
        {"iexplore.exe", "-dangerous-option", ""},
        {"iexplore.exe", "orvel.example", ""},
        {"file:///bin/sh@x", "", ""},
        {"/usr/bin/xterm", "", ""},
    };
    for (const auto &c : cases) {
        const auto target = TStarter::Target(c.command, c.parameters);
        EXPECT_EQ(target.value_or(QString()), c.url)
            << c.command.toStdString() << " " << c.parameters.toStdString();
    }
}

// A help folder with two pages, and the help window over it, with launches and messages kept.
class HelpWindowTest : public ::testing::Test
{
protected:
    // The window's host starts over a settings folder with no drive map.
    TRootTempGuard RootTemp;
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        QDir().mkpath(Dir.filePath("Help"));
        WritePage("OrvelFtpServer.html", "<h1>Help page</h1><a href='#end'>down</a>"
                                         "<a href='second.html'>two</a><a name='end'>end</a>");
        WritePage("second.html", "<h1>Second page</h1>");
        Help.ReportMessage = [this](const QString &message) { Messages << message; };
        Help.LMDStarter1.OpenTarget = [this](const QString &target) { Opened << target; };
    }

    // Truncate replaces the whole page, which lets a test edit a page that was shown before. A
    // failed ASSERT leaves this helper but not the calling test.
    void WritePage(const QString &name, const QByteArray &html) const
    {
        QFile file(Dir.filePath("Help/" + name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(html);
    }

    QString Shown() const { return Help.htmlLite1->toPlainText(); }

    QTemporaryDir Dir;
    TForm1 Help;
    QStringList Messages;
    QStringList Opened;
};

TEST_F(HelpWindowTest, HelpIsShownFreshAndAMissingFileShowsNothing)
{
    EXPECT_FALSE(Help.ShowHelpFile(HelpFilePath(Dir.filePath("nowhere"))));
    EXPECT_FALSE(Help.isVisible());
    EXPECT_TRUE(Messages.isEmpty());

    ASSERT_TRUE(Help.ShowHelpFile(HelpFilePath(Dir.path())));
    EXPECT_TRUE(Help.isVisible());
    EXPECT_EQ(Help.windowTitle(), "Help");
    EXPECT_TRUE(Shown().contains("Help page"));

    // The file changes on disk between two openings; finding the new text shows that the second
    // call reads it again instead of reusing the loaded document.
    WritePage("OrvelFtpServer.html", "<h1>Edited page</h1>");
    Help.hide();
    ASSERT_TRUE(Help.ShowHelpFile(HelpFilePath(Dir.path())));
    EXPECT_TRUE(Shown().contains("Edited page"));
}

TEST_F(HelpWindowTest, LinksAreFollowedInsideOrLaunched)
{
    ASSERT_TRUE(Help.ShowHelpFile(HelpFilePath(Dir.path())));
    // The click handler is called with the target as the page would write it, so no mouse position
    // or layout matters. An anchor stays on the page and launches nothing.
    Help.htmlLite1HotSpotClick("#end");
    EXPECT_TRUE(Shown().contains("Help page"));
    EXPECT_TRUE(Opened.isEmpty());

    Help.htmlLite1HotSpotClick("http://www.orvel.example/more.html");
    ASSERT_EQ(Opened.size(), 1);
    EXPECT_EQ(Opened[0], "http://www.orvel.example/more.html");
    EXPECT_TRUE(Shown().contains("Help page"));

    // A missing page is reported with its full path, and the page already shown stays in place.
    Help.htmlLite1HotSpotClick("missing.html");
    EXPECT_EQ(Messages,
              QStringList{"Can't locate file: " + QDir(Dir.path()).filePath("Help/missing.html")});
    EXPECT_TRUE(Shown().contains("Help page"));

    Help.htmlLite1HotSpotClick("second.html");
    EXPECT_TRUE(Shown().contains("Second page"));
    EXPECT_EQ(Help.CurrentPage(), QDir(Dir.path()).filePath("Help/second.html"));
}

// Both ways to the help file are tried with the folder present and again after it is gone: the
// main window's button opens the help window, the about window's button hands a file URL to the
// launcher.
TEST_F(HelpWindowTest, HelpAndReadmeButtonsDoNothingWithoutTheHelpFolder)
{
    TRecordingTray::TState tray;
    TFtpServerForm form(std::make_unique<TRecordingTray>(tray));
    form.ShowError = [](const QString &) {};
    form.FormCreate(Dir.path());
    TAboutForm about;
    about.LMDStarter1.OpenTarget = [this](const QString &target) { Opened << target; };
    about.HelpFile = [&form] { return HelpFilePath(form.Host().SettingsFolder); };
    form.Form1 = &Help;
    form.AboutForm = &about;

    form.LMDButton7->click();
    EXPECT_TRUE(Help.isVisible());
    about.Button1->click();
    ASSERT_EQ(Opened.size(), 1);
    EXPECT_EQ(Opened[0], QUrl::fromLocalFile(HelpFilePath(Dir.path())).toString());

    Help.hide();
    // Renaming makes the help file vanish while the settings folder stays the same. The clicks
    // that follow must leave the window hidden, and Opened keeps the one entry from the earlier
    // click.
    ASSERT_TRUE(QDir(Dir.path()).rename("Help", "Help.old"));
    form.LMDButton7->click();
    about.Image2Click();
    EXPECT_FALSE(Help.isVisible());
    EXPECT_EQ(Opened.size(), 1);
    EXPECT_TRUE(Messages.isEmpty());
}

// The window's frame, title bar included, centred on its screen within a pixel.
void ExpectCentred(const QWidget &window, const char *what)
{
    const QRect area = window.screen()->availableGeometry();
    // manhattanLength adds both axes, so an offset of (1, -1) gives 2 and passes, while (2, 1)
    // gives 3 and fails.
    const QPoint offset = window.frameGeometry().center() - area.center();
    EXPECT_LE(offset.manhattanLength(), 2) << what;
}

// QIcon has no comparison operator, so both icons are drawn at the same size and their pixels
// compared.
bool SameIcon(const QIcon &a, const QIcon &b)
{
    return a.pixmap(32, 32).toImage() == b.pixmap(32, 32).toImage();
}

TEST_F(HelpWindowTest, TheWindowIsCentredWithItsOuterSizeAndTheProgramsIcon)
{
    ASSERT_TRUE(Help.ShowHelpFile(HelpFilePath(Dir.path())));
    // The border and title bar added by the window system count in frameGeometry and are known
    // only once the window is on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Help));
    EXPECT_EQ(Help.frameGeometry().size(), QSize(850, 600));
    ExpectCentred(Help, "help window");
    EXPECT_TRUE(SameIcon(Help.windowIcon(), ProgramIcon()));
}

TEST(AboutWindows, TheAboutWindowOpensCentredEachTimeWithTheProgramsIcon)
{
    TAboutForm about;
    EXPECT_TRUE(SameIcon(about.windowIcon(), ProgramIcon()));
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    ExpectCentred(about, "first opening");
    const QPoint first = about.pos();
    about.BitBtn1->click();
    // The closed window is pushed 40 pixels off both ways; coming back to the first position shows
    // that the centring is done again when it reopens.
    about.move(first + QPoint(40, 40));
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_EQ(about.pos(), first);
}

TEST(AboutWindows, CaptionsPlacesAndVersion)
{
    TAboutForm about;
    EXPECT_EQ(about.windowTitle(), "About Orvel FtpServer v1.0");
    EXPECT_EQ(about.size(), QSize(336, 275));
    EXPECT_TRUE(about.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(about.RichEdit1->geometry(), QRect(2, 109, 332, 136));
    EXPECT_TRUE(about.RichEdit1->isReadOnly());
    EXPECT_TRUE(about.RichEdit1->toPlainText().startsWith(
        "Orvel FtpServer v1.0\nfor Win9x, Me, NT, 2000, 2003, XP\n"));
    EXPECT_EQ(about.Button1->geometry(), QRect(235, 248, 51, 23));
    EXPECT_EQ(about.Button1->text(), "Rea&dme");
    EXPECT_EQ(about.BitBtn1->geometry(), QRect(290, 248, 45, 23));
    EXPECT_EQ(about.BitBtn1->toolTip(), "Close");
    about.show();
    about.BitBtn1->click();
    EXPECT_FALSE(about.isVisible());

    EXPECT_EQ(TAboutDialog::VersionText("1.0.2.8"), "Version 1.0.2 (Build 8)");
    // The owner is declared first and so destroyed last; the dialog, on the stack too, leaves its
    // parent before the parent would delete its children.
    QWidget owner;
    TAboutDialog dialog(&owner);
    EXPECT_EQ(dialog.windowTitle(), "About Orvel FtpServer");
    bool custom = false;
    dialog.OnCustomClick = [&custom] { custom = true; };
    dialog.CustomButton->click();
    EXPECT_TRUE(custom);
}

} // namespace
