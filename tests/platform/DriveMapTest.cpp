/*
 * Checks the translation between drive paths such as C:\dir and local paths, in both directions,
 * with the drive folders taken from a settings file. Each test writes the server section it needs,
 * or none, and compares results through Show. The tables fix the rules for separators, dot
 * segments, letter case and drives that can't be used. The last test changes the file under a
 * living map to show that nothing is remembered between calls.
 */
#include "DriveMap.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class DriveMapTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

    QString Path() const { return FDir.filePath("MyServerSettings.ini"); }
    // Opening for writing truncates, so each call replaces the previous settings. The alice
    // section that follows carries a DriveD of its own, which must not be picked up: only the
    // FtpServer section counts.
    void WriteSettings(const QByteArray &serverSection) const
    {
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[FtpServer]\nPort=21\n" + serverSection + "\n[alice]\nDriveD=/not/this\n");
    }
    // Quotes the path so that an empty one, shown as "", stays distinct from no path at all, and
    // failures print readable text.
    static std::string Show(const std::optional<QByteArray> &path)
    {
        return path ? '"' + path->toStdString() + '"' : std::string("<none>");
    }

    QTemporaryDir FDir;
};

TEST_F(DriveMapTest, ToLocal)
{
    // Covers a key in lower case, a folder with a trailing slash, and two unusable values, one
    // relative and one empty. Drives E and F must therefore behave like G, which is not set.
    WriteSettings("DriveC=/srv/ftp\ndrived=/data/\nDriveE=relative/folder\nDriveF=\n");
    TDriveMap const map(Path());
    // A parent segment stops at the drive's folder: C:\a\..\..\b climbs once too often and still
    // gives /srv/ftp/b. Three dots are an ordinary name. After the colon a separator is required
    // unless the path ends there, so C: is accepted and C:dir is not.
    struct
    {
        const char *drivePath;
        const char *local; // nullptr: no local path
    } const cases[] = {
        {"C:\\dir\\file", "/srv/ftp/dir/file"},
        {"c:\\dir\\file", "/srv/ftp/dir/file"},
        {"C:", "/srv/ftp"},
        {"C:\\", "/srv/ftp"},
        {"C:\\dir\\", "/srv/ftp/dir"},
        {"C:/dir/file", "/srv/ftp/dir/file"},
        {"C:\\a\\\\b", "/srv/ftp/a/b"},
        {"C:\\a\\.\\b", "/srv/ftp/a/b"},
        {"C:\\a\\..\\b", "/srv/ftp/b"},
        {"C:\\..\\..\\etc\\passwd", "/srv/ftp/etc/passwd"},
        {"C:\\a\\..\\..\\b", "/srv/ftp/b"},
        {"C:\\...\\x", "/srv/ftp/.../x"},
        {"C:\\VIRTUAL\\*.*", "/srv/ftp/VIRTUAL/*.*"},
        {"D:\\x", "/data/x"},
        {"E:\\x", nullptr},
        {"F:\\x", nullptr},
        {"G:\\x", nullptr},
        {"dir\\file", nullptr},
        {"\\dir", nullptr},
        {"C:dir", nullptr},
        {"1:\\x", nullptr},
        {"C", nullptr},
        {"", nullptr},
    };
    for (auto const &c : cases) {
        auto const expected =
            c.local ? std::optional<QByteArray>(c.local) : std::optional<QByteArray>();
        EXPECT_EQ(Show(map.ToLocal(c.drivePath)), Show(expected)) << "path: " << c.drivePath;
    }
    // The explicit length of 6 keeps the zero byte and the b after it, which a plain literal would
    // lose. Such a path has to be refused, because a system call would take it as ending at the
    // zero and open C:\a instead.
    EXPECT_FALSE(map.ToLocal(QByteArray("C:\\a\0b", 6)));
}

