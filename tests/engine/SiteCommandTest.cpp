/*
 * Sends SITE CHMOD, HELP, STAT and ALLO over real control connections and compares the replies
 * word for word. The permission tests also read the mode back from the disk, so a success reply
 * without a change fails, and so does a refusal that changed something. Control is already logged
 * in, while NewClient gives a connection that is not, which is how the tests tell commands open to
 * anyone from those that need a log-in.
 */
#include "TransferFixture.h"

namespace {

using SiteCommandTest = TransferFixture;

// Returns -1 for a path that cannot be read, which no expected mode equals, so a missing file
// shows up as a failed comparison.
int ModeOf(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // The mask drops the file type but keeps the set-id and sticky bits: st_mode 0100640 gives
    // 0640, while a wrongly accepted 4755 would show as 04755.
    return int(status.st_mode & 07777);
}

// The lines of a multi-line reply, its final line included.
QList<QByteArray> Reply(TFtpTestClient &client, const QByteArray &command, const QByteArray &end)
{
    QList<QByteArray> lines = {client.Command(command)};
    // Only the closing line has a space after the code, so "214-The" does not end the loop and
    // "214 Help OK." does. The bound of 50 ends a reply that never closes; the caller then finds
    // the wrong last line.
    for (int i = 0; i < 50 && !lines.last().startsWith(end + ' '); ++i)
        lines.append(client.ReadLine());
    return lines;
}

} // namespace

