/*
 * Checks downloads from the 150 reply over the data connection to the final reply, with passive
 * and active connections, restart offsets, refusals, aborts and dropped connections. A transfer
 * runs through host hooks: one validates the path, one runs when the data connection is up, one
 * after each chunk and one at the close, and tests use them to watch, replace or break the
 * transfer. The server runs in the test's own process, so its client state and open descriptors
 * can be inspected directly. Many tests end with a NOOP or a second download to show that no stray
 * reply or leftover offset remains.
 */
#include "TransferFixture.h"

#include <QBuffer>

namespace {

// Downloads over real data connections; a long one is sent from a sparse file.
class DownloadTest : public TransferFixture
{
protected:
    // A passive download of a file far longer than any test reads, under way once a few chunks
    // have gone out; reading only a little keeps it running.
    void StartLongDownload(int &chunksSent);
};

// This is 268435456 bytes, or 256 MiB.
constexpr qint64 LongFileSize = qint64(256) << 20;

// A download that outlasts the socket buffers between us: sparse, so it costs no disk.
void MakeSparseFile(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Resizing without writing leaves a hole that reads as zeros. A failed assertion returns only
    // from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(file.resize(size));
}

} // namespace

void DownloadTest::StartLongDownload(int &chunksSent)
{
    ASSERT_NO_FATAL_FAILURE(MakeSparseFile(LocalPath("long.bin"), LongFileSize));
    // The hook keeps a reference to the caller's counter, so that variable must live as long as
    // chunks can still be sent.
    Server->OnRetrDataSent = [&chunksSent](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *,
                                           quint16) { ++chunksSent; };
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    // The small buffer is set before RETR: once it is full the client stops reading, the socket
    // buffers fill up and the server is held in mid-transfer.
    Data->setReadBufferSize(64 * 1024);
    EXPECT_EQ(Control->Command("RETR long.bin"), "150 Opening data connection for long.bin.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return chunksSent >= 3; }, TFtpTestClient::TimeoutMs));
}

TEST_F(DownloadTest, RetrSendsTheFileOneChunkAtATime)
{
    // Where the stream stood each time the socket reported a chunk gone.
    std::vector<qint64> positions;
    Server->OnRetrDataSent = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *, quint16) {
        // The hook runs while the stream is still attached, so its position is the number of bytes
        // handed over so far.
        positions.push_back(client->TransferStream->pos());
    };
    // The chunk is the data path's own, whatever the control connection's RcvSize (for a file,
    // what one sendfile call may take); the system may take less at a time, never more.
    constexpr qint64 chunk = TFtpServer::SendFileChunkSize;
    for (const TDataMode mode : {TDataMode::Passive, TDataMode::Active}) {
        // The sizes cover an empty file, a single byte, one exact chunk and two chunks with a byte
        // over.
        for (const qsizetype size : {qint64(0), qint64(1), chunk, 2 * chunk + 1}) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", size " + std::to_string(size));
            WriteFile("f.bin", Bytes(size));
            positions.clear();
            const TDownload got = Download("RETR f.bin", mode);
            EXPECT_EQ(got.First, "150 Opening data connection for f.bin.");
            EXPECT_EQ(got.Bytes, Bytes(size));
            EXPECT_EQ(got.Final, "226 File sent ok");
            // An empty file may report no chunk at all, which counts as position 0.
            EXPECT_EQ(positions.empty() ? 0 : positions.back(), size);
            // The number of chunks is rounded up: 2 * chunk + 1 bytes need at least 3, and 0 bytes
            // need none. It is a lower bound because the system may take less than a chunk at a
            // time.
            EXPECT_GE(positions.size(), size_t((size + chunk - 1) / chunk));
            for (size_t i = 0; i < positions.size(); ++i) {
                // The step is the distance from the previous position, or from 0 for the first
                // chunk; it must move forward and never exceed one chunk.
                const qint64 step = positions[i] - (i == 0 ? 0 : positions[i - 1]);
                EXPECT_GT(step, 0) << "chunk " << i;
                EXPECT_LE(step, chunk) << "chunk " << i;
            }
            // By the time the final reply was read, the stream must be detached and the file
            // closed.
            EXPECT_EQ(ServerClient()->TransferStream, nullptr);
            EXPECT_FALSE(OpenDescriptors().contains(LocalPath("f.bin")));
        }
    }
}

