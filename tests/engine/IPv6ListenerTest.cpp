// The engine's second listener on IPv6 loopback: same port, one accept path and one client
// count for both families, no start or stop events of its own, and the IPv4-only data commands
// refused on an IPv6 control connection.
#include "EngineFixture.h"
#include "IPv6Loopback.h"

namespace {

// Switches on the second listener at ::1 for each test. The settings are made before the server is
// started, so a test body can still change ListenIPv6, Addr6 or MaxClients ahead of its first
// client or its own StartServer call.
class IPv6ListenerTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        Server->ListenIPv6 = true;
        Server->Addr6 = "::1";
        // Reasons are collected instead of failing at once, because one test needs the exact text
        // and others need the list to stay empty.
        Server->OnIPv6ListenError = [this](TFtpServer *, const QByteArray &reason) {
            ListenErrors.push_back(reason);
        };
    }

    // A client on [::1] whose banner has been read.
    TFtpTestClient &NewIPv6Client(bool readBanner = true)
    {
        // ListenPort is 0 until the server has been started, so a test that called StartServer
        // itself does not start it a second time here.
        if (ListenPort == 0)
            StartServer();
        Clients.push_back(std::make_unique<TFtpTestClient>());
        // The reference stays valid when Clients grows, since the object lives on the heap and
        // only its unique_ptr moves.
        TFtpTestClient &client = *Clients.back();
        EXPECT_TRUE(ConnectOverIPv6(client, ListenPort));
        // Pass false when the server answers with something other than the banner, such as the 421
        // of a full server; that line is then left for the caller to read.
        if (readBanner) {
            EXPECT_EQ(client.ReadLine(), "220 Test server ready");
        }
        return client;
    }

    // True when a connection to [::1]:port is refused.
    static bool IPv6Refused(quint16 port)
    {
        TFtpTestClient probe;
        // Both halves are needed: an attempt that fails with another error, for instance a
        // timeout, does not count as refused and gives false.
        return !ConnectOverIPv6(probe, port) &&
               probe.Socket.error() == QAbstractSocket::ConnectionRefusedError;
    }

    std::vector<QByteArray> ListenErrors;
};

} // namespace

