/*
 * Drives the FTP engine's file commands through a test client against a real directory tree, and
 * checks both the exact reply and what happened on disk. A test takes a snapshot of the tree,
 * sends its commands, and then compares a second snapshot with the first one adjusted by the
 * entries that should have gone or appeared. Drive C is mapped to a temporary folder by a settings
 * file, so C:\FTP\a.txt in a reply is FTP/a.txt below Root. Home is read at log-in, so a test that
 * changes it must do so before it asks for a client.
 */
#include "EngineFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The reply as a standard string, so that a failure prints it as text.
std::string Reply(TFtpTestClient &client, const QByteArray &command)
{
    return client.Command(command).toStdString();
}

// Sets a time zone for the life of the object and puts the old one back after.
class TTimeZoneGuard
{
public:
    // Both members read the variable in the initializer list, before the body overwrites it.
    explicit TTimeZoneGuard(const char *zone)
        : FHad(qEnvironmentVariableIsSet("TZ"))
        , FOld(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        // Changing the variable is not enough, because localtime_r need not look at TZ again;
        // tzset loads the new rules. The zone belongs to the whole process, so it also holds for
        // the engine, which runs in it.
        tzset();
    }
    ~TTimeZoneGuard()
    {
        if (FHad)
            qputenv("TZ", FOld);
        else
            qunsetenv("TZ");
        tzset();
    }
    // A copy would put the old zone back when it dies, while the first object still relies on the
    // new one.
    TTimeZoneGuard(const TTimeZoneGuard &) = delete;
    TTimeZoneGuard &operator=(const TTimeZoneGuard &) = delete;

private:
    // Kept beside FOld because qgetenv returns an empty array both for an unset variable and for
    // one set to nothing. The destructor has to unset the first and restore the second.
    bool FHad;
    QByteArray FOld;
};