TEST_F(DownloadTest, AFileAndTheSameBytesInAHostStreamArriveAlike)
{
    // A plain file goes from the file to the socket through the system; a host's stream is
    // copied through the engine. Both must send the same bytes from the same offset.
    constexpr qint64 chunk = TFtpServer::TransferChunkSize;
    QBuffer hostStream;
    Server->OnRetrSessionConnected = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                         quint16 error) {
        // The path check leaves plain downloads alone, so f.bin is still opened by the engine.
        if (error == 0 && client->TransferPath == "C:\\host.bin")
            client->TransferStream = &hostStream;
    };
    Server->OnRetrSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                      quint16) {
        // The buffer is a local of this test and is used again in the next round, so it is taken
        // off the client before the transfer is wound up.
        if (client->TransferStream == &hostStream)
            client->TransferStream = nullptr;
    };
    Server->OnHostFile = [](TFtpServer *, TFtpCtrlSocket *, const TFtpString &path, bool &served) {
        // Claiming the path lets RETR go ahead although no such file is on disk.
        served = path == "C:\\host.bin";
    };
    for (const qint64 size : {qint64(1), chunk - 1, 3 * chunk + 17}) {
        for (const qint64 offset : {qint64(0), qint64(1), chunk}) {
            // An offset at or past the end has nothing to compare. Size 1 runs with offset 0 only,
            // chunk - 1 with 0 and 1, and the largest size with all three.
            if (offset >= size)
                continue;
            SCOPED_TRACE("size " + std::to_string(size) + ", from " + std::to_string(offset));
            const QByteArray bytes = Bytes(size, quint32(size));
            WriteFile("f.bin", bytes);
            // QBuffer ignores setData while it is open, so it is closed first and then opened and
            // positioned again.
            hostStream.close();
            hostStream.setData(bytes);
            ASSERT_TRUE(hostStream.open(QIODevice::ReadOnly));
            ASSERT_TRUE(hostStream.seek(offset));
            // REST serves only the download of the file that follows it; the host's stream starts
            // at the position set by the seek above.
            ASSERT_TRUE(Control->Command("REST " + QByteArray::number(offset)).startsWith("350 "));
            const TDownload file = Download("RETR f.bin");
            const TDownload host = Download("RETR host.bin");
            EXPECT_EQ(file.Final, "226 File sent ok");
            EXPECT_EQ(host.Final, "226 File sent ok");
            EXPECT_EQ(file.Bytes, bytes.mid(offset));
            EXPECT_EQ(host.Bytes, file.Bytes);
        }
    }
}

TEST_F(DownloadTest, TypeAChangesNoByte)
{
    // The text mixes bare LF and CR LF, so adding a CR, or doubling one, would show up as a
    // difference.
    const QByteArray text("one\ntwo\r\nthree\n\n");
    WriteFile("lines.txt", text);
    ASSERT_TRUE(Control->Command("TYPE A").startsWith("200 "));
    EXPECT_EQ(Download("RETR lines.txt").Bytes, text);
}

TEST_F(DownloadTest, RestStartsTheNextDownloadAtItsOffsetOnce)
{
    const QByteArray file = Bytes(250);
    WriteFile("f.bin", file);
    // Offset 249 leaves one byte of the 250. Offsets at or past the end are no error: they give an
    // empty transfer that still ends with 226.
    struct
    {
        const char *offset;
        QByteArray expected;
    } const cases[] = {
        {"100", file.mid(100)},
        {"249", file.mid(249)},
        {"250", ""},
        {"300", ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Control->Command(QByteArray("REST ") + c.offset),
                  QByteArray("350 REST supported. Ready to resume at byte offset ") + c.offset +
                      ".");
        const TDownload resumed = Download("RETR f.bin");
        EXPECT_EQ(resumed.Bytes, c.expected) << "REST " << c.offset;
        EXPECT_EQ(resumed.Final, "226 File sent ok") << "REST " << c.offset;
        // The second download has no REST before it and must bring the whole file, which proves
        // that the offset was used up.
        EXPECT_EQ(Download("RETR f.bin").Bytes, file) << "after REST " << c.offset;
    }
}

