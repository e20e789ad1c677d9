// Log-ins over real sockets: the checks on worker threads, the delay and limit of refused
// passwords, bans of an address, and the limit of connections per address.

#include "HostFixture.h"
#include "LoginGuard.h"

#include <QHostAddress>

namespace {

class LoginDefencesTest : public HostFixture
{
protected:
    // The order matters: the settings file must exist before SetPassword adds to the account, and
    // the host starts last so that it finds both. A fatal failure in here ends Start alone, so the
    // tests wrap their call in ASSERT_NO_FATAL_FAILURE too.
    void Start(const QByteArray &serverKeys)
    {
        MakeFolders({"home\\anna"});
        ASSERT_NO_FATAL_FAILURE(
            WriteSettings(BaseSettings(serverKeys, "[anna]\nHomeDir=C:\\home\\anna\n")));
        TUserStore(SettingsPath()).SetPassword("anna", "secret");
        StartWrittenHost();
    }

    // A client from another loopback address; its greeting is not read.
    TFtpTestClient &ClientFrom(const char *address)
    {
        Clients.push_back(std::make_unique<TFtpTestClient>());
        TFtpTestClient &client = *Clients.back();
        EXPECT_TRUE(client.Socket.bind(QHostAddress(QString(address))));
        EXPECT_TRUE(client.Connect(ListenPort));
        return client;
    }

    // Gives the first match, or -1 when the line is missing; a comparison of two positions must
    // bear that in mind.
    qsizetype IndexOf(const QByteArray &line) const { return Lines().indexOf(line); }
};

// Zero turns each defence off. Tests that send many wrong passwords from one address then see no
// wait, no closing and no ban.
constexpr const char *NoDefences = "LoginFailureDelay=0\nMaxLoginFailures=0\nBanFailures=0\n";

} // namespace

TEST_F(LoginDefencesTest, EveryPassIsAnsweredOnceEvenWhenItsClientHasClosed)
{
    ASSERT_NO_FATAL_FAILURE(Start(NoDefences));
    constexpr int count = 40;
    for (int i = 0; i < count; ++i) {
        TFtpTestClient &client = NewClient();
        // Odd turns send the right password and even turns a wrong one, so 40 clients make 20
        // log-ins and 20 refusals.
        client.Send(i % 2 ? "USER anna\r\nPASS secret\r\n" : "USER anna\r\nPASS wrong\r\n");
        // The client closes without reading a reply, so the result of its password check may come
        // back when the peer is already gone.
        client.Socket.close();
    }
    // qWaitFor keeps the event loop turning while it waits, which the sockets and the results of
    // the checks need.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Lines().count("! 127.0.0.1 disconnected") == count; },
                                TFtpTestClient::TimeoutMs * 2));
    EXPECT_EQ(Lines().count("< 127.0.0.1 PASS ***"), count);
    EXPECT_EQ(Lines().count("> 127.0.0.1 230 User anna logged in."), count / 2);
    EXPECT_EQ(Lines().count("> 127.0.0.1 530 Login incorrect."), count / 2);
    // A session kept waiting for its check would still be counted here.
    EXPECT_EQ(Host->FtpServer1->ClientCount(), 0);
}

TEST_F(LoginDefencesTest, StoppingWhileChecksRunDropsTheirAnswers)
{
    ASSERT_NO_FATAL_FAILURE(Start(NoDefences));
    // The largest count a digest may have makes each check long enough to be cut off.
    SetSetting("anna", "PasswordDigest",
               "1000000:00112233445566778899aabbccddeeff:" + QByteArray(64, '0'));
    constexpr int count = 20;
    for (int i = 0; i < count; ++i)
        NewClient().Send("USER anna\r\nPASS secret\r\n");
    // Once all 20 PASS lines are listed, the log-ins have reached the host, and StopServer comes
    // while their slow checks are still outstanding.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Lines().count("< 127.0.0.1 PASS ***") == count; },
                                TFtpTestClient::TimeoutMs));
    Host->StopServer();
    // Answers listed before the stop are allowed; only lines from this position on are searched.
    const qsizetype stoppedAt = Lines().size();
    for (auto &client : Clients)
        EXPECT_TRUE(client->WaitClosed());
    // Every check finishes meanwhile; none may answer a client that has gone.
    QTest::qWait(1500);
    for (const QByteArray &line : Lines().mid(stoppedAt))
        EXPECT_FALSE(line.startsWith("> ")) << line.toStdString();
}

