/*
 * Drives a live FTP server over loopback to check how PORT and PASV choose, replace, refuse and
 * tear down data connections. A test sends commands on the fixture's logged-in Control client,
 * moves bytes over a separate data socket, and then looks at the server's own state through
 * ServerClient(). Replies are read strictly in order, so a transfer command needs its first and
 * its final reply taken before the next command's answer can be checked. Server and clients live
 * in one process, so waits run the event loop instead of blocking it, and open descriptors can be
 * counted for both sides.
 */
#include "TransferFixture.h"

#include <sys/socket.h>

namespace {

using DataConnectionTest = TransferFixture;

// True when this process may bind local port 20, as the server tries for active connections.
bool MayBindFtpData()
{
    // The probe closes when the function returns, which frees port 20 again for the server. False
    // covers both a missing right to bind and a port already in use.
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 20);
}

} // namespace

// The last two numbers give the port as high * 256 + low: "4,1" is 4 * 256 + 1 = 1025 and "4,21"
// is 1045. Blanks around a number and leading zeros pass, while signs, hex, a blank inside a
// number, a missing or extra field and a trailing comma do not. The 383 row catches a parser that
// keeps only the low byte, since 383 - 256 = 127 would look like the client's own address.
TEST_F(DataConnectionTest, PortTakesExactlySixNumbersAndOnlyTheClientsOwnAddress)
{
    struct
    {
        const char *params;
        const char *reply;
        const char *port; // DataPeerPort afterwards; a refusal leaves the earlier one
    } const cases[] = {
        {"127,0,0,1,4,1", "200 Port command successful.", "1025"},
        {" 127 ,0,\t0 , 1\t,4 , 1 ", "200 Port command successful.", "1025"},
        {"127,0,0,001,4,21", "200 Port command successful.", "1045"},
        {"127,0,0,1,255,255", "200 Port command successful.", "65535"},
        {"127,0,0,1,4", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,1,junk", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,1,5", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,1,", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,256,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,256", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,99999999999999999999", "501 Invalid PORT command.", "1123"},
        {"383,0,0,1,4,1", "501 Invalid PORT command.", "1123"},
        {"127.0.0.1,4,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,1x", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,-4,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,+4,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,0x4,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4 1,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1;4,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,1,4,1\r", "501 Invalid PORT command.", "1123"},
        {",,,,,", "501 Invalid PORT command.", "1123"},
        {" ", "501 Invalid PORT command.", "1123"},
        {"", "501 Invalid PORT command.", "1123"},
        {"10,0,0,5,4,1", "501 Invalid PORT command.", "1123"},
        {"127,0,0,2,4,1", "501 Invalid PORT command.", "1123"},
    };
    for (const auto &c : cases) {
        // Starts each case from a known port, 4 * 256 + 99 = 1123. No accepted row yields that
        // number, so finding it afterwards proves the refused command changed nothing.
        ASSERT_EQ(Control->Command("PORT 127,0,0,1,4,99"), "200 Port command successful.");
        EXPECT_EQ(Control->Command(QByteArray("PORT ") + c.params), QByteArray(c.reply))
            << "params: " << c.params;
        EXPECT_EQ(ServerClient()->DataPeerAddr, "127.0.0.1") << "params: " << c.params;
        EXPECT_EQ(ServerClient()->DataPeerPort, QByteArray(c.port)) << "params: " << c.params;
    }
}

TEST(PortParameterTest, ReadsTheAddressAndThePortOrNothing)
{
    const std::optional<TPortAddress> parsed = ParsePortParameter("192,168,0,5,4,1");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Address, "192.168.0.5");
    EXPECT_EQ(parsed->Port, 1025);
    for (const char *params : {"192,168,0,5,4", "192,168,0,5,4,1,", "1,2,3,4,5,6,7",
                               "0,0,0,0,0,256", "a,b,c,d,e,f", "1,,3,4,5,6"}) {
        EXPECT_FALSE(ParsePortParameter(params)) << "params: " << params;
    }
}

TEST_F(DataConnectionTest, TransferCommandsBeforeLogInAreRefused)
{
    TFtpTestClient &client = NewClient();
    for (const char *command : {"PORT 127,0,0,1,4,1", "PASV", "RETR f", "REST 10", "LIST", "NLST",
                                "STOR f", "APPE f", "STOU"}) {
        EXPECT_EQ(client.Command(command), "530 Please login with USER and PASS.")
            << "command: " << command;
    }
    // Index 1 is the client made here, because the fixture's Control connected first. No data
    // socket means the refused PASV did not open a listener before the log-in check.
    EXPECT_EQ(Server->Client(1)->DataWSocket, nullptr);
}

TEST_F(DataConnectionTest, PasvAnnouncesTheAddressTheClientReachedTheServerOn)
{
    TFtpServer other;
    other.Addr = "127.0.0.3";
    other.Port = "0";
    other.Start();
    ASSERT_TRUE(other.Active());
    TFtpTestClient client;
    client.Socket.connectToHost("127.0.0.3", other.ServerWSocket->GetXPort());
    ASSERT_TRUE(client.Socket.waitForConnected(TFtpTestClient::TimeoutMs));
    ASSERT_TRUE(client.ReadLine().startsWith("220"));
    ASSERT_EQ(client.Command("USER anna"), "331 Password required for anna.");
    ASSERT_EQ(client.Command("PASS x"), "230 User anna logged in.");

    const QByteArray reply = client.Command("PASV");
    ASSERT_TRUE(reply.startsWith("227 Entering Passive Mode (127,0,0,3,")) << reply.toStdString();
    // Cuts the reply after "(" and drops the closing ")." so that six plain numbers remain. With
    // "127,0,0,3,4,1" the port is 4 * 256 + 1 = 1025; a bracket left on the last number would make
    // toUInt return 0.
    const QList<QByteArray> numbers = reply.mid(reply.indexOf('(') + 1).chopped(2).split(',');
    ASSERT_EQ(numbers.size(), 6);
    const quint16 port = quint16(numbers[4].toUInt() * 256 + numbers[5].toUInt());
    EXPECT_EQ(port, other.Client(0)->DataWSocket->GetXPort());
    EXPECT_EQ(other.Client(0)->DataWSocket->State(), wsListening);
}

TEST_F(DataConnectionTest, APassiveConnectionFromAnotherAddressIsClosedAndTheRealClientServed)
{
    // Every 127.x.y.z address is local on Linux, so a second address stands in for another host.
    WriteFile("f.bin", Bytes(3000));
    for (const bool intruderFirst : {true, false}) {
        SCOPED_TRACE(intruderFirst ? "intruder before RETR" : "intruder after RETR");
        const quint16 port = Pasv(*Control);
        ASSERT_NE(port, 0);
        const auto intrude = [&] {
            auto intruder = ConnectTo(port, "127.0.0.2");
            QByteArray got;
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    got += intruder->readAll();
                    return intruder->state() == QAbstractSocket::UnconnectedState;
                },
                TFtpTestClient::TimeoutMs));
            EXPECT_EQ(got, "");
            EXPECT_EQ(ServerClient()->DataWSocket->State(), wsListening);
            EXPECT_FALSE(ServerClient()->PassiveAccepted);
        };
        if (intruderFirst)
            intrude();
        EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
        // Here a RETR is already waiting for its connection, so the stranger arrives just when the
        // next accepted socket would start the transfer. The transfer must stay waiting for the
        // real client.
        if (!intruderFirst)
            intrude();
        auto real = ConnectTo(port);
        EXPECT_EQ(ReadUntilClosed(*real), Bytes(3000));
        EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    }
}

