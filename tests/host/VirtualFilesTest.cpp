/*
 * Drives the FTP host through loopback client sockets and compares the exact replies, data bytes
 * and log lines for paths under C:\VIRTUAL, where listings and downloads are texts made by the
 * host instead of disk contents. Apart from the first test, which only measures the expected
 * texts, a test calls Start, logs in, and then usually sends commands through Download, which
 * opens a passive data connection before the command and collects both replies and the data.
 * Several tests also look at the server's own session object: UserData and TransferStream show
 * whether the host's stream is still attached. Others write real files into the same tree to show
 * which commands use the disk.
 */
#include "HostFixture.h"

#include <QBuffer>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// What a client gets from one transfer command: the first reply, the bytes of the data
// connection and the final reply.
struct TTransfer
{
    // Holds a refusal too: when the command is turned down at once, this is the one field that
    // gets filled.
    QByteArray Opening;
    QByteArray Data;
    // Stays empty when the transfer did not open. After a 150 it can still be an error, as for a
    // refused RETR.
    QByteArray Closing;
};

// A host whose accounts are "root" (home C:\, every right) and "anna" (home C:\home\anna), both
// with the password "pw", and whose clients fetch their data over passive connections.
class VirtualFilesTest : public HostFixture
{
protected:
    // An ASSERT in a void helper returns from that helper alone, so callers wrap this one in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. The keys passed in go to BaseSettings
    // together with the account sections.
    void Start(const QByteArray &serverKeys = {})
    {
        // Creates anna's home on the disk before any login uses it. It also gives the root listing
        // its "home" entry, which later tests count.
        ASSERT_NO_FATAL_FAILURE(MakeFolders({"home\\anna"}));
        ASSERT_NO_FATAL_FAILURE(
            StartHost(BaseSettings(serverKeys, "[root]\nHomeDir=C:\\\nPassword=pw\nWrite=1\n"
                                               "Delete=1\nMkDir=1\n"
                                               "[anna]\nHomeDir=C:\\home\\anna\nPassword=pw\n"
                                               "Write=1\nDelete=1\nMkDir=1\n")));
    }

