#include "SettingsFolder.h"
#include "OwnAddress.h"

#include <QDir>
#include <QHostAddress>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points the system scope of QSettings at a temporary folder, so the test never touches /etc.
class SettingsFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FSystemDir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, FSystemDir.path());
    }
    void SetSystemPath(const QString &folder)
    {
        QSettings settings(QSettings::SystemScope, "OrvelFtpServer", "OrvelFtpServer");
        settings.setValue("Path", folder);
    }
    QStringList SystemFiles() const
    {
        return QDir(FSystemDir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

    QTemporaryDir FSystemDir;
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
    EXPECT_TRUE(SystemFiles().isEmpty()) << SystemFiles().join(", ").toStdString();

    SetSystemPath("");
    EXPECT_EQ(FindSettingsFolder(""), QDir::currentPath());
}

TEST(SettingsFilePathTest, JoinsWithOneSeparator)
{
    EXPECT_EQ(SettingsFilePathFor("/srv/orvel"), "/srv/orvel/MyServerSettings.ini");
    EXPECT_EQ(SettingsFilePathFor("/srv/orvel/"), "/srv/orvel/MyServerSettings.ini");
    EXPECT_EQ(SettingsFilePathFor("/"), "/MyServerSettings.ini");
}

TEST(OwnAddressTest, IsDottedIPv4OrLocalhost)
{
    auto const address = OwnIPv4Address();
    if (address == "localhost")
        return;
    QHostAddress parsed;
    ASSERT_TRUE(parsed.setAddress(QString::fromLatin1(address))) << address.toStdString();
    EXPECT_EQ(parsed.protocol(), QAbstractSocket::IPv4Protocol) << address.toStdString();
}

} // namespace