TEST_F(DataConnectionTest, TwoPasvInARowLeaveOnlyTheSecondPortOpen)
{
    WriteFile("f.bin", Bytes(100));
    const quint16 first = Pasv(*Control);
    const quint16 second = Pasv(*Control);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    // If the system gave out the same port twice, the connection to the first port would reach the
    // second listener and the refusal below could not be tested.
    ASSERT_NE(first, second);
    // ConnectTo hands back the socket even when the connection is refused, so its error can be
    // read.
    auto stale = ConnectTo(first);
    EXPECT_EQ(stale->error(), QAbstractSocket::ConnectionRefusedError);

    auto data = ConnectTo(second);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(100));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

// Once PASV has its one connection the listener is closed, so a late one is refused by the system
// and does not wait in a queue. The connection already accepted must still carry its transfer.
TEST_F(DataConnectionTest, ASecondConnectionToAnAcceptedPasvPortIsRefused)
{
    WriteFile("f.bin", Bytes(100));
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    // Our data socket's peer port is the port PASV announced.
    auto late = ConnectTo(Data->peerPort());
    EXPECT_EQ(late->error(), QAbstractSocket::ConnectionRefusedError);

    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*Data), Bytes(100));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

// Six runs: download, named upload and server-named upload, each with the data connection made
// before and after the command. Uploads send Bytes(3000, 9) and the download expects Bytes(5000,
// 7), so the lengths alone tell them apart. An empty uploadName marks STOU, whose file name is
// known only from the 150 reply.
TEST_F(DataConnectionTest, PassiveTransfersRunWhicheverComesFirstConnectionOrCommand)
{
    WriteFile("down.bin", Bytes(5000, 7));
    struct
    {
        const char *command;
        const char *first;      // the start of the first reply
        const char *final;      // the start of the final reply
        const char *uploadName; // where an upload's bytes go; null for a download
    } const cases[] = {
        {"RETR down.bin", "150 Opening data connection for down.bin.", "226 File sent ok", nullptr},
        {"STOR up.bin", "150 Opening data connection for up.bin.", "226 File received ok",
         "up.bin"},
        {"STOU", "150 Opening data connection for C:\\FTP", "250 'C:\\FTP", ""},
    };
    for (const auto &c : cases) {
        for (const bool connectFirst : {true, false}) {
            SCOPED_TRACE(std::string(c.command) + (connectFirst ? ", connected first" : ""));
            const quint16 port = Pasv(*Control);
            std::unique_ptr<QTcpSocket> data;
            if (connectFirst) {
                data = ConnectTo(port);
                // The client's connect can succeed before the server has accepted it. Waiting for
                // PassiveAccepted makes sure the command finds an accepted connection; without it
                // this run could quietly become the other order.
                ASSERT_TRUE(QTest::qWaitFor([&] { return ServerClient()->PassiveAccepted; },
                                            TFtpTestClient::TimeoutMs));
            }
            const QByteArray first = Control->Command(c.command);
            EXPECT_TRUE(first.startsWith(c.first)) << first.toStdString();
            if (!connectFirst)
                data = ConnectTo(port);
            if (!c.uploadName) {
                EXPECT_EQ(ReadUntilClosed(*data), Bytes(5000, 7));
            } else {
                SendAndClose(*data, Bytes(3000, 9));
            }
            const QByteArray final = Control->ReadLine();
            EXPECT_TRUE(final.startsWith(c.final)) << final.toStdString();
            if (c.uploadName && *c.uploadName) {
                EXPECT_EQ(ReadFile(c.uploadName), Bytes(3000, 9));
            }
            if (c.uploadName && !*c.uploadName) {
                // "150 Opening data connection for C:\FTPnnnn." names the file written.
                const QByteArray name = first.mid(first.indexOf("C:\\") + 3).chopped(1);
                EXPECT_EQ(ReadFile(QString::fromLatin1(name)), Bytes(3000, 9));
            }
        }
    }
}