    void WriteDriveFile(const QString &relative, const QByteArray &bytes) const
    {
        QFile file(DriveC + "/" + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << relative.toStdString();
        // QFile buffers the write. The bytes are flushed when the local file object is destroyed
        // at the end of the function, so a caller can list or read the file right after the call.
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // A data connection to the port PASV announces, accepted by the server.
    std::unique_ptr<QTcpSocket> OpenPassive(TFtpTestClient &client)
    {
        // Anchored at both ends, so the reply has to be exactly this text; the two captured
        // numbers are the high and low byte of the port.
        static const QRegularExpression pattern(
            R"(^227 Entering Passive Mode \(127,0,0,1,(\d+),(\d+)\)\.$)");
        const QByteArray reply = client.Command("PASV");
        const auto match = pattern.match(QString::fromLatin1(reply));
        EXPECT_TRUE(match.hasMatch()) << reply.toStdString();
        // ASSERT macros cannot be used in a function that returns a value. The failure is
        // therefore recorded with EXPECT above, and the null result tells the caller to stop.
        if (!match.hasMatch())
            return nullptr;
        auto data = std::make_unique<QTcpSocket>();
        // The port is high byte times 256 plus low byte: "195,80" gives 195 * 256 + 80 = 50000.
        data->connectToHost("127.0.0.1",
                            quint16(match.captured(1).toUInt() * 256 + match.captured(2).toUInt()));
        EXPECT_TRUE(data->waitForConnected(TFtpTestClient::TimeoutMs));
        // Taken from LastServerClient() and not looked up from the client argument, so call this
        // for the client that logged in last. With an older client the wait below would watch
        // another session's flag.
        TFtpCtrlSocket *server = LastServerClient();
        // A finished TCP handshake does not mean the server has accepted the socket yet; that
        // needs its event loop, which qWaitFor keeps running. Waiting here means the next command
        // finds its data connection in place.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return server->PassiveAccepted; }, TFtpTestClient::TimeoutMs));
        return data;
    }

    // PASV, the data connection, the command, and what comes until the server closes the data
    // connection. A command that does not open the transfer gives only its reply.
    TTransfer Download(TFtpTestClient &client, const QByteArray &command)
    {
        TTransfer result;
        const auto data = OpenPassive(client);
        // OpenPassive has already recorded the failure; the caller gets three empty fields.
        if (!data)
            return result;
        result.Opening = client.Command(command);
        // Without a 150 neither data nor a second reply is expected, so reading on would only run
        // into the timeout. The unused data socket is closed when its pointer goes out of scope.
        if (!result.Opening.startsWith("150 "))
            return result;
        (void)QTest::qWaitFor(
            [&] {
                // Collects whatever has arrived at each poll and ends once the server has closed
                // its side. A timeout is not reported here; it shows up in the caller's
                // comparisons of Data and Closing.
                result.Data += data->readAll();
                return data->state() == QAbstractSocket::UnconnectedState;
            },
            TFtpTestClient::TimeoutMs);
        // Picks up bytes still in the socket's read buffer after the last poll.
        result.Data += data->readAll();
        result.Closing = client.ReadLine();
        return result;
    }

    // The tests rely on a fresh session that starts in the home folder C:\, untouched by a CWD
    // sent through an earlier client.
    TFtpTestClient &Root() { return LoggedInClient("root", "pw"); }

    // Works on everything Lines() returns, so a test that expects an exact number in a loop clears
    // Host->EventsList before each pass.
    int Count(const QByteArray &line) const { return int(Lines().count(line)); }
};

const QByteArray DetailedListing =
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
    "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";
// Holds the two plain files only: SOME DIR is in the detailed text but not in this one.
const QByteArray ShortListing = "FORBIDEN\r\nTEST\r\n";
// The entry shown in the root is called VIRTUAL DIR, while the directory that works is VIRTUAL.
// Tests must not mix the two names.
const QByteArray RootEntry =
    "dr--r--r--   1 ftp      ftp            0 Apr 30 19:00 VIRTUAL DIR\r\n";

// The path goes in unchanged, with backslashes, because the host is expected to echo the path it
// built and not the text the client sent.
QByteArray Generated(const QByteArray &path)
{
    return "This is a file created on the fly by the FTP server\r\n"
           "It could result of a query to a database or anything else.\r\n"
           "The request was: \"" +
           path + "\"\r\n";
}

const char *const ListOpening = "150 Opening data connection for directory list.";
const char *const Sent = "226 File sent ok";

} // namespace

TEST_F(VirtualFilesTest, TheExpectedTextsHaveTheirExactLengths)
{
    // The copies every other test compares the wire bytes with.
    EXPECT_EQ(DetailedListing.size(), 188);
    // FORBIDEN and TEST with a CR LF each: 8 + 2 + 4 + 2 = 16.
    EXPECT_EQ(ShortListing.size(), 16);
    EXPECT_EQ(RootEntry.size(), 67);
    // With an empty path this is the length of the fixed part: 53 bytes for the first line, 60 for
    // the second and 21 around the path.
    EXPECT_EQ(Generated("").size(), 134);
}

TEST_F(VirtualFilesTest, ListingsInTheVirtualDirectoryAreTheFixedTexts)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // A real folder of that name changes nothing: the virtual texts stand in for it.
    ASSERT_NO_FATAL_FAILURE(MakeFolders({"VIRTUAL"}));
    ASSERT_NO_FATAL_FAILURE(WriteDriveFile("VIRTUAL/real.txt", "real"));
    TFtpTestClient &client = Root();
    TFtpCtrlSocket *server = LastServerClient();
    // The second spelling covers lower case and a trailing slash; both must lead to the same
    // texts.
    for (const char *directory : {"/VIRTUAL", "/virtual/"}) {
        Host->EventsList.Clear();
        ASSERT_EQ(client.Command(QByteArray("CWD ") + directory).left(4), "250 ") << directory;
        struct
        {
            const char *command;
            const QByteArray &data;
        } const cases[] = {
            {"LIST", DetailedListing},
            {"NLST", ShortListing},
            // The client's directory decides, not what it asks to list.
            {"LIST /home", DetailedListing},
            {"NLST -la", ShortListing},
        };
        for (const auto &c : cases) {
            const TTransfer got = Download(client, c.command);
            EXPECT_EQ(got.Opening, ListOpening) << c.command;
            EXPECT_EQ(got.Data, c.data) << directory << " " << c.command;
            EXPECT_EQ(got.Closing, Sent) << c.command;
            // The host's stream is gone once the data connection has closed.
            EXPECT_EQ(server->UserData, 0) << c.command;
            EXPECT_EQ(server->TransferStream, nullptr) << c.command;
        }
        // Four cases ran since the log was cleared, and each must have reached the host once.
        EXPECT_EQ(Count("! VIRTUAL DIR"), 4) << directory;
    }
}

