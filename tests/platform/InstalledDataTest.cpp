#include "InstalledData.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(InstalledDataTest, SettingsFolderCopyWinsOverTheInstalledOne)
{
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    EXPECT_EQ(DataFilePath(settings.path(), "logo.avi"),
              QDir(InstalledDataDir()).filePath("logo.avi"));
    EXPECT_EQ(DataFilePath(settings.path(), "Help/OrvelFtpServer.html"),
              QDir(InstalledDataDir()).filePath("Help/OrvelFtpServer.html"));

    QFile own(QDir(settings.path()).filePath("logo.avi"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    EXPECT_EQ(DataFilePath(settings.path(), "logo.avi"), own.fileName());
}
