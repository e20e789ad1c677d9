// Connections whose command lines wait: a log-in the host answers later, the delay of a refused
// log-in, the failure limit, and the share of lines one connection gets per turn.

#include "EngineFixture.h"

#include <QTimer>

namespace {

// Which client each command and each reply belonged to, in the order the engine met them.
class LoginHoldTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        Server->OnClientCommand = [this](TFtpServer *, TFtpCtrlSocket *client, TFtpString &keyword,
                                         TFtpString &params, TFtpString &) {
            // The blank is added even when there is no parameter, so PWD from client 1 is stored
            // as "1 PWD " and has to be looked up in that form.
            Commands.push_back(QByteArray::number(client->ClientNumber) + " " + keyword + " " +
                               params);
        };
        Server->OnAnswerToClient = [this](TFtpServer *, TFtpCtrlSocket *client,
                                          TFtpString &answer) {
            Answers.push_back(QByteArray::number(client->ClientNumber) + " " + answer);
        };
    }

    // Position of the first entry that matches exactly, or -1 when there is none. Positions in the
    // same list can be compared to tell which came first.
    qsizetype IndexOf(const std::vector<QByteArray> &list, const QByteArray &entry) const
    {
        const auto it = std::find(list.begin(), list.end(), entry);
        return it == list.end() ? -1 : it - list.begin();
    }

    qsizetype CountOf(const QByteArray &answer) const
    {
        return std::count(Answers.begin(), Answers.end(), answer);
    }

    // The host's side of a deferred log-in: the clients that wait, with their numbers.
    void DeferEveryLogIn()
    {
        // The verdict is fixed here from the password but kept back until CompletePending, so a
        // test decides how long the connection waits.
        Server->OnAuthenticate = [this](TFtpServer *server, TFtpCtrlSocket *client, TFtpString,
                                        TFtpString password, bool &) {
            server->DeferAuthentication(client);
            Pending.push_back({client, client->ClientNumber, password == "right"});
        };
    }

    void CompletePending()
    {
        // Pending is emptied before the loop, because completing one log-in may let held lines
        // run, and a further PASS among them would add to Pending during the iteration.
        for (const auto &p : std::exchange(Pending, {}))
            Server->CompleteAuthentication(p.Client, p.Number, p.Accept);
    }

    // The number is copied at the time of deferral, since after a disconnect the pointer may no
    // longer be read to fetch it.
    struct TPending
    {
        TFtpCtrlSocket *Client;
        int Number;
        bool Accept;
    };
    std::vector<TPending> Pending;
    std::vector<QByteArray> Commands;
    std::vector<QByteArray> Answers;
};

} // namespace

TEST_F(LoginHoldTest, ADeferredLogInHoldsItsConnectionWhileOthersAreServed)
{
    DeferEveryLogIn();
    TFtpTestClient &first = NewClient();
    TFtpTestClient &second = NewClient();
    // The lines behind the PASS wait for its answer and then come in order.
    first.Send("USER anna\r\nPASS right\r\nPWD\r\nNOOP after\r\n");
    // An entry in Pending proves that the PASS has reached the host, so from here on the first
    // connection is being held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Pending.empty(); }, TFtpTestClient::TimeoutMs));
    EXPECT_EQ(second.Command("NOOP meanwhile"), "200 Ok. Parameter was 'meanwhile'.");
    // The answer to the second client shows that the server kept working, and still the PWD sent
    // along with the PASS has not been dispatched.
    EXPECT_EQ(IndexOf(Commands, "1 PWD "), -1);

    CompletePending();
    EXPECT_EQ(first.ReadLine(), "331 Password required for anna.");
    EXPECT_EQ(first.ReadLine(), "230 User anna logged in.");
    EXPECT_EQ(first.ReadLine(), "257 \"C:/TEMP/\" is current directory.");
    EXPECT_EQ(first.ReadLine(), "200 Ok. Parameter was 'after'.");
    EXPECT_EQ(CountOf("1 230 User anna logged in."), 1);
}