TEST_F(VirtualFilesTest, OnlyTheDetailedListingOfTheRootGainsTheVirtualDirEntry)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WriteDriveFile("a.txt", "12345"));
    TFtpTestClient &client = Root();
    const TTransfer list = Download(client, "LIST");
    EXPECT_EQ(list.Closing, Sent);
    // Must stop the test on failure, because chopped() below may not be asked to remove more bytes
    // than there are.
    ASSERT_TRUE(list.Data.endsWith(RootEntry)) << list.Data.toStdString();
    const QByteArray real = list.Data.chopped(RootEntry.size());
    EXPECT_EQ(real.count("\r\n"), 3) << real.toStdString(); // a.txt, home, Temp
    // The size column of a.txt, whose content "12345" is 5 bytes long.
    EXPECT_TRUE(real.contains(" 5 ")) << real.toStdString();
    EXPECT_FALSE(real.contains("VIRTUAL")) << real.toStdString();

    const TTransfer names = Download(client, "NLST");
    EXPECT_EQ(names.Closing, Sent);
    // Splitting at the line feed leaves the CR on each name and an empty last piece after the
    // final line break. Sorting makes the check independent of the order in which the disk returns
    // names; capitals sort before small letters, so Temp comes before a.txt.
    QList<QByteArray> sorted = names.Data.split('\n');
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (QList<QByteArray>{"", "Temp\r", "a.txt\r", "home\r"}));

    // Elsewhere the listing is the engine's alone.
    ASSERT_EQ(client.Command("CWD home"), "250 CWD command successful. \"C:/home/\" is current "
                                          "directory.");
    const TTransfer home = Download(client, "LIST");
    // The one line is the folder "anna" made by Start.
    EXPECT_EQ(home.Data.count("\r\n"), 1) << home.Data.toStdString();
    EXPECT_FALSE(home.Data.contains("VIRTUAL")) << home.Data.toStdString();
    // The extra entry names no directory.
    EXPECT_EQ(client.Command("CWD /VIRTUAL DIR"), "501 CWD failed. Directory not found");
    EXPECT_FALSE(HasLine("! VIRTUAL DIR"));
}

TEST_F(VirtualFilesTest, FilesBelowTheVirtualDirectoryAreGeneratedFromThePathAsBuilt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct
    {
        const char *directory; // empty: the home, C:\ itself
        const char *name;
        const char *path;
    } const cases[] = {
        {"/VIRTUAL", "TEST", "C:\\VIRTUAL\\TEST"},
        {"/VIRTUAL", "anything at all.txt", "C:\\VIRTUAL\\anything at all.txt"},
        {"", "/virtual/test", "C:\\virtual\\test"},
        {"", "c:/Virtual/Deep/er/x", "C:\\Virtual\\Deep\\er\\x"},
        {"", "VIRTUAL/", "C:\\VIRTUAL\\"},
        // Close to the refused name, but not it.
        {"/VIRTUAL", "FORBIDDEN", "C:\\VIRTUAL\\FORBIDDEN"},
        {"/VIRTUAL", "FORBIDE", "C:\\VIRTUAL\\FORBIDE"},
    };
    for (const auto &c : cases) {
        // A new login for each case, so that the CWD of one case does not change how the next
        // relative name is resolved.
        TFtpTestClient &client = Root();
        if (*c.directory) {
            ASSERT_EQ(client.Command(QByteArray("CWD ") + c.directory).left(4), "250 ");
        }
        Host->EventsList.Clear();
        const QByteArray expected = Generated(c.path);
        // Made anew each time, and the same each time.
        for (int round = 0; round < 2; ++round) {
            const TTransfer got = Download(client, QByteArray("RETR ") + c.name);
            EXPECT_EQ(got.Opening, "150 Opening data connection for " + QByteArray(c.name) + ".");
            EXPECT_EQ(got.Data, expected) << c.name;
            // A check on length apart from the text: C:\VIRTUAL\TEST has 15 characters, so that
            // file has 134 + 15 = 149 bytes.
            EXPECT_EQ(got.Data.size(), 134 + qsizetype(qstrlen(c.path))) << c.name;
            EXPECT_EQ(got.Closing, Sent) << c.name;
        }
        EXPECT_EQ(Count("! VIRTUAL FILE"), 2) << c.name;
        EXPECT_EQ(LastServerClient()->UserData, 0) << c.name;
    }
}

