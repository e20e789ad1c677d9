// The socket layer with a TLS session under it, against an OpenSSL client on loopback that the
// test drives itself: handshake, plaintext both ways, the queued-bytes figure, the graceful close
// and every way a session can fail.

#include "AsyncSocketFixture.h"
#include "TestTlsContexts.h"
#include "TlsCertificate.h"
#include "TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

constexpr int WaitMs = 5000;

// An OpenSSL client over a non-blocking TPeer; every call turns the event loop until it is done.
class TTlsPeer
{
public:
    TTlsPeer(TPeer peer, SSL_CTX *context)
        : Peer(std::move(peer))
        , FSsl(SSL_new(context))
    {
        SSL_set_fd(FSsl, Peer.Fd());
        SSL_set_connect_state(FSsl);
    }
    ~TTlsPeer() { SSL_free(FSsl); }
    TTlsPeer(const TTlsPeer &) = delete;
    TTlsPeer &operator=(const TTlsPeer &) = delete;

    bool Handshake()
    {
        int result = 0;
        const bool done = QTest::qWaitFor(
            [&] {
                result = SSL_do_handshake(FSsl);
                return result == 1 || !Retry(result);
            },
            WaitMs);
        ERR_clear_error();
        return done && result == 1;
    }

    bool WriteAll(const QByteArray &bytes)
    {
        qsizetype at = 0;
        return QTest::qWaitFor(
            [&] {
                while (at < bytes.size()) {
                    const int result =
                        SSL_write(FSsl, bytes.constData() + at, int(bytes.size() - at));
                    if (result <= 0)
                        return !Retry(result);
                    at += result;
                }
                return true;
            },
            WaitMs);
    }

    // Reads until size bytes have come or the stream has ended; CloseNotify tells how it ended.
    QByteArray Read(qsizetype size)
    {
        QByteArray received;
        (void)QTest::qWaitFor(
            [&] {
                char buffer[16384];
                for (;;) {
                    const int result = SSL_read(FSsl, buffer, sizeof buffer);
                    if (result > 0) {
                        received.append(buffer, result);
                        if (received.size() >= size)
                            return true;
                        continue;
                    }
                    if (SSL_get_error(FSsl, result) == SSL_ERROR_ZERO_RETURN) {
                        CloseNotify = true;
                        return true;
                    }
                    return !Retry(result);
                }
            },
            WaitMs);
        ERR_clear_error();
        return received;
    }

    void SendCloseNotify() { SSL_shutdown(FSsl); }

    TPeer Peer;
    bool CloseNotify = false;

private:
    bool Retry(int result) const
    {
        const int error = SSL_get_error(FSsl, result);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }

    SSL *FSsl;
};

class AsyncSocketTlsTest : public AsyncSocketTest
{
protected:
    static void SetUpTestSuite() { FContexts.Make(); }
    static void TearDownTestSuite() { FContexts.Release(); }

    // A connected server socket with TLS started on it, and its client.
    std::unique_ptr<TTlsPeer> StartPair(int handshakeTimeoutMs = 10000)
    {
        TPeer peer;
        ConnectPair(Server, peer);
        Recorder.Attach(Server);
        Server.OnTlsEstablished = Recorder.Note("tls");
        Server.StartTls(std::make_unique<TTlsSession>(FContexts.Server), handshakeTimeoutMs);
        return std::make_unique<TTlsPeer>(std::move(peer), FContexts.Client->Native());
    }

    TAsyncSocket Server;
    TRecorder Recorder;
    static inline TTestTlsContexts FContexts;
};

TEST_F(AsyncSocketTlsTest, PlaintextTravelsBothWaysAndTheCloseSendsCloseNotifyLast)
{
    auto client = StartPair();
    // Sent before the handshake: held, counted as queued, and the first thing the client reads.
    Server.SendStr("early ");
    EXPECT_FALSE(Server.AllSent());
    EXPECT_GE(Server.BufferedBytes(), 6);
    ASSERT_TRUE(client->Handshake());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Recorder.Count("tls 0") == 1; }, WaitMs));
    EXPECT_EQ(Server.Tls()->State(), tsEstablished);

    const QByteArray upward = Pattern(700 * 1024 + 3);
    ASSERT_TRUE(client->WriteAll(upward));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Recorder.Received.size() >= upward.size(); }, WaitMs));
    EXPECT_EQ(Recorder.Received, upward);

    const QByteArray downward = Pattern(900 * 1024 + 11);
    Server.Send(downward.constData(), int(downward.size()));
    EXPECT_EQ(client->Read(6 + downward.size()), "early " + downward);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Server.AllSent() && Recorder.Count("sent 0") > 0; }, WaitMs));

    Server.SendStr("last words");
    Server.Close();
    EXPECT_EQ(client->Read(1 << 20), "last words");
    EXPECT_TRUE(client->CloseNotify);
    EXPECT_EQ(Recorder.Count("closed 0"), 1);
}

