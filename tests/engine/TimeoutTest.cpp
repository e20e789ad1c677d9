/*
 * Sets the server's log-in, idle and data time-outs to one second and checks which connection each
 * one ends and with what reply. The log-in and idle limits send a 421 and close the control
 * connection, whereas the data limit fails the transfer and leaves the control connection usable.
 * Transfers that keep moving must outlast these limits, and stalled ones must not. Each test sets
 * the limits it needs on Server before it creates the silence or the slow traffic they should
 * measure.
 */
#include "TransferFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Time-outs of one second; the waits allow several of them, so a slow machine does not fail.
constexpr int WaitMs = 8000;

class TimeoutTest : public TransferFixture
{
protected:
    // The next reply line, waiting longer than the client's usual time-out.
    static QByteArray SlowLine(TFtpTestClient &client)
    {
        (void)QTest::qWaitFor(
            [&] {
                // A lost connection ends the wait as well, so a server that closes without a reply
                // does not cost the full WaitMs.
                return client.Socket.canReadLine() ||
                       client.Socket.state() != QAbstractSocket::ConnectedState;
            },
            WaitMs);
        return client.ReadLine();
    }

    static bool ClosedWithin(TFtpTestClient &client)
    {
        return QTest::qWaitFor(
            [&] { return client.Socket.state() == QAbstractSocket::UnconnectedState; }, WaitMs);
    }

    // Sends the bytes in pieces with a pause after each, for longer than the time-outs.
    static void Trickle(QTcpSocket &socket, const QByteArray &bytes, int pieces, int pauseMs)
    {
        // The division rounds down and the last piece takes the remainder: 100 bytes in 3 pieces
        // go out as 33, 33 and 34. The count must not be zero.
        const qsizetype piece = bytes.size() / pieces;
        for (int i = 0; i < pieces; ++i) {
            socket.write(bytes.mid(i * piece, i + 1 == pieces ? -1 : piece));
            QTest::qWait(pauseMs);
        }
    }
};

// A loopback listener whose accept queue is full, so a further connect to it never completes.
class TUnanswered
{
public:
    // Binds to port 0, so the system picks a free port and getsockname reads it back. On failure
    // Full stays false, which a test must check before it relies on the port.
    TUnanswered()
    {
        FHandle = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(FHandle, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(FHandle, 0) != 0 ||
            ::getsockname(FHandle, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        Port = ntohs(address.sin_port);
        // Nothing ever accepts, so each finished connection stays in the queue. The first filler
        // that cannot connect within 300 ms shows the queue is full; if all eight connect, Full
        // stays false. The fillers are kept, because dropping them could let a later connect
        // through.
        for (int i = 0; i < 8; ++i) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(QHostAddress::LocalHost, Port);
            const bool connected = filler->waitForConnected(300);
            FFillers.push_back(std::move(filler));
            if (!connected) {
                Full = true;
                return;
            }
        }
    }
    ~TUnanswered()
    {
        FFillers.clear();
        ::close(FHandle);
    }
    quint16 Port = 0;
    bool Full = false;

private:
    int FHandle = -1;
    std::vector<std::unique_ptr<QTcpSocket>> FFillers;
};

} // namespace

TEST_F(TimeoutTest, AConnectionThatDoesNotLogInIsClosedAndALoggedInOneStays)
{
    // Set before the two clients connect, so both come under the limit.
    Server->LoginTimeout = 1;
    TFtpTestClient &silent = NewClient();
    TFtpTestClient &talking = NewClient();
    ASSERT_EQ(talking.Command("USER anna"), "331 Password required for anna.");
    EXPECT_EQ(SlowLine(silent), "421 Log-in timed out.");
    EXPECT_TRUE(ClosedWithin(silent));
    // A user name alone is no log-in.
    EXPECT_EQ(SlowLine(talking), "421 Log-in timed out.");
    EXPECT_TRUE(ClosedWithin(talking));
    // Control logged in earlier and outlives the limit; the count of one below is this connection
    // alone.
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(Server->ClientCount(), 1);
}

TEST_F(TimeoutTest, ASilentLoggedInConnectionIsClosedAndEachCommandStartsTheCountAgain)
{
    Server->IdleTimeout = 1;
    // Six pauses of 400 ms make 2.4 seconds, well over the limit, though each pause is under it.
    // If commands did not restart the count, the connection would be gone by the third round.
    for (int i = 0; i < 6; ++i) {
        QTest::qWait(400);
        ASSERT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.") << "round " << i;
    }
    EXPECT_EQ(SlowLine(*Control), "421 Timeout.");
    EXPECT_TRUE(ClosedWithin(*Control));
}