TEST_F(VirtualFilesTest, ARestartOffsetDoesNotApplyToAGeneratedFile)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    ASSERT_EQ(client.Command("CWD /VIRTUAL").left(4), "250 ");
    EXPECT_EQ(client.Command("REST 10"), "350 REST supported. Ready to resume at byte offset 10.");
    const TTransfer got = Download(client, "RETR TEST");
    // REST is accepted with a 350, yet the text arrives whole. If the offset were applied, the
    // first ten bytes, "This is a ", would be missing.
    EXPECT_EQ(got.Data, Generated("C:\\VIRTUAL\\TEST"));
    EXPECT_EQ(got.Closing, Sent);
}

TEST_F(VirtualFilesTest, TheForbiddenEntryIsRefusedOnceItsDataConnectionOpens)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    ASSERT_EQ(client.Command("CWD /VIRTUAL").left(4), "250 ");
    // The names show that the refusal goes by how the path below VIRTUAL begins, ignoring case:
    // FORBIDEN2 and FORBIDEN/inside.txt are refused like FORBIDEN itself. The last two reach the
    // entry through an absolute path and through "..".
    for (const char *name :
         {"FORBIDEN", "forbiden", "FORBIDEN2", "FORBIDENS.txt", "FORBIDEN/inside.txt",
          "/virtual/Forbiden/a b", "../VIRTUAL/FORBIDEN"}) {
        const TTransfer got = Download(client, QByteArray("RETR ") + name);
        // The refusal is not the first reply. The transfer opens with a 150, sends no data and
        // ends with the 501, which is why it is read from Closing.
        EXPECT_EQ(got.Opening, "150 Opening data connection for " + QByteArray(name) + ".");
        EXPECT_EQ(got.Data, "") << name;
        EXPECT_EQ(got.Closing, "501 Cannot RETR. Access prohibed !") << name;
    }
    EXPECT_FALSE(HasLine("! VIRTUAL FILE"));
    // The session goes on.
    EXPECT_EQ(Download(client, "RETR TEST").Data, Generated("C:\\VIRTUAL\\TEST"));
}

TEST_F(VirtualFilesTest, SomeDirIsARealPathWhoseFilesAreStillGenerated)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // CWD succeeds here although no such folder exists on the disk yet. Inside it, listings come
    // from the disk while RETR still gives the generated text.
    TFtpTestClient &client = Root();
    ASSERT_EQ(client.Command("CWD /VIRTUAL/SOME DIR"),
              "250 CWD command successful. \"C:/VIRTUAL/SOME DIR/\" is current directory.");
    // Nothing on disk: the engine's own listing of a path that is not there, which is empty.
    EXPECT_EQ(Download(client, "LIST").Data, "");

    ASSERT_NO_FATAL_FAILURE(MakeFolders({"VIRTUAL\\SOME DIR"}));
    ASSERT_NO_FATAL_FAILURE(WriteDriveFile("VIRTUAL/SOME DIR/real.txt", "real bytes"));
    const TTransfer list = Download(client, "LIST");
    // The size is 10 because "real bytes" has ten characters. Month, day and time are left open,
    // since the file was written moments ago.
    static const QRegularExpression realLine(
        R"(^-rw-rw-rw-   1 ftp      ftp           10 \w{3} \d\d .{5} real\.txt\r\n$)");
    EXPECT_TRUE(realLine.match(QString::fromLatin1(list.Data)).hasMatch())
        << list.Data.toStdString();
    EXPECT_EQ(Download(client, "NLST").Data, "real.txt\r\n");
    EXPECT_EQ(Download(client, "RETR real.txt").Data, Generated("C:\\VIRTUAL\\SOME DIR\\real.txt"));
}

