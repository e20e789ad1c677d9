/*
 * Drives the server's STOR, APPE and STOU commands over loopback connections and checks the
 * replies, the bytes left on disk and what the host's event handlers see. A normal upload opens a
 * data connection, sends the command, reads its 150, sends the bytes and closes, and then reads a
 * final reply from the control connection. Replies must be read in that order, since one left
 * unread would be taken for the answer to the next command. Several tests therefore end with a
 * NOOP, whose own reply must come next. Files are looked up directly in the fixture's local
 * folder, and open descriptors are inspected to show that the server has let go of them.
 */
#include "FileSizeLimit.h"
#include "TransferFixture.h"

#include <QDir>

#include <QBuffer>

#include <numeric>

#include <sys/socket.h>

namespace {

using UploadTest = TransferFixture;

// Puts the name in place of each %s; a pattern without one comes back unchanged, so fixed replies
// can go through here too. "150 Opening data connection for %s." with "new.passive" gives "150
// Opening data connection for new.passive."
QByteArray Fill(const char *pattern, const QByteArray &name)
{
    return QByteArray(pattern).replace("%s", name);
}

} // namespace

TEST_F(UploadTest, StorWritesTheBytesAsTheyArriveInChunksOfTheDataPathsOwnSize)
{
    // The length of each read the server reports, in order of arrival. The handler outlives one
    // upload, so the list is cleared before each mode.
    std::vector<int> chunks;
    Server->OnStorDataAvailable = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *, const char *,
                                      int len, quint16) { chunks.push_back(len); };
    const qsizetype size = 1 << 20;
    for (const TDataMode mode : {TDataMode::Passive, TDataMode::Active}) {
        SCOPED_TRACE(ModeName(mode));
        chunks.clear();
        const auto [first, final] = Upload("STOR big.bin", Bytes(size), mode);
        EXPECT_EQ(first, "150 Opening data connection for big.bin.");
        EXPECT_EQ(final, "226 File received ok");
        EXPECT_EQ(ReadFile("big.bin"), Bytes(size));
        // The qsizetype start value makes the sum a qsizetype as well; a plain 0 would add up in
        // int. A total of 1048576 shows that no read was reported twice or left out.
        EXPECT_EQ(std::accumulate(chunks.begin(), chunks.end(), qsizetype(0)), size);
        for (const int chunk : chunks)
            EXPECT_LE(chunk, TFtpServer::TransferChunkSize);
        // The control connection's RcvSize no longer caps what one read takes.
        EXPECT_GT(*std::max_element(chunks.begin(), chunks.end()), ServerClient()->RcvSize());
        // Once the final reply is out the file must already be closed, or a client acting on the
        // 226 could find it still in use.
        EXPECT_FALSE(OpenDescriptors().contains(LocalPath("big.bin")));
    }
}

TEST_F(UploadTest, AFileTakesTheSameBytesStraightFromTheSocketAsThroughAWatchingHost)
{
    // Without a host that watches the bytes they go from the socket to the file inside the
    // system; with one they are copied through the engine. Both must write the same file.
    constexpr qsizetype chunk = TFtpServer::TransferChunkSize;
    qsizetype watched = 0;
    const auto watch = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *, const char *, int len,
                           quint16) { watched += len; };
    // Counts the descriptors whose link target contains "pipe:". The process may hold pipes of its
    // own, so later counts are compared with the one taken before the first upload rather than
    // with zero.
    const auto pipes = [] { return OpenDescriptors().filter("pipe:").size(); };
    const qsizetype pipesBefore = pipes();
    for (const bool watching : {false, true}) {
        // Having a handler or none is what selects the route. The cast is needed because a
        // capturing lambda and nullptr have no common type for the conditional.
        Server->OnStorDataAvailable = watching ? TFtpSrvDataAvailableEvent(watch) : nullptr;
        for (const TDataMode mode : {TDataMode::Passive, TDataMode::Active}) {
            // The sizes cover no data, a single byte, exactly one chunk, and three chunks followed
            // by a short remainder of 7 bytes.
            for (const qsizetype size : {qsizetype(0), qsizetype(1), chunk, 3 * chunk + 7}) {
                SCOPED_TRACE(std::string(watching ? "watched" : "straight") + ", " +
                             ModeName(mode) + ", size " + std::to_string(size));
                watched = 0;
                // The old content is 41 bytes long, so after the uploads of 0 and 1 bytes a file
                // that was not truncated would show its old tail.
                WriteFile("same.bin", "older and longer than some of the uploads");
                const auto [first, final] = Upload("STOR same.bin", Bytes(size), mode);
                EXPECT_EQ(final, "226 File received ok");
                EXPECT_EQ(ReadFile("same.bin"), Bytes(size));
                // The straight route must report nothing to the host; the watched one must report
                // exactly the bytes sent, which is 0 for the empty upload.
                EXPECT_EQ(watched, watching ? size : 0);
                // The pipe the bytes went through ends with the transfer.
                EXPECT_EQ(pipes(), pipesBefore);
            }
        }
    }
}