TEST_F(IPv6ListenerTest, BothFamiliesAreServedOnOnePortWithOneStartAndStop)
{
    REQUIRE_IPV6_LOOPBACK();
    int starts = 0;
    int stops = 0;
    std::vector<QByteArray> peers;
    Server->OnStart = [&](TFtpServer *) { ++starts; };
    Server->OnStop = [&](TFtpServer *) { ++stops; };
    Server->OnClientConnect = [&](TFtpServer *, TFtpCtrlSocket *client, quint16) {
        peers.push_back(client->PeerAddr);
    };
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(ListenErrors.empty());
    EXPECT_EQ(Server->ServerWSocket6->State(), wsListening);
    EXPECT_EQ(Server->ServerWSocket6->GetXAddr(), "::1");
    EXPECT_EQ(Server->ServerWSocket6->GetXPort(), ListenPort);

    TFtpTestClient &v6 = NewIPv6Client();
    TFtpTestClient &v4 = NewClient();
    EXPECT_EQ(v6.Command("USER anna"), "331 Password required for anna.");
    EXPECT_EQ(v6.Command("PASS secret"), "230 User anna logged in.");
    EXPECT_EQ(v6.Command("PWD"), "257 \"C:/TEMP/\" is current directory.");
    EXPECT_EQ(v4.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(peers, (std::vector<QByteArray>{"::1", "127.0.0.1"}));
    // One sequence of client numbers for both listeners.
    ASSERT_EQ(Server->ClientCount(), 2);
    EXPECT_EQ(Server->Client(0)->ClientNumber, 1);
    EXPECT_EQ(Server->Client(1)->ClientNumber, 2);

    Server->Stop();
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(Server->ServerWSocket6->State(), wsClosed);
    EXPECT_TRUE(IPv6Refused(ListenPort));
    // Clients of either family outlive the stop, as always.
    EXPECT_EQ(v6.Command("NOOP"), "200 Ok. Parameter was ''.");

    // A restart opens both listeners again and raises starts from 1 to 2, not by one per listener.
    Server->Start();
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(Server->ServerWSocket6->State(), wsListening);
}

TEST_F(IPv6ListenerTest, PasvAndPortAreRefusedOnIPv6AndStillNeedTheLogIn)
{
    REQUIRE_IPV6_LOOPBACK();
    TFtpTestClient &client = NewIPv6Client();
    // The log-in check comes before the address family check, so these get 530 and not 522.
    EXPECT_EQ(client.Command("PASV"), "530 Please login with USER and PASS.");
    EXPECT_EQ(client.Command("PORT 127,0,0,1,4,1"), "530 Please login with USER and PASS.");
    EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
    EXPECT_EQ(client.Command("PASS secret"), "230 User anna logged in.");
    // The family is checked before the parameter is parsed: "PORT junk" gets the same 522 as a
    // well-formed address.
    for (const char *command : {"PASV", "PORT 127,0,0,1,4,1", "PORT 0,0,0,0,0,0", "PORT junk"})
        EXPECT_EQ(client.Command(command), "522 Use EPSV or EPRT on IPv6.") << command;
    // Nothing was prepared.
    TFtpCtrlSocket *serverClient = Server->Client(0);
    EXPECT_FALSE(serverClient->Passive);
    EXPECT_EQ(serverClient->DataWSocket, nullptr);
    EXPECT_EQ(serverClient->DataPeerAddr, "");
    // The connection keeps serving.
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(IPv6ListenerTest, PasvOnIPv4KeepsItsListenerToIPv4)
{
    REQUIRE_IPV6_LOOPBACK();
    TFtpTestClient &client = LoggedInClient();
    const QByteArray reply = client.Command("PASV");
    ASSERT_TRUE(reply.startsWith("227 Entering Passive Mode (127,0,0,1,")) << reply.constData();
    TAsyncSocket *data = Server->Client(0)->DataWSocket;
    // With the IPv4 wildcard address the data port must be closed on ::1; a dual-stack socket
    // would accept there and fail the next check.
    EXPECT_EQ(data->GetXAddr(), "0.0.0.0");
    EXPECT_TRUE(IPv6Refused(data->GetXPort()));
}

TEST_F(IPv6ListenerTest, MaxClientsCountsBothFamilies)
{
    REQUIRE_IPV6_LOOPBACK();
    // One client per family fills both places. Separate counts would stand at 1 each and let the
    // third client in.
    Server->MaxClients = 2;
    TFtpTestClient &v4 = NewClient();
    TFtpTestClient &v6 = NewIPv6Client();
    TFtpTestClient &extraV6 = NewIPv6Client(false);
    EXPECT_EQ(extraV6.ReadUntilClosed(), "421 Too many users connected.\r\n");
    TFtpTestClient &extraV4 = NewClient(false);
    EXPECT_EQ(extraV4.ReadUntilClosed(), "421 Too many users connected.\r\n");
    EXPECT_EQ(v4.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(v6.Command("NOOP"), "200 Ok. Parameter was ''.");

    // A place freed by one family is taken by the other.
    EXPECT_EQ(v4.Command("QUIT"), "221 Goodbye.");
    // The 221 can reach the client before the server has removed it, so the freed place has to be
    // waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Server->ClientCount() == 1; }, 5000));
    NewIPv6Client();
}

TEST_F(IPv6ListenerTest, WithoutListenIPv6OnlyIPv4IsServed)
{
    REQUIRE_IPV6_LOOPBACK();
    Server->ListenIPv6 = false;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    EXPECT_EQ(Server->ServerWSocket6->State(), wsClosed);
    EXPECT_TRUE(IPv6Refused(ListenPort));
    EXPECT_TRUE(ListenErrors.empty());
    NewClient();
}

TEST_F(IPv6ListenerTest, AnIPv6ListenerThatCannotOpenIsReportedAndIPv4GoesOn)
{
    // An address this machine does not have stands for a system without IPv6.
    Server->Addr6 = "2001:db8::1";
    int starts = 0;
    Server->OnStart = [&](TFtpServer *) { ++starts; };
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The IPv4 listener is enough for the start event; the failed IPv6 bind neither suppresses it
    // nor adds a second one.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ListenErrors,
              std::vector<QByteArray>{"Error 10049 in function Bind: Address not available"});
    EXPECT_EQ(Server->ServerWSocket6->State(), wsClosed);
    EXPECT_EQ(NewClient().Command("NOOP"), "200 Ok. Parameter was ''.");
}
