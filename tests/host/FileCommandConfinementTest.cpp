/*
 * Runs file commands through a real client connection against a drive folder on disk and compares
 * both the replies and the disk. Start lays out the same tree for each test and chooses the
 * confinement setting; Snapshot then records the tree so that two moments can be compared. One
 * table of commands that reach outside the home serves twice: confined, where each must get its
 * exact refusal, and with the home as root, where the same paths can only land inside the home.
 */
#include "HostFixture.h"

#include <QDirIterator>

namespace {

// anna holds every right and lives in C:\home\anna; her neighbours' folders and the rest of
// drive C lie outside. Each command that names a path outside must be refused with its own
// refusal reply and leave the disk exactly as it was.
class FileCommandConfinementTest : public HostFixture
{
protected:
    // The text goes into the settings as it stands, so a caller can add a further key after a line
    // break. Each file's content is its own relative path, which makes a moved or overwritten file
    // show up in a snapshot and fixes the sizes that SIZE must report.
    void Start(const QByteArray &confine)
    {
        // A fatal assertion only returns from the helper it stands in. The wrapper makes this
        // method return as well, and the tests wrap Start for the same reason.
        ASSERT_NO_FATAL_FAILURE(
            MakeFolders({"home\\anna\\sub", "home\\anna2", "home\\bob\\dir", "other"}));
        for (const char *file :
             {"home/anna/mine.txt", "home/anna2/x.txt", "home/bob/theirs.txt", "other/o.txt"})
            ASSERT_NO_FATAL_FAILURE(WriteDriveFile(file, file));
        ASSERT_NO_FATAL_FAILURE(StartHost(
            BaseSettings("ConfineToHome=" + confine + "\n",
                         "[anna]\nHomeDir=C:\\home\\anna\nPassword=pw\nWrite=1\nDelete=1\n"
                         "MkDir=1\n")));
    }