// The engine alone over a drive C in a temporary folder; every client logs in to Home. The
// standard tree below C:\FTP\ holds files, a hidden file, a read-only file, a FIFO (a directory
// entry that is neither file nor directory), a name with blanks, and directories full, empty and
// hidden; C:\other\ lies beside it.
class FileCommandTest : public EngineFixture
{
protected:
    // Given in UTC and with a fraction of a second, so that MDTM for a.txt has one right answer,
    // 20010305130722.250, in whatever zone the test runs.
    static inline const QDateTime KnownTime =
        QDateTime::fromString("2001-03-05T13:07:22.250Z", Qt::ISODateWithMs);

    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_TRUE(Dir.isValid());
        Root = Dir.filePath("c");
        const QString settings = Dir.filePath("settings.ini");
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[FtpServer]\nDriveC=" + QFile::encodeName(Root) + "\n");
        // Closed before the path goes to TFileSystem, so that the section is in the file and no
        // longer in the buffer of QFile.
        file.close();
        Server->FileSystem = TFileSystem(settings);
        // The lambda holds this and not a copy of Home, so each log-in gets the value Home has at
        // that moment. The bool is left as it comes, and the log-in then succeeds with any name
        // and password.
        Server->OnAuthenticate = [this](TFtpServer *, TFtpCtrlSocket *client, TFtpString,
                                        TFtpString, bool &) { client->HomeDir = Home; };
        // A failed ASSERT leaves just the function it stands in. The wrapper makes SetUp stop as
        // well, instead of going on with half a tree.
        ASSERT_NO_FATAL_FAILURE(BuildTree());
    }

    void TearDown() override
    {
        EngineFixture::TearDown();
        // Give back write access to anything a test locked, so the folder can go.
        QDirIterator it(Root, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        // Directories are enough: removing an entry takes write permission on the directory that
        // holds it, not on the file, so ro.txt can stay at 0444. Dir deletes the folder in its
        // destructor, which runs after TearDown.
        while (it.hasNext())
            ::chmod(QFile::encodeName(it.next()).constData(), 0755);
    }

    // Takes a path below drive C with forward slashes, for example FTP/sub for what a client calls
    // C:\FTP\sub.
    QString Local(const QString &relative) const { return Root + "/" + relative; }

    // Replaces the content of an existing file. The parent directory must be there already, since
    // open creates no folders. Without a valid time the file keeps the moment of writing as its
    // modification time.
    void Write(const QString &relative, const QByteArray &bytes,
               const QDateTime &time = QDateTime()) const
    {
        QFile file(Local(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            << relative.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
        // Written out first, or the close would write the bytes and the time after the one set.
        ASSERT_TRUE(file.flush());
        if (time.isValid()) {
            ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
        }
    }

    std::string Read(const QString &relative) const
    {
        QFile file(Local(relative));
        // A file that can't be opened gives a text of its own, so it can't pass for an empty file
        // in a comparison.
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<missing>";
    }

    void MakeDirs(std::initializer_list<const char *> relatives) const
    {
        // mkpath creates missing parents too and accepts a directory that exists, so FTP/sub is
        // enough to make Root and FTP.
        for (const char *relative : relatives)
            ASSERT_TRUE(QDir().mkpath(Local(relative))) << relative;
    }

    void BuildTree() const
    {
        // What counts is that nothing is left at Root; a false from the removal still passes if
        // the folder is not there. Leftovers would break the steps below: mkfifo fails on an
        // existing name, and a ro.txt from the last build could not be opened for writing by an
        // ordinary user.
        ASSERT_TRUE(QDir(Root).removeRecursively() || !QFileInfo::exists(Root));
        ASSERT_NO_FATAL_FAILURE(MakeDirs({"FTP/sub", "FTP/empty", "FTP/.hiddendir", "other"}));
        // The length and the repeated letter identify this file later: SIZE must answer 5000, and
        // the tests that move it read the same 5000 letters at the new place.
        ASSERT_NO_FATAL_FAILURE(Write("FTP/a.txt", QByteArray(5000, 'a'), KnownTime));
        ASSERT_NO_FATAL_FAILURE(Write("FTP/b.txt", "bee"));
        ASSERT_NO_FATAL_FAILURE(Write("FTP/my file.txt", "blank"));
        ASSERT_NO_FATAL_FAILURE(Write("FTP/.hidden", "hidden!"));
        ASSERT_NO_FATAL_FAILURE(Write("FTP/ro.txt", "lock"));
        // Locked after it was written, because the mode would refuse the open in Write.
        ASSERT_EQ(::chmod(QFile::encodeName(Local("FTP/ro.txt")).constData(), 0444), 0);
        ASSERT_EQ(::mkfifo(QFile::encodeName(Local("FTP/fifo")).constData(), 0644), 0);
        ASSERT_NO_FATAL_FAILURE(Write("FTP/sub/inner.txt", "inner"));
        ASSERT_NO_FATAL_FAILURE(Write("other/x.txt", "x"));
    }

    // Every entry below drive C with its size, directories marked by a closing "/".
    QMap<QString, qint64> Snapshot() const
    {
        // Keys are paths relative to Root, so they compare without the name of the temporary
        // folder. The System filter below is needed for the FIFO, which QDir leaves out of a plain
        // listing on Unix.
        QMap<QString, qint64> entries;
        QDirIterator it(Root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            const QString relative = QDir(Root).relativeFilePath(info.filePath());
            // Directories get -1, which no file size can be. Their real size depends on the file
            // system and may change when an entry comes or goes, which would show up as a false
            // difference.
            if (info.isDir())
                entries.insert(relative + "/", -1);
            else
                entries.insert(relative, info.size());
        }
        return entries;
    }

    // Turns a snapshot into text with one entry a line, such as "FTP/b.txt=3" for a file and
    // "FTP/sub/" for a directory. QMap iterates in key order, so equal snapshots give equal texts
    // and a failure shows the lines that differ.
    static std::string Describe(const QMap<QString, qint64> &entries)
    {
        std::string text;
        for (auto it = entries.begin(); it != entries.end(); ++it)
            text += it.key().toStdString() +
                    (it.value() < 0 ? "" : "=" + std::to_string(it.value())) + "\n";
        return text;
    }

    // The tree is as before except that the comma-separated entries of gone are missing and those
    // of made have appeared.
    void ExpectChanges(const QMap<QString, qint64> &before, const char *gone, const char *made,
                       const std::string &context) const
    {
        // Entries of gone are taken out of the old snapshot and entries of made out of the new
        // one; the rest must be equal, sizes included. For MKD new, FTP/new/ is removed from
        // after, and what remains must be the old tree. The size of a made entry is not compared,
        // so tests that care about its content read the file.
        QMap<QString, qint64> expected = before;
        QMap<QString, qint64> after = Snapshot();
        // An empty list gives no parts and so means "nothing changed". The comma is the separator
        // because blanks occur in the names.
        for (const QString &entry : QString(gone).split(',', Qt::SkipEmptyParts)) {
            // Removing a key that is absent does nothing, so without this check a misspelt name in
            // a test table would be reported as a mere difference in the trees.
            EXPECT_TRUE(expected.contains(entry)) << context << ": " << entry.toStdString();
            expected.remove(entry);
        }
        for (const QString &entry : QString(made).split(',', Qt::SkipEmptyParts)) {
            EXPECT_TRUE(after.contains(entry)) << context << ": not made " << entry.toStdString();
            after.remove(entry);
        }
        EXPECT_EQ(Describe(after), Describe(expected)) << context;
    }

    // Owns the folder on disk, which goes when the fixture object is destroyed.
    QTemporaryDir Dir;
    QString Root;
    // Ends in a backslash, and names are appended to it directly: a.txt becomes C:\FTP\a.txt.
    // Change it before the log-in of the client that should have it.
    QByteArray Home = "C:\\FTP\\";
};

struct TExchange
{
    const char *command;
    const char *reply;
};

// Sends the commands in order over one session, so state such as the name accepted by RNFR carries
// over from one line to the next. A wrong reply is reported and the sequence goes on.
void Expect(TFtpTestClient &client, std::initializer_list<TExchange> exchanges)
{
    for (const auto &e : exchanges)
        EXPECT_EQ(Reply(client, e.command), e.reply) << "command: " << e.command;
}

} // namespace

// The rows also pin the order of checks. RNTO b.txt answers 553 with no RNFR before it, so the
// target is tested before the source; RNTO new.txt passes that test and then fails on the empty
// source name. A path that can't be resolved gives a plain 501 in DELE and RMD, whereas MKD puts
// the error text where the path would stand.
TEST_F(FileCommandTest, EachCommandAnswersEachOutcomeAndTouchesOnlyWhatItNames)
{
    struct
    {
        const char *command;
        const char *reply;
        // This and the next member list entries in the form Snapshot uses: relative to drive C,
        // with forward slashes and a closing slash for a directory. Two empty strings mean that
        // the tree must stay as it was.
        const char *gone;
        const char *made;
    } const cases[] = {
        {"DELE a.txt", "250 File 'C:\\FTP\\a.txt' deleted.", "FTP/a.txt", ""},
        {"DELE my file.txt", "250 File 'C:\\FTP\\my file.txt' deleted.", "FTP/my file.txt", ""},
        {"DELE .hidden", "250 File 'C:\\FTP\\.hidden' deleted.", "FTP/.hidden", ""},
        {"DELE sub/inner.txt", "250 File 'C:\\FTP\\sub\\inner.txt' deleted.", "FTP/sub/inner.txt",
         ""},
        {"DELE /other/x.txt", "250 File 'C:\\other\\x.txt' deleted.", "other/x.txt", ""},
        {"DELE", "501 Syntax error in parameter.", "", ""},
        {"DELE none.txt", "550 'C:\\FTP\\none.txt': no such file or directory.", "", ""},
        {"DELE sub", "550 'C:\\FTP\\sub': no such file or directory.", "", ""},
        {"DELE empty/", "550 'C:\\FTP\\empty\\': no such file or directory.", "", ""},
        {"DELE ro.txt", "450 File 'C:\\FTP\\ro.txt' can't be deleted.", "", ""},
        {"DELE fifo", "450 File 'C:\\FTP\\fifo' can't be deleted.", "", ""},
        {"DELE D:a.txt", "501 No current dir for 'D:'", "", ""},

        {"SIZE a.txt", "213 5000", "", ""},
        {"SIZE my file.txt", "213 5", "", ""},
        {"SIZE .hidden", "213 7", "", ""},
        {"SIZE ro.txt", "213 4", "", ""},
        {"SIZE", "501 Syntax error in parameter.", "", ""},
        {"SIZE none.txt", "550 Command failed: File not found.", "", ""},
        {"SIZE sub", "550 Command failed: File not found.", "", ""},
        {"SIZE fifo", "550 Command failed: File not found.", "", ""},

        {"RNFR a.txt", "350 File exists, ready for destination name.", "", ""},
        {"RNFR .hidden", "350 File exists, ready for destination name.", "", ""},
        {"RNFR", "501 Syntax error is parameter.", "", ""},
        {"RNFR none.txt", "550 'C:\\FTP\\none.txt': no such file or directory.", "", ""},
        {"RNFR sub", "350 File exists, ready for destination name.", "", ""},

        // Without an accepted RNFR there is nothing to rename from.
        {"RNTO", "501 Syntax error in parameter.", "", ""},
        {"RNTO new.txt", "550 '': no such file or directory.", "", ""},
        {"RNTO b.txt", "553 'C:\\FTP\\b.txt': file already exists.", "", ""},

        {"MKD new", "257 'C:\\FTP\\new': directory created.", "", "FTP/new/"},
        {"XMKD new dir", "257 'C:\\FTP\\new dir': directory created.", "", "FTP/new dir/"},
        {"MKD sub/deeper/", "257 'C:\\FTP\\sub\\deeper\\': directory created.", "",
         "FTP/sub/deeper/"},
        {"MKD", "501 Syntax error in parameter.", "", ""},
        {"MKD a.txt", "550 'C:\\FTP\\a.txt': file or directory already exists.", "", ""},
        {"MKD fifo", "550 'C:\\FTP\\fifo': file or directory already exists.", "", ""},
        {"MKD sub", "550 'C:\\FTP\\sub': can't create directory.", "", ""},
        {"MKD .hiddendir", "550 'C:\\FTP\\.hiddendir': can't create directory.", "", ""},
        {"MKD none/new", "550 'C:\\FTP\\none\\new': can't create directory.", "", ""},
        {"MKD D:new", "550 'No current dir for 'D:'': can't create directory.", "", ""},

        {"RMD empty", "250 'C:\\FTP\\empty': directory removed.", "FTP/empty/", ""},
        // The directory test is a search, and a search for a closing separator finds nothing.
        {"XRMD empty/", "550 'C:\\FTP\\empty\\': no such directory.", "", ""},
        {"RMD", "501 Syntax error in parameter.", "", ""},
        {"RMD none", "550 'C:\\FTP\\none': no such directory.", "", ""},
        {"RMD .hiddendir", "550 'C:\\FTP\\.hiddendir': no such directory.", "", ""},
        {"RMD sub", "550 'C:\\FTP\\sub': can't remove directory.", "", ""},
        {"RMD a.txt", "550 'C:\\FTP\\a.txt': can't remove directory.", "", ""},
        {"RMD D:empty", "501 No current dir for 'D:'", "", ""},

        {"MDTM a.txt", "213 20010305130722.250", "", ""},
        {"MDTM", "501 Syntax error in MDTM parameter.", "", ""},
        {"MDTM none.txt", "550 'C:\\FTP\\none.txt': no such file or directory.", "", ""},
        {"MDTM sub", "550 'C:\\FTP\\sub': no such file or directory.", "", ""},
        {"MDTM sub/", "550 'C:\\FTP\\sub\\': no such file or directory.", "", ""},
        // An entry that is no directory but has no file time either.
        {"MDTM fifo", "550 Command failed: Invalid argument to date encode.", "", ""},
    };
    for (const auto &c : cases) {
        // Rows delete, create and remove things that later rows count on, so every row starts from
        // a fresh tree, and the snapshot is taken after the rebuild.
        ASSERT_NO_FATAL_FAILURE(BuildTree());
        const auto before = Snapshot();
        // Asked for anew in each round: the RNTO rows expect that no source name is set, although
        // RNFR rows before them were accepted.
        TFtpTestClient &client = LoggedInClient();
        EXPECT_EQ(Reply(client, c.command), c.reply) << "command: " << c.command;
        ExpectChanges(before, c.gone, c.made, c.command);
    }
}

// DELE without a parameter is in the list because it would get 501 from a logged-in client. The
// 530 shows that the log-in check comes before the parameter check.
TEST_F(FileCommandTest, BeforeLogInEveryFileCommandAnswers530AndDoesNothing)
{
    const auto before = Snapshot();
    TFtpTestClient &client = NewClient();
    for (const char *command : {"DELE a.txt", "SIZE a.txt", "RNFR a.txt", "RNTO c.txt", "MKD new",
                                "XMKD new", "RMD empty", "XRMD empty", "MDTM a.txt", "DELE"}) {
        EXPECT_EQ(Reply(client, command), "530 Please login with USER and PASS.") << command;
    }
    // Half way through the log-in is not logged in either.
    EXPECT_EQ(Reply(client, "USER anna"), "331 Password required for anna.");
    EXPECT_EQ(Reply(client, "RNFR a.txt"), "530 Please login with USER and PASS.");
    EXPECT_EQ(Reply(client, "PASS secret"), "230 User anna logged in.");
    // The refused RNFR left nothing to rename from.
    EXPECT_EQ(Reply(client, "RNTO c.txt"), "550 '': no such file or directory.");
    ExpectChanges(before, "", "", "before log-in");
}

TEST_F(FileCommandTest, HostRefusalsComeBeforeTheParameterCheckAndChangeNothing)
{
    QList<QByteArray> seen;
    // Records the path it is given and refuses. It suits the callbacks that take the path by
    // reference; the one for creating directories takes it by value and needs its own lambda
    // below.
    const auto refuse = [&seen](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &allowed) {
        seen << path;
        allowed = false;
    };
    Server->OnValidateDele = refuse;
    Server->OnValidateRnFr = refuse;
    Server->OnValidateRnTo = refuse;
    Server->OnValidateRmd = refuse;
    Server->OnValidateSize = refuse;
    Server->OnValidateMdtm = refuse;
    Server->OnMakeDirectory = [&seen](TFtpServer *, TFtpCtrlSocket *, TFtpString path,
                                      bool &allowed) {
        seen << path;
        allowed = false;
    };
    struct
    {
        const char *command;
        const char *reply;
        const char *seenPath;
    } const cases[] = {
        {"DELE a.txt", "550 Cannot delete.", "C:\\FTP\\a.txt"},
        {"DELE", "550 Cannot delete.", "C:\\FTP\\"},
        {"RNFR a.txt", "500 Cannot RNFR.", "C:\\FTP\\a.txt"},
        {"RNFR", "500 Cannot RNFR.", "C:\\FTP\\"},
        {"RNTO c.txt", "500 Cannot RNTO.", "C:\\FTP\\c.txt"},
        {"RNTO", "500 Cannot RNTO.", "C:\\FTP\\"},
        {"MKD new", "550 'C:\\FTP\\new': can't create directory.", "C:\\FTP\\new"},
        {"XMKD", "550 'C:\\FTP\\': can't create directory.", "C:\\FTP\\"},
        {"RMD empty", "500 Cannot remove directory.", "C:\\FTP\\empty"},
        {"XRMD", "500 Cannot remove directory.", "C:\\FTP\\"},
        {"SIZE a.txt", "550 Command failed: Permission denied.", "C:\\FTP\\a.txt"},
        {"SIZE", "550 Command failed: Permission denied.", "C:\\FTP\\"},
        {"MDTM a.txt", "550 Command failed: Permission denied.", "C:\\FTP\\a.txt"},
        {"MDTM", "550 Command failed: Permission denied.", "C:\\FTP\\"},
    };
    const auto before = Snapshot();
    TFtpTestClient &client = LoggedInClient();
    for (const auto &c : cases) {
        seen.clear();
        EXPECT_EQ(Reply(client, c.command), c.reply) << c.command;
        // The join makes the number of calls part of the check: a second call would show as two
        // paths with a bar between them, and no call as an empty text.
        EXPECT_EQ(seen.join('|').toStdString(), c.seenPath) << c.command;
    }
    ExpectChanges(before, "", "", "refused");
}

TEST_F(FileCommandTest, HostMayRedirectTheCommandToAnotherPath)
{
    // The path comes by reference, so what the callback writes there is what the command acts on
    // and what its reply names. The bool is left alone, which lets the command go ahead.
    Server->OnValidateDele = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &) {
        path = "C:\\FTP\\b.txt";
    };
    Server->OnValidateRnTo = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &) {
        path = "C:\\other\\moved.txt";
    };
    const auto before = Snapshot();
    TFtpTestClient &client = LoggedInClient();
    Expect(client,
           {
               {"DELE a.txt", "250 File 'C:\\FTP\\b.txt' deleted."},
               {"RNFR a.txt", "350 File exists, ready for destination name."},
               {"RNTO c.txt", "250 File 'C:\\FTP\\a.txt' renamed to 'C:\\other\\moved.txt'."},
           });
    // The DELE that named a.txt removed b.txt, so a.txt was still there to be renamed. No callback
    // is set for RNFR, so the source stays as the client gave it.
    ExpectChanges(before, "FTP/b.txt,FTP/a.txt", "other/moved.txt", "redirected");
    EXPECT_EQ(Read("other/moved.txt"), std::string(5000, 'a'));
}