TEST_F(VirtualFilesTest, UploadsAndFileCommandsBelowTheVirtualDirectoryWorkOnTheDisk)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    // No such folder on disk yet.
    EXPECT_EQ(client.Command("DELE /VIRTUAL/TEST"),
              "550 'C:\\VIRTUAL\\TEST': no such file or directory.");
    EXPECT_EQ(client.Command("SIZE /VIRTUAL/TEST"), "550 Command failed: File not found.");
    EXPECT_EQ(client.Command("MDTM /VIRTUAL/TEST"),
              "550 'C:\\VIRTUAL\\TEST': no such file or directory.");
    // Fails because the parent folder is missing; the same command succeeds further down, once MKD
    // /VIRTUAL has made it.
    EXPECT_EQ(client.Command("MKD /VIRTUAL/new"),
              "550 'C:\\VIRTUAL\\new': can't create directory.");
    EXPECT_EQ(client.Command("RMD /VIRTUAL/SOME DIR"),
              "550 'C:\\VIRTUAL\\SOME DIR': no such directory.");

    EXPECT_EQ(client.Command("MKD /VIRTUAL"), "257 'C:\\VIRTUAL': directory created.");
    EXPECT_EQ(client.Command("MKD /VIRTUAL/new"), "257 'C:\\VIRTUAL\\new': directory created.");
    EXPECT_TRUE(QFileInfo(DriveC + "/VIRTUAL/new").isDir());
    // The virtual directory keeps its name; a real folder below it may be renamed.
    EXPECT_EQ(client.Command("RNFR /VIRTUAL"), "500 Cannot RNFR.");
    EXPECT_EQ(client.Command("RNFR /virtual/"), "500 Cannot RNFR.");
    EXPECT_EQ(client.Command("RNFR /VIRTUAL/new"), "350 File exists, ready for destination name.");
    EXPECT_EQ(client.Command("RNTO /VIRTUAL/new2"),
              "250 File 'C:\\VIRTUAL\\new' renamed to 'C:\\VIRTUAL\\new2'.");
    EXPECT_EQ(client.Command("RNFR /VIRTUAL/new2"), "350 File exists, ready for destination name.");
    EXPECT_EQ(client.Command("RNTO /VIRTUAL/new"),
              "250 File 'C:\\VIRTUAL\\new2' renamed to 'C:\\VIRTUAL\\new'.");

    // Opened by hand because Download waits for the server to close the connection, whereas in an
    // upload it is the client's close that marks the end of the file.
    const auto data = OpenPassive(client);
    ASSERT_TRUE(data);
    EXPECT_EQ(client.Command("STOR /VIRTUAL/up.txt"),
              "150 Opening data connection for /VIRTUAL/up.txt.");
    data->write("uploaded");
    // Sends the bytes still waiting before it closes. An abort() here could drop them, and the
    // stored file would come out short.
    data->disconnectFromHost();
    EXPECT_EQ(client.ReadLine(), "226 File received ok");
    QFile stored(DriveC + "/VIRTUAL/up.txt");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), "uploaded");
    EXPECT_EQ(client.Command("SIZE /VIRTUAL/up.txt"), "213 8");
    // A download of it is still the generated text.
    EXPECT_EQ(Download(client, "RETR /VIRTUAL/up.txt").Data, Generated("C:\\VIRTUAL\\up.txt"));
    EXPECT_EQ(client.Command("DELE /VIRTUAL/up.txt"), "250 File 'C:\\VIRTUAL\\up.txt' deleted.");
    EXPECT_FALSE(QFileInfo::exists(DriveC + "/VIRTUAL/up.txt"));
}

TEST_F(VirtualFilesTest, AHostStreamStillAttachedGoesWithItsClient)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    // QPointer becomes null when its object is destroyed. A plain pointer could not show that, and
    // reading through it after the abort would touch freed memory.
    QPointer<TFtpCtrlSocket> server = LastServerClient();
    ASSERT_EQ(client.Command("CWD /VIRTUAL").left(4), "250 ");
    // The listing's stream is attached at once; its data connection never comes.
    ASSERT_NE(client.Command("PASV").left(4), "500");
    ASSERT_EQ(client.Command("LIST"), ListOpening);
    // Fetched while the session still exists; after the abort the stream can no longer be reached
    // through the server object.
    QPointer<QIODevice> stream = server->TransferStream;
    ASSERT_FALSE(stream.isNull());
    EXPECT_EQ(server->UserData, 1);
    client.Socket.abort();
    EXPECT_TRUE(QTest::qWaitFor([&] { return server.isNull(); }, TFtpTestClient::TimeoutMs));
    EXPECT_TRUE(stream.isNull());
}