TEST_F(DownloadTest, AListingUsesUpTheRestOffset)
{
    const QByteArray file = Bytes(250);
    WriteFile("f.bin", file);
    ASSERT_TRUE(Control->Command("REST 100").startsWith("350 "));
    // The listing itself is sent from its start, not from byte 100, but it still consumes the
    // offset, so the RETR below gets the whole file.
    const TDownload listing = Download("LIST");
    EXPECT_TRUE(listing.Bytes.startsWith("-rw-rw-rw-")) << listing.Bytes.toStdString();
    EXPECT_EQ(listing.Final, "226 File sent ok");
    EXPECT_EQ(Download("RETR f.bin").Bytes, file);
}

TEST_F(DownloadTest, RestParsesAnOffsetOrClearsIt)
{
    // Both "$64" and "0x64" are read as hexadecimal, 6 * 16 + 4 = 100. "-5" is a valid number but
    // out of range, so it gets a different text from input that is no number at all. The twenty
    // nines exceed 64 bits and count as no number.
    struct
    {
        const char *params;
        const char *reply;
        qint64 offset;
    } const cases[] = {
        {"100", "350 REST supported. Ready to resume at byte offset 100.", 100},
        {"+7", "350 REST supported. Ready to resume at byte offset 7.", 7},
        {"$64", "350 REST supported. Ready to resume at byte offset 100.", 100},
        {"0x64", "350 REST supported. Ready to resume at byte offset 100.", 100},
        {"5368709100", "350 REST supported. Ready to resume at byte offset 5368709100.",
         5368709100},
        {"0", "350 REST supported. Ready to resume at byte offset 0.", 0},
        {"-5", "501 Required byte offset parameter bad or missing.", 0},
        {"abc", "501 Syntax error in parameter: 'abc' is not a valid integer value.", 0},
        {"12abc", "501 Syntax error in parameter: '12abc' is not a valid integer value.", 0},
        {"", "501 Syntax error in parameter: '' is not a valid integer value.", 0},
        {"99999999999999999999",
         "501 Syntax error in parameter: '99999999999999999999' is not a valid integer value.", 0},
    };
    for (const auto &c : cases) {
        // A known offset is set before each case, so a stored 0 after a refused parameter means it
        // was cleared and not merely never set.
        ASSERT_TRUE(Control->Command("REST 55").startsWith("350 "));
        EXPECT_EQ(Control->Command(QByteArray("REST ") + c.params), QByteArray(c.reply))
            << "params: " << c.params;
        EXPECT_EQ(ServerClient()->RestartOffset, c.offset) << "params: " << c.params;
    }
}

TEST_F(DownloadTest, WhatIsNoFileIsRefusedBeforeAny150)
{
    ASSERT_TRUE(QDir(Root).mkdir("sub"));
    WriteFile("sub/inner.txt", "inner");
    struct
    {
        const char *command;
        const char *reply;
    } const cases[] = {
        {"RETR nosuch.txt", "550 'nosuch.txt': no such file or directory."},
        {"RETR sub", "550 'sub': no such file or directory."},
        {"RETR sub/", "550 'sub/': no such file or directory."},
        {"RETR /sub//nosuch", "550 '/sub//nosuch': no such file or directory."},
    };
    // The listening socket is there to catch a data connection that the server might open before
    // refusing.
    ASSERT_NO_FATAL_FAILURE(OpenActive());
    for (const auto &c : cases) {
        EXPECT_EQ(Control->Command(c.command), QByteArray(c.reply));
        // The reply to NOOP must come next, so a refusal is a single line with nothing queued
        // behind it.
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.") << c.command;
        EXPECT_EQ(ServerClient()->TransferStream, nullptr);
    }
    EXPECT_FALSE(Active->hasPendingConnections());
    const TDownload inner = Download("RETR sub/inner.txt");
    EXPECT_EQ(inner.First, "150 Opening data connection for sub/inner.txt.");
    EXPECT_EQ(inner.Bytes, "inner");
    EXPECT_EQ(inner.Final, "226 File sent ok");
}

