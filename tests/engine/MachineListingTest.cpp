/*
 * Checks the machine-readable listings MLSD and MLST: first the facts line by itself, through
 * FormatFactsLine on an unconnected control socket, then both commands over the wire. MLSD sends
 * its lines on a data connection, while MLST answers on the control connection, so the helpers
 * Names and Mlst pick the results apart differently. The facts depend on state kept per client,
 * namely its rights and the selection made with OPTS MLST. The later tests add a host that
 * confines a client to its home, by refusing paths or by making the home its root.
 */
#include "FtpSrvT.h"
#include "TransferFixture.h"

#include <algorithm>

#include <utime.h>

namespace {

using MachineListingTest = TransferFixture;

// Marked as UTC, because the modify fact is given in UTC; the expected digits then hold in
// whatever time zone the test runs.
QDateTime Utc(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

// To be called after the last write to the path, which would renew the time, and inside
// ASSERT_NO_FATAL_FAILURE, since a failed assertion here returns to the caller.
void SetModified(const QString &path, const QDateTime &when)
{
    utimbuf times{};
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

// Lines keep their CR, as the split is at LF; the empty piece after the last LF is removed.
QList<QByteArray> SortedLines(const QByteArray &listing)
{
    QList<QByteArray> lines = listing.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The name at the end of each MLSD line, sorted.
QList<QByteArray> Names(const QByteArray &listing)
{
    QList<QByteArray> names;
    for (QByteArray line : SortedLines(listing)) {
        // Drops the CR and cuts at the first blank. The facts contain no blank, so a name with
        // blanks of its own stays whole: "type=dir; sub" gives "sub".
        line.chop(1);
        names.append(line.mid(line.indexOf(' ') + 1));
    }
    // The first sort went by the facts in front, so the names need one of their own.
    std::sort(names.begin(), names.end());
    return names;
}

// The three lines of an MLST reply: "250-Listing ...", the facts line, "250 End".
QList<QByteArray> Mlst(TFtpTestClient &client, const QByteArray &command)
{
    QList<QByteArray> lines = {client.Command(command)};
    // A refusal is a single line, and reading on would wait for lines that do not come. Callers
    // that take element 1 therefore count on success.
    if (lines.first().startsWith("250-")) {
        lines.append(client.ReadLine());
        lines.append(client.ReadLine());
    }
    return lines;
}

} // namespace

TEST(FormatFactsLineTest, ShowsTheSelectedFactsOfEachEntry)
{
    const QDateTime written = Utc(2001, 3, 5, 14, 7, 9);
    struct
    {
        const char *name;
        qint64 size;
        quint32 attr;
        // Empty braces give the defaults, which show every permission. Of the three values, the
        // first brings c and f on a directory, the second d on a file and the third m on a
        // directory.
        TFtpRights rights;
        // Bits of the facts to show. Their order in the line is fixed, and a directory has no size
        // even with mfAll.
        unsigned facts;
        const char *line; // without its CR LF; empty for an entry that is not listed
    } const cases[] = {
        {"a.txt",
         12345,
         faArchive,
         {},
         mfAll,
         "type=file;size=12345;modify=20010305140709;perm=rwafd; a.txt"},
        {"huge.iso",
         5368709120,
         faArchive,
         {},
         mfAll,
         "type=file;size=5368709120;modify=20010305140709;perm=rwafd; huge.iso"},
        {"sub", 0, faDirectory, {}, mfAll, "type=dir;modify=20010305140709;perm=elcfmdp; sub"},
        {".hidden",
         1,
         faArchive | faHidden,
         {},
         mfAll,
         "type=file;size=1;modify=20010305140709;perm=rwafd; .hidden"},
        // Rights decide the perm fact; a read-only file is written and deleted by nobody.
        {"ro.txt",
         1,
         faArchive | faReadOnly,
         {},
         mfAll,
         "type=file;size=1;modify=20010305140709;perm=rf; ro.txt"},
        {"a.txt", 1, faArchive, {false, false, false}, mfPerm, "perm=r; a.txt"},
        {"a.txt", 1, faArchive, {false, true, false}, mfPerm, "perm=rd; a.txt"},
        {"sub", 0, faDirectory, {false, false, false}, mfPerm, "perm=el; sub"},
        {"sub", 0, faDirectory, {false, false, true}, mfPerm, "perm=elm; sub"},
        {"sub", 0, faDirectory, {true, false, false}, mfPerm, "perm=elcf; sub"},
        // OPTS MLST selects; with no fact the line is a blank and the name.
        {"a.txt", 7, faArchive, {}, mfType | mfSize, "type=file;size=7; a.txt"},
        {"a b ", 7, faArchive, {}, 0, " a b "},
        {"DISK", 0, faVolumeID, {}, mfAll, ""},
    };
    for (const auto &c : cases) {
        // No connection is needed: the line is built from the client's rights and selected facts
        // and from the entry.
        TFtpCtrlSocket client;
        client.Rights = c.rights;
        client.MlstFacts = c.facts;
        TSearchRec entry;
        entry.Name = c.name;
        entry.Size = c.size;
        entry.Attr = c.attr;
        entry.LastWrite = written;
        const QByteArray expected = *c.line ? QByteArray(c.line) + "\r\n" : QByteArray();
        EXPECT_EQ(TFtpServer::FormatFactsLine(&client, entry), expected) << "line: " << c.line;
    }
}

TEST_F(MachineListingTest, MlsdListsEveryEntryWithExactUtcTimes)
{
    WriteFile("notes.txt", "1234567");
    WriteFile(".hidden", "h");
    ASSERT_TRUE(QDir(Root).mkdir("sub"));
    // Seconds other than zero, such as 59 and 1, show that the time is exact and not cut to the
    // minute as in LIST.
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("notes.txt"), Utc(2001, 1, 9, 8, 3, 59)));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath(".hidden"), Utc(1999, 12, 31, 23, 59, 1)));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("sub"), Utc(2024, 7, 1, 0, 0, 0)));

    // The same listing has to arrive whether the client connects to the server or the server to
    // the client.
    for (const TDataMode mode : {TDataMode::Passive, TDataMode::Active}) {
        const TDownload got = Download("MLSD", mode);
        EXPECT_EQ(got.First, "150 Opening data connection for directory list.") << ModeName(mode);
        EXPECT_EQ(got.Final, "226 File sent ok");
        // Unlike plain LIST, MLSD shows .hidden without being asked to.
        EXPECT_EQ(SortedLines(got.Bytes),
                  (QList<QByteArray>{
                      "type=dir;modify=20240701000000;perm=elcfmdp; sub\r",
                      "type=file;size=1;modify=19991231235901;perm=rwafd; .hidden\r",
                      "type=file;size=7;modify=20010109080359;perm=rwafd; notes.txt\r",
                  }))
            << got.Bytes.toStdString();
    }
}