TEST_F(VirtualFilesTest, ListingsThatNeverGetTheirDataConnectionKeepNoStreamsBehind)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    TFtpCtrlSocket *server = LastServerClient();
    ASSERT_EQ(client.Command("CWD /VIRTUAL").left(4), "250 ");
    // Each listing replaces the one still waiting for the same passive port, which is answered
    // as cut short.
    ASSERT_EQ(client.Command("PASV").left(4), "227 ");
    ASSERT_EQ(client.Command("LIST"), ListOpening);
    // Four rounds alternate NLST and LIST without a new PASV. Each command brings two replies, the
    // 501 that ends the waiting transfer and then the 150 of its successor, and both must be read
    // to keep the replies in step.
    for (int round = 1; round < 5; ++round) {
        ASSERT_EQ(client.Command(round % 2 ? "NLST" : "LIST"),
                  "501 Cannot RETR. Transfer interrupted by a new command");
        ASSERT_EQ(client.ReadLine(), ListOpening);
    }
    // Five listings have been opened by now, but just the stream of the last one may remain among
    // the session's children.
    EXPECT_EQ(server->findChildren<QBuffer *>().size(), 1);
    // A new PASV ends the waiting one, not as a success, and releases the host's stream.
    EXPECT_EQ(client.Command("PASV"), "501 Cannot RETR. Transfer interrupted by a new command");
    EXPECT_EQ(client.ReadLine().left(4), "227 ");
    EXPECT_TRUE(server->findChildren<QBuffer *>().isEmpty());
    EXPECT_EQ(server->UserData, 0);
    // Download sends a PASV of its own. Nothing is waiting at this point, so its first reply is
    // the 227 that OpenPassive needs.
    EXPECT_EQ(Download(client, "LIST").Data, DetailedListing);
    EXPECT_TRUE(server->findChildren<QBuffer *>().isEmpty());
}

TEST_F(VirtualFilesTest, AFailedDataConnectionIsLoggedAndTheHostStreamStillReleased)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    TFtpCtrlSocket *server = LastServerClient();
    ASSERT_EQ(client.Command("CWD /VIRTUAL").left(4), "250 ");
    quint16 closedPort = 0;
    {
        // Listening on port 0 lets the system pick a free port. The listener closes at the end of
        // this block, so the server's connection attempt to that port meets no one.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    // PORT takes the port as two bytes, the reverse of the sum in OpenPassive: 50000 is sent as
    // 195,80.
    EXPECT_EQ(client.Command("PORT 127,0,0,1," + QByteArray::number(closedPort >> 8) + "," +
                             QByteArray::number(closedPort & 0xFF)),
              "200 Port command successful.");
    EXPECT_EQ(client.Command("LIST"), ListOpening);
    // Compares the fixed start of the reply, 17 characters, and leaves the error text after it
    // open.
    EXPECT_EQ(client.ReadLine().left(17), "501 Cannot RETR. ");
    EXPECT_TRUE(WaitForLine("! 127.0.0.1 Data session connected. Error #10061"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->UserData == 0; }, TFtpTestClient::TimeoutMs));
    EXPECT_EQ(server->TransferStream, nullptr);
    EXPECT_TRUE(server->findChildren<QBuffer *>().isEmpty());
}