// PORT has to cancel a PASV in both of its stages: a listener still waiting, and a connection
// already accepted. Each stage is tried with a download and an upload, and the transfer must then
// go to the active port.
TEST_F(DataConnectionTest, PortAfterPasvMakesTheNextTransferActive)
{
    WriteFile("f.bin", Bytes(4000));
    struct
    {
        const char *command;
        const char *final;
        const char *uploadName; // null for a download
    } const cases[] = {
        {"RETR f.bin", "226 File sent ok", nullptr},
        {"STOR up.bin", "226 File received ok", "up.bin"},
    };
    for (const auto &c : cases) {
        for (const bool passiveConnected : {true, false}) {
            SCOPED_TRACE(std::string(c.command) +
                         (passiveConnected ? ", passive connection accepted" : ""));
            Data.reset();
            std::unique_ptr<QTcpSocket> passive;
            quint16 passivePort = 0;
            if (passiveConnected) {
                ASSERT_NO_FATAL_FAILURE(OpenPassive());
                // Moved out of the fixture's Data so that this test holds the socket through
                // OpenActive and can see the server close it.
                passive = std::move(Data);
            } else {
                passivePort = Pasv(*Control);
                ASSERT_NE(passivePort, 0);
            }
            ASSERT_NO_FATAL_FAILURE(OpenActive());
            // The passive side is gone: the accepted connection closed, the listener refusing.
            if (passive) {
                // Ends with no bytes: the passive connection is closed before the transfer command
                // is sent, so no part of the file may show up on it.
                EXPECT_EQ(ReadUntilClosed(*passive), "");
            } else {
                EXPECT_EQ(ConnectTo(passivePort)->error(), QAbstractSocket::ConnectionRefusedError);
            }

            EXPECT_TRUE(Control->Command(c.command).startsWith("150 "));
            QTcpSocket *data = AcceptActive();
            ASSERT_NE(data, nullptr);
            if (c.uploadName) {
                SendAndClose(*data, Bytes(3000, 5));
            } else {
                EXPECT_EQ(ReadUntilClosed(*data), Bytes(4000));
            }
            EXPECT_EQ(Control->ReadLine(), QByteArray(c.final));
            if (c.uploadName) {
                EXPECT_EQ(ReadFile(c.uploadName), Bytes(3000, 5));
            }
        }
    }
}