// Each row sets up a target, runs one command on it and checks both replies and the resulting
// file. In the failure rows, writing from offset 0 reports "Cannot create" and any later offset
// reports "Cannot open". The 150 still comes first in these rows, because the file is opened after
// the command has been accepted.
TEST_F(UploadTest, HowTheFileIsOpenedDependsOnTheCommandAndTheOffset)
{
    // ReadFile returns this text when it cannot open a file, which tells a file that does not
    // exist from an empty one.
    const QByteArray missing = "<missing>";
    const QByteArray none;
    const QByteArray old300 = Bytes(300, 3);
    const QByteArray old1000 = Bytes(1000, 4);
    const QByteArray new50 = Bytes(50, 6);
    const QByteArray new5000 = Bytes(5000, 7);
    const char *const storOpening = "150 Opening data connection for %s.";
    const char *const received = "226 File received ok";
    const char *const cannotOpen = "426 Connection closed; Cannot open file C:\\%s.";
    const char *const cannotCreate = "426 Connection closed; Cannot create file C:\\%s.";
    enum TTarget { tgMissing, tgFile, tgReadOnly, tgDirectory };
    struct
    {
        const char *name;
        TTarget target;
        // Written beforehand for tgFile and tgReadOnly; the other targets ignore it.
        QByteArray existing;
        const char *rest; // a REST before the command, or null
        const char *command;
        QByteArray bytes;
        const char *first; // %s is the name
        const char *final;
        // The file's whole content afterwards, not checked for a directory. For "inside", REST 100
        // and 50 new bytes over 300 old ones give 100 old, 50 new and the old bytes from 150 on,
        // still 300 in total: an offset overwrites in place and does not truncate.
        QByteArray expected;
    } const cases[] = {
        {"new", tgMissing, none, nullptr, "STOR", new5000, storOpening, received, new5000},
        {"longer", tgFile, Bytes(8000, 5), nullptr, "STOR", new5000, storOpening, received,
         new5000},
        {"inside", tgFile, old300, "100", "STOR", new50, storOpening, received,
         old300.left(100) + new50 + old300.mid(150)},
        {"gone", tgMissing, none, "100", "STOR", new50, storOpening, cannotOpen, missing},
        {"append", tgFile, old1000, nullptr, "APPE", new50,
         "150 APPE supported.  Ready to append file \"%s\" at offset 1000.", received,
         old1000 + new50},
        {"restappend", tgFile, old1000, "50", "APPE", new50,
         "150 APPE supported.  Ready to append file \"%s\" at offset 1000.", received,
         old1000 + new50},
        {"appnew", tgMissing, none, nullptr, "APPE", new50,
         "150 APPE supported.  Ready to append file \"%s\" at offset 0.", received, new50},
        {"readonly", tgReadOnly, old300, nullptr, "STOR", new50, storOpening, cannotCreate, old300},
        {"readonlyrest", tgReadOnly, old300, "10", "STOR", new50, storOpening, cannotOpen, old300},
        {"readonlyappe", tgReadOnly, old300, nullptr, "APPE", new50,
         "150 APPE supported.  Ready to append file \"%s\" at offset 300.", cannotOpen, old300},
        {"folder", tgDirectory, none, nullptr, "STOR", new50, storOpening, cannotCreate, none},
        {"folderappe", tgDirectory, none, nullptr, "APPE", new50,
         "150 APPE supported.  Ready to append file \"%s\" at offset 0.", cannotCreate, none},
        // An upload without bytes still leaves the file an upload of bytes would have.
        {"emptynew", tgMissing, none, nullptr, "STOR", none, storOpening, received, ""},
        {"emptyover", tgFile, old300, nullptr, "STOR", none, storOpening, received, ""},
        {"emptyappe", tgMissing, none, nullptr, "APPE", none,
         "150 APPE supported.  Ready to append file \"%s\" at offset 0.", received, ""},
        {"emptyappeold", tgFile, old300, nullptr, "APPE", none,
         "150 APPE supported.  Ready to append file \"%s\" at offset 300.", received, old300},
    };
    for (const TDataMode mode : {TDataMode::Passive, TDataMode::Active}) {
        for (const auto &c : cases) {
            // The mode is part of the name, as in "new.passive" and "new.active", so the second
            // pass meets untouched targets. With a shared name "new" would already exist, and the
            // read-only files could not be written again.
            const QByteArray name = c.name + QByteArray(".") + ModeName(mode);
            SCOPED_TRACE(std::string(c.command) + " " + name.toStdString());
            const QString file = QString::fromLatin1(name);
            if (c.target == tgFile || c.target == tgReadOnly)
                WriteFile(file, c.existing);
            // Permissions change after the content is written, since WriteFile has to open the
            // file for writing.
            if (c.target == tgReadOnly) {
                ASSERT_TRUE(QFile::setPermissions(LocalPath(file), QFile::ReadOwner));
            }
            if (c.target == tgDirectory) {
                ASSERT_TRUE(QDir(Root).mkdir(file));
            }
            // REST goes out before Upload, which sends PASV or PORT and then the command. The
            // offset must survive that command in between, or the "inside" row would write at 0.
            if (c.rest) {
                ASSERT_TRUE(Control->Command(QByteArray("REST ") + c.rest).startsWith("350 "));
            }
            // The parentheses make the first addition one with a QByteArray; without them two
            // character pointers would be added, which does not compile.
            const auto [first, final] = Upload(c.command + (" " + name), c.bytes, mode);
            EXPECT_EQ(first, Fill(c.first, name));
            EXPECT_EQ(final, Fill(c.final, name));
            // A directory cannot be opened for reading, so ReadFile would answer "<missing>"
            // whatever the upload had done.
            if (c.target != tgDirectory) {
                EXPECT_EQ(ReadFile(file), c.expected);
            }
            // Failed uploads have to clear this state too. An offset left behind would apply to
            // the next command that never sent a REST.
            EXPECT_EQ(ServerClient()->RestartOffset, 0);
            EXPECT_EQ(ServerClient()->TransferStream, nullptr);
            EXPECT_FALSE(OpenDescriptors().contains(LocalPath(file)));
        }
    }
}