TEST_F(VirtualFilesTest, TheVirtualTreeIsReachableExactlyWhenTheHomeHoldsIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &anna = LoggedInClient("anna", "pw");
    // With the home at C:\home\anna, the absolute path and the "../.." form both lead outside it.
    // The refusals come as the first reply, so no data connection is needed, and the log checks
    // below show that the host's virtual texts were not asked for.
    EXPECT_EQ(anna.Command("CWD /VIRTUAL"), "501 CWD failed. No permission");
    EXPECT_EQ(anna.Command("RETR /VIRTUAL/TEST"), "500 Cannot RETR.");
    EXPECT_EQ(anna.Command("RETR ../../VIRTUAL/TEST"), "500 Cannot RETR.");
    EXPECT_EQ(anna.Command("LIST /VIRTUAL/"), "451 Failed: Permission denied.");
    EXPECT_EQ(anna.Command("SIZE /VIRTUAL/TEST"), "550 Command failed: Permission denied.");
    EXPECT_FALSE(HasLine("! VIRTUAL DIR"));
    EXPECT_FALSE(HasLine("! VIRTUAL FILE"));

    // Changed while anna is logged in: the same session must follow the new value without another
    // login.
    SetSetting("FtpServer", "ConfineToHome", "0");
    EXPECT_EQ(anna.Command("CWD /VIRTUAL"),
              "250 CWD command successful. \"C:/VIRTUAL/\" is current directory.");
    EXPECT_EQ(Download(anna, "LIST").Data, DetailedListing);
    EXPECT_EQ(Download(anna, "RETR TEST").Data, Generated("C:\\VIRTUAL\\TEST"));
}

TEST_F(VirtualFilesTest, WithTheHomeAsRootTheVirtualTreeIsSlashVirtual)
{
    ASSERT_NO_FATAL_FAILURE(Start("HomeAsRoot=1\n"));
    TFtpTestClient &root = Root();
    EXPECT_EQ(root.Command("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(root.Command("CWD /VIRTUAL"),
              "250 CWD command successful. \"/VIRTUAL\" is current directory.");
    // The root client's downloads come before anna logs in, because OpenPassive watches the
    // session that logged in last. The generated text still names the full path on C:, although
    // the replies show paths relative to the home.
    EXPECT_EQ(Download(root, "LIST").Data, DetailedListing);
    EXPECT_EQ(Download(root, "RETR TEST").Data, Generated("C:\\VIRTUAL\\TEST"));

    // A client whose home lies deeper sees only its home, whatever it names.
    TFtpTestClient &anna = LoggedInClient("anna", "pw");
    EXPECT_EQ(anna.Command("CWD /../.."),
              "250 CWD command successful. \"/\" is current directory.");
    // "Directory not found" instead of "No permission": the name now means a folder inside anna's
    // home, and there is none.
    EXPECT_EQ(anna.Command("CWD /VIRTUAL"), "501 CWD failed. Directory not found");
    EXPECT_EQ(anna.Command("CWD C:/"), "501 CWD failed. Invalid directory name syntax");
    EXPECT_EQ(anna.Command("MKD /made"), "257 \"/made\" directory created.");
    EXPECT_TRUE(QFileInfo(DriveC + "/home/anna/made").isDir());
    EXPECT_EQ(anna.Command("RMD /"), "550 '/': can't remove directory.");
    EXPECT_EQ(anna.Command("RNFR .."), "500 Cannot RNFR.");
}

namespace {

// The fixed entries' time as machine listings show it: April 30 19:00 local time, this year.
QByteArray VirtualModify()
{
    const QDateTime local(QDate(QDate::currentDate().year(), 4, 30), QTime(19, 0));
    // The conversion depends on the time zone of the machine: at two hours ahead of UTC the text
    // ends in 0430170000.
    return local.toUTC().toString("yyyyMMddHHmmss").toLatin1();
}

} // namespace

TEST_F(VirtualFilesTest, MachineListingsDescribeTheVirtualEntriesAlike)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = Root();
    const QByteArray modify = "modify=" + VirtualModify() + ";";
    ASSERT_EQ(client.Command("CWD /VIRTUAL").left(4), "250 ");
    const TTransfer mlsd = Download(client, "MLSD");
    EXPECT_EQ(mlsd.Opening, ListOpening);
    // The directory entry carries no size fact and has a different perm value from the two files.
    EXPECT_EQ(mlsd.Data, "type=file;size=0;" + modify + "perm=rwafd; FORBIDEN\r\n" +
                             "type=file;size=0;" + modify + "perm=rwafd; TEST\r\n" + "type=dir;" +
                             modify + "perm=elcfmdp; SOME DIR\r\n");
    EXPECT_EQ(mlsd.Closing, Sent);
    EXPECT_EQ(Count("! VIRTUAL DIR"), 1);
    EXPECT_EQ(LastServerClient()->TransferStream, nullptr);

    struct
    {
        const char *command;
        QByteArray facts;
    } const cases[] = {
        {"MLST TEST", "type=file;size=0;" + modify + "perm=rwafd; C:/VIRTUAL/TEST"},
        {"MLST /VIRTUAL/SOME DIR/", "type=dir;" + modify + "perm=elcfmdp; C:/VIRTUAL/SOME DIR/"},
        {"MLST", "type=dir;" + modify + "perm=elcfmdp; C:/VIRTUAL/"},
    };
    for (const auto &c : cases) {
        // An MLST answer has three lines. The first is compared over its 12 fixed characters, and
        // the other two are read so that the next command starts with its own reply.
        EXPECT_EQ(client.Command(c.command).left(12), "250-Listing ") << c.command;
        EXPECT_EQ(client.ReadLine(), " " + c.facts) << c.command;
        EXPECT_EQ(client.ReadLine(), "250 End") << c.command;
    }
    // Only the fixed entries are described; other names below it are no entries.
    EXPECT_EQ(client.Command("MLST other"), "550 'other': no such file or directory.");

    // The listing of the root, where a client starts, gains the virtual entry as LIST's does.
    TFtpTestClient &atRoot = Root();
    const TTransfer root = Download(atRoot, "MLSD");
    EXPECT_TRUE(root.Data.endsWith("type=dir;" + modify + "perm=elcfmdp; VIRTUAL DIR\r\n"))
        << root.Data.toStdString();
    EXPECT_EQ(root.Data.count("\r\n"), 3) << root.Data.toStdString(); // home, Temp, VIRTUAL DIR
}