TEST_F(DataConnectionTest, PortAfterPasvEndsATransferWaitingForThePassiveConnection)
{
    WriteFile("f.bin", Bytes(300));
    ASSERT_NE(Pasv(*Control), 0);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    QTcpServer active;
    ASSERT_TRUE(active.listen(QHostAddress::LocalHost, 0));
    // One command brings two replies: first the final reply of the RETR it cut off, then its own
    // 200. Reading just one would leave every later check a reply behind.
    EXPECT_EQ(Control->Command(PortCommand(active.serverPort())),
              "501 Cannot RETR. Transfer interrupted by a new command");
    EXPECT_EQ(Control->ReadLine(), "200 Port command successful.");
    // The port of the new PORT must survive the end of the old session, which itself sets the
    // active port back to ftp-data. Storing the new port before ending the session would lose it.
    EXPECT_EQ(ServerClient()->DataPeerPort, QByteArray::number(active.serverPort()));
    // The round trip runs the event loop, which gives a wrongly restarted RETR time to connect to
    // the new port before the next check says that nothing did.
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_FALSE(active.hasPendingConnections());
}

TEST_F(DataConnectionTest, PasvAfterPortMakesTheNextTransferPassive)
{
    WriteFile("f.bin", Bytes(4000));
    ASSERT_NO_FATAL_FAILURE(OpenActive());
    const quint16 port = Pasv(*Control);
    ASSERT_NE(port, 0);
    auto data = ConnectTo(port);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(4000));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    // The listener announced by the earlier PORT is still open, so a server that used both modes
    // would have left a connection waiting here.
    EXPECT_FALSE(Active->hasPendingConnections());
}

// A PASV is used up by its transfer: the second download works without another one. The stored
// port goes back to the service name ftp-data and not to a number, which is why the check compares
// text.
TEST_F(DataConnectionTest, OnePasvServesOneTransferTheNextIsActive)
{
    WriteFile("f.bin", Bytes(4000));
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*Data), Bytes(4000));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    // The end of every data session points the active port back at ftp-data.
    EXPECT_EQ(ServerClient()->DataPeerPort, "ftp-data");

    const TDownload second = Download("RETR f.bin", TDataMode::Active);
    EXPECT_EQ(second.First, "150 Opening data connection for f.bin.");
    EXPECT_EQ(second.Bytes, Bytes(4000));
    EXPECT_EQ(second.Final, "226 File sent ok");
}

TEST_F(DataConnectionTest, ActiveConnectionsComeFromPort20WhereAllowedExceptForAppe)
{
    const bool port20 = MayBindFtpData();
    WriteFile("f.bin", Bytes(10));
    struct
    {
        const char *command;
        bool upload;
        bool fromFtpData;
    } const cases[] = {
        {"RETR f.bin", false, true}, {"LIST", false, true}, {"NLST", false, true},
        {"STOR s.bin", true, true},  {"STOU", true, true},  {"APPE a.bin", true, false},
    };
    for (const auto &c : cases) {
        // Needed for each command, because the end of a data session resets the active port and
        // the next transfer would otherwise not come to this test's listener.
        ASSERT_NO_FATAL_FAILURE(OpenActive());
        EXPECT_TRUE(Control->Command(c.command).startsWith("150 ")) << c.command;
        QTcpSocket *data = AcceptActive();
        ASSERT_NE(data, nullptr) << c.command;
        EXPECT_EQ(data->peerAddress(), QHostAddress(QHostAddress::LocalHost)) << c.command;
        // Compares two truths so the test holds with and without the right to bind port 20. Where
        // it may be bound, the connection comes from 20 except for APPE; where it may not, none
        // does and the transfer must still work from another port.
        EXPECT_EQ(data->peerPort() == 20, port20 && c.fromFtpData)
            << c.command << " came from port " << data->peerPort();
        // An upload ends when the client closes, a download when the server does, so each kind
        // needs its own way to finish before the final reply can come. STOU answers 250 where the
        // others answer 226.
        if (c.upload)
            SendAndClose(*data, "x");
        else
            (void)ReadUntilClosed(*data);
        const QByteArray final = Control->ReadLine();
        EXPECT_TRUE(final.startsWith("226 ") || final.startsWith("250 "))
            << c.command << ": " << final.toStdString();
    }
}

