/*
 * Runs whole sessions against a server on loopback and compares its reply lines word for word.
 * Tests usually install the server's callbacks first, then connect a client, because connecting
 * and logging in already raise events. The callbacks record into locals of the test, and waits let
 * the event loop run so that server and client both make progress. Beyond the replies, the tests
 * check when clients are freed, how much is queued for a slow reader, and what an idle session
 * still holds.
 */
#include "EngineFixture.h"

#include "AsyncSocketWatch.h"

#include <QTimer>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using SessionTest = EngineFixture;

// A command and its reply, both without the line end.
struct TExchange
{
    const char *command;
    const char *reply;
};

// Reads one reply before sending the next command, so each exchange starts from the state the
// earlier ones left. A mismatch is reported and the list goes on.
void Expect(TFtpTestClient &client, std::initializer_list<TExchange> exchanges)
{
    for (const auto &e : exchanges)
        EXPECT_EQ(client.Command(e.command), e.reply) << "command: " << e.command;
}

} // namespace

TEST_F(SessionTest, WithoutAnAuthenticatorAnyoneLogsInAndStartsInTheDefaultHome)
{
    TFtpTestClient &client = NewClient();
    // Blanks around the user name are cut before it is stored or shown, and XPWD ignores its
    // parameter.
    Expect(client, {
                       {"USER   anna  ", "331 Password required for anna."},
                       {"PASS whatever", "230 User anna logged in."},
                       {"PWD", "257 \"C:/TEMP/\" is current directory."},
                       {"XPWD ignored", "257 \"C:/TEMP/\" is current directory."},
                   });
}

TEST_F(SessionTest, CommandsBeforeLogInFollowTheLogInRule)
{
    TFtpTestClient &client = NewClient();
    // NOOP and STRU answer without a log in. PASS has its own refusal because it needs a USER
    // first, while a USER without a name is accepted and moves on to the password step.
    Expect(client, {
                       {"NOOP a b", "200 Ok. Parameter was 'a b'."},
                       {"STRU F", "200 Ok. STRU parameter 'F' ignored."},
                       {"SYST", "530 Please login with USER and PASS."},
                       {"MODE S", "530 Please login with USER and PASS."},
                       {"TYPE I", "530 Please login with USER and PASS."},
                       {"PWD", "530 Please login with USER and PASS."},
                       {"CWD /x", "530 Please login with USER and PASS."},
                       {"CDUP", "530 Please login with USER and PASS."},
                       {"PASS early", "503 Login with USER first."},
                       {"USER", "331 Password required for ."},
                   });
}

TEST_F(SessionTest, LogInStateMachine)
{
    bool accept = false;
    std::vector<std::pair<QByteArray, QByteArray>> attempts;
    // The home directory is set even when the log in is refused; it takes effect only once a log
    // in succeeds.
    Server->OnAuthenticate = [&](TFtpServer *, TFtpCtrlSocket *client, TFtpString user,
                                 TFtpString password, bool &authenticated) {
        attempts.emplace_back(user, password);
        authenticated = accept;
        client->HomeDir = "C:\\home\\anna\\";
    };
    TFtpTestClient &client = NewClient();
    // A failed PASS uses up its USER, so the next PASS is turned away before the callback is
    // asked.
    Expect(client, {
                       {"USER anna", "331 Password required for anna."},
                       {"PASS  wrong ", "530 Login incorrect."},
                       {"PASS again", "503 Login with USER first."},
                   });
    // The callback holds this variable by reference, so the next attempt sees the new value.
    accept = true;
    Expect(client, {
                       {"USER anna", "331 Password required for anna."},
                       {"PASS right", "230 User anna logged in."},
                       {"PWD", "257 \"C:/home/anna/\" is current directory."},
                       {"USER bob", "331 Password required for bob."},
                       {"CWD x", "530 Please login with USER and PASS."},
                   });
    // Four USER and PASS pairs would be wrong to expect: three PASS commands were sent, and the
    // one without a USER never reached the callback. The later USER bob ends anna's session, which
    // is why CWD is refused after it.
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].second, "wrong");
    EXPECT_EQ(attempts[1].first, "anna");
}

