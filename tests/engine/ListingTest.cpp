/*
 * Checks directory listings at two levels: a table feeds hand-made entries straight to
 * FormatListingLine, and the fixture tests fetch LIST and NLST over data connections from files
 * written below the test root. SetModified gives those files known times so that whole lines can
 * be compared, and SortedLines takes away the dependence on the order in which a directory is
 * read. The last test hooks the host's callbacks into the same path, where they replace the
 * stream, rewrite the requested path, append lines or refuse by throwing.
 */
#include "TransferFixture.h"

#include <QBuffer>

#include <algorithm>

#include <utime.h>

namespace {

using ListingTest = TransferFixture;

// Without a time spec QDateTime is in local time, which is what the LIST date columns show.
QDateTime Local(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// Returns void because ASSERT_EQ needs that. A fatal failure leaves just this helper, so callers
// wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void SetModified(const QString &path, const QDateTime &when)
{
    utimbuf times{};
    times.actime = times.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

// Splits at LF only, so each line keeps its CR and the expectations can check it. The LF at the
// end leaves an empty last piece, which is dropped; an empty listing is a single empty piece and
// so becomes an empty list.
QList<QByteArray> SortedLines(const QByteArray &listing)
{
    QList<QByteArray> lines = listing.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// The x bits come from being a directory or from a name ending in .exe, .bat or .com in either
// case, so "a.exe.txt" and "bat" get none. The read-only attribute takes away w and leaves x. The
// size is right-aligned in 12 places, and huge.iso, at 5 GiB, shows that it is not cut to 32 bits.
TEST(FormatListingLineTest, LaysOutEachEntryInFixedColumns)
{
    struct
    {
        const char *name;
        qint64 size;
        quint32 attr;
        QDateTime written;
        // Passed in so that the result does not depend on the clock. An entry of this year shows
        // hour and minute, one of an earlier or later year shows the year: with 2001, december.txt
        // from 2000-12-31 23:58 gives "Dec 31  2000". Seconds are cut off, not rounded: 00:05:59
        // shows as 00:05.
        int currentYear;
        const char *line; // without its CR LF; empty for an entry LIST leaves out
    } const cases[] = {
        {"report.exe", 12345, faArchive, Local(2001, 3, 5, 14, 7), 2001,
         "-rwxrwxrwx   1 ftp      ftp        12345 Mar 05 14:07 report.exe"},
        {"notes.txt", 7, faArchive | faReadOnly, Local(2001, 1, 9, 8, 3), 2001,
         "-r--r--r--   1 ftp      ftp            7 Jan 09 08:03 notes.txt"},
        {"Photos", 0, faDirectory, Local(1999, 12, 31, 23, 59), 2001,
         "drwxrwxrwx   1 ftp      ftp            0 Dec 31  1999 Photos"},
        {"Locked", 0, faDirectory | faReadOnly, Local(1999, 12, 31, 23, 59), 2001,
         "dr-xr-xr-x   1 ftp      ftp            0 Dec 31  1999 Locked"},
        {"SETUP.Bat", 10, faArchive, Local(2001, 3, 5, 14, 7), 2001,
         "-rwxrwxrwx   1 ftp      ftp           10 Mar 05 14:07 SETUP.Bat"},
        {"run.com", 3, faArchive | faReadOnly, Local(2001, 3, 5, 14, 7), 2001,
         "-r-xr-xr-x   1 ftp      ftp            3 Mar 05 14:07 run.com"},
        {"tools.EXE", 0, faDirectory, Local(2001, 3, 5, 14, 7), 2001,
         "drwxrwxrwx   1 ftp      ftp            0 Mar 05 14:07 tools.EXE"},
        {"a.exe.txt", 1, faArchive, Local(2001, 3, 5, 14, 7), 2001,
         "-rw-rw-rw-   1 ftp      ftp            1 Mar 05 14:07 a.exe.txt"},
        {"bat", 1, faArchive, Local(2001, 3, 5, 14, 7), 2001,
         "-rw-rw-rw-   1 ftp      ftp            1 Mar 05 14:07 bat"},
        {"new.txt", 2048, faArchive, Local(2001, 1, 1, 0, 5, 59), 2001,
         "-rw-rw-rw-   1 ftp      ftp         2048 Jan 01 00:05 new.txt"},
        {"old.txt", 2048, faArchive, Local(2000, 1, 1, 0, 5), 2001,
         "-rw-rw-rw-   1 ftp      ftp         2048 Jan 01  2000 old.txt"},
        {"december.txt", 1, faArchive, Local(2000, 12, 31, 23, 58), 2001,
         "-rw-rw-rw-   1 ftp      ftp            1 Dec 31  2000 december.txt"},
        {"later.txt", 1, faArchive, Local(2002, 6, 30, 12, 0), 2001,
         "-rw-rw-rw-   1 ftp      ftp            1 Jun 30  2002 later.txt"},
        {"huge.iso", 5368709120, faArchive, Local(2001, 3, 5, 14, 7), 2001,
         "-rw-rw-rw-   1 ftp      ftp   5368709120 Mar 05 14:07 huge.iso"},
        {"with  blanks ", 1, faArchive, Local(2001, 3, 5, 14, 7), 2001,
         "-rw-rw-rw-   1 ftp      ftp            1 Mar 05 14:07 with  blanks "},
        {".profile", 1, faArchive | faHidden, Local(2001, 3, 5, 14, 7), 2001, ""},
        {"DISK", 0, faVolumeID, Local(2001, 3, 5, 14, 7), 2001, ""},
    };
    for (const auto &c : cases) {
        TSearchRec entry;
        entry.Name = c.name;
        entry.Size = c.size;
        entry.Attr = c.attr;
        // LastWrite is handed over in UTC, so the formatter has to convert it back for the local
        // times in the table to come out.
        entry.LastWrite = c.written.toUTC();
        const QByteArray expected = *c.line ? QByteArray(c.line) + "\r\n" : QByteArray();
        EXPECT_EQ(TFtpServer::FormatListingLine(entry, c.currentYear), expected)
            << "entry: " << c.name;
    }
}

TEST_F(ListingTest, ListAndNlstShowWhatTheDirectoryHolds)
{
    // run.com is dated in the current year to get the form with a time; the other entries are
    // older and get the form with a year.
    const int thisYear = QDate::currentDate().year();
    WriteFile("SETUP.Bat", "0123456789");
    WriteFile("run.com", "abc");
    WriteFile("notes.txt", "1234567");
    WriteFile(".hidden", "h");
    ASSERT_TRUE(QDir(Root).mkdir("sub"));
    // Without write permission the file lists as read-only. The x in its line comes from the name
    // .com, as the file has no execute permission on disk.
    ASSERT_TRUE(QFile::setPermissions(LocalPath("run.com"), QFile::ReadOwner | QFile::ReadGroup));
    // Times are set after all files are written, because a later write, or a new entry in a
    // directory, would renew them.
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("SETUP.Bat"), Local(2001, 3, 5, 14, 7)));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("run.com"), Local(thisYear, 1, 1, 0, 5)));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("notes.txt"), Local(2001, 1, 9, 8, 3)));
    ASSERT_NO_FATAL_FAILURE(SetModified(LocalPath("sub"), Local(1999, 12, 31, 23, 59)));

    const TDownload list = Download("LIST");
    EXPECT_EQ(list.First, "150 Opening data connection for directory list.");
    EXPECT_EQ(list.Final, "226 File sent ok");
    EXPECT_EQ(SortedLines(list.Bytes),
              (QList<QByteArray>{
                  "-r-xr-xr-x   1 ftp      ftp            3 Jan 01 00:05 run.com\r",
                  "-rw-rw-rw-   1 ftp      ftp            7 Jan 09  2001 notes.txt\r",
                  "-rwxrwxrwx   1 ftp      ftp           10 Mar 05  2001 SETUP.Bat\r",
                  "drwxrwxrwx   1 ftp      ftp            0 Dec 31  1999 sub\r",
              }))
        << list.Bytes.toStdString();

    // NLST gives bare names and includes .hidden, which the LIST above leaves out. Active mode
    // takes the listing over the other kind of data connection.
    const TDownload nlst = Download("NLST", TDataMode::Active);
    EXPECT_EQ(nlst.First, "150 Opening data connection for directory list.");
    EXPECT_EQ(nlst.Final, "226 File sent ok");
    EXPECT_EQ(SortedLines(nlst.Bytes),
              (QList<QByteArray>{".hidden\r", "SETUP.Bat\r", "notes.txt\r", "run.com\r", "sub\r"}));
}