TEST_F(MachineListingTest, MlsdTakesLikePathsAsListAndRefusesWhatIsNoDirectory)
{
    ASSERT_TRUE(QDir(Root).mkpath("sub/deeper"));
    ASSERT_TRUE(QDir(Root).mkdir("empty"));
    // If "-la" were taken as options, MLSD would list the current directory; the single name x
    // proves that this directory was opened.
    ASSERT_TRUE(QDir(Root).mkdir("-la"));
    WriteFile("sub/inner.txt", "12345");
    WriteFile("sub/.dot", "4");
    WriteFile("notes.txt", "1");
    WriteFile("-la/x", "x");
    struct
    {
        const char *command;
        QList<QByteArray> names;
    } const listed[] = {
        {"MLSD sub", {".dot", "deeper", "inner.txt"}},
        {"MLSD sub/", {".dot", "deeper", "inner.txt"}},
        {"MLSD /sub", {".dot", "deeper", "inner.txt"}},
        {"MLSD sub/*.txt", {"inner.txt"}},
        {"MLSD nosuch*", {}},
        {"MLSD empty", {}},
        // No option words: a name that begins with "-" is a name.
        {"MLSD -la", {"x"}},
    };
    for (const auto &c : listed) {
        const TDownload got = Download(c.command);
        // A wildcard without a match is an empty listing that succeeds, whereas a plain name that
        // does not exist is refused with 550 below.
        EXPECT_EQ(got.Final, "226 File sent ok") << c.command;
        EXPECT_EQ(Names(got.Bytes), c.names) << c.command << ":\n" << got.Bytes.toStdString();
    }

    // Refused before any data connection is used; the client keeps its session.
    struct
    {
        const char *command;
        const char *reply;
    } const refused[] = {
        {"MLSD notes.txt", "501 'notes.txt' is not a directory."},
        {"MLSD sub/inner.txt", "501 'sub/inner.txt' is not a directory."},
        {"MLSD nosuch", "550 'nosuch': no such file or directory."},
        {"MLSD C:/nosuch/", "550 'C:/nosuch/': no such file or directory."},
    };
    // The refusal is the first reply, so no 150 came before it. An existing file gives 501, a
    // missing path 550.
    for (const auto &c : refused)
        EXPECT_EQ(Control->Command(c.command), c.reply) << c.command;
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    // A full transfer afterwards shows that the refusals left nothing behind that blocks the next
    // data connection.
    EXPECT_EQ(Download("NLST").Final, "226 File sent ok");
}