TEST_F(DownloadTest, AFileThatVanishesAfterThe150FailsOnceTheConnectionIsUp)
{
    // Passive, so the file can go before the connection comes.
    WriteFile("gone.txt", "soon gone");
    // The 150 is sent on the strength of the path check alone; the file is opened only when the
    // data connection arrives, which leaves time to remove it.
    const quint16 port = Pasv(*Control);
    EXPECT_EQ(Control->Command("RETR gone.txt"), "150 Opening data connection for gone.txt.");
    ASSERT_TRUE(QFile::remove(LocalPath("gone.txt")));
    auto data = ConnectTo(port);
    // The data connection is accepted and closed without a byte, and the final reply names the
    // full server path, not the name the client gave.
    EXPECT_EQ(ReadUntilClosed(*data), "");
    EXPECT_EQ(Control->ReadLine(), "501 Cannot RETR. Cannot open file C:\\gone.txt");
}

TEST_F(DownloadTest, TheHostMayRefuseOrRedirectADownload)
{
    WriteFile("real.bin", Bytes(300));
    Server->OnValidateGet = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &allowed) {
        // A refusal draws a 500 with no 150 and no data connection.
        if (path == "C:\\secret.bin")
            allowed = false;
        if (path == "C:\\alias.bin")
            path = "C:\\real.bin";
    };
    ASSERT_NO_FATAL_FAILURE(OpenActive());
    EXPECT_EQ(Control->Command("RETR secret.bin"), "500 Cannot RETR.");
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_FALSE(Active->hasPendingConnections());

    const TDownload got = Download("RETR alias.bin");
    EXPECT_EQ(got.First, "150 Opening data connection for alias.bin.");
    EXPECT_EQ(got.Bytes, Bytes(300));
    EXPECT_EQ(got.Final, "226 File sent ok");
}

TEST_F(DownloadTest, AStreamOfTheHostsIsSentFromItsPositionAndLeftToTheHost)
{
    QBuffer hostStream;
    hostStream.setData("0123456789");
    ASSERT_TRUE(hostStream.open(QIODevice::ReadOnly));
    // The stream starts at 3 while REST asks for 5. The expected "3456789" shows that the engine
    // sends from the stream's own position and does not apply the offset to it.
    ASSERT_TRUE(hostStream.seek(3));
    QIODevice *seenAtClose = nullptr;
    Server->OnRetrSessionConnected = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                         quint16 error) {
        if (error == 0)
            client->TransferStream = &hostStream;
    };
    Server->OnRetrSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                      quint16) {
        // The pointer is noted before it is cleared, to show that the host's stream is still
        // attached when the close hook runs.
        seenAtClose = client->TransferStream;
        client->TransferStream = nullptr;
    };
    Server->OnHostFile = [](TFtpServer *, TFtpCtrlSocket *, const TFtpString &path, bool &served) {
        served = path == "C:\\virtual.txt";
    };
    ASSERT_TRUE(Control->Command("REST 5").startsWith("350 "));
    const TDownload got = Download("RETR virtual.txt");
    EXPECT_EQ(got.First, "150 Opening data connection for virtual.txt.");
    EXPECT_EQ(got.Bytes, "3456789");
    EXPECT_EQ(got.Final, "226 File sent ok");
    EXPECT_EQ(seenAtClose, &hostStream);
    // The engine must neither close nor delete a stream that the host supplied.
    EXPECT_TRUE(hostStream.isOpen());
}