TEST_F(DriveMapTest, DriveCDefaultsToRootAndOtherLettersAreMissing)
{
    // No settings file has been written at this point, so drive C falls back to the root folder.
    TDriveMap const map(Path());
    EXPECT_EQ(Show(map.ToLocal("C:\\dir\\file")), "\"/dir/file\"");
    EXPECT_EQ(Show(map.ToLocal("C:\\")), "\"/\"");
    EXPECT_EQ(Show(map.ToLocal("C:\\..")), "\"/\"");
    EXPECT_EQ(Show(map.ToLocal("D:\\x")), "<none>");
    EXPECT_EQ(Show(map.ToDriveForm("/home/u")), "\"C:\\home\\u\"");
    EXPECT_EQ(Show(map.ToDriveForm("/")), "\"C:\\\"");
}

// A DriveC that is present but empty or relative differs from one that is absent. Falling back to
// the root here would make C:\etc name the machine's own /etc.
TEST_F(DriveMapTest, UnusableDriveCValueMakesTheDriveMissingInsteadOfTheRoot)
{
    for (auto const *value : {"", "relative"}) {
        WriteSettings(QByteArray("DriveC=") + value);
        TDriveMap const map(Path());
        EXPECT_FALSE(map.ToLocal("C:\\etc")) << "DriveC=" << value;
        EXPECT_FALSE(map.ToDriveForm("/etc")) << "DriveC=" << value;
    }
}

TEST_F(DriveMapTest, ToDriveForm)
{
    // D lies inside C, so a path under /srv/ftp/pub fits both drives and the longer folder must
    // win, giving D:\x.
    WriteSettings("DriveC=/srv/ftp\nDriveD=/srv/ftp/pub/\ndrivee=/mnt/e\nDriveX=relative\n");
    TDriveMap const map(Path());
    // Folders match by whole names: /srv/ftp/public belongs to C and not to D, and /srv/ftpx to no
    // drive. Parent segments and doubled slashes are resolved before matching, so /srv/ftp/../etc
    // is outside even though its text begins with C's folder.
    struct
    {
        const char *local;
        const char *drivePath; // nullptr: under no drive
    } const cases[] = {
        {"/srv/ftp/alice", "C:\\alice"},
        {"/srv/ftp/alice/", "C:\\alice"},
        {"/srv/ftp/alice/docs", "C:\\alice\\docs"},
        {"/srv/ftp", "C:\\"},
        {"/srv/ftp/", "C:\\"},
        {"/srv/ftp/pub/x", "D:\\x"},
        {"/srv/ftp/pub", "D:\\"},
        {"/srv/ftp/public", "C:\\public"},
        {"/srv/ftp/a/../pub/x", "D:\\x"},
        {"//srv//ftp//b", "C:\\b"},
        {"/mnt/e/f", "E:\\f"},
        {"/srv/ftpx", nullptr},
        {"/srv/ft", nullptr},
        {"/srv/ftp/../etc", nullptr},
        {"/etc", nullptr},
        {"relative/path", nullptr},
        {"", nullptr},
    };
    for (auto const &c : cases) {
        auto const expected =
            c.drivePath ? std::optional<QByteArray>(c.drivePath) : std::optional<QByteArray>();
        EXPECT_EQ(Show(map.ToDriveForm(c.local)), Show(expected)) << "path: " << c.local;
    }
}

TEST_F(DriveMapTest, RoundTripsThroughBothForms)
{
    WriteSettings("DriveC=/srv/ftp\nDriveD=/data\n");
    TDriveMap const map(Path());
    for (auto const *drivePath : {"C:\\", "C:\\alice", "C:\\alice\\docs\\a.txt", "D:\\", "D:\\x"}) {
        auto const local = map.ToLocal(drivePath);
        ASSERT_TRUE(local) << drivePath;
        EXPECT_EQ(Show(map.ToDriveForm(*local)), Show(QByteArray(drivePath))) << drivePath;
    }
}

TEST_F(DriveMapTest, TheSettingsFileIsReadAtEachCall)
{
    // The map is made before the file exists and is never rebuilt, so each new answer below can
    // only come from reading the file again.
    TDriveMap const map(Path());
    EXPECT_EQ(Show(map.ToLocal("C:\\a")), "\"/a\"");
    WriteSettings("DriveC=/srv/ftp");
    EXPECT_EQ(Show(map.ToLocal("C:\\a")), "\"/srv/ftp/a\"");
    WriteSettings("DriveC=/other");
    EXPECT_EQ(Show(map.ToLocal("C:\\a")), "\"/other/a\"");
}

} // namespace