TEST_F(FileCommandTest, WildcardsNeverActOnMoreThanOneNamedFile)
{
    ASSERT_NO_FATAL_FAILURE(BuildTree());
    // A fixed time makes the MDTM answer for a pattern predictable.
    const QDateTime same = QDateTime::fromString("2019-06-01T08:00:00.000Z", Qt::ISODateWithMs);
    ASSERT_NO_FATAL_FAILURE(Write("FTP/one.txt", "111", same));
    ASSERT_NO_FATAL_FAILURE(Write("FTP/two.txt", "222", same));
    // Its 9 bytes are the answer to SIZE *.bin, and its presence makes RNTO *.bin fail with 553,
    // since the test for an existing target takes the pattern as a search.
    ASSERT_NO_FATAL_FAILURE(Write("FTP/other.bin", "123456789"));
    // dir.txt matches *.txt but is a directory, and it is all that dir* can find, hence "File not
    // found". With e1 and e2, RMD e* has several empty directories it could wrongly remove.
    ASSERT_NO_FATAL_FAILURE(MakeDirs({"FTP/dir.txt", "FTP/e1", "FTP/e2"}));
    const auto before = Snapshot();
    TFtpTestClient &client = LoggedInClient();
    // The replies show two steps. The existence test searches with the pattern, so DELE *.none
    // stops there with 550; DELE *.txt passes it and is refused with 450 at the deletion itself. A
    // star is a legal character in a Unix file name, so the expected failures of RNTO *.new and
    // MKD new* are not something the disk would provide.
    Expect(client, {
                       {"DELE *.txt", "450 File 'C:\\FTP\\*.txt' can't be deleted."},
                       {"DELE ?ne.txt", "450 File 'C:\\FTP\\?ne.txt' can't be deleted."},
                       {"DELE *.none", "550 'C:\\FTP\\*.none': no such file or directory."},
                       // Directories are passed over: both files that match hold 3 bytes.
                       {"SIZE t*.txt", "213 3"},
                       {"SIZE *.bin", "213 9"},
                       {"SIZE dir*", "550 Command failed: File not found."},
                       {"MDTM t*.txt", "213 20190601080000.000"},
                       {"RNFR *.txt", "350 File exists, ready for destination name."},
                       {"RNTO x.txt", "450 File 'C:\\FTP\\*.txt' can't be renamed."},
                       {"RNFR one.txt", "350 File exists, ready for destination name."},
                       {"RNTO *.bin", "553 'C:\\FTP\\*.bin': file already exists."},
                       {"RNTO *.new", "450 File 'C:\\FTP\\one.txt' can't be renamed."},
                       {"MKD new*", "550 'C:\\FTP\\new*': can't create directory."},
                       {"RMD e*", "550 'C:\\FTP\\e*': can't remove directory."},
                   });
    ExpectChanges(before, "", "", "wildcards");
}