TEST_F(SessionTest, ARefusedHomeDirectoryLeavesTheClientLoggedInWhereItWas)
{
    // The callback leaves the flag alone, so the log in is accepted by default. Only the move to
    // the home fails, and PWD then works from the directory the connection began with.
    Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *client, TFtpString, TFtpString,
                                bool &) { client->HomeDir = "\\\\server\\share"; };
    TFtpTestClient &client = NewClient();
    Expect(client, {
                       {"USER a", "331 Password required for a."},
                       {"PASS b", "501 Cannot accept UNC path"},
                       {"PWD", "257 \"C:/TEMP/\" is current directory."},
                   });
}

TEST_F(SessionTest, LongUserNamesAreCutWithTheReply)
{
    TFtpTestClient &client = NewClient();
    const QByteArray name(240, 'n');
    const QByteArray reply = client.Command("USER " + name);
    // The text before the name has 26 characters, so the full reply would be 26 + 240 + 1 = 267.
    // Cut to 255, it keeps 229 letters of the name and loses the closing full stop.
    EXPECT_EQ(reply.size(), 255);
    EXPECT_TRUE(reply.startsWith("331 Password required for nnn"));
}

TEST_F(SessionTest, SessionParameterCommands)
{
    TFtpTestClient &client = LoggedInClient();
    // TYPE tolerates a trailing blank and echoes the parameter as sent, blank included. MODE
    // compares the whole parameter, so s passes but S followed by a blank does not.
    Expect(client, {
                       {"SYST", "215 UNIX Type: L8 Tarsel"},
                       {"TYPE i ", "200 Type set to i ."},
                       {"TYPE A", "200 Type set to A."},
                       {"TYPE a n", "200 Type set to a n."},
                       {"TYPE L 8", "500 'TYPE L 8': command not understood."},
                       {"TYPE E", "500 'TYPE E': command not understood."},
                       {"MODE", "501 Missing argument for MODE"},
                       {"MODE s", "200 MODE Ok"},
                       {"MODE S ", "502 MODE other than S not supported"},
                       {"MODE B", "502 MODE other than S not supported"},
                   });
}

TEST_F(SessionTest, DirectoryCommandsMoveAndReport)
{
    std::vector<QByteArray> asked;
    Server->OnChangeDirectory = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString directory,
                                    bool &allowed) {
        asked.push_back(directory);
        // The callback gets the resolved directory with its closing backslash, not the text the
        // client typed, so the comparison needs that form. A refusal leaves the client where it
        // was, as the PWD after it shows.
        allowed = directory != "C:\\secret\\";
    };
    TFtpTestClient &client = LoggedInClient();
    Expect(
        client,
        {
            {"CWD sub", "250 CWD command successful. \"C:/TEMP/sub/\" is current directory."},
            {"CWD", "250 CWD command successful. \"C:/TEMP/sub/\" is current directory."},
            {"CDUP", "250 CWD command successful. \"C:/TEMP/\" is current directory."},
            {"CWD /secret", "501 CWD failed. No permission"},
            {"PWD", "257 \"C:/TEMP/\" is current directory."},
            {"CWD ../x", "501 CWD failed. Cannot accept relative path using dot notation"},
            {"CWD d:data", "501 CWD failed. Cannot accept path not relative to current directory"},
            {"CWD //server/share", "501 CWD failed. Cannot accept UNC path"},
            {"CWD /C:/TEMP/sub",
             "250 CWD command successful. \"C:/TEMP/sub/\" is current directory."},
            {"CWD ..", "250 CWD command successful. \"C:/TEMP/\" is current directory."},
            {"CWD ..", "250 CWD command successful. \"C:/\" is current directory."},
            {"CDUP", "250 CWD command successful. \"C:/\" is current directory."},
            {"CWD d:/", "250 CWD command successful. \"d:/\" is current directory."},
        });
    // Every change, the empty one and the one that stays at the root included, asks the host.
    EXPECT_EQ(asked.size(), 9u);
}