// STOU ignores the client's argument and picks a name itself. Two files result: the one named in
// the replies, which holds the bytes, and an empty one of the same name with .TMP added.
TEST_F(UploadTest, StouWritesANewFileAndNamesIt)
{
    for (const qsizetype size : {3000, 0}) {
        SCOPED_TRACE(size);
        const auto [first, final] = Upload("STOU ignored.txt", Bytes(size));
        // The capture takes the bare name without the drive, FTP and one to four upper-case hex
        // digits, so that it can be looked up in the local folder.
        static const QRegularExpression pattern(
            R"(^150 Opening data connection for C:\\(FTP[0-9A-F]{1,4})\.$)");
        const auto match = pattern.match(QString::fromLatin1(first));
        ASSERT_TRUE(match.hasMatch()) << first.toStdString();
        const QString name = match.captured(1);
        EXPECT_EQ(final, "250 'C:\\" + name.toLatin1() + "': file created.");
        EXPECT_EQ(ReadFile(name), Bytes(size));
        // An empty string here means the file exists and has no bytes; a file that was not there
        // would read as "<missing>".
        EXPECT_EQ(ReadFile(name + ".TMP"), "");
    }
    EXPECT_FALSE(QFile::exists(LocalPath("ignored.txt")));
}

TEST_F(UploadTest, StouTakesTheHostsNameOnlyWhenNothingHasIt)
{
    WriteFile("taken.bin", "keep me");
    ASSERT_TRUE(QDir(Root).mkdir("taken.dir"));
    QByteArray proposal;
    // The name arrives empty and the host fills it in through the reference. The lambda reads
    // proposal when the event fires, so each case must set it before its upload starts.
    Server->OnGetUniqueFileName = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString &fileName) {
        EXPECT_EQ(fileName, "");
        fileName = proposal;
    };
    struct
    {
        const char *proposal;
        // Whether the proposal is taken. A name held by a file or a directory, or an empty one,
        // makes the server fall back to a name of its own.
        bool used;
    } const cases[] = {
        {"fresh.bin", true},
        {"taken.bin", false},
        {"taken.dir", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.proposal);
        proposal = c.proposal;
        const auto [first, final] = Upload("STOU", "data");
        // Takes what follows the last space and drops the final period: "150 Opening data
        // connection for C:\FTP1A." gives "C:\FTP1A".
        const QByteArray name = first.mid(first.lastIndexOf(' ') + 1).chopped(1);
        if (c.used) {
            EXPECT_EQ(first, "150 Opening data connection for " + proposal + ".");
            EXPECT_EQ(final, "250 '" + proposal + "': file created.");
        } else {
            EXPECT_TRUE(name.startsWith("C:\\FTP")) << first.toStdString();
            EXPECT_EQ(final, "250 '" + name + "': file created.");
        }
        // A name of the server's own begins with "C:\", and mid(3) removes those three characters.
        // The host's name was given without a drive and is used as it is.
        EXPECT_EQ(ReadFile(QString::fromLatin1(c.used ? proposal : name.mid(3))), "data");
    }
    EXPECT_EQ(ReadFile("taken.bin"), "keep me");
}

