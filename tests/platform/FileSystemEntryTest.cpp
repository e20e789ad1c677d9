/*
 * Checks that looking up one entry and changing its mode treat a DOS-style path as a plain name,
 * never as a search pattern. SetUp writes the DriveC setting, builds the file system object on it
 * and fills the folder with direct system calls. The tests also read modes back that way, so the
 * code under test never vouches for itself.
 */
#include "FileSystem.h"

#include "IniFile.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drive C is a temporary folder holding "a.txt" (3 bytes), a file named "w*" and a folder "sub".
class FileSystemEntryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Drive.isValid());
        ASSERT_TRUE(Settings.isValid());
        const QString settings = Settings.filePath("MyServerSettings.ini");
        TIniFile(settings).WriteString("FtpServer", "DriveC", Drive.path().toLocal8Bit());
        FileSystem = std::make_unique<TFileSystem>(settings);
        for (const char *name : {"a.txt", "w*"}) {
            const int fd = ::open(Local(name).constData(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "abc", 3), 3);
            ::close(fd);
        }
        ASSERT_EQ(::mkdir(Local("sub").constData(), 0755), 0);
    }

    QByteArray Local(const QByteArray &relative) const
    {
        return Drive.path().toLocal8Bit() + '/' + relative;
    }

    // Keeps the set-id and sticky bits along with the permissions, so a special bit that slipped
    // through would show. -1 means that stat failed.
    int ModeOf(const QByteArray &relative) const
    {
        struct stat status;
        return ::stat(Local(relative).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
    }

    QTemporaryDir Drive;
    QTemporaryDir Settings;
    std::unique_ptr<TFileSystem> FileSystem;
};

} // namespace

TEST_F(FileSystemEntryTest, FindEntryTakesThePathLiterally)
{
    // As patterns, C:\*, C:\a.* and C:\a?txt would all find a.txt; taken literally they name
    // nothing. A drive root has no name of its own, so its entry carries the path as given.
    struct
    {
        const char *path;
        const char *name; // nullptr: no entry
        quint32 attr;
        qint64 size;
    } const cases[] = {
        {"C:\\a.txt", "a.txt", faArchive, 3},
        {"c:\\sub", "sub", faDirectory, 0},
        {"C:\\sub\\", "sub", faDirectory, 0},
        {"C:\\w*", "w*", faArchive, 3},
        {"C:\\", "C:\\", faDirectory, 0},
        {"C:", "C:", faDirectory, 0},
        {"C:\\*", nullptr, 0, 0},
        {"C:\\a.*", nullptr, 0, 0},
        {"C:\\a?txt", nullptr, 0, 0},
        {"C:\\nosuch", nullptr, 0, 0},
        {"D:\\", nullptr, 0, 0},
        {"D:\\a.txt", nullptr, 0, 0},
        {"", nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        const std::optional<TSearchRec> entry = FileSystem->FindEntry(c.path);
        ASSERT_EQ(entry.has_value(), c.name != nullptr) << c.path;
        if (!entry)
            continue;
        EXPECT_EQ(entry->Name, c.name) << c.path;
        // Other attribute bits are left out of the comparison.
        EXPECT_EQ(entry->Attr & (faArchive | faDirectory), c.attr) << c.path;
        EXPECT_EQ(entry->Size, c.size) << c.path;
        EXPECT_TRUE(entry->LastWrite.isValid()) << c.path;
    }
}

TEST_F(FileSystemEntryTest, ChangeModeSetsPermissionBitsOnly)
{
    EXPECT_TRUE(FileSystem->ChangeMode("C:\\a.txt", 0600));
    EXPECT_EQ(ModeOf("a.txt"), 0600);
    EXPECT_TRUE(FileSystem->ChangeMode("C:\\sub\\", 0700));
    EXPECT_EQ(ModeOf("sub"), 0700);
    // Each mode has a bit above 0777 and must be refused whole: cutting 01000 down to 0 and
    // applying that would change the 0600 set earlier.
    for (const unsigned mode : {04755u, 02755u, 01777u, 07777u, 01000u}) {
        EXPECT_FALSE(FileSystem->ChangeMode("C:\\a.txt", mode)) << mode;
        EXPECT_EQ(ModeOf("a.txt"), 0600) << mode;
    }
    // A wildcard names nothing, not even a file of that name.
    EXPECT_FALSE(FileSystem->ChangeMode("C:\\w*", 0600));
    EXPECT_EQ(ModeOf("w*"), 0644);
    EXPECT_FALSE(FileSystem->ChangeMode("C:\\nosuch", 0600));
    EXPECT_FALSE(FileSystem->ChangeMode("C:\\", 0700));
}
