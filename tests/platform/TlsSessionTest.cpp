#include "TlsSession.h"
#include "TestTlsContexts.h"
#include "TlsCertificate.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <random>
#include <string>

namespace {

struct TVersion
{
    int Max;
    const char *Name;
};
constexpr TVersion Versions[] = {{TLS1_2_VERSION, "TLSv1.2"}, {TLS1_3_VERSION, "TLSv1.3"}};

// Moves all pending ciphertext from one side to the other, in random pieces when asked.
void Move(TTlsSession &from, TTlsSession &to, std::mt19937 *random)
{
    std::uniform_int_distribution<qsizetype> pieceSize(1, 3000);
    while (from.PendingCiphertext() > 0) {
        QByteArray piece(random != nullptr ? pieceSize(*random) : from.PendingCiphertext(),
                         Qt::Uninitialized);
        piece.resize(from.TakeCiphertext(piece.data(), piece.size()));
        to.Feed(piece);
    }
}

// Carries ciphertext both ways until neither side has any left.
void Pump(TTlsSession &a, TTlsSession &b, std::mt19937 *random = nullptr)
{
    for (int round = 0; round < 100; ++round) {
        if (a.PendingCiphertext() == 0 && b.PendingCiphertext() == 0)
            return;
        Move(a, b, random);
        Move(b, a, random);
    }
    ADD_FAILURE() << "ciphertext kept flowing";
}

QByteArray RandomBytes(std::mt19937 &random, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (auto &byte : bytes)
        byte = char(random());
    return bytes;
}

QByteArray Bytes(std::initializer_list<unsigned char> values)
{
    QByteArray bytes;
    for (auto const value : values)
        bytes.append(char(value));
    return bytes;
}

// One server context (with a made certificate) and one client context for the whole suite.
class TlsSessionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { FContexts.Make(); }
    static void TearDownTestSuite() { FContexts.Release(); }

    static std::unique_ptr<TTlsSession> NewClient(int maxVersion = TLS1_3_VERSION)
    {
        auto client = std::make_unique<TTlsSession>(FContexts.Client);
        SSL_set_max_proto_version(client->Native(), maxVersion);
        return client;
    }
    static void Connect(TTlsSession &server, TTlsSession &client, std::mt19937 *random = nullptr)
    {
        server.StartHandshake();
        client.StartHandshake();
        Pump(server, client, random);
        ASSERT_EQ(server.State(), tsEstablished) << server.ErrorText().toStdString();
        ASSERT_EQ(client.State(), tsEstablished) << client.ErrorText().toStdString();
    }

    static inline TTestTlsContexts FContexts;
};

TEST_F(TlsSessionTest, HandshakeReportsTheNegotiatedVersion)
{
    for (auto const &version : Versions) {
        SCOPED_TRACE(version.Name);
        TTlsSession server(FContexts.Server);
        auto const client = NewClient(version.Max);
        Connect(server, *client);
        EXPECT_EQ(server.Version(), version.Name);
        EXPECT_EQ(client->Version(), version.Name);
        EXPECT_TRUE(server.ErrorText().isEmpty());
    }
}

TEST_F(TlsSessionTest, ClientBelowTls12IsRefused)
{
    TTlsSession server(FContexts.Server);
    auto const client = NewClient(TLS1_1_VERSION);
    SSL_set_min_proto_version(client->Native(), TLS1_VERSION);
    SSL_set_security_level(client->Native(), 0);
    SSL_set_cipher_list(client->Native(), "DEFAULT@SECLEVEL=0");
    client->StartHandshake();
    ASSERT_GT(client->PendingCiphertext(), 0) << client->ErrorText().toStdString();
    Pump(server, *client);
    EXPECT_EQ(server.State(), tsFailed);
    EXPECT_EQ(server.ErrorText(), "unsupported protocol");
}

TEST_F(TlsSessionTest, DataCrossesByteExactInRandomPieces)
{
    for (auto const &version : Versions) {
        auto const seed = std::random_device{}();
        SCOPED_TRACE(std::string(version.Name) + " seed " + std::to_string(seed));
        std::mt19937 random(seed);
        TTlsSession server(FContexts.Server);
        auto const client = NewClient(version.Max);
        Connect(server, *client, &random);

        QByteArray const upload = RandomBytes(random, 1 << 20);
        QByteArray const download = RandomBytes(random, (1 << 20) + 17);
        QByteArray uploaded;
        QByteArray downloaded;
        std::uniform_int_distribution<qsizetype> pieceSize(1, 40000);
        for (qsizetype up = 0, down = 0; up < upload.size() || down < download.size();) {
            qsizetype const upPiece = std::min(pieceSize(random), upload.size() - up);
            qsizetype const downPiece = std::min(pieceSize(random), download.size() - down);
            ASSERT_TRUE(client->Write(upload.constData() + up, upPiece));
            ASSERT_TRUE(server.Write(download.constData() + down, downPiece));
            up += upPiece;
            down += downPiece;
            Pump(server, *client, &random);
            QByteArray piece(pieceSize(random), Qt::Uninitialized);
            uploaded.append(piece.constData(), server.Read(piece.data(), piece.size()));
            downloaded.append(piece.constData(), client->Read(piece.data(), piece.size()));
        }
        uploaded += server.ReadAll();
        downloaded += client->ReadAll();
        EXPECT_TRUE(uploaded == upload) << "uploaded " << uploaded.size() << " bytes";
        EXPECT_TRUE(downloaded == download) << "downloaded " << downloaded.size() << " bytes";
    }
}