// The final reply depends on the command that started the upload: 250 with the name for STOU, 226
// for APPE. Commands handled in the meantime must not replace what the server remembers about it.
TEST_F(UploadTest, CommandsDuringAnUploadLeaveItsFinalReply)
{
    WriteFile("old.bin", Bytes(1000, 2));
    for (const char *command : {"STOU", "APPE old.bin"}) {
        SCOPED_TRACE(command);
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        const QByteArray first = Control->Command(command);
        ASSERT_TRUE(first.startsWith("150 ")) << first.toStdString();
        // Before any byte arrives, so the transfer still has to open its file.
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
        EXPECT_EQ(Control->Command("TYPE I"), "200 Type set to I.");
        SendAndClose(*Data, "tail");
        const QByteArray final = Control->ReadLine();
        if (QByteArray(command) == "STOU") {
            EXPECT_TRUE(final.startsWith("250 'C:\\FTP")) << final.toStdString();
        } else {
            EXPECT_EQ(final, "226 File received ok");
        }
    }
    // The append lands at offset 1000 and gives 1004 bytes, so the commands in between did not
    // disturb the offset either.
    EXPECT_EQ(ReadFile("old.bin"), Bytes(1000, 2) + "tail");
}

TEST_F(UploadTest, AStouWithNowhereToWriteFails)
{
    ASSERT_TRUE(QDir(Root).mkdir("sub"));
    ASSERT_TRUE(Control->Command("CWD sub").startsWith("250 "));
    // The folder is removed on disk behind the server's back, after CWD has accepted it. The
    // session still points there, so STOU itself has to notice and refuse before any 150.
    ASSERT_TRUE(QDir(Root).rmdir("sub"));
    EXPECT_EQ(Control->Command("STOU"), "501 Cannot STOU. 'C:\\sub\\': no such directory");
}

TEST_F(UploadTest, RefusedUploadsOpenNoDataConnection)
{
    Server->OnValidatePut = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &, bool &allowed) {
        allowed = false;
    };
    struct
    {
        const char *command;
        const char *reply;
    } const cases[] = {
        {"STOR f.bin", "501 Permission Denied"},
        {"APPE f.bin", "500 Cannot APPE."},
        {"STOU", "501 Permission Denied"},
    };
    // In active mode it is the server that connects, so an unwanted data connection would show up
    // as pending on our listener.
    ASSERT_NO_FATAL_FAILURE(OpenActive());
    for (const auto &c : cases)
        EXPECT_EQ(Control->Command(c.command), QByteArray(c.reply));
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_FALSE(Active->hasPendingConnections());
    EXPECT_FALSE(QFile::exists(LocalPath("f.bin")));
    // Not even the placeholder of a refused STOU stays.
    EXPECT_EQ(QDir(Root).entryList(QDir::Files), QStringList());
}

