// The host over IPv6 loopback: ListenIPv6, the events list's lines for an IPv6 client, the
// refused peer address of either family, and the notice when IPv6 cannot be had.
#include "HostFixture.h"

namespace {

// Given to BaseSettings as its second argument. The tests that pass no accounts do not log in.
const QByteArray Accounts = "[anna]\nHomeDir=C:\\home\\anna\nPassword=secret\n";

class IPv6HostTest : public HostFixture
{
protected:
    void SetUp() override
    {
        HostFixture::SetUp();
        MakeFolders({"home\\anna"});
    }

    // A connected client on [::1]; its greeting is left unread.
    TFtpTestClient &NewIPv6Client()
    {
        // Clients owns each object through a unique_ptr, so the reference returned here stays
        // valid when later clients make the vector grow.
        Clients.push_back(std::make_unique<TFtpTestClient>());
        TFtpTestClient &client = *Clients.back();
        EXPECT_TRUE(ConnectOverIPv6(client, ListenPort));
        return client;
    }

    // Any failure to connect is not enough: the probe must end with ConnectionRefusedError, so a
    // timeout or an unreachable network does not pass for a closed port.
    bool IPv6Refused() const
    {
        TFtpTestClient probe;
        return !ConnectOverIPv6(probe, ListenPort) &&
               probe.Socket.error() == QAbstractSocket::ConnectionRefusedError;
    }
};

} // namespace

TEST_F(IPv6HostTest, AnIPv6ClientLogsInAndTheListShowsItsAddress)
{
    REQUIRE_IPV6_LOOPBACK();
    // No ListenIPv6 key: on by default.
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings({}, Accounts)));
    TFtpTestClient &client = NewIPv6Client();
    EXPECT_EQ(client.ReadLine(), "220 Orvel FTP Server ready");
    EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
    EXPECT_EQ(client.Command("PASS secret"), "230 User anna logged in.");
    // The reply to PASV and the argument of PORT have room for four address bytes only, so over
    // IPv6 both get 522 and the session goes on.
    EXPECT_EQ(client.Command("PASV"), "522 Use EPSV or EPRT on IPv6.");
    EXPECT_EQ(client.Command("PORT 127,0,0,1,4,1"), "522 Use EPSV or EPRT on IPv6.");
    EXPECT_EQ(client.Command("QUIT"), "221 Goodbye.");
    // The client can read 221 before the host has noted the closing, so the list is compared only
    // once its last line is there.
    ASSERT_TRUE(WaitForLine("! ::1 disconnected"));

    // The whole list is compared, order included. The password is masked, a command without an
    // argument keeps its trailing space, and the 220 greeting has no line of its own.
    const QList<QByteArray> expected = {
        "! Server started",
        "! ::1 connected",
        "< ::1 USER anna",
        "> ::1 331 Password required for anna.",
        "< ::1 PASS ***",
        "! ::1 User \"anna\" is authenticated",
        "> ::1 230 User anna logged in.",
        "< ::1 PASV ",
        "> ::1 522 Use EPSV or EPRT on IPv6.",
        "< ::1 PORT 127,0,0,1,4,1",
        "> ::1 522 Use EPSV or EPRT on IPv6.",
        "< ::1 QUIT ",
        "> ::1 221 Goodbye.",
        "! ::1 disconnected",
    };
    EXPECT_EQ(LinesBesideTlsNotices(), expected);
}

TEST_F(IPv6HostTest, TheRefusedAddressMayBeOfEitherFamily)
{
    REQUIRE_IPV6_LOOPBACK();
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    // Each row runs twice, once per family. With "::1" refused, the IPv4 client must still be
    // greeted and the IPv6 client turned away.
    struct
    {
        const char *refused;
        bool v4Refused;
        bool v6Refused;
    } const cases[] = {
        {"::1", false, true},
        // Another text of the same IPv6 address.
        {"0:0:0:0:0:0:0:1", false, true},
        {"127.0.0.1", true, false},
        // IPv4 in mapped form names the IPv4 client.
        {"::ffff:127.0.0.1", true, false},
        {"::2", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        // The host is not restarted between rows, so the new value has to take effect at the next
        // connection.
        SetSetting("FtpServer", "RefusedPeerAddress", c.refused);
        for (const bool overIPv6 : {false, true}) {
            const bool refused = overIPv6 ? c.v6Refused : c.v4Refused;
            const QByteArray addr = overIPv6 ? "::1" : "127.0.0.1";
            SCOPED_TRACE(std::string("refused ") + c.refused + ", client " + addr.constData());
            // Without this, lines of the previous client from the same address would satisfy the
            // checks below.
            Host->EventsList.Clear();
            TFtpTestClient client;
            ASSERT_TRUE(overIPv6 ? ConnectOverIPv6(client, ListenPort)
                                 : client.Connect(ListenPort));
            if (refused) {
                EXPECT_EQ(client.ReadUntilClosed(), "421 Connection not allowed.\r\n");
            } else {
                EXPECT_EQ(client.ReadLine(), "220 Orvel FTP Server ready");
                // QList::value gives an empty QByteArray when there is no line yet, so a missing
                // line fails the comparison instead of stopping the program.
                EXPECT_EQ(Lines().value(0), "! " + addr + " connected");
                client.Socket.disconnectFromHost();
            }
            EXPECT_TRUE(WaitForLine("! " + addr + " disconnected"));
            // A refused client leaves a "disconnected" line but no "connected" one. The wait above
            // makes sure that the connection is over before the absence is judged.
            EXPECT_EQ(HasLine("! " + addr + " connected"), !refused);
        }
    }
}

TEST_F(IPv6HostTest, ListenIPv6OffListensOnIPv4OnlyAndIsReadAtEachStart)
{
    REQUIRE_IPV6_LOOPBACK();
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings("ListenIPv6=0\n")));
    EXPECT_EQ(Host->FtpServer1->ServerWSocket6->State(), wsClosed);
    EXPECT_TRUE(IPv6Refused());
    // Switching IPv6 off is a choice, not a failure, so no notice about it may appear beside the
    // start line.
    EXPECT_EQ(LinesBesideTlsNotices(), QList<QByteArray>{"! Server started"});
    NewClient();

    // Read at each start.
    Host->StopServer();
    SetSetting("FtpServer", "ListenIPv6", "1");
    Host->StartServer();
    // IPv6Refused probes ListenPort, so it must hold the port of the server as restarted.
    ListenPort = Host->FtpServer1->ServerWSocket->GetXPort();
    EXPECT_EQ(Host->FtpServer1->ServerWSocket6->State(), wsListening);
    EXPECT_FALSE(IPv6Refused());
}

TEST_F(IPv6HostTest, WithoutIPv6ANoticeLineSaysSoAndIPv4GoesOn)
{
    // An address the machine does not have stands for a system without IPv6.
    Host->FtpServer1->Addr6 = "2001:db8::1";
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings({}, Accounts)));
    EXPECT_EQ(LinesBesideTlsNotices(),
              (QList<QByteArray>{
                  "! Server started",
                  "! IPv6 is not available (Error 10049 in function Bind: Address not "
                  "available); listening on IPv4 only",
              }));
    // The notice alone does not prove that IPv4 works; a full log-in does.
    LoggedInClient("anna", "secret");
}