TEST_F(SiteCommandTest, SiteChmodSetsPermissionBitsOnly)
{
    WriteFile("a.txt", "a");
    ASSERT_TRUE(QDir(Root).mkdir("sub"));
    // Starts the file at 0600 whatever the umask, a mode no row below expects, so the first row
    // can pass only by a real change.
    ASSERT_TRUE(QFile::setPermissions(LocalPath("a.txt"), QFile::ReadOwner | QFile::WriteOwner));
    struct
    {
        const char *command;
        const char *reply;
        const char *file;
        int mode; // the file's mode afterwards
    } const cases[] = {
        {"SITE CHMOD 644 a.txt", "200 SITE CHMOD command successful.", "a.txt", 0644},
        {"site chmod 0755 /a.txt", "200 SITE CHMOD command successful.", "a.txt", 0755},
        {"SITE CHMOD 700 sub", "200 SITE CHMOD command successful.", "sub", 0700},
        {"SITE CHMOD 750 sub/", "200 SITE CHMOD command successful.", "sub", 0750},
        {"SITE CHMOD 0 a.txt", "200 SITE CHMOD command successful.", "a.txt", 0},
        {"SITE CHMOD 640   a.txt", "200 SITE CHMOD command successful.", "a.txt", 0640},
        {"SITE CHMOD 000640 a.txt", "200 SITE CHMOD command successful.", "a.txt", 0640},
        // Set-id and sticky bits, and anything that is not plain octal, change nothing.
        {"SITE CHMOD 7777 a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD 4755 a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD 1777 sub", "501 Invalid SITE CHMOD mode.", "sub", 0750},
        {"SITE CHMOD -1 a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD 0x1ff a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD 8 a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD u+x a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD 644", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD a.txt", "501 Invalid SITE CHMOD mode.", "a.txt", 0640},
        {"SITE CHMOD 644 nosuch", "550 'nosuch': no such file or directory.", "a.txt", 0640},
        {"SITE CHMOD 644 a*", "550 'a*': no such file or directory.", "a.txt", 0640},
        {"SITE UMASK 022", "500 'SITE UMASK': command not understood.", "a.txt", 0640},
        {"SITE", "500 'SITE ': command not understood.", "a.txt", 0640},
    };
    // The rows share their files and must run in this order. A refused row expects the mode the
    // last successful one left: 0640 on a.txt after "000640", 0750 on sub after "sub/".
    for (const auto &c : cases) {
        EXPECT_EQ(Control->Command(c.command), c.reply) << c.command;
        EXPECT_EQ(ModeOf(LocalPath(c.file)), c.mode) << c.command;
    }
    // A surplus reply line from any row would be read here in place of NOOP's own answer.
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(SiteCommandTest, SiteChmodAsksAsUploadsDo)
{
    WriteFile("a.txt", "a");
    ASSERT_TRUE(QFile::setPermissions(LocalPath("a.txt"), QFile::ReadOwner | QFile::WriteOwner));
    QList<QByteArray> asked;
    // Records each path the server asks about and refuses a.txt alone, so nosuch gets permission
    // and reaches the check that the file exists.
    Server->OnValidatePut = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &allowed) {
        asked.append(path);
        allowed = path != "C:\\a.txt";
    };
    EXPECT_EQ(Control->Command("SITE CHMOD 644 a.txt"), "501 Permission Denied");
    EXPECT_EQ(ModeOf(LocalPath("a.txt")), 0600);
    EXPECT_EQ(Control->Command("SITE CHMOD 644 nosuch"),
              "550 'nosuch': no such file or directory.");
    // The hook sees full paths in drive-letter form, and it was asked about nosuch even though
    // that file does not exist.
    EXPECT_EQ(asked, (QList<QByteArray>{"C:\\a.txt", "C:\\nosuch"}));

    TFtpTestClient &fresh = NewClient();
    EXPECT_EQ(fresh.Command("SITE CHMOD 644 a.txt"), "530 Please login with USER and PASS.");
    // Still two: the connection without a log-in was turned away before the hook was asked.
    EXPECT_EQ(asked.size(), 2);
}

TEST_F(SiteCommandTest, HelpListsTheCommandTableInAnyState)
{
    TFtpTestClient &fresh = NewClient();
    // The argument must make no difference to the answer, even when it looks like a printf format.
    for (const QByteArray command : {"HELP", "HELP STOR", "help site chmod", "HELP %s %s"}) {
        const QList<QByteArray> lines = Reply(fresh, command, "214");
        // An opening line, at least one line of keywords and the closing line. With three lines,
        // mid(1, 1) below takes just the middle one.
        ASSERT_GE(lines.size(), 3) << command.toStdString();
        EXPECT_EQ(lines.first(), "214-The following commands are recognized:");
        EXPECT_EQ(lines.last(), "214 Help OK.");
        QList<QByteArray> keywords;
        for (const QByteArray &line : lines.mid(1, lines.size() - 2)) {
            EXPECT_TRUE(line.startsWith(' ')) << line.toStdString();
            // Removes the indent and collapses runs of spaces, so the split yields no empty
            // keywords.
            keywords += line.simplified().split(' ');
        }
        QList<QByteArray> table;
        for (int i = 0; i < Server->CommandTableCount; ++i) {
            // OVER is the one table entry that HELP is expected to leave out. The lists are
            // compared in order, so HELP must follow the table's order too.
            if (Server->CommandTable[i].Keyword != "OVER")
                table.append(Server->CommandTable[i].Keyword);
        }
        EXPECT_EQ(keywords, table) << command.toStdString();
        EXPECT_TRUE(keywords.contains("MLSD") && keywords.contains("SITE"))
            << command.toStdString();
    }
    EXPECT_EQ(fresh.Command("USER anna"), "331 Password required for anna.");
}

TEST_F(SiteCommandTest, StatShowsTheSessionAndAlloIsIgnored)
{
    const QList<QByteArray> active = Reply(*Control, "STAT", "211");
    EXPECT_EQ(active, (QList<QByteArray>{"211-Orvel FTP Server status:",
                                         " Connected from 127.0.0.1", " Logged in as anna",
                                         " TYPE: I, every type transfers the bytes unchanged",
                                         " Data connections: active", "211 End of status."}));
    ASSERT_NE(Pasv(*Control), 0);
    // Index 4 is the "Data connections" line of the six-line reply above; PASV alone, without a
    // transfer, switches it.
    EXPECT_EQ(Reply(*Control, "STAT", "211")[4], " Data connections: passive");
    EXPECT_EQ(Control->Command("STAT /"), "504 Command not implemented for that parameter.");
    EXPECT_EQ(Control->Command("ALLO 1000"), "202 ALLO command ignored.");
    EXPECT_EQ(Control->Command("ALLO"), "202 ALLO command ignored.");

    TFtpTestClient &fresh = NewClient();
    EXPECT_EQ(fresh.Command("STAT"), "530 Please login with USER and PASS.");
    EXPECT_EQ(fresh.Command("ALLO 10"), "530 Please login with USER and PASS.");
}