TEST_F(DataConnectionTest, PortToAClosedPortFailsAfterTheFirstReply)
{
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        // Leaving the block closes the probe, so the port was free a moment ago and nobody listens
        // on it now. Being chosen by the system, it is also expected to lie above the privileged
        // ports that PORT refuses.
        closedPort = probe.serverPort();
    }
    WriteFile("f.bin", Bytes(10));
    // The server replies 150 before it knows whether the connection succeeds, so the failure comes
    // as a second reply. Downloads end with 501 and uploads with 426; LIST shares the download's
    // ending and therefore says RETR too.
    struct
    {
        const char *command;
        const char *first;
        const char *final;
    } const cases[] = {
        {"RETR f.bin", "150 Opening data connection for f.bin.",
         "501 Cannot RETR. Client data socket connection error: 10061"},
        {"LIST", "150 Opening data connection for directory list.",
         "501 Cannot RETR. Client data socket connection error: 10061"},
        {"STOR new.bin", "150 Opening data connection for new.bin.",
         "426 Connection closed; Client data socket connection error: 10061."},
        {"APPE app.bin", "150 APPE supported.  Ready to append file \"app.bin\" at offset 0.",
         "426 Connection closed; Client data socket connection error: 10061."},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Control->Command(PortCommand(closedPort)), "200 Port command successful.");
        EXPECT_EQ(Control->Command(c.command), QByteArray(c.first));
        EXPECT_EQ(Control->ReadLine(), QByteArray(c.final)) << c.command;
        // A leftover reply would be read here in place of the NOOP's, so this shows that the
        // failed command sent exactly the two replies above.
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.") << c.command;
    }
    // A connection that never came up creates nothing.
    EXPECT_FALSE(QFile::exists(LocalPath("new.bin")));
    EXPECT_FALSE(QFile::exists(LocalPath("app.bin")));
}

// These failures happen before any 150, so the client gets a single reply, worded by the command:
// LIST and NLST say 451, RETR, STOR and STOU say 501, and APPE gives a 550 without the reason. The
// port 76801 is what 300 * 256 + 1 would give.
TEST_F(DataConnectionTest, SetUpErrorsFailTheCommandAtOnceWithItsOwnReply)
{
    // No PORT can give a port beyond 65535 any more, so one is stored directly: only the connect
    // refuses it.
    const QByteArray badPort = "Error 10022 in function Connect: Invalid argument (port or "
                               "service \"76801\")";
    const QByteArray noDrive = "No current dir for 'D:'";
    WriteFile("f.bin", Bytes(10));
    struct
    {
        const char *before;
        const char *command;
        QByteArray reply;
    } const cases[] = {
        {"PORT 127,0,0,1,300,1", "RETR f.bin", "501 Cannot RETR. " + badPort},
        {"PORT 127,0,0,1,300,1", "LIST", "451 Failed: " + badPort + "."},
        {"PORT 127,0,0,1,300,1", "NLST", "451 Failed: " + badPort + "."},
        {"PORT 127,0,0,1,300,1", "STOR s.bin", "501 Cannot STOR. " + badPort},
        {"PORT 127,0,0,1,300,1", "STOU", "501 Cannot STOU. " + badPort},
        {"PORT 127,0,0,1,300,1", "APPE a.bin", "550 APPE failed."},
        {"PASV", "RETR D:f.bin", "501 Cannot RETR. " + noDrive},
        {"PASV", "LIST D:f.bin", "451 Failed: " + noDrive + "."},
        {"PASV", "NLST D:f.bin", "451 Failed: " + noDrive + "."},
        {"PASV", "STOR D:s.bin", "501 Cannot STOR. " + noDrive},
        {"PASV", "APPE D:a.bin", "550 APPE failed."},
    };
    for (const auto &c : cases) {
        // The text "PORT 127,0,0,1,300,1" is only a marker in the table and is not sent. A valid
        // PORT goes out in its place, and the bad port is then written over the stored one.
        const bool badActivePort = QByteArray(c.before) == "PORT 127,0,0,1,300,1";
        ASSERT_TRUE(
            Control->Command(badActivePort ? "PORT 127,0,0,1,4,99" : c.before).startsWith("2"))
            << c.before;
        if (badActivePort)
            ServerClient()->DataPeerPort = "76801";
        EXPECT_EQ(Control->Command(c.command), c.reply);
        EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.") << c.command;
    }
    EXPECT_FALSE(QFile::exists(LocalPath("s.bin")));
    EXPECT_FALSE(QFile::exists(LocalPath("a.bin")));
}