TEST_F(VirtualFilesTest, MachineListingsKeepToTheHomeAndShowTheAccountsRights)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(WriteDriveFile("home/anna/a.txt", "abc"));
    ASSERT_NO_FATAL_FAILURE(WriteDriveFile("outside.txt", "o"));
    SetSetting("anna", "Delete", "0");
    SetSetting("anna", "MkDir", "0");
    TFtpTestClient &anna = LoggedInClient("anna", "pw");
    EXPECT_EQ(anna.Command("MLST /outside.txt"), "451 Failed: Permission denied.");
    EXPECT_EQ(anna.Command("MLST /VIRTUAL/TEST"), "451 Failed: Permission denied.");
    EXPECT_EQ(anna.Command("MLSD /"), "451 Failed: Permission denied.");
    EXPECT_EQ(anna.Command("MLSD /home/anna/../.."), "451 Failed: Permission denied.");
    EXPECT_EQ(anna.Command("SITE CHMOD 600 /outside.txt"), "501 Permission Denied");
    // Mode 600 would take away reading for others; that the bit is still set shows that the
    // refused command changed nothing.
    EXPECT_EQ(QFileInfo(DriveC + "/outside.txt").permissions() & QFile::ReadOther,
              QFile::ReadOther);
    EXPECT_FALSE(HasLine("! VIRTUAL DIR"));

    EXPECT_EQ(anna.Command("MLST a.txt"), "250-Listing a.txt");
    // The fact ends in "rwaf" and not "rwafd" because Delete is off. The "; " in the search text
    // matters: without it "rwafd" would match as well.
    EXPECT_TRUE(anna.ReadLine().contains(";perm=rwaf; ")) << "Write only";
    EXPECT_EQ(anna.ReadLine(), "250 End");
    const TTransfer listing = Download(anna, "MLSD");
    EXPECT_TRUE(listing.Data.contains(";perm=rwaf; a.txt\r\n")) << listing.Data.toStdString();
    EXPECT_EQ(anna.Command("SITE CHMOD 600 a.txt"), "200 SITE CHMOD command successful.");
    EXPECT_EQ(QFileInfo(DriveC + "/home/anna/a.txt").permissions() & QFile::ReadOther, 0);

    // Without Write the mode stays as it is.
    SetSetting("anna", "Write", "0");
    EXPECT_EQ(anna.Command("SITE CHMOD 644 a.txt"), "501 Permission Denied");
    // Mode 644 would give others the read bit again, so its absence proves that the refused
    // command left the 600 in place.
    EXPECT_EQ(QFileInfo(DriveC + "/home/anna/a.txt").permissions() & QFile::ReadOther, 0);
    // The NOOP reply arriving here shows that the session still answers and that no unread reply
    // was left over.
    EXPECT_EQ(anna.Command("NOOP"), "200 Ok. Parameter was ''.");
}