TEST_F(DownloadTest, HostErrorsEndTheDownloadWithTheirMessage)
{
    WriteFile("f.bin", Bytes(10000));
    Server->OnRetrSessionConnected = [](TFtpServer *, TFtpCtrlSocket *client, TAsyncSocket *,
                                        quint16) {
        // Limiting this to f.bin lets the g.bin download below get as far as its chunks.
        if (client->TransferPath == "C:\\f.bin")
            throw FtpServerException("Access prohibed !");
    };
    int chunksSeen = 0;
    Server->OnRetrDataSent = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *, quint16) {
        // The hook runs after a chunk has gone, so throwing on the second still leaves two whole
        // chunks with the client. The refused f.bin sends nothing, so the count is still 0 when
        // g.bin starts.
        if (++chunksSeen == 2)
            throw FtpServerException("progress refused");
    };

    const TDownload refused = Download("RETR f.bin");
    EXPECT_EQ(refused.First, "150 Opening data connection for f.bin.");
    EXPECT_EQ(refused.Bytes, "");
    EXPECT_EQ(refused.Final, "501 Cannot RETR. Access prohibed !");

    constexpr int chunk = TFtpServer::SendFileChunkSize;
    WriteFile("g.bin", Bytes(3 * chunk));
    const TDownload stopped = Download("RETR g.bin");
    EXPECT_EQ(stopped.First, "150 Opening data connection for g.bin.");
    // One final reply: the next line is the NOOP's.
    EXPECT_EQ(stopped.Final, "501 Cannot RETR. progress refused");
    EXPECT_EQ(stopped.Bytes, Bytes(3 * chunk).left(2 * chunk));
    EXPECT_EQ(chunksSeen, 2);
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(DownloadTest, AStreamLeftByAListingThatNeverConnectedIsNotSent)
{
    WriteFile("f.bin", Bytes(700));
    // The same passive port first waits for the listing and then carries the file, because no data
    // connection was made in between.
    const quint16 port = Pasv(*Control);
    EXPECT_EQ(Control->Command("LIST"), "150 Opening data connection for directory list.");
    // The waiting listing gives way to the RETR and is answered as cut short.
    EXPECT_EQ(Control->Command("RETR f.bin"),
              "501 Cannot RETR. Transfer interrupted by a new command");
    EXPECT_EQ(Control->ReadLine(), "150 Opening data connection for f.bin.");
    auto data = ConnectTo(port);
    // Any listing text left from the interrupted command would appear here in front of the file's
    // bytes.
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(700));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(DownloadTest, AborDuringADownloadEndsItBeforeItsOwnReply)
{
    int chunksSent = 0;
    ASSERT_NO_FATAL_FAILURE(StartLongDownload(chunksSent));

    Control->Send("ABOR\r\n");
    // The order is fixed: the interrupted transfer is answered first and ABOR itself second.
    EXPECT_EQ(Control->ReadLine(), "501 Cannot RETR. ABORT requested by client");
    EXPECT_EQ(Control->ReadLine(), "225 ABOR command successful.");
    // The count is taken after both replies, and the NOOP round trip gives the server time to send
    // more, so an equal count means that the transfer has really stopped.
    const int chunksAtAbort = chunksSent;
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(chunksSent, chunksAtAbort);
    EXPECT_EQ(ServerClient()->TransferStream, nullptr);
    EXPECT_FALSE(OpenDescriptors().contains(LocalPath("long.bin")));
}