TEST_F(DataConnectionTest, AborWithoutADataSessionOnlyAcknowledges)
{
    EXPECT_EQ(Control->Command("ABOR"), "225 ABOR command successful.");
    // The NOOP's own answer coming next shows that ABOR sent no second reply.
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}

// ABOR ends a connection, not an offer of one: the listener stays and the announced port keeps
// working. A RETR that is waiting for its connection survives as well, so ABOR brings only its 225
// and the file is sent once the client connects.
TEST_F(DataConnectionTest, AborLeavesAPassiveListenerThatHasNoConnectionYet)
{
    WriteFile("f.bin", Bytes(300));
    for (const bool retrFirst : {false, true}) {
        SCOPED_TRACE(retrFirst ? "RETR waiting" : "nothing waiting");
        const quint16 port = Pasv(*Control);
        if (retrFirst) {
            EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
        }
        EXPECT_EQ(Control->Command("ABOR"), "225 ABOR command successful.");
        EXPECT_EQ(ServerClient()->DataWSocket->State(), wsListening);
        auto data = ConnectTo(port);
        if (!retrFirst) {
            EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
        }
        EXPECT_EQ(ReadUntilClosed(*data), Bytes(300));
        EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    }
}

TEST_F(DataConnectionTest, ADownloadOnAConnectionMadeBeforeItsCommandFollowsThe150)
{
    // Clients read the 150 before the data connection; data sent ahead of it made each one wait
    // for the whole transfer before it saw its first reply.
    WriteFile("f.bin", Bytes(3000, 4));
    for (const char *command : {"RETR f.bin", "LIST", "NLST", "MLSD"}) {
        SCOPED_TRACE(command);
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        // Separate texts tell a hook that did not run ("<never started>") from one that ran with
        // no reply on its way ("<nothing>").
        QByteArray waitingAtStart = "<never started>";
        // Runs at the moment the download starts and looks at what has already reached the
        // client's control socket. MSG_PEEK leaves the bytes there for ReadLine below, and
        // MSG_DONTWAIT keeps the call from blocking the process when nothing has come, since the
        // server would then be stuck too.
        Server->OnRetrSessionConnected = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *,
                                             quint16) {
            char peeked[256];
            const ssize_t got = ::recv(int(Control->Socket.socketDescriptor()), peeked,
                                       sizeof peeked, MSG_PEEK | MSG_DONTWAIT);
            waitingAtStart = got > 0 ? QByteArray(peeked, got) : QByteArray("<nothing>");
        };
        Control->Send(QByteArray(command) + "\r\n");
        EXPECT_FALSE(ReadUntilClosed(*Data).isEmpty());
        EXPECT_TRUE(Control->ReadLine().startsWith("150 ")) << waitingAtStart.toStdString();
        EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
        EXPECT_TRUE(waitingAtStart.startsWith("150 ")) << waitingAtStart.toStdString();
        // The hook refers to waitingAtStart, which ends with this pass of the loop, so it has to
        // be removed before then.
        Server->OnRetrSessionConnected = nullptr;
    }

    // A command in the same read as the download still ends it with the download's own reply.
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    // Both commands go out in one write so that the server can find the ABOR right behind the
    // RETR. Delaying the download until its 150 is out must not lose that order: 150, the
    // download's 501, then ABOR's 225.
    Control->Send("RETR f.bin\r\nABOR\r\n");
    EXPECT_EQ(Control->ReadLine(), "150 Opening data connection for f.bin.");
    EXPECT_EQ(Control->ReadLine(), "501 Cannot RETR. ABORT requested by client");
    EXPECT_EQ(Control->ReadLine(), "225 ABOR command successful.");
    EXPECT_EQ(Download("RETR f.bin").Bytes, Bytes(3000, 4));
}

