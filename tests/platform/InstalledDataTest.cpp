#include "InstalledData.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(InstalledDataTest, SettingsFolderCopyWinsOverTheInstalledOne)
{
    QTemporaryDir settings;
    ASSERT_TRUE(settings.isValid());
    // A build folder has no installed copy: the settings folder's name is kept for the message.
    ASSERT_FALSE(QFile::exists(QDir(InstalledDataDir()).filePath("logo.avi")));
    EXPECT_EQ(DataFilePath(settings.path(), "logo.avi"),
              QDir(settings.path()).filePath("logo.avi"));

    QFile own(QDir(settings.path()).filePath("logo.avi"));
    ASSERT_TRUE(own.open(QIODevice::WriteOnly));
    own.close();
    EXPECT_EQ(DataFilePath(settings.path(), "logo.avi"), own.fileName());
}