TEST_F(TimeoutTest, ADataConnectionThatNeverComesFailsItsTransfer)
{
    Server->DataTimeout = 1;
    WriteFile("f.bin", Bytes(100));
    // The passive case: the server listens, but the client never connects to the port.
    const quint16 port = Pasv(*Control);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(SlowLine(*Control), "501 Cannot RETR. Data connection timed out");
    // The failed transfer must also have closed its listener, so a late connect is refused.
    EXPECT_EQ(ConnectTo(port)->error(), QAbstractSocket::ConnectionRefusedError);

    // The active case: here the server has to connect out, and the full queue leaves its attempt
    // hanging instead of being refused at once.
    TUnanswered unanswered;
    ASSERT_TRUE(unanswered.Full);
    ASSERT_EQ(Control->Command(PortCommand(unanswered.Port)), "200 Port command successful.");
    EXPECT_EQ(Control->Command("STOR up.bin"), "150 Opening data connection for up.bin.");
    EXPECT_EQ(SlowLine(*Control), "426 Connection closed; Data connection timed out.");
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(TimeoutTest, APassiveListenerNoTransferUsesIsClosedAndTheNextTransferFails)
{
    Server->DataTimeout = 1;
    WriteFile("f.bin", Bytes(100));
    const quint16 port = Pasv(*Control);
    ASSERT_NE(port, 0);
    // Polls with new connections until one is refused, the sign from outside that the listener is
    // gone. No transfer command has been sent yet.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return ConnectTo(port)->error() == QAbstractSocket::ConnectionRefusedError; },
        WaitMs));
    EXPECT_EQ(Control->Command("RETR f.bin"),
              "501 Cannot RETR. Passive data connection already closed");
    // What ReadLine gives when no line comes: the failed RETR is answered once, with no second
    // reply after it.
    EXPECT_EQ(Control->ReadLine(), "<timeout>");
}

TEST_F(TimeoutTest, ATransferThatMovesNothingFailsWithItsOwnReply)
{
    Server->DataTimeout = 1;
    // More than the socket buffers hold, so a client that never reads stalls the download.
    WriteFile("big.bin", QByteArray(64 * 1024 * 1024, 'b'));
    struct
    {
        const char *command;
        const char *final;
    } const cases[] = {
        {"STOR up.bin", "426 Connection closed; Data connection timed out."},
        {"RETR big.bin", "501 Cannot RETR. Data connection timed out"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        // Caps what the client takes in without reading. In the download the rest backs up into
        // the socket buffers until the server can send no more; in the upload the client simply
        // sends nothing.
        Data->setReadBufferSize(64 * 1024);
        EXPECT_TRUE(Control->Command(c.command).startsWith("150 "));
        EXPECT_EQ(SlowLine(*Control), c.final);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // With a capped buffer the socket stops taking in data when full and may not
                // notice the close, so the buffer is emptied on every poll.
                Data->readAll();
                return Data->state() == QAbstractSocket::UnconnectedState;
            },
            WaitMs));
    }
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(TimeoutTest, SlowTransfersThatKeepMovingOutliveEveryTimeout)
{
    Server->IdleTimeout = 1;
    const QByteArray upload = Bytes(30000, 3);
    // The control connection is silent throughout; the bytes of the transfer keep it alive.
    for (const int dataTimeout : {1, 0}) {
        SCOPED_TRACE(dataTimeout);
        // The second round, with 0, leaves the idle limit as the only one of a second, so the
        // upload's bytes must count as activity on the session.
        Server->DataTimeout = dataTimeout;
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        ASSERT_EQ(Control->Command("STOR slow.bin"), "150 Opening data connection for slow.bin.");
        // Ten pauses of 400 ms last four seconds, four times the limit, with each gap shorter than
        // it.
        Trickle(*Data, upload, 10, 400);
        // Sends no further bytes; the close marks the end of the upload.
        SendAndClose(*Data, {});
        EXPECT_EQ(Control->ReadLine(), "226 File received ok");
        EXPECT_EQ(ReadFile("slow.bin"), upload);
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    }
    Server->DataTimeout = 1;

    // A reader that takes a little at a time: the server's queues shrink between its chunks.
    const QByteArray download = Bytes(1536 * 1024, 4);
    WriteFile("down.bin", download);
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    Data->setReadBufferSize(16 * 1024);
    ASSERT_EQ(Control->Command("RETR down.bin"), "150 Opening data connection for down.bin.");
    QByteArray received;
    const QDeadlineTimer limit(60000);
    int rounds = 0;
    while (Data->state() == QAbstractSocket::ConnectedState && !limit.hasExpired()) {
        received += Data->read(16 * 1024);
        ++rounds;
        // At up to 16 KiB a round, the first 1 MiB takes at least 64 short rounds. The last 512
        // KiB takes at least 32 rounds of 100 ms, or 3.2 seconds, so the slow part alone outlasts
        // the one-second limits.
        QTest::qWait(received.size() < 1024 * 1024 ? 10 : 100);
    }
    // Picks up what was still buffered when the connection closed and ended the loop.
    received += Data->readAll();
    EXPECT_GT(rounds, 20);
    EXPECT_EQ(received.size(), download.size());
    // Compared as a bool so that a mismatch does not print both 1.5 MiB arrays.
    EXPECT_TRUE(received == download);
    // The server's part ended when the last bytes left it; the silence counts from there.
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

TEST_F(TimeoutTest, WithoutADataTimeoutAStalledTransferIsSilenceToo)
{
    // This test sets only the idle limit. The data connection opens but carries nothing, so the
    // stall ends the whole session with a 421 rather than failing the transfer alone.
    Server->IdleTimeout = 1;
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    ASSERT_EQ(Control->Command("STOR stalled.bin"), "150 Opening data connection for stalled.bin.");
    EXPECT_EQ(SlowLine(*Control), "421 Timeout.");
    EXPECT_TRUE(ClosedWithin(*Control));
}