TEST_F(DownloadTest, AFileCutShortWhileBeingSentEndsTheDownloadNormally)
{
    int chunksSent = 0;
    ASSERT_NO_FATAL_FAILURE(StartLongDownload(chunksSent));
    // The file shrinks below what was already sent, so the next read finds its end.
    ASSERT_TRUE(QFile::resize(LocalPath("long.bin"), 4096));

    // Zero removes the limit, so the client can drain what is still in the buffers and reach the
    // close.
    Data->setReadBufferSize(0);
    const QByteArray got = ReadUntilClosed(*Data);
    // A size below the original shows that the cut came in mid-transfer; the server treats the
    // early end as an ordinary end of file and still replies 226.
    EXPECT_LT(got.size(), LongFileSize);
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

TEST_F(DownloadTest, AClientThatDropsTheDataConnectionMidDownloadGetsItsError)
{
    // Closing with unread bytes makes the system reset the connection.
    int chunksSent = 0;
    ASSERT_NO_FATAL_FAILURE(StartLongDownload(chunksSent));
    Data->close();
    // The reset comes back as an error number in the RETR reply, the control connection stays
    // usable and the file is closed.
    EXPECT_EQ(Control->ReadLine(), "501 Cannot RETR. Error #10054");
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_FALSE(OpenDescriptors().contains(LocalPath("long.bin")));
}

TEST_F(DownloadTest, ClosingTheControlConnectionMidDownloadClosesTheFile)
{
    ASSERT_NO_FATAL_FAILURE(MakeSparseFile(LocalPath("long.bin"), LongFileSize));
    int chunksSent = 0;
    Server->OnRetrDataSent = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *, quint16) {
        ++chunksSent;
    };
    std::vector<quint16> closeErrors;
    Server->OnRetrSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *,
                                      quint16 error) { closeErrors.push_back(error); };
    // The count is taken before the second client exists. The block below destroys that client and
    // its data socket, so a higher count afterwards would be a leaked descriptor.
    const qsizetype before = OpenDescriptors().size();
    {
        TFtpTestClient client;
        ASSERT_NO_FATAL_FAILURE(LogIn(client));
        auto data = ConnectTo(Pasv(client));
        data->setReadBufferSize(64 * 1024);
        EXPECT_EQ(client.Command("RETR long.bin"), "150 Opening data connection for long.bin.");
        ASSERT_TRUE(QTest::qWaitFor([&] { return chunksSent >= 3; }, TFtpTestClient::TimeoutMs));
        ASSERT_TRUE(OpenDescriptors().contains(LocalPath("long.bin")));

        client.Socket.close();
        // One client left means that only the fixture's own Control connection remains.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Server->ClientCount() == 1; }, TFtpTestClient::TimeoutMs));
        // Comparing the whole vector checks both the code and that the close hook ran exactly
        // once.
        EXPECT_EQ(closeErrors, std::vector<quint16>{10057});
        EXPECT_FALSE(OpenDescriptors().contains(LocalPath("long.bin")));
    }
    EXPECT_EQ(OpenDescriptors().size(), before) << OpenDescriptors().join('\n').toStdString();
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

namespace {

// A 5 GiB file that takes no disk: only its last 20 bytes are written.
class LargeFileTest : public TransferFixture
{
protected:
    // The value is 5368709120. The cast comes before the shift because 5 << 30 does not fit in a
    // 32-bit int.
    static constexpr qint64 Size = qint64(5) << 30;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TransferFixture::SetUp());
        QFile file(LocalPath("big.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(Size));
        // Seeking over the hole means that only the tail takes up disk blocks.
        ASSERT_TRUE(file.seek(Size - 20));
        ASSERT_EQ(file.write(Tail), 20);
    }

    // The text must stay 20 bytes long, as the seek, the write check and the restart offset in the
    // tests rely on that length.
    const QByteArray Tail = "the last twenty byte";
};

} // namespace

TEST_F(LargeFileTest, ListingShowsTheFullSize)
{
    const TDownload listing = Download("LIST big.bin");
    EXPECT_TRUE(listing.Bytes.startsWith("-rw-rw-rw-   1 ftp      ftp   5368709120 "))
        << listing.Bytes.toStdString();
    EXPECT_TRUE(listing.Bytes.endsWith(" big.bin\r\n")) << listing.Bytes.toStdString();
}

TEST_F(LargeFileTest, ResumingPastFourGigabytesSendsTheTail)
{
    // The offset is Size - 20, where the tail begins. Cut to 32 bits it would become 1073741804,
    // inside the hole, and the download would start with zeros.
    EXPECT_EQ(Control->Command("REST 5368709100"),
              "350 REST supported. Ready to resume at byte offset 5368709100.");
    const TDownload got = Download("RETR big.bin");
    EXPECT_EQ(got.Bytes, Tail);
    EXPECT_EQ(got.Final, "226 File sent ok");
}

TEST_F(LargeFileTest, AppendingStartsAtTheFullSize)
{
    // The offset in the 150 reply is the full file size, beyond 32 bits, and the five new bytes
    // must land right behind the tail.
    const auto [first, final] = Upload("APPE big.bin", "+more");
    EXPECT_EQ(first, "150 APPE supported.  Ready to append file \"big.bin\" at offset 5368709120.");
    EXPECT_EQ(final, "226 File received ok");
    QFile file(LocalPath("big.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.size(), Size + 5);
    ASSERT_TRUE(file.seek(Size - 20));
    // Reading from Size - 20 to the end gives the old 20 bytes and the 5 new ones, so nothing was
    // overwritten and no gap was left.
    EXPECT_EQ(file.readAll(), Tail + "+more");
}