TEST_F(TlsSessionTest, PlaintextWrittenDuringTheHandshakeWaitsForIt)
{
    TTlsSession server(FContexts.Server);
    auto const client = NewClient();
    server.StartHandshake();
    ASSERT_TRUE(server.Write("220 Ready\r\n"));
    EXPECT_EQ(server.PendingCiphertext(), 0);
    EXPECT_EQ(server.HeldPlaintext(), 11);
    EXPECT_EQ(server.QueuedBytes(), 11);

    Connect(server, *client);
    EXPECT_EQ(server.HeldPlaintext(), 0);
    EXPECT_EQ(client->ReadAll(), "220 Ready\r\n");
}

TEST_F(TlsSessionTest, QueuedBytesCountCiphertextUntilItIsTaken)
{
    TTlsSession server(FContexts.Server);
    auto const client = NewClient();
    Connect(server, *client);
    ASSERT_TRUE(server.Write(QByteArray(100000, 'x')));
    EXPECT_GE(server.QueuedBytes(), 100000);
    EXPECT_EQ(server.QueuedBytes(), server.PendingCiphertext());
    QByteArray const first = server.TakeCiphertext();
    EXPECT_EQ(server.QueuedBytes(), 0);
    client->Feed(first);
    EXPECT_EQ(client->ReadAll(), QByteArray(100000, 'x'));
}

TEST_F(TlsSessionTest, CloseNotifyTravelsBothWays)
{
    for (bool const serverFirst : {true, false}) {
        SCOPED_TRACE(serverFirst ? "server closes first" : "client closes first");
        TTlsSession server(FContexts.Server);
        auto const client = NewClient();
        Connect(server, *client);
        TTlsSession &first = serverFirst ? server : *client;
        TTlsSession &second = serverFirst ? *client : server;

        ASSERT_TRUE(first.Write("last words"));
        first.Close();
        EXPECT_EQ(first.State(), tsClosing);
        EXPECT_FALSE(first.Write("too late"));
        Pump(first, second);
        EXPECT_EQ(second.ReadAll(), "last words");
        EXPECT_TRUE(second.CloseNotifyReceived());
        EXPECT_EQ(second.State(), tsClosing);

        ASSERT_TRUE(second.Write("reply before closing"));
        second.Close();
        Pump(first, second);
        EXPECT_EQ(first.ReadAll(), "reply before closing");
        EXPECT_EQ(first.State(), tsClosed);
        EXPECT_EQ(second.State(), tsClosed);
        first.FeedEndOfStream();
        second.FeedEndOfStream();
        EXPECT_EQ(first.State(), tsClosed);
        EXPECT_EQ(second.State(), tsClosed);
    }
}

TEST_F(TlsSessionTest, EndOfStreamWithoutCloseNotifyIsAFailure)
{
    TTlsSession midHandshake(FContexts.Server);
    midHandshake.StartHandshake();
    midHandshake.FeedEndOfStream();
    EXPECT_EQ(midHandshake.State(), tsFailed);
    EXPECT_EQ(midHandshake.ErrorText(), "connection closed during the TLS handshake");

    TTlsSession server(FContexts.Server);
    auto const client = NewClient();
    Connect(server, *client);
    server.FeedEndOfStream();
    EXPECT_EQ(server.State(), tsFailed);
    EXPECT_EQ(server.ErrorText(), "connection closed without TLS close_notify");
    EXPECT_FALSE(server.Write("x"));

    // Once ours has gone out, a peer that just closes has lost nothing.
    TTlsSession closing(FContexts.Server);
    auto const leaving = NewClient();
    Connect(closing, *leaving);
    closing.Close();
    closing.FeedEndOfStream();
    EXPECT_EQ(closing.State(), tsClosed);
    EXPECT_TRUE(closing.ErrorText().isEmpty());
}