TEST_F(SessionTest, QuitClosesAfterTheReply)
{
    int disconnects = 0;
    // Both serials start at 0 and are taken from the event dispatch running at that moment, so
    // equal values mean the same turn of the loop.
    quint64 quitIn = 0;
    quint64 freedIn = 0;
    Server->OnClientCommand = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString &keyword, TFtpString &,
                                  TFtpString &) {
        if (keyword == "QUIT")
            quitIn = TSocketWatch::DispatchSerial();
    };
    Server->OnClientDisconnect = [&](TFtpServer *, TFtpCtrlSocket *, quint16) {
        ++disconnects;
        freedIn = TSocketWatch::DispatchSerial();
    };
    TFtpTestClient &client = NewClient();
    EXPECT_EQ(client.Command("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnects == 1; }, 5000));
    EXPECT_EQ(Server->ClientCount(), 0);
    // The reply, the close and the freeing all follow the QUIT within its own turn of the loop.
    EXPECT_NE(quitIn, 0u);
    EXPECT_EQ(freedIn, quitIn);
}

TEST_F(SessionTest, QuitWaitsForALargeQueuedReplyToDrain)
{
    // The host sends a large reply straight to the socket; the client reads it only later.
    Server->OnClientCommand = [](TFtpServer *, TFtpCtrlSocket *client, TFtpString &keyword,
                                 TFtpString &, TFtpString &) {
        // The callback runs before the server's own answer to QUIT, so the goodbye queues behind
        // these 4 MiB. Closing at once would cut off both.
        if (keyword == "QUIT")
            client->SendStr(QByteArray(4 * 1024 * 1024, 'z') + "\r\n");
    };
    TFtpTestClient &client = NewClient();
    // A bounded read buffer stops the client from draining its socket, so the server still has
    // output queued when it handles QUIT. Setting the size to 0 later removes the bound.
    client.Socket.setReadBufferSize(64 * 1024);
    client.Send("QUIT\r\n");
    QTest::qWait(200);
    client.Socket.setReadBufferSize(0);
    const QByteArray all = client.ReadUntilClosed();
    // The 14 are the 12 characters of the goodbye and its line end; the 2 are the line end of the
    // large reply.
    EXPECT_EQ(all.size(), 4 * 1024 * 1024 + 2 + 14);
    EXPECT_TRUE(all.endsWith("221 Goodbye.\r\n"));
}

TEST_F(SessionTest, MaxClientsRefusesTheExtraClientWithItsOnlyLine)
{
    int connects = 0;
    int disconnects = 0;
    Server->OnClientConnect = [&](TFtpServer *, TFtpCtrlSocket *, quint16) { ++connects; };
    Server->OnClientDisconnect = [&](TFtpServer *, TFtpCtrlSocket *, quint16) { ++disconnects; };
    Server->MaxClients = 1;
    TFtpTestClient &first = NewClient();
    TFtpTestClient &second = NewClient(false);
    // The client was made without taking a greeting, so this text is everything the server sent
    // it.
    EXPECT_EQ(second.ReadUntilClosed(), "421 Too many users connected.\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnects == 1; }, 5000));
    // The refused client raises both events too, so a host that pairs them stays balanced.
    EXPECT_EQ(connects, 2);
    EXPECT_EQ(first.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(SessionTest, AHostThatClosesTheClientOnConnectGetsNoBanner)
{
    Server->OnClientConnect = [](TFtpServer *, TFtpCtrlSocket *client, quint16) {
        // Text sent before Close must still arrive, and nothing may follow it.
        client->SendStr("421 Go away.\r\n");
        client->Close();
    };
    TFtpTestClient &client = NewClient(false);
    EXPECT_EQ(client.ReadUntilClosed(), "421 Go away.\r\n");
}

TEST_F(SessionTest, ClientsAreNumberedAndNamedInOrder)
{
    std::vector<int> numbers;
    Server->OnClientConnect = [&](TFtpServer *, TFtpCtrlSocket *client, quint16) {
        numbers.push_back(client->ClientNumber);
        EXPECT_EQ(client->Name(), "ClientWSocket" + QString::number(client->ClientNumber));
        EXPECT_EQ(client->DataWSocket, nullptr);
        // Opening the data socket here, inside the callback, shows that the number is assigned
        // before the event is raised: the name already carries it.
        EXPECT_EQ(client->OpenDataSocket()->Name(),
                  "DataWSocket" + QString::number(client->ClientNumber));
        EXPECT_EQ(client->PeerAddr, "127.0.0.1");
    };
    // This client leaves, yet its number is not given out again: the next two get 2 and 3.
    NewClient().Command("QUIT");
    NewClient();
    NewClient();
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Server->ClientCount() == 2; }, 5000));
    // Client takes a position in the list, not a client number. With number 1 gone, position 0
    // holds number 2, and positions outside the list give null.
    EXPECT_EQ(Server->Client(0)->ClientNumber, 2);
    EXPECT_EQ(Server->Client(2), nullptr);
    EXPECT_EQ(Server->Client(-1), nullptr);
}

TEST_F(SessionTest, ABurstOfConnectionsIsTakenSeveralAtATimeAndBoundedPerTurn)
{
    // Four more than one notification may accept, so the burst can't be finished in a single turn.
    const int burst = TFtpServer::AcceptsPerNotification + 4;
    std::vector<quint64> dispatches;
    Server->OnClientConnect = [&](TFtpServer *, TFtpCtrlSocket *, quint16) {
        dispatches.push_back(TSocketWatch::DispatchSerial());
    };
    NewClient();
    // The first client only brings the server up; its own connect event must not count towards the
    // burst.
    dispatches.clear();
    // A blocking connect returns once the system has queued the connection, so all of them wait
    // in the listener's queue before the loop next runs.
    std::vector<int> sockets;
    for (int i = 0; i < burst; ++i) {
        sockets.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(ListenPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(sockets.back(), reinterpret_cast<sockaddr *>(&address), sizeof address),
                  0);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return int(dispatches.size()) == burst; }, 5000));
    for (const int socket : sockets)
        ::close(socket);
    // Connections accepted in one turn share a serial, so this counts the first batch. It must be
    // exactly the limit, with the rest in a later turn, which gives other events a chance in
    // between.
    const auto first = std::count(dispatches.begin(), dispatches.end(), dispatches.front());
    EXPECT_EQ(first, TFtpServer::AcceptsPerNotification);
    EXPECT_GT(dispatches.back(), dispatches.front());
}

