#include "FileSizeLimit.h"
#include "TransferFixture.h"

#include <sys/socket.h>

namespace {

// Transfers ended by faults on either side: each must get exactly one final reply, which a NOOP
// sent after it shows, since the NOOP's reply must come next.
class TransferFaultTest : public TransferFixture
{
protected:
    // The replies that arrive up to and including the NOOP's.
    QList<QByteArray> RepliesUpToNoop()
    {
        Control->Send("NOOP\r\n");
        QList<QByteArray> replies;
        for (int i = 0; i < 4; ++i) {
            replies.append(Control->ReadLine());
            if (replies.last() == "200 Ok. Parameter was ''." || replies.last().startsWith("<"))
                break;
        }
        return replies;
    }

    // Lingering for no time makes the close a reset.
    static void Reset(QTcpSocket &socket)
    {
        const linger abortive{1, 0};
        ASSERT_EQ(::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                               sizeof abortive),
                  0);
        socket.abort();
    }
};

QString Describe(const QList<QByteArray> &replies)
{
    QStringList lines;
    for (const QByteArray &reply : replies)
        lines.append(QString::fromLatin1(reply));
    return lines.join(" | ");
}

} // namespace

TEST_F(TransferFaultTest, EveryDownloadCutByAClientResetGetsOneFinalReply)
{
    // Long enough that no round reaches its end: sparse, so it costs no disk.
    QFile file(LocalPath("long.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(qint64(256) << 20));
    file.close();
    int chunksSent = 0;
    int resetAt = 0;
    // A reset made from inside the "sent" notification lands while the server is about to send
    // its next chunk, so the send meets it; one made between notifications is met by a read.
    Server->OnRetrDataSent = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *, quint16) {
        if (++chunksSent == resetAt)
            Reset(*Data);
    };
    for (int round = 0; round < 40; ++round) {
        const bool midSend = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (midSend ? ", reset mid-send" : ""));
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        Data->setReadBufferSize(64 * 1024);
        chunksSent = 0;
        resetAt = midSend ? 1 + round % 7 : -1;
        ASSERT_EQ(Control->Command("RETR long.bin"), "150 Opening data connection for long.bin.");
        if (!midSend) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return chunksSent >= 1 + round % 5; },
                                        TFtpTestClient::TimeoutMs));
            ASSERT_NO_FATAL_FAILURE(Reset(*Data));
        }
        const QByteArray final = Control->ReadLine();
        EXPECT_TRUE(final.startsWith("501 Cannot RETR. ")) << final.toStdString();
        const QList<QByteArray> replies = RepliesUpToNoop();
        EXPECT_EQ(replies, QList<QByteArray>{"200 Ok. Parameter was ''."})
            << Describe(replies).toStdString();
        EXPECT_FALSE(OpenDescriptors().contains(LocalPath("long.bin")));
    }
}

TEST_F(TransferFaultTest, EveryUploadCutByAClientResetGetsOneFinalReply)
{
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        ASSERT_EQ(Control->Command("STOR cut.bin"), "150 Opening data connection for cut.bin.");
        Data->write(Bytes(1000 + 3000 * (round % 4)));
        ASSERT_TRUE(Data->waitForBytesWritten(TFtpTestClient::TimeoutMs));
        ASSERT_NO_FATAL_FAILURE(Reset(*Data));
        const QByteArray final = Control->ReadLine();
        EXPECT_TRUE(final.startsWith("426 Connection closed; ")) << final.toStdString();
        const QList<QByteArray> replies = RepliesUpToNoop();
        EXPECT_EQ(replies, QList<QByteArray>{"200 Ok. Parameter was ''."})
            << Describe(replies).toStdString();
        EXPECT_FALSE(OpenDescriptors().contains(LocalPath("cut.bin")));
    }
}

TEST_F(TransferFaultTest, ATransferThatGaveWayIsNeverAnsweredAgain)
{
    // The waiting download is answered when the refused RETR replaces it; closing the listener it
    // waited on afterwards must not answer it a second time.
    WriteFile("f.bin", Bytes(300));
    Server->OnValidateGet = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &allowed) {
        allowed = path != "C:\\secret.bin";
    };
    for (const char *closer : {"PASV", "PORT 127,0,0,1,4,99"}) {
        SCOPED_TRACE(closer);
        ASSERT_NE(Pasv(*Control), 0);
        EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
        EXPECT_EQ(Control->Command("RETR secret.bin"),
                  "501 Cannot RETR. Transfer interrupted by a new command");
        EXPECT_EQ(Control->ReadLine(), "500 Cannot RETR.");
        EXPECT_TRUE(Control->Command(closer).startsWith("2"));
        EXPECT_EQ(RepliesUpToNoop(), QList<QByteArray>{"200 Ok. Parameter was ''."});
    }
}

TEST_F(TransferFaultTest, ClosingTheControlConnectionAnswersATransferStillWaiting)
{
    WriteFile("f.bin", Bytes(300));
    std::vector<quint16> closeErrors;
    Server->OnRetrSessionClosed = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *,
                                      quint16 error) { closeErrors.push_back(error); };
    TFtpTestClient client;
    ASSERT_NO_FATAL_FAILURE(LogIn(client));
    ASSERT_NE(Pasv(client), 0);
    EXPECT_EQ(client.Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    client.Socket.close();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Server->ClientCount() == 1; }, TFtpTestClient::TimeoutMs));
    EXPECT_EQ(closeErrors, std::vector<quint16>{10057});
}

TEST_F(TransferFaultTest, AFullDiskClosesTheUploadsDataConnectionAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    QByteArray final;
    {
        const TFileSizeLimit limit(10000);
        EXPECT_EQ(Control->Command("STOR full.bin"), "150 Opening data connection for full.bin.");
        // Far more than the socket buffers between us hold, so we are still sending at the end.
        Data->write(Bytes(32 << 20));
        final = Control->ReadLine();
    }
    EXPECT_EQ(final, "426 Connection closed; Stream write error.");
    // A client still sending learns of the end from the connection itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Data->state() == QAbstractSocket::UnconnectedState; },
                                TFtpTestClient::TimeoutMs));
    EXPECT_EQ(RepliesUpToNoop(), QList<QByteArray>{"200 Ok. Parameter was ''."});
}