TEST_F(UploadTest, AnUploadThatNeverGotItsConnectionLeavesTheFileAlone)
{
    WriteFile("keep.bin", Bytes(5000));
    // The port is announced but nothing connects to it, which keeps the upload waiting and its
    // file unopened.
    const quint16 port = Pasv(*Control);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Control->Command("STOR keep.bin"), "150 Opening data connection for keep.bin.");
    // A new PASV ends the waiting upload: no success, and the old file keeps its bytes.
    EXPECT_EQ(Control->Command("PASV"),
              "426 Connection closed; Transfer interrupted by a new command.");
    EXPECT_TRUE(Control->ReadLine().startsWith("227 "));
    EXPECT_EQ(ReadFile("keep.bin"), Bytes(5000));
}

// Covers two ways for the host to redirect an upload: rewriting the path during validation, and
// supplying a stream once the data connection is up.
TEST_F(UploadTest, TheHostMayRedirectTheUploadIntoItsOwnStream)
{
    QBuffer hostStream;
    ASSERT_TRUE(hostStream.open(QIODevice::WriteOnly));
    std::vector<QByteArray> order;
    Server->OnValidatePut = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &) {
        if (path == "C:\\alias.bin")
            path = "C:\\real.bin";
    };
    // Setting TransferStream in this event makes the server write there instead of opening a file,
    // which is why virtual.bin never appears on disk.
    Server->OnStorSessionConnected = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                         quint16) {
        if (client->TransferPath == "C:\\virtual.bin")
            client->TransferStream = &hostStream;
    };
    // Records whether the stream is still set when the event fires, then takes the pointer back,
    // since the buffer is a local of this test and not the server's to keep.
    Server->OnStorSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                      quint16) {
        order.push_back("closed " + QByteArray(client->TransferStream ? "host" : "none"));
        if (client->TransferStream == &hostStream)
            client->TransferStream = nullptr;
    };
    // Filters for 226 so that the replies to PASV and the 150 stay out of the recorded order.
    Server->OnAnswerToClient = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString &answer) {
        if (answer.startsWith("226"))
            order.push_back(answer);
    };

    EXPECT_EQ(Upload("STOR virtual.bin", Bytes(3000)).second, "226 File received ok");
    EXPECT_EQ(hostStream.data(), Bytes(3000));
    EXPECT_FALSE(QFile::exists(LocalPath("virtual.bin")));
    // The closing event comes before the final reply, and the host still finds its stream.
    EXPECT_EQ(order, (std::vector<QByteArray>{"closed host", "226 File received ok"}));

    EXPECT_EQ(Upload("STOR alias.bin", "abc").second, "226 File received ok");
    EXPECT_EQ(ReadFile("real.bin"), "abc");
    EXPECT_FALSE(QFile::exists(LocalPath("alias.bin")));
}

// The text of an exception thrown in a handler becomes the reason in the 426, with a period added:
// "Bad bytes" is sent as "426 Connection closed; Bad bytes." The session itself goes on, as the
// NOOP shows.
TEST_F(UploadTest, HostErrorsEndTheUploadWithTheirMessage)
{
    Server->OnStorSessionConnected = [](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                        quint16) {
        if (client->TransferPath == "C:\\refused.bin")
            throw FtpServerException("No uploads here");
    };
    Server->OnStorDataAvailable = [](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                     const char *, int, quint16) {
        if (client->TransferPath == "C:\\inspected.bin")
            throw FtpServerException("Bad bytes");
    };
    struct
    {
        const char *command;
        const char *final;
    } const cases[] = {
        {"STOR refused.bin", "426 Connection closed; No uploads here."},
        {"STOR inspected.bin", "426 Connection closed; Bad bytes."},
    };
    for (const auto &c : cases) {
        const auto [first, final] = Upload(c.command, Bytes(3000));
        EXPECT_TRUE(first.startsWith("150 ")) << c.command;
        EXPECT_EQ(final, QByteArray(c.final));
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.") << c.command;
    }
    // Neither file exists, so the connected event and the first data event both run before the
    // file is created. A host can therefore refuse an upload without leaving an empty file behind.
    EXPECT_FALSE(QFile::exists(LocalPath("refused.bin")));
    EXPECT_FALSE(QFile::exists(LocalPath("inspected.bin")));
}

