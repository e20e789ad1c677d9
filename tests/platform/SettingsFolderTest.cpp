/*
 * Checks which folder the settings come from: the command line, then the system-wide value, then a
 * fallback that is either the current directory or the user's data folder. It also covers the
 * desktop entry that starts the program at logon, the joining of folder and file name, and the
 * form of the machine's own address. Tests that depend on system or user folders share a fixture
 * that redirects them before each test, so the paths they compare lie in temporary folders.
 */
#include "SettingsFolder.h"
#include "LogonEntry.h"
#include "OwnAddress.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points the system scope of QSettings at a temporary folder, so the test never touches /etc.
// The user's data and configuration folders go to another one, and come back afterwards.
class SettingsFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FSystemDir.isValid());
        ASSERT_TRUE(FUserDir.isValid());
        // setPath does not affect QSettings objects that already exist, so it has to run before
        // any test creates one.
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, FSystemDir.path());
        FSavedDataHome = qgetenv("XDG_DATA_HOME");
        FSavedConfigHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(FUserDir.filePath("data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(FUserDir.filePath("config")));
    }
    void TearDown() override
    {
        Restore("XDG_DATA_HOME", FSavedDataHome);
        Restore("XDG_CONFIG_HOME", FSavedConfigHome);
    }
    static void Restore(const char *name, const QByteArray &value)
    {
        // qgetenv returns an empty array for a variable that is not set, so an empty saved value
        // means that the variable is removed again.
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    void SetSystemPath(const QString &folder)
    {
        // The value reaches the file at the latest when this local object is destroyed, so a
        // lookup after the call finds it.
        QSettings settings(QSettings::SystemScope, "OrvelFtpServer", "OrvelFtpServer");
        settings.setValue("Path", folder);
    }
    QStringList SystemFiles() const
    {
        return QDir(FSystemDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    QTemporaryDir FSystemDir;
    QTemporaryDir FUserDir;
    QByteArray FSavedDataHome;
    QByteArray FSavedConfigHome;
};

TEST_F(SettingsFolderTest, CommandLineFolderComesFirst)
{
    SetSystemPath("/from/system");
    EXPECT_EQ(FindSettingsFolder("/from/command/line"), "/from/command/line");
}

TEST_F(SettingsFolderTest, SystemWidePathComesNext)
{
    SetSystemPath("/from/system");
    EXPECT_EQ(FindSettingsFolder(""), "/from/system");
}

TEST_F(SettingsFolderTest, CurrentDirectoryIsTheLastResortAndNothingIsWritten)
{
    EXPECT_EQ(FindSettingsFolder(""), QDir::currentPath());
    // This has to come before SetSystemPath below, which itself writes a file into the system
    // folder.
    EXPECT_TRUE(SystemFiles().isEmpty()) << SystemFiles().join(", ").toStdString();

    // A stored path that is empty counts as none, so the search goes on to the fallback.
    SetSystemPath("");
    EXPECT_EQ(FindSettingsFolder(""), QDir::currentPath());
}

TEST_F(SettingsFolderTest, TheDesktopProgramFallsBackOnTheUserDataFolderAndCreatesIt)
{
    const QString dataFolder = FUserDir.filePath("data/orvel-ftpserver");
    EXPECT_EQ(UserDataFolder(), dataFolder);
    // UserDataFolder only names the folder; it is FindSettingsFolder that creates it, so its
    // absence is checked between the two calls.
    EXPECT_FALSE(QDir(dataFolder).exists());
    EXPECT_EQ(FindSettingsFolder("", TSettingsFallback::sfUserDataFolder), dataFolder);
    EXPECT_TRUE(QDir(dataFolder).exists());

    // The command line and the system-wide value keep their precedence.
    EXPECT_EQ(FindSettingsFolder("/from/command/line", TSettingsFallback::sfUserDataFolder),
              "/from/command/line");
    SetSystemPath("/from/system");
    EXPECT_EQ(FindSettingsFolder("", TSettingsFallback::sfUserDataFolder), "/from/system");
}

TEST(LogonEntryTest, ExecQuotesBothPathsSoThatAnyFolderComesBackAsItIs)
{
    // As the file holds them: quoting first, then the string escapes, so a literal backslash in
    // a path is four in the file.
    struct
    {
        const char *folder;
        // A dollar sign shows both steps: quoting puts one backslash before it and the string
        // escape doubles that. A percent sign is doubled because a single one starts a field code
        // in Exec, and a line break becomes a backslash and an n so that the entry stays on one
        // line.
        const char *argument;
    } const cases[] = {
        {"/home/ann/.local/share/orvel-ftpserver", R"("/home/ann/.local/share/orvel-ftpserver")"},
        {"/srv/my ftp", R"("/srv/my ftp")"},
        {R"(/say "hi")", R"("/say \\"hi\\"")"},
        {"/cost$HOME", R"("/cost\\$HOME")"},
        {"/tick`id`", R"("/tick\\`id\\`")"},
        {R"(/back\slash)", R"("/back\\\\slash")"},
        {"/50%", R"("/50%%")"},
        {"/two\nlines", R"("/two\nlines")"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(
            LogonEntryExec("/opt/orvel/orvel-ftpserver", QString::fromUtf8(c.folder)).toStdString(),
            R"("/opt/orvel/orvel-ftpserver" --settings-folder )" + std::string(c.argument))
            << c.folder;
    }
}

TEST_F(SettingsFolderTest, TheLogonEntryNamesTheSettingsFolderAndGoesWhenTurnedOff)
{
    EXPECT_EQ(LogonEntryPath(), FUserDir.filePath("config/autostart/orvel-ftpserver.desktop"));
    // Nothing in this test creates the autostart folder, so switching the entry on has to work
    // without one being there.
    SetLogonEntry(true, "/usr/bin/orvel-ftpserver", "/home/ann/ftp settings");
    QFile entry(LogonEntryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = entry.readAll().split('\n');
    EXPECT_EQ(lines.value(0), "[Desktop Entry]");
    EXPECT_TRUE(lines.contains("Type=Application"));
    EXPECT_TRUE(lines.contains(
        R"(Exec="/usr/bin/orvel-ftpserver" --settings-folder "/home/ann/ftp settings")"));
    entry.close();
    SetLogonEntry(false, "/usr/bin/orvel-ftpserver", "/home/ann/ftp settings");
    EXPECT_FALSE(QFile::exists(LogonEntryPath()));
}

TEST(SettingsFilePathTest, JoinsWithOneSeparator)
{
    EXPECT_EQ(SettingsFilePathFor("/srv/orvel"), "/srv/orvel/MyServerSettings.ini");
    EXPECT_EQ(SettingsFilePathFor("/srv/orvel/"), "/srv/orvel/MyServerSettings.ini");
    // The root folder is itself the separator, so no second slash may follow it.
    EXPECT_EQ(SettingsFilePathFor("/"), "/MyServerSettings.ini");
}

TEST(OwnAddressTest, IsDottedIPv4OrLocalhost)
{
    auto const address = OwnIPv4Address();
    // A machine without a usable address may answer with this name, which leaves nothing more to
    // check.
    if (address == "localhost")
        return;
    QHostAddress parsed;
    ASSERT_TRUE(parsed.setAddress(QString::fromLatin1(address))) << address.toStdString();
    // setAddress accepts IPv6 text as well, so parsing alone does not prove the dotted form.
    EXPECT_EQ(parsed.protocol(), QAbstractSocket::IPv4Protocol) << address.toStdString();
}

} // namespace