TEST_F(LoginDefencesTest, APipelinedBurstOfLogInsDoesNotHoldUpAnotherClient)
{
    ASSERT_NO_FATAL_FAILURE(Start(NoDefences));
    constexpr int burst = 50;
    TFtpTestClient &busy = NewClient();
    TFtpTestClient &other = NewClient();
    QByteArray lines;
    for (int i = 0; i < burst; ++i)
        lines += "USER anna\r\nPASS secret\r\n";
    // The burst is sent first, so the NOOP of the other client has 50 log-ins ahead of it.
    busy.Send(lines);
    other.Send("NOOP other\r\n");
    EXPECT_EQ(other.ReadLine(), "200 Ok. Parameter was 'other'.");
    // Though the checks run on worker threads, the replies must keep the order of the commands:
    // each 331 is followed by its own 230 before the next pair starts.
    for (int i = 0; i < burst; ++i) {
        ASSERT_EQ(busy.ReadLine(), "331 Password required for anna.") << i;
        ASSERT_EQ(busy.ReadLine(), "230 User anna logged in.") << i;
    }
    // By order, not by time: the other client's reply came before the burst's last log-in.
    const qsizetype noop = IndexOf("> 127.0.0.1 200 Ok. Parameter was 'other'.");
    const qsizetype lastLogIn = Lines().lastIndexOf("> 127.0.0.1 230 User anna logged in.");
    // A missing line gives -1, which would pass the comparison below, so its presence is checked
    // first.
    ASSERT_GE(noop, 0);
    EXPECT_LT(noop, lastLogIn);
}

TEST_F(LoginDefencesTest, ARefusalIsDelayedAndTheLimitEndsTheConnection)
{
    ASSERT_NO_FATAL_FAILURE(Start("LoginFailureDelay=300\nMaxLoginFailures=2\nBanFailures=0\n"));
    TFtpTestClient &guesser = NewClient();
    TFtpTestClient &other = NewClient();
    guesser.Send("USER anna\r\nPASS guess1\r\n");
    // The NOOP must be sent while the refusal is being held back, so the test waits until the host
    // has taken the PASS command.
    ASSERT_TRUE(WaitForLine("< 127.0.0.1 PASS ***"));
    EXPECT_EQ(other.Command("NOOP b"), "200 Ok. Parameter was 'b'.");
    EXPECT_EQ(guesser.ReadLine(), "331 Password required for anna.");
    EXPECT_EQ(guesser.ReadLine(), "530 Login incorrect.");
    // The order in the list shows that the 300 ms delay holds up the guesser alone and does not
    // block the host.
    EXPECT_LT(IndexOf("> 127.0.0.1 200 Ok. Parameter was 'b'."),
              IndexOf("> 127.0.0.1 530 Login incorrect."));

    EXPECT_EQ(guesser.Command("USER anna"), "331 Password required for anna.");
    // This is the second failure, which reaches the limit of 2. The correct log-in sent behind it
    // must be dropped: after the 421 there is neither a 331 nor a 230.
    guesser.Send("PASS guess2\r\nUSER anna\r\nPASS secret\r\n");
    EXPECT_EQ(guesser.ReadUntilClosed(),
              "530 Login incorrect.\r\n421 Too many failed log-ins.\r\n");
    // A new connection starts counting afresh, and the right password still logs in.
    LoggedInClient("anna", "secret");
}

TEST_F(LoginDefencesTest, ABannedAddressIsRefusedAtConnectWhileOthersStillLogIn)
{
    ASSERT_NO_FATAL_FAILURE(
        Start("LoginFailureDelay=0\nMaxLoginFailures=0\nBanFailures=3\nBanMinutes=2\n"));
    TFtpTestClient &guesser = ClientFrom("127.0.0.2");
    EXPECT_EQ(guesser.ReadLine(), "220 Orvel FTP Server ready");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(guesser.Command("USER anna"), "331 Password required for anna.");
        EXPECT_EQ(guesser.Command("PASS wrong"), "530 Login incorrect.");
    }
    // The third failure reaches BanFailures=3 and is announced once.
    EXPECT_EQ(Lines().count("! 127.0.0.2 banned for 2 minutes"), 1);
    // The connection that earned the ban goes on; its further failures announce nothing more.
    EXPECT_EQ(guesser.Command("USER anna"), "331 Password required for anna.");
    EXPECT_EQ(guesser.Command("PASS wrong"), "530 Login incorrect.");
    EXPECT_EQ(Lines().count("! 127.0.0.2 banned for 2 minutes"), 1);

    TFtpTestClient &again = ClientFrom("127.0.0.2");
    EXPECT_EQ(again.ReadUntilClosed(), "421 Too many failed log-ins; try again later.\r\n");
    // The refused attempt adds no "connected" line, so the count stays at the one from the first
    // connection.
    EXPECT_EQ(Lines().count("! 127.0.0.2 connected"), 1);
    LoggedInClient("anna", "secret");
}

TEST_F(LoginDefencesTest, ConnectionsBeyondThePerAddressLimitAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start("MaxClientsPerAddress=2\n"));
    NewClient();
    TFtpTestClient &second = NewClient();
    TFtpTestClient &other = ClientFrom("127.0.0.2");
    EXPECT_EQ(other.ReadLine(), "220 Orvel FTP Server ready");
    TFtpTestClient &third = ClientFrom("127.0.0.1");
    EXPECT_EQ(third.ReadUntilClosed(), "421 Too many connections from your address.\r\n");

    second.Socket.close();
    // One of the two lines belongs to the refused third client, the other to the second.
    // Connecting before the host has seen the second one close would still meet a full address.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Lines().count("! 127.0.0.1 disconnected") == 2; },
                                TFtpTestClient::TimeoutMs));
    TFtpTestClient &fourth = ClientFrom("127.0.0.1");
    EXPECT_EQ(fourth.ReadLine(), "220 Orvel FTP Server ready");
}