TEST_F(ListingTest, APathNamesWhatItMatchesAndADirectoryListsItsContents)
{
    ASSERT_TRUE(QDir(Root).mkpath("sub/deeper"));
    ASSERT_TRUE(QDir(Root).mkpath("sub/.git"));
    ASSERT_TRUE(QDir(Root).mkdir("empty"));
    ASSERT_TRUE(QDir(Root).mkdir(".config"));
    WriteFile("sub/inner.txt", "12345");
    WriteFile("sub/.dot", "4");
    WriteFile(".config/c.ini", "c");
    WriteFile("notes.txt", "1");
    WriteFile("other.bin", "2");
    WriteFile(".secret", "3");
    WriteFile("-a", "a file with an option's name");
    WriteFile("\"-a\"", "quoted");
    // Expected names must stand in byte order, since the received ones are sorted before the
    // comparison: the quote comes before "-", then ".", then letters.
    const QList<QByteArray> top = {"\"-a\"", "-a", "empty", "notes.txt", "other.bin", "sub"};
    const QList<QByteArray> topAll = {"\"-a\"", "-a",        ".config",   ".secret",
                                      "empty",  "notes.txt", "other.bin", "sub"};
    // 242 characters, which with "LIST " makes 247 and stays under the limit of 255. The "a"
    // stands last, so it counts only if the whole option word is read.
    const QByteArray longOption = "-" + QByteArray(240, 'l') + "a";
    struct
    {
        QByteArray command;
        QList<QByteArray> names; // the last field of each line, sorted
    } const cases[] = {
        {"LIST sub", {"deeper", "inner.txt"}},
        {"LIST sub/", {"deeper", "inner.txt"}},
        {"LIST sub\\", {"deeper", "inner.txt"}},
        {"LIST sub/*.txt", {"inner.txt"}},
        {"LIST *.txt", {"notes.txt"}},
        {"NLST sub", {".dot", ".git", "deeper", "inner.txt"}},
        {"NLST .secret", {".secret"}},
        {"LIST .config", {"c.ini"}},
        // Option words come first and are not part of the path; "a" shows hidden entries.
        {"LIST -la", topAll},
        {"LIST -l", top},
        {"LIST -a -l sub", {".dot", ".git", "deeper", "inner.txt"}},
        {"LIST -al   sub/deeper", {}},
        {"LIST -", top},
        {"LIST --", top},
        {"LIST " + longOption, topAll},
        {"NLST -la", topAll},
        {"NLST -l sub", {".dot", ".git", "deeper", "inner.txt"}},
        // A name that begins with "-" is reached as "./-name"; a quoted word is a name.
        {"LIST ./-a", {"-a"}},
        {"NLST -l ./-a", {"-a"}},
        {"LIST \"-a\"", {"\"-a\""}},
        // Nothing found: no line at all.
        {"LIST .secret", {}},
        {"LIST nosuch*", {}},
        {"LIST nosuch", {}},
        {"LIST empty", {}},
        {"LIST empty/", {}},
        {"NLST empty", {}},
    };
    for (const auto &c : cases) {
        const TDownload got = Download(c.command);
        // A path that matches nothing still ends with 226; just the listing is empty.
        EXPECT_EQ(got.Final, "226 File sent ok") << c.command.toStdString();
        QList<QByteArray> names;
        for (QByteArray line : SortedLines(got.Bytes)) {
            EXPECT_TRUE(line.endsWith('\r'))
                << c.command.toStdString() << ": " << line.toStdString();
            line.chop(1);
            // In a LIST line the name starts at offset 54: 40 characters up to the end of the
            // size, a blank, 12 for the date and a blank. An NLST line is the name itself.
            names.append(c.command.startsWith("LIST") ? line.mid(54) : line);
        }
        // Sorted again, because the lines were ordered by their whole text, in which mode and size
        // come before the name.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names) << c.command.toStdString() << ":\n" << got.Bytes.toStdString();
    }

    // A line over 255 characters is refused whole, and the session goes on.
    EXPECT_EQ(Control->Command("LIST -" + QByteArray(260, 'a')), "500 Command line too long.");
    ASSERT_EQ(Control->Command("CWD empty"),
              "250 CWD command successful. \"C:/empty/\" is current directory.");
    // With option words alone the current directory is listed. Even with "a" an empty one gives no
    // line, so there are no "." and ".." entries.
    const TDownload empty = Download("LIST -la");
    EXPECT_EQ(empty.First, "150 Opening data connection for directory list.");
    EXPECT_EQ(empty.Bytes, "");
    EXPECT_EQ(empty.Final, "226 File sent ok");
}