TEST_F(FileCommandTest, RenameSequences)
{
    const auto before = Snapshot();
    // One session serves the whole sequence, because the accepted source name lives in it. RNTO
    // does not use that name up, neither when it succeeds nor when it fails: after RNFR c.txt four
    // RNTO lines fail, and the last one still names C:\FTP\c.txt as its source.
    TFtpTestClient &client = LoggedInClient();
    Expect(client,
           {
               // Into another directory, then again from the name that is gone now.
               {"RNFR a.txt", "350 File exists, ready for destination name."},
               {"RNTO sub/a2.txt", "250 File 'C:\\FTP\\a.txt' renamed to 'C:\\FTP\\sub\\a2.txt'."},
               {"RNTO c.txt", "550 'C:\\FTP\\a.txt': no such file or directory."},
               // A failed RNFR keeps the name accepted before it.
               {"RNFR b.txt", "350 File exists, ready for destination name."},
               {"RNFR none.txt", "550 'C:\\FTP\\none.txt': no such file or directory."},
               {"RNTO c.txt", "250 File 'C:\\FTP\\b.txt' renamed to 'C:\\FTP\\c.txt'."},
               // Onto a file, onto a directory, into a missing directory: no change.
               {"RNFR c.txt", "350 File exists, ready for destination name."},
               {"RNTO my file.txt", "553 'C:\\FTP\\my file.txt': file already exists."},
               {"RNTO c.txt", "553 'C:\\FTP\\c.txt': file already exists."},
               {"RNTO empty", "553 'C:\\FTP\\empty': file already exists."},
               {"RNTO none/c.txt", "450 File 'C:\\FTP\\c.txt' can't be renamed."},
               // A name with blanks, moved out of the tree by its absolute path.
               {"RNFR my file.txt", "350 File exists, ready for destination name."},
               {"RNTO /other/with  two blanks.txt", "250 File 'C:\\FTP\\my file.txt' renamed to "
                                                    "'C:\\other\\with  two blanks.txt'."},
           });
    // This is the net effect: b.txt became c.txt, and the later attempts on c.txt left it in
    // place. The two blanks in the last name must come through the command line unchanged.
    ExpectChanges(before, "FTP/a.txt,FTP/b.txt,FTP/my file.txt",
                  "FTP/sub/a2.txt,FTP/c.txt,other/with  two blanks.txt", "renames");
    // The comparison above proves just that the new names exist; reading them shows that each got
    // the bytes of the right source.
    EXPECT_EQ(Read("FTP/sub/a2.txt"), std::string(5000, 'a'));
    EXPECT_EQ(Read("FTP/c.txt"), "bee");
    EXPECT_EQ(Read("other/with  two blanks.txt"), "blank");
    EXPECT_TRUE(QFileInfo(Local("FTP/empty")).isDir());
}