namespace {

// The guard alone, on a clock the test moves.
class LoginGuardTest : public HostFixture
{
protected:
    // No server is started. The guard reads its limits from the settings file and its time from
    // Now, so minutes pass without waiting. Bans are listed in Events, while complaints about
    // settings go to the host's own list.
    void SetUp() override
    {
        HostFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(WriteSettings(BaseSettings("BanFailures=3\nBanMinutes=1\n")));
        Host->SettingsFilePath = SettingsPath();
        Guard = std::make_unique<TLoginGuard>(Events, Host->Settings, [this] { return Now; });
        Client.PeerAddr = "192.0.2.7";
    }

    bool Banned() { return Guard->IsBanned(Client.PeerAddr); }

    // The failure is counted on the client before the guard is told, since the guard compares that
    // count with the limit. The refusal it fills in is dropped here.
    void Refuse()
    {
        ++Client.LoginFailures;
        TFtpLoginRefusal refusal;
        Guard->LoginRefused(&Client, refusal);
    }

    static constexpr qint64 Minute = 60 * 1000;
    qint64 Now = 1000000;
    // Declared before Guard, which uses it; members are destroyed in reverse order, so the list
    // outlives the guard.
    TEventsList Events;
    std::unique_ptr<TLoginGuard> Guard;
    TFtpCtrlSocket Client;
};

} // namespace

TEST_F(LoginGuardTest, FailuresCountWithinTheWindowAndTheBanEndsAfterItsTime)
{
    Refuse();
    Refuse();
    // The clock goes from 1000000 to 1060001. The two earlier failures no longer count, so two
    // more make 2 of 3 and the third one bans.
    Now += Minute + 1;
    // The first two have left the window.
    Refuse();
    Refuse();
    EXPECT_FALSE(Banned());
    Refuse();
    EXPECT_TRUE(Banned());
    EXPECT_EQ(Events.Lines(), QList<QByteArray>{"! 192.0.2.7 banned for 1 minutes"});
    TFtpServer server;
    EXPECT_EQ(Guard->ConnectRefusal(server, &Client),
              QByteArray("421 Too many failed log-ins; try again later."));

    // The ban began at 1060001 and the clock is now 1120000, one millisecond short of a full
    // minute. A failure at this point neither lengthens the ban nor adds a line.
    Now += Minute - 1;
    Refuse();
    EXPECT_TRUE(Banned());
    EXPECT_EQ(Events.Count(), 1);
    Now += 1;
    EXPECT_FALSE(Banned());
    // No value means that the connection may go ahead; otherwise the result is the reply text,
    // without its line end.
    EXPECT_EQ(Guard->ConnectRefusal(server, &Client), std::nullopt);
    // Failures during the ban do not carry over into a new one.
    Refuse();
    Refuse();
    EXPECT_FALSE(Banned());
}

TEST_F(LoginGuardTest, TheRefusalTakesTheDelayAndTheLimitFromTheSettings)
{
    // The count in a row includes the failure being refused, and reaching the limit closes: with a
    // limit of 5, the fourth failure leaves the connection open and the fifth ends it.
    struct
    {
        QByteArray keys;
        int failures;
        int delay;
        bool close;
    } const cases[] = {
        {"", 1, 1000, false},
        {"", 3, 1000, true},
        {"LoginFailureDelay=250\nMaxLoginFailures=5\n", 4, 250, false},
        {"LoginFailureDelay=250\nMaxLoginFailures=5\n", 5, 250, true},
        {"MaxLoginFailures=0\n", 1000, 1000, false},
        // Unusable values act as their defaults.
        {"LoginFailureDelay=-5\nMaxLoginFailures=lots\n", 3, 1000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys.toStdString());
        // The same guard serves all rows, so rewriting the file must be enough to change its
        // answers. BanFailures=0 keeps bans out of the way.
        ASSERT_NO_FATAL_FAILURE(WriteSettings(BaseSettings("BanFailures=0\n" + c.keys)));
        Client.LoginFailures = c.failures;
        TFtpLoginRefusal refusal;
        Guard->LoginRefused(&Client, refusal);
        EXPECT_EQ(refusal.DelayMs, c.delay);
        EXPECT_EQ(refusal.Close, c.close);
    }
    for (const char *key : {"LoginFailureDelay=-5", "MaxLoginFailures=lots"}) {
        const auto named = [key](const QByteArray &line) {
            return line.startsWith("! Setting " + QByteArray(key) + " cannot be used");
        };
        // Exactly one line for each bad value: none would hide the mistake, and more would flood
        // the list.
        EXPECT_EQ(std::count_if(Lines().begin(), Lines().end(), named), 1) << key;
    }
}