TEST_F(ListingTest, TheHostMaySupplyOrExtendTheListing)
{
    WriteFile("notes.txt", "1");
    QBuffer hostListing;
    hostListing.setData("skipped\r\nhost line\r\n");
    ASSERT_TRUE(hostListing.open(QIODevice::ReadOnly));
    // Skips the 9 bytes of "skipped" and its CR LF, so sending must start at "host line" and not
    // at the beginning.
    ASSERT_TRUE(hostListing.seek(9));
    int altered = 0;
    Server->OnBuildDirectory = [&](TFtpServer *, TFtpCtrlSocket *client, TFtpString &directory,
                                   bool detailed) {
        // The path arrives with backslashes, so "LIST /virtual" is seen as "\virtual"; detailed is
        // true for LIST and false for NLST.
        if (directory == "\\virtual" && detailed)
            client->TransferStream = &hostListing;
        // The parameter is a reference: the engine goes on with the changed path, here a wildcard
        // that finds notes.txt.
        if (directory == "elsewhere")
            directory = "*.txt";
        if (directory == "broken")
            throw FtpServerException("no listing today");
    };
    // Runs for a listing the engine built, after its own lines are in the stream, and is not
    // called when the host supplied the stream.
    Server->OnAlterDirectory = [&](TFtpServer *, TFtpCtrlSocket *client, TFtpString &, bool) {
        ++altered;
        client->TransferStream->write("added\r\n");
    };
    // Takes the test's own buffer out of the client when the transfer ends, so the client keeps no
    // pointer to it; the isOpen check below shows that it was left open.
    Server->OnRetrSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                      quint16) {
        if (client->TransferStream == &hostListing)
            client->TransferStream = nullptr;
    };

    // The host's stream goes out from where the host left it, and stays the host's.
    EXPECT_EQ(Download("LIST /virtual").Bytes, "host line\r\n");
    EXPECT_EQ(altered, 0);
    EXPECT_TRUE(hostListing.isOpen());

    const TDownload redirected = Download("NLST elsewhere");
    EXPECT_EQ(redirected.Bytes, "notes.txt\r\nadded\r\n");
    EXPECT_EQ(altered, 1);

    // The exception text goes into the 451, which is the first reply: no 150 was sent before it.
    EXPECT_EQ(Control->Command("LIST broken"), "451 Failed: no listing today.");
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}