TEST_F(MachineListingTest, MlstDescribesOneEntryTakenLiterally)
{
    WriteFile("data.bin", "0123456789");
    WriteFile("star*", "a file named with a wildcard");
    ASSERT_TRUE(QDir(Root).mkdir("sub"));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("data.bin"), Utc(2010, 6, 30, 12, 0, 5)));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("sub"), Utc(2010, 6, 30, 12, 0, 6)));
    // Makes "../data.bin" a path relative to C:/sub/. The first line of the reply repeats the
    // argument as typed, while the facts line carries the full path C:/data.bin.
    ASSERT_EQ(Control->Command("CWD sub"),
              "250 CWD command successful. \"C:/sub/\" is current directory.");

    EXPECT_EQ(Mlst(*Control, "MLST ../data.bin"),
              (QList<QByteArray>{"250-Listing ../data.bin",
                                 " type=file;size=10;modify=20100630120005;perm=rwafd; C:/data.bin",
                                 "250 End"}));
    // Without an argument MLST describes the current directory itself, not what is in it.
    EXPECT_EQ(
        Mlst(*Control, "MLST"),
        (QList<QByteArray>{"250-Listing C:/sub/",
                           " type=dir;modify=20100630120006;perm=elcfmdp; C:/sub/", "250 End"}));
    // The name is accepted although it contains a wildcard character. Only the last 10 characters,
    // "; C:/star*", are compared, because the file's time was not set.
    EXPECT_EQ(Mlst(*Control, "MLST /star*")[1].right(10), "; C:/star*");
    struct
    {
        const char *command;
        const char *reply;
    } const refused[] = {
        {"MLST /*", "550 '/*': no such file or directory."},
        {"MLST ../*.bin", "550 '../*.bin': no such file or directory."},
        {"MLST nosuch", "550 'nosuch': no such file or directory."},
        {"MLST D:/x", "550 'D:/x': no such file or directory."},
    };
    // As patterns the first two would match files that exist; MLST looks for an entry with exactly
    // that name and finds none.
    for (const auto &c : refused)
        EXPECT_EQ(Control->Command(c.command), c.reply) << c.command;

    // OPTS MLST selects the facts of both commands; unknown names are left out.
    EXPECT_EQ(Control->Command("OPTS MLST size;Type;colour;"), "200 MLST OPTS type;size;");
    EXPECT_EQ(Mlst(*Control, "MLST /data.bin")[1], " type=file;size=10; C:/data.bin");
    EXPECT_EQ(SortedLines(Download("MLSD /").Bytes),
              (QList<QByteArray>{"type=dir; sub\r", "type=file;size=10; data.bin\r",
                                 "type=file;size=28; star*\r"}));
    // An empty selection is valid and switches all facts off. The two blanks in the next reply are
    // the one that begins the facts line and the one that separates the empty facts from the name.
    EXPECT_EQ(Control->Command("OPTS MLST"), "200 MLST OPTS ");
    EXPECT_EQ(Mlst(*Control, "MLST /data.bin")[1], "  C:/data.bin");
    EXPECT_EQ(Control->Command("OPTS MLST modify;perm;"), "200 MLST OPTS modify;perm;");
    EXPECT_EQ(Mlst(*Control, "MLST /data.bin")[1],
              " modify=20100630120005;perm=rwafd; C:/data.bin");
}