TEST_F(FileCommandTest, PathsUpTo255CharactersWorkAndLongerOnesAreRefused)
{
    // A home of 205 characters leaves 50 for a name inside the 255 and fits each command line.
    const QByteArray first(100, 'd');
    const QByteArray second(100, 'e');
    // The length adds up as 3 for the drive and its backslash, 100, 1, 100 and 1, which makes 205.
    // It has to be set before the log-in below.
    Home = "C:\\" + first + "\\" + second + "\\";
    ASSERT_EQ(Home.size(), 205);
    const QString folder = QString::fromLatin1(first + "/" + second);
    ASSERT_TRUE(QDir().mkpath(Local(folder)));
    const QByteArray fits(50, 'n');
    // This gives a path of 205 + 51 = 256 characters. Its first 255 are exactly the path of the
    // other file, so an engine that cut the path instead of refusing it would act on that file,
    // and the DELE further down would find it gone. Both files exist, so a refusal can't come from
    // a missing file.
    const QByteArray over(51, 'n');
    ASSERT_NO_FATAL_FAILURE(Write(folder + "/" + fits, "fits"));
    ASSERT_NO_FATAL_FAILURE(Write(folder + "/" + over, "over"));
    const QByteArray fitsPath = Home + fits;
    ASSERT_EQ(fitsPath.size(), 255);
    // A reply is an engine text as well, so one that shows such a path ends at 255 bytes.
    const auto cut = [](const QByteArray &reply) { return reply.left(255).toStdString(); };

    TFtpTestClient &client = LoggedInClient();
    EXPECT_EQ(Reply(client, "SIZE " + fits), "213 4");
    // Just the reply code is compared, since the file carries the time at which the test wrote it.
    EXPECT_EQ(Reply(client, "MDTM " + fits).substr(0, 4), "213 ");
    EXPECT_EQ(Reply(client, "RNFR " + fits), "350 File exists, ready for destination name.");
    for (const char *command : {"DELE ", "SIZE ", "RNFR ", "RNTO ", "RMD ", "XRMD ", "MDTM "})
        EXPECT_EQ(Reply(client, command + over), "501 Path too long") << command;
    EXPECT_EQ(Reply(client, "MKD " + over), "550 'Path too long': can't create directory.");
    // A backslash and one more letter bring this path to 258 characters.
    EXPECT_EQ(Reply(client, "XMKD " + over + "\\x"),
              "550 'Path too long': can't create directory.");
    // The refused RNTO left the accepted RNFR alone.
    EXPECT_TRUE(QFileInfo::exists(Local(folder + "/" + over)));
    // The text before the path takes 10 bytes, so the expected reply ends after 245 characters of
    // the path, without the closing quote or the word "deleted". DELE also has to come before the
    // MKD below, which needs the same name to be free.
    EXPECT_EQ(Reply(client, "DELE " + fits), cut("250 File '" + fitsPath + "' deleted."));
    EXPECT_FALSE(QFileInfo::exists(Local(folder + "/" + fits)));
    EXPECT_EQ(Reply(client, "MKD " + fits), cut("257 '" + fitsPath + "': directory created."));
    EXPECT_TRUE(QFileInfo(Local(folder + "/" + fits)).isDir());
    EXPECT_EQ(Reply(client, "RMD " + fits), cut("250 '" + fitsPath + "': directory removed."));
    EXPECT_FALSE(QFileInfo::exists(Local(folder + "/" + fits)));
    EXPECT_EQ(Read(folder + "/" + over), "over");
    // After the removals the refused name is all that is left in the folder, so no command made a
    // shortened copy.
    EXPECT_EQ(QDir(Local(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QString::fromLatin1(over)});
}

TEST_F(FileCommandTest, MdtmGivesTheFilesOwnUtcTimeWhateverTheZoneAndItsDaylightRule)
{
    // The two October times are both 02:30 on a clock in Berlin: 00:30 UTC plus two hours and
    // 01:30 UTC plus one. A conversion by way of local time could not tell them apart, yet the
    // replies must.
    struct
    {
        const char *utc;
        const char *reply;
    } const cases[] = {
        // Both sides of the spring change in Europe; the second one is local summer time.
        {"2021-03-28T00:59:59.999Z", "213 20210328005959.999"},
        {"2021-03-28T01:00:00.000Z", "213 20210328010000.000"},
        {"2021-07-15T10:30:45.123Z", "213 20210715103045.123"},
        // One local hour twice in the autumn: first in summer time, then in winter time.
        {"2021-10-31T00:30:00.500Z", "213 20211031003000.500"},
        {"2021-10-31T01:30:00.500Z", "213 20211031013000.500"},
        {"2021-12-01T23:59:59.001Z", "213 20211201235959.001"},
        // An odd second stays as it is, milliseconds and all.
        {"2001-03-05T13:07:13.007Z", "213 20010305130713.007"},
        {"1970-01-01T00:00:00.000Z", "213 19700101000000.000"},
    };
    // Winter here now in one zone, summer in the other: neither the bias of today nor the
    // zone may show in the text.
    for (const char *zone : {"Europe/Berlin", "Australia/Sydney", "UTC"}) {
        // Set before the client is asked for, so that its log-in and commands run in this zone,
        // and put back at the end of each round.
        const TTimeZoneGuard timeZone(zone);
        TFtpTestClient &client = LoggedInClient();
        int index = 0;
        for (const auto &c : cases) {
            // The names run from t0.txt to t7.txt and are used again for the next zone, where
            // Write replaces the file and sets its time anew.
            const QString name = QString("FTP/t%1.txt").arg(index++);
            ASSERT_NO_FATAL_FAILURE(
                Write(name, "t", QDateTime::fromString(c.utc, Qt::ISODateWithMs)));
            EXPECT_EQ(Reply(client, "MDTM " + QFileInfo(name).fileName().toLatin1()), c.reply)
                << "zone: " << zone << "  file time: " << c.utc;
        }
    }
}

TEST_F(FileCommandTest, SizeReportsFilesOfMoreThan4GiB)
{
    // The size is 5 * 1073741824 + 1 = 5368709121 bytes. Held in 32 bits it would come out as
    // 1073741825, so the reply shows whether the upper half survives.
    QFile big(Local("FTP/big.bin"));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Sparse: the size is set, no blocks are written.
    if (!big.resize(5368709121LL))
        GTEST_SKIP() << "this file system holds no file of 5 GiB";
    big.close();
    TFtpTestClient &client = LoggedInClient();
    EXPECT_EQ(Reply(client, "SIZE big.bin"), "213 5368709121");
}

TEST_F(FileCommandTest, InAReadOnlyDirectoryTheReplySaysWhatHappenedOnDisk)
{
    ASSERT_NO_FATAL_FAILURE(MakeDirs({"FTP/locked/inner"}));
    ASSERT_NO_FATAL_FAILURE(Write("FTP/locked/f.txt", "locked"));
    const QByteArray locked = QFile::encodeName(Local("FTP/locked"));
    // Locked after its content is in place. Without write permission no entry can be made, removed
    // or renamed in the directory, while its files can still be found, so the commands get past
    // their existence checks and fail at the operation.
    ASSERT_EQ(::chmod(locked.constData(), 0555), 0);
    // The superuser may still write into it; then the commands succeed, and say so.
    const bool refused = ::access(locked.constData(), W_OK) != 0;
    TFtpTestClient &client = LoggedInClient();
    EXPECT_EQ(Reply(client, "DELE locked/f.txt"),
              refused ? "450 File 'C:\\FTP\\locked\\f.txt' can't be deleted."
                      : "250 File 'C:\\FTP\\locked\\f.txt' deleted.");
    // The same flag picks the expected reply and the expected state of the disk, so a reply that
    // claims the wrong outcome fails for either kind of user.
    EXPECT_EQ(QFileInfo::exists(Local("FTP/locked/f.txt")), refused);
    EXPECT_EQ(Reply(client, "MKD locked/new"),
              refused ? "550 'C:\\FTP\\locked\\new': can't create directory."
                      : "257 'C:\\FTP\\locked\\new': directory created.");
    EXPECT_EQ(QFileInfo::exists(Local("FTP/locked/new")), !refused);
    // The source lies in a writable directory, so RNFR is accepted for every user and just the
    // move into the locked one can fail.
    EXPECT_EQ(Reply(client, "RNFR b.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(Reply(client, "RNTO locked/b.txt"),
              refused ? "450 File 'C:\\FTP\\b.txt' can't be renamed."
                      : "250 File 'C:\\FTP\\b.txt' renamed to 'C:\\FTP\\locked\\b.txt'.");
    EXPECT_EQ(QFileInfo::exists(Local("FTP/b.txt")), refused);
    EXPECT_EQ(Reply(client, "RMD locked/inner"),
              refused ? "550 'C:\\FTP\\locked\\inner': can't remove directory."
                      : "250 'C:\\FTP\\locked\\inner': directory removed.");
    EXPECT_EQ(QFileInfo::exists(Local("FTP/locked/inner")), refused);
    // The directory itself is never a file, and it is not empty.
    EXPECT_EQ(Reply(client, "DELE locked"), "550 'C:\\FTP\\locked': no such file or directory.");
    // This holds for the superuser too: f.txt and inner are gone by then, but new and b.txt have
    // come in, so the directory still has entries.
    EXPECT_EQ(Reply(client, "RMD locked"), "550 'C:\\FTP\\locked': can't remove directory.");
    EXPECT_TRUE(QFileInfo(Local("FTP/locked")).isDir());
}

TEST_F(FileCommandTest, DirectoriesRenameButNeverIntoThemselvesAndTheHomeStays)
{
    const auto before = Snapshot();
    TFtpTestClient &client = LoggedInClient();
    Expect(client, {
                       // The home and every directory holding it: refused, whatever the spelling.
                       {"RNFR .", "500 Cannot RNFR."},
                       {"RNFR /FTP", "500 Cannot RNFR."},
                       {"RNFR /ftp/../FTP/", "500 Cannot RNFR."},
                       {"RNFR /", "500 Cannot RNFR."},
                       {"RNFR c:\\", "500 Cannot RNFR."},
                       {"RMD /FTP", "550 'C:\\FTP': can't remove directory."},
                       {"RMD .", "550 'C:\\FTP\\': can't remove directory."},
                       {"RMD ..", "550 'C:\\': can't remove directory."},
                       // Into its own subtree, onto an existing folder or file: nothing moves.
                       {"RNFR sub", "350 File exists, ready for destination name."},
                       {"RNTO sub/moved", "500 Cannot RNTO."},
                       {"RNTO sub/", "553 'C:\\FTP\\sub\\': file already exists."},
                       {"RNTO empty", "553 'C:\\FTP\\empty': file already exists."},
                       {"RNTO a.txt", "553 'C:\\FTP\\a.txt': file already exists."},
                       {"RNTO .hiddendir", "553 'C:\\FTP\\.hiddendir': file already exists."},
                       {"RNTO none/x", "450 File 'C:\\FTP\\sub' can't be renamed."},
                       {"NOOP", "200 Ok. Parameter was ''."},
                   });
    // Checked half way, so that a refused command that did change something is not hidden by the
    // renames that follow.
    ExpectChanges(before, "", "", "refusals");
    // There is no new RNFR for sub: the name accepted above has outlived the refused RNTO lines
    // and the NOOP.
    Expect(client, {
                       {"RNTO renamed", "250 File 'C:\\FTP\\sub' renamed to 'C:\\FTP\\renamed'."},
                       {"RNFR .hiddendir", "350 File exists, ready for destination name."},
                       {"RNTO /other/moved", "250 File 'C:\\FTP\\.hiddendir' renamed to "
                                             "'C:\\other\\moved'."},
                   });
    // A snapshot is a list of paths, so renaming a directory makes its content count as gone and
    // made as well. Moving sub therefore takes two entries on both sides, and the empty .hiddendir
    // one.
    ExpectChanges(before, "FTP/sub/,FTP/sub/inner.txt,FTP/.hiddendir/",
                  "FTP/renamed/,FTP/renamed/inner.txt,other/moved/", "renames");
}