TEST_F(DataConnectionTest, AnAcceptedPassiveConnectionClosedSinceCarriesNoTransfer)
{
    // Started on a connection that is gone, a transfer would wait for an end that never comes.
    WriteFile("f.bin", Bytes(300));
    WriteFile("a.bin", Bytes(300));
    struct
    {
        const char *command;
        const char *reply;
    } const cases[] = {
        {"RETR f.bin", "501 Cannot RETR. Passive data connection already closed"},
        {"LIST", "451 Failed: Passive data connection already closed."},
        {"STOR s.bin", "501 Cannot STOR. Passive data connection already closed"},
        {"APPE a.bin", "550 APPE failed."},
    };
    // Eight runs: four commands, each on a connection ended by the server through ABOR and by the
    // client itself. The command has to fail at once with one reply and no 150.
    for (const bool byAbor : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.command) + (byAbor ? ", closed by ABOR" : ", closed by us"));
            ASSERT_NO_FATAL_FAILURE(OpenPassive());
            if (byAbor) {
                EXPECT_EQ(Control->Command("ABOR"), "225 ABOR command successful.");
            } else {
                Data->disconnectFromHost();
                // The server learns of the client's close only when its event loop runs. Sent
                // before that, the command would find a connection that still looks open and the
                // test would check another case.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        const TAsyncSocket *data = ServerClient()->DataWSocket;
                        return !data || data->State() == wsClosed;
                    },
                    TFtpTestClient::TimeoutMs));
            }
            EXPECT_EQ(Control->Command(c.command), QByteArray(c.reply));
            EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
            // The refused commands must leave nothing behind: the file to send is not held open,
            // the file to append to keeps its 300 bytes, and a fresh download on the same log-in
            // works.
            EXPECT_FALSE(OpenDescriptors().contains(LocalPath("f.bin")));
            EXPECT_EQ(ReadFile("a.bin"), Bytes(300));
            EXPECT_EQ(Download("RETR f.bin").Final, "226 File sent ok");
        }
    }
    EXPECT_FALSE(QFile::exists(LocalPath("s.bin")));
}