TEST_F(LoginHoldTest, ALateAnswerIsDroppedAndASecondOneIsIgnored)
{
    DeferEveryLogIn();
    TFtpTestClient &gone = NewClient();
    gone.Send("USER a\r\nPASS right\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Pending.empty(); }, TFtpTestClient::TimeoutMs));
    // Copied before the disconnect, to play a host that answers when its client has already left.
    const TPending late = Pending.front();
    Server->Disconnect(late.Client);
    EXPECT_TRUE(gone.WaitClosed());
    // The object may be freed and its address reused by a newcomer; the number tells them apart.
    TFtpTestClient &other = NewClient();
    // The old entry must go, or the wait for the next PASS would be satisfied at once by it.
    Pending.clear();
    Server->CompleteAuthentication(late.Client, late.Number, true);
    EXPECT_EQ(CountOf("1 230 User a logged in."), 0);

    other.Send("USER b\r\nPASS right\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Pending.empty(); }, TFtpTestClient::TimeoutMs));
    const TPending now = Pending.front();
    CompletePending();
    // The second answer contradicts the first, so if it had an effect it would show as a 530.
    Server->CompleteAuthentication(now.Client, now.Number, false);
    EXPECT_EQ(other.ReadLine(), "331 Password required for b.");
    EXPECT_EQ(other.ReadLine(), "230 User b logged in.");
    // This round trip comes before the count, so a stray 530 would already have been sent and
    // would turn up here in place of the 200.
    EXPECT_EQ(other.Command("NOOP"), "200 Ok. Parameter was ''.");
    EXPECT_EQ(CountOf("2 530 Login incorrect."), 0);
}

TEST_F(LoginHoldTest, ARefusalWaitsItsDelayWhileOthersAreServed)
{
    Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *, TFtpString, TFtpString,
                                bool &authenticated) { authenticated = false; };
    Server->OnLoginRefused = [](TFtpServer *, TFtpCtrlSocket *, TFtpLoginRefusal &refusal) {
        refusal.DelayMs = 300;
    };
    TFtpTestClient &guesser = NewClient();
    TFtpTestClient &other = NewClient();
    guesser.Send("USER anna\r\nPASS guess\r\nNOOP next\r\n");
    // Waits until the engine has taken up the PASS, not merely until it was sent, so the other
    // client's NOOP falls into the 300 ms of delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return IndexOf(Commands, "1 PASS guess") >= 0; },
                                TFtpTestClient::TimeoutMs));
    EXPECT_EQ(other.Command("NOOP b"), "200 Ok. Parameter was 'b'.");
    EXPECT_EQ(guesser.ReadLine(), "331 Password required for anna.");
    EXPECT_EQ(guesser.ReadLine(), "530 Login incorrect.");
    EXPECT_EQ(guesser.ReadLine(), "200 Ok. Parameter was 'next'.");
    // The other client was answered before the refusal, and the line behind it waited for it.
    EXPECT_LT(IndexOf(Answers, "2 200 Ok. Parameter was 'b'."),
              IndexOf(Answers, "1 530 Login incorrect."));
    EXPECT_GT(IndexOf(Commands, "1 NOOP next"), IndexOf(Commands, "2 NOOP b"));
}

TEST_F(LoginHoldTest, TheLastAllowedRefusalEndsTheConnectionAndNothingBehindItIsRead)
{
    // Covers a refusal that is answered at once and one that is answered after a timer; the limit
    // must hold for both.
    for (const int delay : {0, 200}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        // Both rounds use the same server, so entries from the first would otherwise be counted in
        // the second.
        Commands.clear();
        Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *, TFtpString, TFtpString,
                                    bool &authenticated) { authenticated = false; };
        Server->OnLoginRefused = [delay](TFtpServer *, TFtpCtrlSocket *client,
                                         TFtpLoginRefusal &refusal) {
            refusal.DelayMs = delay;
            // LoginFailures already includes the refusal being handled: it is 1 at PASS 1, which
            // stays open, and 2 at PASS 2, which gets its 530, then the 421 and the close.
            refusal.Close = client->LoginFailures >= 2;
        };
        TFtpTestClient &client = NewClient();
        // Sent in one piece, so the third attempt and the NOOP are queued behind the refusal that
        // ends the connection.
        client.Send("USER a\r\nPASS 1\r\nUSER a\r\nPASS 2\r\nUSER a\r\nPASS 3\r\nNOOP\r\n");
        EXPECT_EQ(client.ReadUntilClosed(), "331 Password required for a.\r\n"
                                            "530 Login incorrect.\r\n"
                                            "331 Password required for a.\r\n"
                                            "530 Login incorrect.\r\n"
                                            "421 Too many failed log-ins.\r\n");
        EXPECT_EQ(std::count_if(Commands.begin(), Commands.end(),
                                [](const QByteArray &c) { return c.contains("PASS 3"); }),
                  0);
    }
}

TEST_F(LoginHoldTest, APipelinedBurstDoesNotHoldUpAnotherClient)
{
    constexpr int burst = 3000;
    TFtpTestClient &busy = NewClient();
    TFtpTestClient &other = NewClient();
    QByteArray lines;
    // The running number makes each line distinct, so the last one can be found in the log and the
    // order of the replies can be checked.
    for (int i = 0; i < burst; ++i)
        lines += "NOOP " + QByteArray::number(i) + "\r\n";
    busy.Send(lines);
    other.Send("NOOP other\r\n");
    EXPECT_EQ(other.ReadLine(), "200 Ok. Parameter was 'other'.");
    // Served by order, not by time: the single NOOP came before the burst was through.
    const qsizetype single = IndexOf(Commands, "2 NOOP other");
    const qsizetype last = IndexOf(Commands, "1 NOOP " + QByteArray::number(burst - 1));
    ASSERT_GE(single, 0);
    // A last index of -1 is also a pass: the end of the burst had not been dispatched when the
    // other client got its answer.
    EXPECT_TRUE(last < 0 || single < last) << single << " " << last;

    // Every line of the burst is still answered, in order.
    for (int i = 0; i < burst; ++i) {
        const QByteArray expected = "200 Ok. Parameter was '" + QByteArray::number(i) + "'.";
        const QByteArray reply = busy.ReadLine();
        if (reply != expected) {
            // Stops at the first wrong reply, as one missing line would shift all later ones and
            // report each of them.
            ADD_FAILURE() << "reply " << i << ": " << reply.toStdString();
            break;
        }
    }
}