TEST_F(TlsSessionTest, GarbageInsteadOfAClientHelloFails)
{
    std::mt19937 random(7);
    struct
    {
        const char *name;
        QByteArray bytes;
    } const cases[] = {
        {"plain FTP", "USER anonymous\r\n"},
        {"HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"zero bytes", QByteArray(64, '\0')},
        {"handshake record holding no hello", Bytes({0x16, 0x03, 0x01, 0x00, 0x04, 1, 0, 0, 0})},
        {"random bytes", RandomBytes(random, 300)},
    };
    for (auto const &c : cases) {
        TTlsSession server(FContexts.Server);
        server.StartHandshake();
        server.Feed(c.bytes);
        EXPECT_EQ(server.State(), tsFailed) << c.name;
        EXPECT_FALSE(server.ErrorText().isEmpty()) << c.name;
        EXPECT_FALSE(server.Write("220 x")) << c.name;
        server.Feed(c.bytes);
        EXPECT_EQ(server.PlaintextAvailable(), 0) << c.name;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
    }
}

TEST_F(TlsSessionTest, HandshakeStoppedHalfwayStaysPending)
{
    TTlsSession server(FContexts.Server);
    auto const client = NewClient();
    server.StartHandshake();
    client->StartHandshake();
    QByteArray const hello = client->TakeCiphertext();
    ASSERT_GT(hello.size(), 10);

    server.Feed(hello.left(hello.size() / 2));
    EXPECT_EQ(server.State(), tsHandshaking);
    EXPECT_EQ(server.PendingCiphertext(), 0);
    server.Feed("", 0);
    EXPECT_EQ(server.State(), tsHandshaking);

    server.Feed(hello.mid(hello.size() / 2));
    EXPECT_EQ(server.State(), tsHandshaking);
    EXPECT_GT(server.PendingCiphertext(), 0);
    // The client never answers the server's flight: still waiting, nothing more to send.
    (void)server.TakeCiphertext();
    server.Feed("", 0);
    EXPECT_EQ(server.State(), tsHandshaking);
    EXPECT_EQ(server.PendingCiphertext(), 0);
    EXPECT_TRUE(server.ErrorText().isEmpty());
}

TEST_F(TlsSessionTest, OversizedRecordFails)
{
    // Record lengths one past what each protocol allows, and a handshake record far beyond.
    struct
    {
        const char *name;
        int maxVersion;
        bool established;
        QByteArray header;
        const char *error;
    } const cases[] = {
        {"hello", TLS1_3_VERSION, false, Bytes({0x16, 0x03, 0x01, 0xff, 0xff}),
         "packet length too long"},
        {"TLS 1.3 data, 2^14+257", TLS1_3_VERSION, true, Bytes({0x17, 0x03, 0x03, 0x41, 0x01}),
         "encrypted length too long"},
        {"TLS 1.2 data, 2^14+2049", TLS1_2_VERSION, true, Bytes({0x17, 0x03, 0x03, 0x48, 0x01}),
         "packet length too long"},
    };
    for (auto const &c : cases) {
        TTlsSession server(FContexts.Server);
        auto const client = NewClient(c.maxVersion);
        if (c.established)
            Connect(server, *client);
        server.StartHandshake();
        int const length = (uchar(c.header[3]) << 8) | uchar(c.header[4]);
        server.Feed(c.header + QByteArray(length, 'z'));
        EXPECT_EQ(server.State(), tsFailed) << c.name;
        EXPECT_EQ(server.ErrorText(), c.error) << c.name;
    }
}

TEST_F(TlsSessionTest, RenegotiationEndsTheSession)
{
    TTlsSession server(FContexts.Server);
    auto const client = NewClient(TLS1_2_VERSION);
    SSL_clear_options(client->Native(), SSL_OP_NO_RENEGOTIATION);
    Connect(server, *client);
    ASSERT_EQ(SSL_renegotiate(client->Native()), 1);
    (void)SSL_do_handshake(client->Native());
    ERR_clear_error();
    ASSERT_GT(client->PendingCiphertext(), 0);
    Pump(server, *client);
    EXPECT_EQ(server.State(), tsFailed);
    EXPECT_EQ(server.ErrorText(), "TLS renegotiation refused");
}

// How a client resumes: TLS 1.2 by ticket or by session id, TLS 1.3 by ticket.
struct TResumption
{
    int MaxVersion;
    bool Tickets;
    const char *TestName;
};
constexpr TResumption Resumptions[] = {{TLS1_2_VERSION, true, "Tls12Ticket"},
                                       {TLS1_2_VERSION, false, "Tls12SessionId"},
                                       {TLS1_3_VERSION, true, "Tls13Ticket"}};

// Two control connections, each with its client's TLS session kept for later data connections.
class TlsResumptionTest : public TlsSessionTest, public ::testing::WithParamInterface<TResumption>
{
protected:
    struct TControl
    {
        std::unique_ptr<TTlsSession> Server;
        std::unique_ptr<TTlsSession> Client;
        SSL_SESSION *Session = nullptr;
    };

    void SetUp() override
    {
        for (auto *control : {&FFirst, &FSecond}) {
            control->Server = std::make_unique<TTlsSession>(FContexts.Server);
            control->Client = NewResumingClient();
            Connect(*control->Server, *control->Client);
            // TLS 1.3 tickets arrive after the handshake; a reply carries them to the client.
            ASSERT_TRUE(control->Server->Write("200 x\r\n"));
            Pump(*control->Server, *control->Client);
            control->Session = SSL_get1_session(control->Client->Native());
            ASSERT_TRUE(SSL_SESSION_is_resumable(control->Session));
        }
    }
    void TearDown() override
    {
        SSL_SESSION_free(FFirst.Session);
        SSL_SESSION_free(FSecond.Session);
    }

    std::unique_ptr<TTlsSession> NewResumingClient()
    {
        auto client = NewClient(GetParam().MaxVersion);
        if (!GetParam().Tickets)
            SSL_set_options(client->Native(), SSL_OP_NO_TICKET);
        return client;
    }

    // A data connection of control whose client offers session (none when null). The client
    // closes it; the server's side goes without its close_notify, as an aborted transfer does.
    std::unique_ptr<TTlsSession> DataConnection(const TControl &control, SSL_SESSION *session)
    {
        auto data = std::make_unique<TTlsSession>(FContexts.Server, *control.Server);
        auto const client = NewResumingClient();
        if (session != nullptr)
            SSL_set_session(client->Native(), session);
        Connect(*data, *client);
        client->Close();
        Pump(*data, *client);
        return data;
    }

    TControl FFirst;
    TControl FSecond;
};

TEST_P(TlsResumptionTest, DataConnectionMustResumeItsOwnControlSession)
{
    auto const resumed = DataConnection(FFirst, FFirst.Session);
    EXPECT_TRUE(resumed->ResumedFrom(*FFirst.Server));
    EXPECT_FALSE(resumed->ResumedFrom(*FSecond.Server));

    auto const again = DataConnection(FFirst, FFirst.Session);
    EXPECT_TRUE(again->ResumedFrom(*FFirst.Server)) << "one session serves many transfers";

    auto const fresh = DataConnection(FFirst, nullptr);
    EXPECT_FALSE(fresh->ResumedFrom(*FFirst.Server));

    auto const foreign = DataConnection(FFirst, FSecond.Session);
    EXPECT_FALSE(foreign->ResumedFrom(*FFirst.Server));
    EXPECT_FALSE(foreign->ResumedFrom(*FSecond.Server));

    auto const ofSecond = DataConnection(FSecond, FSecond.Session);
    EXPECT_TRUE(ofSecond->ResumedFrom(*FSecond.Server));
    EXPECT_FALSE(ofSecond->ResumedFrom(*FFirst.Server));

    EXPECT_FALSE(FFirst.Server->ResumedFrom(*FFirst.Server)) << "a control starts afresh";
}

TEST_P(TlsResumptionTest, NewControlConnectionDoesNotResumeAnOldOne)
{
    TTlsSession server(FContexts.Server);
    auto const client = NewResumingClient();
    SSL_set_session(client->Native(), FFirst.Session);
    Connect(server, *client);
    EXPECT_FALSE(SSL_session_reused(server.Native()));
}

INSTANTIATE_TEST_SUITE_P(Clients, TlsResumptionTest, ::testing::ValuesIn(Resumptions),
                         [](auto const &info) { return std::string(info.param.TestName); });

// Run by hand under valgrind or ASan for leaks; here it checks that no failure leaves an error
// behind on the thread's queue, where the next session would report it as its own.
TEST_F(TlsSessionTest, ManyFailedHandshakesLeaveNothingBehind)
{
    for (int i = 0; i < 200; ++i) {
        TTlsSession server(FContexts.Server);
        auto const client = NewClient();
        server.StartHandshake();
        client->StartHandshake();
        QByteArray hello = client->TakeCiphertext();
        if (i % 2 == 0)
            hello[hello.size() / 2] = char(hello[hello.size() / 2] ^ 0x55);
        server.Feed(i % 4 == 1 ? hello.left(hello.size() / 2) : hello);
        if (i % 4 == 3)
            server.Feed("GET / HTTP/1.0\r\n\r\n");
        server.FeedEndOfStream();
        ASSERT_EQ(server.State(), tsFailed) << "round " << i;
        ASSERT_EQ(ERR_peek_error(), 0u) << "round " << i;
    }
}

} // namespace