TEST_F(SessionTest, StopKeepsClientsAndDisconnectAllRaisesNoDisconnectEvent)
{
    int starts = 0;
    int stops = 0;
    int disconnects = 0;
    Server->OnStart = [&](TFtpServer *) { ++starts; };
    Server->OnStop = [&](TFtpServer *) { ++stops; };
    Server->OnClientDisconnect = [&](TFtpServer *, TFtpCtrlSocket *, quint16) { ++disconnects; };
    TFtpTestClient &a = NewClient();
    TFtpTestClient &b = NewClient();
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Server->ClientCount() == 2; }, 5000));
    // Stop ends listening only: the client still gets an answer below, and it takes DisconnectAll
    // to drop the connections.
    Server->Stop();
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(Server->Active());
    EXPECT_EQ(a.Command("NOOP"), "200 Ok. Parameter was ''.");
    Server->DisconnectAll();
    EXPECT_EQ(Server->ClientCount(), 0);
    EXPECT_TRUE(a.WaitClosed());
    EXPECT_TRUE(b.WaitClosed());
    // Gives an event raised late the time to show up before the count is checked.
    QTest::qWait(100);
    EXPECT_EQ(disconnects, 0);

    Server->Start();
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(Server->Active());
}

TEST_F(SessionTest, DisconnectOfAStrangerIsRefused)
{
    StartServer();
    TFtpCtrlSocket stranger;
    try {
        // No client has connected, and the server looks the object up among its own clients before
        // acting on it.
        Server->Disconnect(&stranger);
        ADD_FAILURE() << "stranger disconnected";
    } catch (const FtpServerException &error) {
        EXPECT_STREQ(error.what(), "Disconnect: Not one of our clients");
    }
    EXPECT_THROW(Server->AddCommand("EXTRA", nullptr), FtpServerException);
}