TEST_F(MachineListingTest, TheHostConfinesBothAndItsRightsShowAsPerm)
{
    ASSERT_TRUE(QDir(Root).mkpath("home/sub"));
    WriteFile("home/a.txt", "a");
    WriteFile("outside.txt", "o");
    QList<QByteArray> asked;
    // The host is asked for MLSD and MLST alike, and its exception refuses either one with 451.
    Server->OnBuildDirectory = [&](TFtpServer *, TFtpCtrlSocket *client, TFtpString &directory,
                                   bool detailed) {
        asked.append(directory + (detailed ? " detailed" : ""));
        // An empty path means the current directory; otherwise it is resolved against that
        // directory first, so that ".." cannot slip past the comparison with the home.
        const QByteArray listed =
            directory.isEmpty()
                ? client->Directory()
                : QByteArray(TFtpServer::BuildFilePath(client->Directory(), directory));
        if (!IsWithinDirectory(listed, "C:\\home\\"))
            throw FtpServerException("Permission denied");
    };
    Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *client, TFtpString, TFtpString,
                                bool &) {
        client->HomeDir = "C:\\home\\";
        // Allows deletion but neither writing nor making directories, which gives perm=rd on the
        // file and perm=eldp on the directory at the end.
        client->Rights = {false, true, false};
    };
    // Control is already logged in by the fixture; logging in anew runs the handler above and so
    // gives it its home and rights.
    ASSERT_EQ(Control->Command("USER anna"), "331 Password required for anna.");
    ASSERT_EQ(Control->Command("PASS x"), "230 User anna logged in.");
    ASSERT_EQ(Control->Command("CWD /home"),
              "250 CWD command successful. \"C:/home/\" is current directory.");

    EXPECT_EQ(Control->Command("MLSD /"), "451 Failed: Permission denied.");
    EXPECT_EQ(Control->Command("MLSD .."), "451 Failed: Permission denied.");
    EXPECT_EQ(Control->Command("MLST /outside.txt"), "451 Failed: Permission denied.");
    // The host is asked before the file is looked up: a missing path outside the home gets the
    // same 451 as outside.txt, which exists.
    EXPECT_EQ(Control->Command("MLST ../nosuch"), "451 Failed: Permission denied.");
    // MLSD hands over the path as typed, with backslashes, while MLST hands over the resolved one:
    // "../nosuch" from C:/home/ becomes "C:\nosuch". This has to be compared before the MLSD
    // below, which asks the host again.
    EXPECT_EQ(asked, (QList<QByteArray>{"\\ detailed", ".. detailed", "C:\\outside.txt detailed",
                                        "C:\\nosuch detailed"}));

    // These times were not set by the test, so the expected text is made from what the disk
    // reports.
    EXPECT_EQ(
        SortedLines(Download("MLSD").Bytes),
        (QList<QByteArray>{
            "type=dir;modify=" + UtcTimeText(QFileInfo(LocalPath("home/sub")).lastModified()) +
                ";perm=eldp; sub\r",
            "type=file;size=1;modify=" +
                UtcTimeText(QFileInfo(LocalPath("home/a.txt")).lastModified()) +
                ";perm=rd; a.txt\r",
        }));
}

TEST_F(MachineListingTest, WithTheHomeAsRootPathsAreTheClientsOwn)
{
    ASSERT_TRUE(QDir(Root).mkpath("home/sub"));
    WriteFile("home/sub/in.txt", "in");
    WriteFile("outside.txt", "o");
    Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *client, TFtpString, TFtpString,
                                bool &) {
        client->HomeDir = "C:\\home\\";
        // From here "/" stands for C:\home\, and replies name the directory "/sub" instead of
        // "C:/home/sub/".
        client->HomeAsRoot = true;
    };
    ASSERT_EQ(Control->Command("USER anna"), "331 Password required for anna.");
    ASSERT_EQ(Control->Command("PASS x"), "230 User anna logged in.");
    ASSERT_EQ(Control->Command("CWD /sub"),
              "250 CWD command successful. \"/sub\" is current directory.");
    EXPECT_EQ(Mlst(*Control, "MLST")[0], "250-Listing /sub");
    // Takes the text after the last blank, which is the whole path because none of these paths
    // contains a blank.
    EXPECT_EQ(Mlst(*Control, "MLST")[1].split(' ').last(), "/sub");
    EXPECT_EQ(Mlst(*Control, "MLST in.txt")[1].split(' ').last(), "/sub/in.txt");
    EXPECT_EQ(Mlst(*Control, "MLST /")[1].split(' ').last(), "/");
    // Nothing above the home can be named: ".." stops at "/".
    EXPECT_EQ(Control->Command("MLST /../outside.txt"),
              "550 '/../outside.txt': no such file or directory.");
    // A drive letter is no part of the client's view, so it is refused as a syntax error before
    // the disk is searched.
    EXPECT_EQ(Control->Command("MLST C:/outside.txt"), "501 Syntax error in parameter.");
    EXPECT_EQ(Control->Command("MLSD C:/"), "501 Syntax error in parameter.");
    // Listing the home, with sub as its one entry, shows that two steps up from "/" are still "/".
    EXPECT_EQ(Names(Download("MLSD /../..").Bytes), (QList<QByteArray>{"sub"}));
    EXPECT_EQ(Names(Download("MLSD").Bytes), (QList<QByteArray>{"in.txt"}));
}

TEST_F(MachineListingTest, NeitherWorksBeforeLogIn)
{
    // A new connection is needed because Control has already been logged in.
    TFtpTestClient &fresh = NewClient();
    EXPECT_EQ(fresh.Command("MLSD"), "530 Please login with USER and PASS.");
    EXPECT_EQ(fresh.Command("MLST"), "530 Please login with USER and PASS.");
}