TEST_F(UploadTest, AborDuringAnUploadKeepsWhatWasWritten)
{
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    EXPECT_EQ(Control->Command("STOR part.bin"), "150 Opening data connection for part.bin.");
    Data->write(Bytes(3000));
    // Data and control are separate connections, so an ABOR sent at once could overtake the bytes.
    // Waiting for all 3000 on disk fixes what the file must hold afterwards.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(LocalPath("part.bin")).size() == 3000; },
                                TFtpTestClient::TimeoutMs));

    // Sent without waiting for a reply because two follow: first the end of the upload, then the
    // answer to ABOR.
    Control->Send("ABOR\r\n");
    EXPECT_EQ(Control->ReadLine(), "426 Connection closed; ABORT requested by client.");
    EXPECT_EQ(Control->ReadLine(), "225 ABOR command successful.");
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(ReadFile("part.bin"), Bytes(3000));
    EXPECT_FALSE(OpenDescriptors().contains(LocalPath("part.bin")));
}

TEST_F(UploadTest, AResetDataConnectionEndsTheUploadWithItsErrorCode)
{
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    EXPECT_EQ(Control->Command("STOR reset.bin"), "150 Opening data connection for reset.bin.");
    Data->write(Bytes(1000));
    // A reset may discard bytes the server has not read yet, so it is held back until the 1000
    // bytes are in the file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(LocalPath("reset.bin")).size() == 1000; },
                                TFtpTestClient::TimeoutMs));
    // Lingering for no time makes the close a reset.
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(int(Data->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                           sizeof abortive),
              0);
    Data->abort();
    // An orderly close would have ended this upload with a 226. The reset must be told apart from
    // it, or a cut file would be reported as complete.
    EXPECT_EQ(Control->ReadLine(), "426 Connection closed; transfer aborted. Error #10054");
    EXPECT_EQ(ReadFile("reset.bin"), Bytes(1000));
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

// Uses a second client, so that the fixture's own connection remains to show that the server still
// answers.
TEST_F(UploadTest, ClosingTheControlConnectionMidUploadClosesTheFile)
{
    std::vector<quint16> closeErrors;
    Server->OnStorSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *,
                                      quint16 error) { closeErrors.push_back(error); };
    // Taken before the second client exists and compared after the inner block has destroyed both
    // of its sockets, so anything the session left open shows as a difference.
    const qsizetype before = OpenDescriptors().size();
    {
        TFtpTestClient client;
        ASSERT_NO_FATAL_FAILURE(LogIn(client));
        auto data = ConnectTo(Pasv(client));
        EXPECT_EQ(client.Command("STOR cut.bin"), "150 Opening data connection for cut.bin.");
        data->write(Bytes(3000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(LocalPath("cut.bin")).size() == 3000; },
                                    TFtpTestClient::TimeoutMs));
        // Confirms that the file really is open at this point; without this the later check that
        // it is closed would prove nothing.
        ASSERT_TRUE(OpenDescriptors().contains(LocalPath("cut.bin")));

        // The data socket stays open on our side, so it is the loss of the control connection
        // alone that has to end the upload.
        client.Socket.close();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Server->ClientCount() == 1; }, TFtpTestClient::TimeoutMs));
        // Comparing the whole vector also checks that the closing event fired exactly once.
        EXPECT_EQ(closeErrors, std::vector<quint16>{10057});
        EXPECT_FALSE(OpenDescriptors().contains(LocalPath("cut.bin")));
    }
    EXPECT_EQ(OpenDescriptors().size(), before) << OpenDescriptors().join('\n').toStdString();
    EXPECT_EQ(ReadFile("cut.bin"), Bytes(3000));
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(UploadTest, AFullDiskEndsTheUploadWithAWriteError)
{
    // Within the first chunk, which is copied, and after it, when bytes go straight to the file.
    constexpr qint64 chunk = TFtpServer::TransferChunkSize;
    // Each pair is the room allowed and the bytes sent. With 10000 and 50000 the limit falls in
    // the first chunk; with one chunk plus 10000 and four chunks it falls in the second.
    const std::pair<qint64, qint64> cases[] = {{10000, 50000}, {chunk + 10000, 4 * chunk}};
    for (const auto &[room, size] : cases) {
        SCOPED_TRACE("room " + std::to_string(room));
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        QByteArray final;
        {
            // The limit lives in an inner block, so it covers the transfer and is gone before the
            // next round and the closing upload. The reply is declared outside to outlast it.
            const TFileSizeLimit limit(room);
            EXPECT_EQ(Control->Command("STOR full.bin"),
                      "150 Opening data connection for full.bin.");
            Data->write(Bytes(size));
            final = Control->ReadLine();
        }
        EXPECT_EQ(final, "426 Connection closed; Stream write error.");
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
        EXPECT_LE(QFileInfo(LocalPath("full.bin")).size(), room);
        // How much fits is left open, but what was written must be an unbroken start of the data.
        // The expected bytes are therefore cut to the file's actual size.
        EXPECT_EQ(ReadFile("full.bin"), Bytes(size).left(QFileInfo(LocalPath("full.bin")).size()));
    }

    const auto [first, after] = Upload("STOR after.bin", "fine");
    EXPECT_EQ(after, "226 File received ok");
    EXPECT_EQ(ReadFile("after.bin"), "fine");
}