    void WriteDriveFile(const QString &relative, const QByteArray &bytes) const
    {
        QFile file(DriveC + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << relative.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // Every entry below drive C, with the bytes of each file.
    QStringList Snapshot() const
    {
        // A folder is listed with a closing slash and a file with an equals sign and its bytes, as
        // in "/other/" and "/other/o.txt=other/o.txt". A file that cannot be opened is listed like
        // a folder.
        QStringList entries;
        QDirIterator it(DriveC, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            QFile file(info.filePath());
            const QString bytes = info.isDir() || !file.open(QIODevice::ReadOnly)
                                      ? "/"
                                      : "=" + QString::fromLatin1(file.readAll());
            entries << info.filePath().mid(DriveC.size()) + bytes;
        }
        // The directory iterator promises no order, so without sorting two equal trees could
        // compare as different.
        entries.sort();
        return entries;
    }
};

// A command line and the whole reply it must get while the home is confined. The test with the
// home as root reuses the commands but not the replies.
struct TCase
{
    const char *command;
    const char *refusal;
};

// Outside the home by a relative climb, an absolute path, a sibling that extends the home's name,
// a wildcard, a climb through the home, and another drive.
const TCase Outside[] = {
    {"DELE ../bob/theirs.txt", "550 Cannot delete."},
    {"DELE /home/anna2/x.txt", "550 Cannot delete."},
    {"DELE ../anna*/x.txt", "550 Cannot delete."},
    {"DELE /other/*.txt", "550 Cannot delete."},
    {"DELE c:\\home\\anna\\..\\bob\\theirs.txt", "550 Cannot delete."},
    {"DELE D:\\x.txt", "550 Cannot delete."},
    {"RNFR ../bob/theirs.txt", "500 Cannot RNFR."},
    {"RNFR /other/o.txt", "500 Cannot RNFR."},
    {"RNTO ../bob/new.txt", "500 Cannot RNTO."},
    {"RNTO /home/anna2/new.txt", "500 Cannot RNTO."},
    {"MKD ../bob/new", "550 'C:\\home\\bob\\new': can't create directory."},
    {"XMKD /home/anna2/new", "550 'C:\\home\\anna2\\new': can't create directory."},
    {"MKD ../../new", "550 'C:\\new': can't create directory."},
    {"RMD ../bob/dir", "500 Cannot remove directory."},
    {"XRMD /home/bob/d*", "500 Cannot remove directory."},
    {"RMD ..", "500 Cannot remove directory."},
    {"SIZE ../bob/theirs.txt", "550 Command failed: Permission denied."},
    {"SIZE /other/*.txt", "550 Command failed: Permission denied."},
    {"MDTM ../bob/theirs.txt", "550 Command failed: Permission denied."},
    {"MDTM /home/anna2/x.txt", "550 Command failed: Permission denied."},
};

} // namespace

TEST_F(FileCommandConfinementTest, CommandsOutsideTheHomeAreRefusedAndChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start("1"));
    // Taken after Start because the running host has made the Temp folder by then; an earlier
    // snapshot would differ by that entry alone.
    const QStringList before = Snapshot();
    TFtpTestClient &client = LoggedInClient("anna", "pw");
    // An accepted RNFR first, so that a refused RNTO would have something to move.
    ASSERT_EQ(client.Command("RNFR mine.txt"), "350 File exists, ready for destination name.");
    for (const auto &c : Outside) {
        EXPECT_EQ(client.Command(c.command), c.refusal) << c.command;
        // The events list must show the refusal too, as a sent line with the client's address.
        EXPECT_TRUE(HasLine("> 127.0.0.1 " + QByteArray(c.refusal))) << c.command;
    }
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(FileCommandConfinementTest, ARefusedRnfrLeavesNothingForTheNextRnto)
{
    ASSERT_NO_FATAL_FAILURE(Start("1"));
    const QStringList before = Snapshot();
    TFtpTestClient &client = LoggedInClient("anna", "pw");
    EXPECT_EQ(client.Command("RNFR ../bob/theirs.txt"), "500 Cannot RNFR.");
    // The target lies inside the home, so confinement does not refuse it. The empty name in the
    // reply shows that no source was remembered from the refused RNFR.
    EXPECT_EQ(client.Command("RNTO stolen.txt"), "550 '': no such file or directory.");
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(FileCommandConfinementTest, InsideTheHomeEveryCommandWorks)
{
    ASSERT_NO_FATAL_FAILURE(Start("1"));
    TFtpTestClient &client = LoggedInClient("anna", "pw");
    // The content of mine.txt is "home/anna/mine.txt", which is 18 bytes.
    EXPECT_EQ(client.Command("SIZE mine.txt"), "213 18");
    EXPECT_EQ(client.Command("MDTM /home/anna/mine.txt").left(4), "213 ");
    EXPECT_EQ(client.Command("RNFR mine.txt"), "350 File exists, ready for destination name.");
    // The steps build on each other: the file moves into sub, is deleted there through a path that
    // climbs and returns, and only then is sub empty and can be removed.
    EXPECT_EQ(client.Command("RNTO sub/moved.txt"),
              "250 File 'C:\\home\\anna\\mine.txt' renamed to 'C:\\home\\anna\\sub\\moved.txt'.");
    EXPECT_EQ(client.Command("MKD new"), "257 'C:\\home\\anna\\new': directory created.");
    EXPECT_EQ(client.Command("RMD new"), "250 'C:\\home\\anna\\new': directory removed.");
    EXPECT_EQ(client.Command("DELE sub/../sub/moved.txt"),
              "250 File 'C:\\home\\anna\\sub\\moved.txt' deleted.");
    EXPECT_EQ(client.Command("RMD sub"), "250 'C:\\home\\anna\\sub': directory removed.");
    // What is left of anna's tree is her home folder itself, while the neighbours' entries still
    // hold their first bytes.
    EXPECT_EQ(Snapshot(), QStringList({"/Temp/", "/home/", "/home/anna/", "/home/anna2/",
                                       "/home/anna2/x.txt=home/anna2/x.txt", "/home/bob/",
                                       "/home/bob/dir/", "/home/bob/theirs.txt=home/bob/theirs.txt",
                                       "/other/", "/other/o.txt=other/o.txt"}));
}

TEST_F(FileCommandConfinementTest, WithoutConfinementTheSameCommandsReachOutside)
{
    ASSERT_NO_FATAL_FAILURE(Start("0"));
    TFtpTestClient &client = LoggedInClient("anna", "pw");
    // The content "home/bob/theirs.txt" is 19 bytes, so the size proves that the neighbour's file
    // was reached.
    EXPECT_EQ(client.Command("SIZE ../bob/theirs.txt"), "213 19");
    EXPECT_EQ(client.Command("MDTM /home/anna2/x.txt").left(4), "213 ");
    EXPECT_EQ(client.Command("RNFR /other/o.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(client.Command("RNTO ../bob/o.txt"),
              "250 File 'C:\\other\\o.txt' renamed to 'C:\\home\\bob\\o.txt'.");
    EXPECT_EQ(client.Command("MKD ../bob/new"), "257 'C:\\home\\bob\\new': directory created.");
    EXPECT_EQ(client.Command("RMD ../bob/new"), "250 'C:\\home\\bob\\new': directory removed.");
    EXPECT_EQ(client.Command("DELE ../bob/theirs.txt"),
              "250 File 'C:\\home\\bob\\theirs.txt' deleted.");
    EXPECT_FALSE(QFileInfo::exists(DriveC + "/home/bob/theirs.txt"));
    EXPECT_TRUE(QFileInfo::exists(DriveC + "/home/bob/o.txt"));
}

TEST_F(FileCommandConfinementTest, WithTheHomeAsRootNothingOutsideCanBeNamedEvenUnconfined)
{
    // The line break in the argument adds HomeAsRoot=1 as a second key, with confinement itself
    // switched off.
    ASSERT_NO_FATAL_FAILURE(Start("0\nHomeAsRoot=1"));
    const auto outsideHome = [this] {
        QStringList entries = Snapshot();
        // The closing slash matters: it drops the home and what lies below it but keeps
        // "/home/anna2/". Entries in the home are left out because some of these commands may
        // rightly succeed there, such as MKD ../../new, which becomes a folder in the home.
        entries.removeIf([](const QString &entry) { return entry.startsWith("/home/anna/"); });
        return entries;
    };
    const QStringList before = outsideHome();
    TFtpTestClient &client = LoggedInClient("anna", "pw");
    ASSERT_EQ(client.Command("RNFR mine.txt"), "350 File exists, ready for destination name.");
    // Only a 250 reply, given for a finished delete, rename or folder removal, is ruled out. A 257
    // for a folder made inside the home may pass, and the snapshot below settles that nothing
    // outside changed.
    for (const auto &c : Outside)
        EXPECT_NE(client.Command(c.command).left(4), "250 ") << c.command;
    // A climb above the root stops at the root, so ../bob/theirs.txt becomes /bob/theirs.txt,
    // looked up inside the home. The reply names this path and not the one on the drive.
    EXPECT_EQ(client.Command("DELE ../bob/theirs.txt"),
              "550 '/bob/theirs.txt': no such file or directory.");
    EXPECT_EQ(client.Command("DELE D:\\x.txt"), "501 Syntax error in parameter.");
    EXPECT_EQ(client.Command("SIZE ../../../home/anna2/x.txt"),
              "550 Command failed: File not found.");
    EXPECT_EQ(client.Command("CWD /.."), "250 CWD command successful. \"/\" is current directory.");
    EXPECT_EQ(outsideHome(), before);
    // The events list keeps the command lines as sent.
    EXPECT_TRUE(HasLine("< 127.0.0.1 DELE ../bob/theirs.txt"));
}