TEST_F(SessionTest, StaleDeferredMessagesAreIgnored)
{
    TFtpCtrlSocket *live = nullptr;
    Server->OnClientConnect = [&](TFtpServer *, TFtpCtrlSocket *client, quint16) { live = client; };
    TFtpTestClient &client = NewClient();
    ASSERT_NE(live, nullptr);
    const int number = live->ClientNumber;
    // A close request carrying another number is not for this client.
    live->ClientNumber = number + 100;
    // The number is put back before the loop delivers the message, so pointer and client are valid
    // again and only the number recorded at posting differs. That alone must make the server drop
    // the request.
    Server->PostMessage(FtpSrvCloseRequest, live);
    live->ClientNumber = number;
    QTest::qWait(100);
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
    // A message for an object that is no client at all does nothing either.
    TFtpCtrlSocket stranger;
    Server->PostMessage(FtpSrvClientClosed, &stranger);
    // The wait also lets the message be delivered while the stranger still exists.
    QTest::qWait(100);
    EXPECT_EQ(Server->ClientCount(), 1);
}

TEST_F(SessionTest, AClientThatDoesNotReadItsRepliesIsHeldBack)
{
    TFtpCtrlSocket *live = nullptr;
    Server->OnClientConnect = [&](TFtpServer *, TFtpCtrlSocket *client, quint16) { live = client; };
    TFtpTestClient &client = NewClient();
    client.Socket.setReadBufferSize(4096);
    // A line has 207 bytes and its reply 227 with the line end, so 20000 commands call for about
    // 4.5 MB of replies that the client doesn't read at first.
    const QByteArray line = "NOOP " + QByteArray(200, 'p') + "\r\n";
    QByteArray burst;
    for (int i = 0; i < 20000; ++i)
        burst += line;
    client.Send(burst);
    // Let the server read what the kernel hands it while the client reads nothing.
    QTest::qWait(1000);
    // The bound is tested with some slack, as a reply that crosses the limit may still be queued
    // whole.
    EXPECT_LE(live->BufferedBytes(), TFtpCtrlSocket::MaxQueuedReplyBytes + 4096);
    client.Socket.setReadBufferSize(0);
    int replies = 0;
    // Stops at the first line that is not a success reply, so a lost or damaged one leaves the
    // count short. Reaching 20000 shows that reading resumed and no command was dropped.
    while (replies < 20000 && client.ReadLine().startsWith("200 "))
        ++replies;
    EXPECT_EQ(replies, 20000);
}

TEST_F(SessionTest, AnIdleSessionKeepsNeitherReceiveStorageTimersNorThePassword)
{
    QByteArray seen;
    Server->OnAuthenticate = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString, TFtpString password,
                                 bool &) { seen = password; };
    TFtpTestClient &client = LoggedInClient();
    ASSERT_EQ(Server->Clients.size(), 1);
    TFtpCtrlSocket *live = Server->Clients.front();
    EXPECT_EQ(seen, "secret");
    // The callback has seen the password by now, so the session has no further use for its copy.
    EXPECT_TRUE(live->PassWord.isEmpty());
    EXPECT_FALSE(live->ReceiveBuffer.HoldsStorage());
    // The buffer reports its full size even while it holds no storage, so an idle session has to
    // be judged by HoldsStorage and not by size.
    EXPECT_EQ(live->ReceiveBuffer.size(), live->RcvSize());
    EXPECT_TRUE(live->findChildren<QTimer *>().isEmpty());

    // A part of a line keeps the storage until its line end has come and the line is served.
    client.Send("NOOP par");
    // The 8 bytes are those of "NOOP par"; waiting for them makes sure the part has arrived before
    // the storage is checked.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return live->ReceiveCount == 8; }, TFtpTestClient::TimeoutMs));
    EXPECT_TRUE(live->ReceiveBuffer.HoldsStorage());
    client.Send("tial\r\n");
    EXPECT_EQ(client.ReadLine(), "200 Ok. Parameter was 'partial'.");
    EXPECT_FALSE(live->ReceiveBuffer.HoldsStorage());
    // The same storage rules hold for two lines that arrive together.
    EXPECT_EQ(client.Command("NOOP a\r\nNOOP b"), "200 Ok. Parameter was 'a'.");
    EXPECT_EQ(client.ReadLine(), "200 Ok. Parameter was 'b'.");
    EXPECT_FALSE(live->ReceiveBuffer.HoldsStorage());
}