TEST_F(AsyncSocketTlsTest, PeersCloseNotifyEndsTheSessionAfterItsBytes)
{
    auto client = StartPair();
    ASSERT_TRUE(client->Handshake());
    ASSERT_TRUE(client->WriteAll("bye"));
    client->SendCloseNotify();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Server.State() == wsClosed; }, WaitMs));
    EXPECT_EQ(Recorder.Received, "bye");
    ASSERT_GE(Recorder.Events.size(), 3u);
    EXPECT_EQ(Recorder.Events[Recorder.Events.size() - 3], "data");
    EXPECT_EQ(Recorder.Events[Recorder.Events.size() - 2], "state connected->closed");
    EXPECT_EQ(Recorder.Events.back(), "closed 0");
    // Our close_notify answers the client's.
    client->Read(1);
    EXPECT_TRUE(client->CloseNotify);
}

TEST_F(AsyncSocketTlsTest, FailuresEndTheSessionWithOneCodeAndKeepTheirReason)
{
    // Garbage in place of a ClientHello.
    {
        auto client = StartPair();
        ASSERT_EQ(client->Peer.Write(QByteArray(300, '\x00')), 300);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Server.State() == wsClosed; }, WaitMs));
        EXPECT_EQ(Recorder.Events.back(), "closed " + std::to_string(WSAECONNABORTED));
        EXPECT_FALSE(Server.TlsErrorText().isEmpty());
        EXPECT_EQ(Recorder.Count("tls 0"), 0);
        QByteArray rest;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                client->Peer.Read(rest);
                return client->Peer.Ended;
            },
            WaitMs));
    }
    Recorder = TRecorder();
    // An end of stream without close_notify after the handshake: the bytes before it still come
    // first.
    {
        auto client = StartPair();
        ASSERT_TRUE(client->Handshake());
        ASSERT_TRUE(client->WriteAll("partial"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return Recorder.Received == "partial"; }, WaitMs));
        client->Peer.ShutdownSend();
        ASSERT_TRUE(QTest::qWaitFor([&] { return Server.State() == wsClosed; }, WaitMs));
        EXPECT_EQ(Recorder.Events.back(), "closed " + std::to_string(WSAECONNABORTED));
        EXPECT_EQ(Server.TlsErrorText(), "connection closed without TLS close_notify");
    }
    Recorder = TRecorder();
    // A client that never sends its hello runs into the bound of the handshake.
    {
        auto client = StartPair(100);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Server.State() == wsClosed; }, WaitMs));
        EXPECT_EQ(Recorder.Events.back(), "closed " + std::to_string(WSAETIMEDOUT));
        EXPECT_EQ(Server.TlsErrorText(), "TLS handshake timed out");
    }
}

TEST_F(AsyncSocketTlsTest, PausedReceivingHoldsDecryptedBytesUntilResumed)
{
    auto client = StartPair();
    ASSERT_TRUE(client->Handshake());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Recorder.Count("tls 0") == 1; }, WaitMs));
    // A handler that takes a little at a time is offered the rest without new input.
    Recorder.ReadChunk = 10;
    ASSERT_TRUE(client->WriteAll("0123456789abcdefghij"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Recorder.Received.size() >= 10; }, WaitMs));
    Server.SetReceivePaused(true);
    Pump(100);
    const qsizetype held = Recorder.Received.size();
    ASSERT_TRUE(client->WriteAll("KLMNOPQRST"));
    Pump(100);
    EXPECT_EQ(Recorder.Received.size(), held);
    Server.SetReceivePaused(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Recorder.Received.size() == 30; }, WaitMs));
    EXPECT_EQ(Recorder.Received, "0123456789abcdefghijKLMNOPQRST");
}

TEST_F(AsyncSocketTlsTest, SendFileRefusesAnEncryptedConnection)
{
    auto client = StartPair();
    qint64 offset = 0;
    EXPECT_THROW(Server.SendFile(0, offset, 10), ESocketException);
    EXPECT_THROW(Server.StartTls(std::make_unique<TTlsSession>(FContexts.Server), 0),
                 ESocketException);
}

} // namespace