TEST_F(UploadTest, AnOffsetBeyondTheFilesEndIsRefusedBeforeAnyConnection)
{
    const QByteArray old300 = Bytes(300, 3);
    struct
    {
        // For a file of 300 bytes, 300 is the highest offset accepted and simply appends, while
        // 301 is refused. 1099511627776 is 2 to the power of 40, whose low 32 bits are zero, so an
        // offset cut to 32 bits would wrongly pass as 0.
        const char *rest;
        const char *command;
        const char *first;
        const char *final; // null when the command itself is refused
        QByteArray expected;
    } const cases[] = {
        {"301", "STOR f.bin", "501 Cannot STOR. Restart offset beyond the end of the file", nullptr,
         old300},
        {"1099511627776", "STOR f.bin",
         "501 Cannot STOR. Restart offset beyond the end of the file", nullptr, old300},
        {"300", "STOR f.bin", "150 Opening data connection for f.bin.", "226 File received ok",
         old300 + "tail"},
        // APPE writes at the file's size whatever REST said.
        {"1099511627776", "APPE f.bin",
         "150 APPE supported.  Ready to append file \"f.bin\" at offset 300.",
         "226 File received ok", old300 + "tail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("REST ") + c.rest + ", " + c.command);
        // Written afresh in each round, because an accepted case leaves the file 304 bytes long
        // and offset 301 would then be valid.
        WriteFile("f.bin", old300);
        ASSERT_TRUE(Control->Command(QByteArray("REST ") + c.rest).startsWith("350 "));
        ASSERT_NO_FATAL_FAILURE(OpenActive());
        EXPECT_EQ(Control->Command(c.command), QByteArray(c.first));
        if (c.final) {
            QTcpSocket *data = AcceptActive();
            ASSERT_NE(data, nullptr);
            SendAndClose(*data, "tail");
            EXPECT_EQ(Control->ReadLine(), QByteArray(c.final));
        } else {
            EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
            // Our listener was announced before the command, so the server could have connected;
            // nothing pending shows that the refusal came first.
            EXPECT_FALSE(Active->hasPendingConnections());
        }
        EXPECT_EQ(ReadFile("f.bin"), c.expected);
    }
}

// The offset is checked twice: when the command arrives, and again when the data connection lets
// the file be opened. Here 200 passes against 300 bytes, then fails against 50.
TEST_F(UploadTest, AFileThatShrankBeforeTheBytesCameIsNotWrittenPastItsEnd)
{
    WriteFile("f.bin", Bytes(300));
    ASSERT_TRUE(Control->Command("REST 200").startsWith("350 "));
    const quint16 port = Pasv(*Control);
    EXPECT_EQ(Control->Command("STOR f.bin"), "150 Opening data connection for f.bin.");
    // The file has to shrink after the 150 and before we connect, as the server opens it once the
    // connection is there.
    ASSERT_TRUE(QFile::resize(LocalPath("f.bin"), 50));
    auto data = ConnectTo(port);
    SendAndClose(*data, "tail");
    EXPECT_EQ(Control->ReadLine(),
              "426 Connection closed; Restart offset beyond the end of the file.");
    // Writing at 200 would have left a gap from byte 50 up to 200 in the file; instead the 50
    // remaining bytes stay as they were.
    EXPECT_EQ(ReadFile("f.bin"), Bytes(300).left(50));
}