TEST_F(DataConnectionTest, ACommandThatEndsARunningDownloadSendsItsFinalReplyFirst)
{
    QFile file(LocalPath("long.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Sets the length to 256 << 20 = 268435456 bytes without writing them. That is far more than
    // the socket buffers hold, so the download is sure to be still running when the next command
    // arrives.
    ASSERT_TRUE(file.resize(qint64(256) << 20));
    file.close();
    WriteFile("small.bin", Bytes(100));
    int chunksSent = 0;
    Server->OnRetrDataSent = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *, quint16) {
        ++chunksSent;
    };
    const auto startLongDownload = [&] {
        chunksSent = 0;
        ASSERT_NO_FATAL_FAILURE(OpenPassive());
        // Limits what the client takes in while nobody reads Data. The buffers then fill up and
        // the server has to stop partway, where it would otherwise keep sending the file.
        Data->setReadBufferSize(64 * 1024);
        EXPECT_EQ(Control->Command("RETR long.bin"), "150 Opening data connection for long.bin.");
        // Three chunks sent show that the transfer is truly under way. An ASSERT in a lambda
        // leaves only the lambda, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(QTest::qWaitFor([&] { return chunksSent >= 3; }, TFtpTestClient::TimeoutMs));
    };

    // A close the command makes itself cuts the download short, which is never reported as done.
    const QByteArray interrupted = "501 Cannot RETR. Transfer interrupted by a new command";
    ASSERT_NO_FATAL_FAILURE(startLongDownload());
    EXPECT_EQ(Control->Command("PASV"), interrupted);
    EXPECT_TRUE(Control->ReadLine().startsWith("227 Entering Passive Mode (127,0,0,1,"));

    // The end of the running session points the active port at ftp-data, a PORT given during the
    // download included, so the next transfer goes to port 20. On loopback, with the right to bind
    // port 20, that connection meets itself; either way it ends with a final reply.
    ASSERT_NO_FATAL_FAILURE(startLongDownload());
    QTcpServer announced;
    ASSERT_TRUE(announced.listen(QHostAddress::LocalHost, 0));
    // With a download running on an accepted connection, PORT answers only its 200 and does not
    // interrupt. The RETR after it does, so that one brings the old download's 501 first and then
    // its own 150.
    ASSERT_EQ(Control->Command(PortCommand(announced.serverPort())),
              "200 Port command successful.");
    EXPECT_EQ(Control->Command("RETR small.bin"), interrupted);
    EXPECT_EQ(Control->ReadLine(), "150 Opening data connection for small.bin.");
    const QByteArray final = Control->ReadLine();
    EXPECT_TRUE(final == "226 File sent ok" ||
                final == "501 Cannot RETR. Client data socket connection error: 10061")
        << final.toStdString();
    // The announced port was forgotten when the running session ended, so nothing may have
    // connected to it.
    EXPECT_FALSE(announced.hasPendingConnections());
    EXPECT_FALSE(OpenDescriptors().contains(LocalPath("long.bin")));
}

TEST_F(DataConnectionTest, APassiveListenerNeverConnectedGoesWithItsClient)
{
    WriteFile("f.bin", Bytes(300));
    // Counted with only Control connected. The test's own client sockets are in this process too,
    // so the block below must destroy its client before the count is compared.
    const qsizetype before = OpenDescriptors().size();
    {
        TFtpTestClient client;
        ASSERT_NO_FATAL_FAILURE(LogIn(client));
        ASSERT_NE(Pasv(client), 0);
        EXPECT_EQ(client.Command("RETR f.bin"), "150 Opening data connection for f.bin.");
        EXPECT_EQ(client.Command("QUIT"), "221 Goodbye.");
        EXPECT_TRUE(client.WaitClosed());
        // Back to one client means the server has dropped the one that quit; counting earlier
        // could still find its control socket or its listener open.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return Server->ClientCount() == 1; }, TFtpTestClient::TimeoutMs));
    }
    EXPECT_EQ(OpenDescriptors().size(), before) << OpenDescriptors().join('\n').toStdString();
}

// Ports below 1024 are refused, and so is the server's own listening port, whatever number the
// system gave it. The pair 1023 and 1024 marks the exact limit, and the stored 1123 stays through
// each refusal.
TEST_F(DataConnectionTest, PortToAPrivilegedPortOrToThisServerIsRefused)
{
    ASSERT_EQ(Control->Command("PORT 127,0,0,1,4,99"), "200 Port command successful.");
    for (const quint16 port : {quint16(21), quint16(25), quint16(1), quint16(1023), ListenPort}) {
        EXPECT_EQ(Control->Command(PortCommand(port)), "501 Invalid PORT command.") << port;
        EXPECT_EQ(ServerClient()->DataPeerPort, "1123") << port;
    }
    EXPECT_EQ(Control->Command(PortCommand(1024)), "200 Port command successful.");
}

TEST_F(DataConnectionTest, AFinishedTransferLeavesNoDataSocketOrBufferBehind)
{
    WriteFile("f.bin", Bytes(300000));
    for (const TDataMode mode : {TDataMode::Passive, TDataMode::Active}) {
        SCOPED_TRACE(ModeName(mode));
        EXPECT_EQ(Download("RETR f.bin", mode).Final, "226 File sent ok");
        EXPECT_EQ(Upload("STOR up.bin", Bytes(300000), mode).second, "226 File received ok");
        EXPECT_EQ(Download("LIST", mode).Final, "226 File sent ok");
        // Checked right after the last final reply has been read, with no wait in between: by then
        // the server must already have let go of the socket and the buffer.
        EXPECT_EQ(ServerClient()->DataWSocket, nullptr);
        EXPECT_EQ(ServerClient()->TransferBuffer, nullptr);
    }
    // A listener given up for PORT goes too.
    ASSERT_NE(Pasv(*Control), 0);
    ASSERT_NO_FATAL_FAILURE(OpenActive());
    EXPECT_EQ(ServerClient()->DataWSocket, nullptr);
}
