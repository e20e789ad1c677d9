/*
 * Checks what the host reports to its operator: the events list, the user count, and the tray
 * icon, hint and balloons. A line starts with "<" for a client's command, ">" for a reply and "!"
 * for an event of the host. Some tests produce lines through real connections; others call the
 * server's slots with a socket made in the test, whose PeerAddr then appears in the text. A
 * disconnect reaches the list on its own time, so tests wait for its line or count before they
 * compare.
 */
#include "HostFixture.h"

namespace {

using ActivityLogTest = HostFixture;

const QByteArray Accounts = "[anna]\nHomeDir=C:\\home\\anna\nPassword=secret\n";

TEST_F(ActivityLogTest, LogInSessionGivesEveryLineInEventOrder)
{
    MakeFolders({"home\\anna"});
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings({}, Accounts)));
    TFtpTestClient &client = LoggedInClient("anna", "secret");
    EXPECT_EQ(client.Command("QUIT"), "221 Goodbye.");
    ASSERT_TRUE(client.WaitClosed());
    // The client can see the connection close before the host has noted it; without this wait the
    // last expected line might be missing.
    ASSERT_TRUE(WaitForLine("! 127.0.0.1 disconnected"));

    // Order matters as much as text: the "is authenticated" line comes before the 230 reply. A
    // command without a parameter keeps the space after its keyword, hence "QUIT ".
    const QList<QByteArray> expected = {
        "! Server started",
        "! 127.0.0.1 connected",
        "< 127.0.0.1 USER anna",
        "> 127.0.0.1 331 Password required for anna.",
        "< 127.0.0.1 PASS ***",
        "! 127.0.0.1 User \"anna\" is authenticated",
        "> 127.0.0.1 230 User anna logged in.",
        "< 127.0.0.1 QUIT ",
        "> 127.0.0.1 221 Goodbye.",
        "! 127.0.0.1 disconnected",
    };
    EXPECT_EQ(LinesBesideTlsNotices(), expected);
}

TEST_F(ActivityLogTest, CommandAndReplyLinesKeepTheEngineTextAndMaskEveryPassword)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings({}, Accounts)));
    TFtpTestClient &client = NewClient();
    // The rows form one conversation and cannot be reordered: the first PASS gets 503 because no
    // USER came before it, and each later PASS uses the USER in the row above. Keywords are listed
    // in capitals. Spaces before the parameter are dropped but those inside it stay, so "NoOp   a
    // b" becomes "NOOP a  b".
    struct
    {
        const char *sent;
        const char *commandLine;
        const char *replyLine;
    } const cases[] = {
        {"", "< 127.0.0.1  ", "> 127.0.0.1 500 '': command not understood."},
        {"noop", "< 127.0.0.1 NOOP ", "> 127.0.0.1 200 Ok. Parameter was ''."},
        {"NoOp   a  b", "< 127.0.0.1 NOOP a  b", "> 127.0.0.1 200 Ok. Parameter was 'a  b'."},
        {"XYZ 1", "< 127.0.0.1 XYZ 1", "> 127.0.0.1 500 'XYZ': command not understood."},
        // Masked whatever the state, the length or the letter case of the keyword.
        {"PASS early-secret", "< 127.0.0.1 PASS ***", "> 127.0.0.1 503 Login with USER first."},
        {"USER anna", "< 127.0.0.1 USER anna", "> 127.0.0.1 331 Password required for anna."},
        {"pass wrong-secret-that-is-quite-long-indeed", "< 127.0.0.1 PASS ***",
         "> 127.0.0.1 530 Login incorrect."},
        {"USER anna", "< 127.0.0.1 USER anna", "> 127.0.0.1 331 Password required for anna."},
        {"PASS", "< 127.0.0.1 PASS ***", "> 127.0.0.1 530 Login incorrect."},
    };
    for (const auto &c : cases) {
        Host->EventsList.Clear();
        client.Send(QByteArray(c.sent) + "\r\n");
        // Reading the reply also serves as the wait for the host to handle the command, after
        // which both lines are compared.
        EXPECT_NE(client.ReadLine(), "<timeout>") << "sent: " << c.sent;
        const QList<QByteArray> expected = {c.commandLine, c.replyLine};
        EXPECT_EQ(Lines(), expected) << "sent: " << c.sent;
    }
}

TEST_F(ActivityLogTest, ListIsEmptiedByTheLineAfterThe32000th)
{
    TEventsList list;
    int cleared = 0;
    QList<QByteArray> shown;
    list.OnCleared = [&] { ++cleared; };
    list.OnLineAdded = [&](const QByteArray &line) { shown.append(line); };
    for (int i = 0; i < TEventsList::MaxLines; ++i)
        list.Add("line " + QByteArray::number(i));
    EXPECT_EQ(list.Count(), 32000);
    EXPECT_EQ(cleared, 0);

    list.Add("line 32000");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(cleared, 1);
    // The callback still received the line that emptied the list, so a view fed by it misses
    // nothing: 32000 + 1.
    EXPECT_EQ(shown.size(), 32001);

    list.Add("first again");
    EXPECT_EQ(list.Lines(), QList<QByteArray>{"first again"});
}

class UserStatusTest : public HostFixture
{
protected:
    // Follows the count through 1, 2, 1 and none. The icon is 1 while anyone is connected and 0
    // otherwise. The count text and icon change in both modes; the hint follows them just when
    // hints is true, and otherwise keeps the text from the start.
    void ConnectTwoAndLeave(bool hints)
    {
        ASSERT_NO_FATAL_FAILURE(
            StartHost(BaseSettings(hints ? "ShowBalloonInfo=1\n" : "ShowBalloonInfo=0\n")));
        EXPECT_EQ(Outputs.TrayHint, "Server is started");

        TFtpTestClient &first = NewClient();
        EXPECT_EQ(Outputs.CountText, "1 users");
        EXPECT_EQ(Outputs.TrayIconIndex, 1);
        EXPECT_EQ(Outputs.TrayHint, hints ? "User(s) logged" : "Server is started");

        TFtpTestClient &second = NewClient();
        EXPECT_EQ(Outputs.CountText, "2 users");

        EXPECT_EQ(first.Command("QUIT"), "221 Goodbye.");
        // The goodbye reply can arrive before the host has handled the disconnect, so this polls
        // for up to five seconds while events keep running.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Outputs.CountText == "1 users"; }, 5000));
        EXPECT_EQ(Outputs.TrayIconIndex, 1);

        EXPECT_EQ(second.Command("QUIT"), "221 Goodbye.");
        ASSERT_TRUE(QTest::qWaitFor([&] { return Outputs.CountText == "No user"; }, 5000));
        EXPECT_EQ(Outputs.TrayIconIndex, 0);
        EXPECT_EQ(Outputs.TrayHint, hints ? "No user logged" : "Server is started");
        // Connects and disconnects never show a balloon; only the start did.
        EXPECT_EQ(Outputs.BalloonTexts(),
                  hints ? QStringList{"Orvel FtpServer is started"} : QStringList{});
    }
};

TEST_F(UserStatusTest, WithBalloonInfoTheHintFollowsTheCount)
{
    ConnectTwoAndLeave(true);
}

TEST_F(UserStatusTest, WithoutBalloonInfoTheHintKeepsTheStartText)
{
    ConnectTwoAndLeave(false);
}

TEST_F(ActivityLogTest, RefusedPeerReadsOnly421AndLeavesOnlyItsDisconnectLine)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings("RefusedPeerAddress=127.0.0.1\n")));
    // Forgets the calls made while starting, so the list at the end holds just what this one
    // connection caused.
    Outputs.Calls.clear();
    TFtpTestClient client;
    ASSERT_TRUE(client.Connect(ListenPort));
    // Reading up to the close proves that no 220 greeting was sent before or after the refusal.
    EXPECT_EQ(client.ReadUntilClosed(), "421 Connection not allowed.\r\n");
    ASSERT_TRUE(WaitForLine("! 127.0.0.1 disconnected"));

    EXPECT_EQ(LinesBesideTlsNotices(),
              (QList<QByteArray>{"! Server started", "! 127.0.0.1 disconnected"}));
    // The status ran once, for the disconnect, never showing the refused client as a user.
    EXPECT_EQ(Outputs.Calls, (QStringList{"count No user", "icon 0"}));
}

TEST_F(ActivityLogTest, OnlyTheExactRefusedAddressTextIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    struct
    {
        const char *refused;
        bool refusedHere;
    } const cases[] = {
        {"", false},           {"127.0.0.2", false}, {"127.000.0.1", false},
        {"127.0.0.01", false}, {"127.0.0.1", true},
    };
    // Read at each connection, so a change applies without a restart.
    for (const auto &c : cases) {
        SetSetting("FtpServer", "RefusedPeerAddress", c.refused);
        Host->EventsList.Clear();
        TFtpTestClient client;
        ASSERT_TRUE(client.Connect(ListenPort));
        if (c.refusedHere) {
            EXPECT_EQ(client.ReadUntilClosed(), "421 Connection not allowed.\r\n")
                << "refused: " << c.refused;
        } else {
            EXPECT_EQ(client.ReadLine(), "220 Orvel FTP Server ready") << "refused: " << c.refused;
            // value(0) yields an empty item if the list has no lines, so a missing line fails the
            // comparison without a bad index.
            EXPECT_EQ(Lines().value(0), "! 127.0.0.1 connected") << "refused: " << c.refused;
            client.Socket.disconnectFromHost();
        }
        // Both branches end in a disconnect. Waiting for it here keeps a late line from landing in
        // the list after the next row has cleared it.
        EXPECT_TRUE(WaitForLine("! 127.0.0.1 disconnected")) << "refused: " << c.refused;
    }
}

// Zero stands for success and must leave no line. Other numbers are added to the text in decimal,
// as in "Error #10061"; 65535 would come out as -1 if the number passed through a signed 16-bit
// type.
TEST_F(ActivityLogTest, DataConnectionErrorsGiveALineOnlyWhenTheyCarryANumber)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    TFtpServer *server = Host->FtpServer1;
    TFtpCtrlSocket client;
    client.PeerAddr = "10.1.2.3";
    using TSlot = TFtpSrvDataSessionConnectedEvent TFtpServer::*;
    struct
    {
        TSlot slot;
        const char *name;
        const char *text;
    } const cases[] = {
        {&TFtpServer::OnStorSessionConnected, "StorSessionConnected",
         "! 10.1.2.3 Data session failed to open. Error #"},
        {&TFtpServer::OnStorSessionClosed, "StorSessionClosed",
         "! 10.1.2.3 Data session closed. Error #"},
        {&TFtpServer::OnRetrSessionConnected, "RetrSessionConnected",
         "! 10.1.2.3 Data session connected. Error #"},
        {&TFtpServer::OnRetrDataSent, "RetrDataSent", "! 10.1.2.3 Data sent. Error #"},
        {&TFtpServer::OnRetrSessionClosed, "RetrSessionClosed",
         "! 10.1.2.3 Data session closed. Error #"},
    };
    for (const auto &c : cases) {
        Host->EventsList.Clear();
        const auto &slot = server->*c.slot;
        ASSERT_TRUE(slot) << c.name;
        slot(server, &client, client.DataWSocket, 0);
        EXPECT_TRUE(Lines().isEmpty()) << c.name;
        slot(server, &client, client.DataWSocket, 10061);
        slot(server, &client, client.DataWSocket, 65535);
        const QList<QByteArray> expected = {QByteArray(c.text) + "10061",
                                            QByteArray(c.text) + "65535"};
        EXPECT_EQ(Lines(), expected) << c.name;
    }
}

// The slots receive variables they could alter. The mask belongs to the listed line alone: written
// into params, it would replace the password text in the caller's own variable. The answer must
// stay empty too, as logging a command is not a reply to it.
TEST_F(ActivityLogTest, HandlersLeaveTheEngineTextUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    TFtpServer *server = Host->FtpServer1;
    TFtpCtrlSocket client;
    client.PeerAddr = "10.1.2.3";
    TFtpString keyword = "PASS";
    TFtpString params = "hidden";
    TFtpString answer;
    server->OnClientCommand(server, &client, keyword, params, answer);
    EXPECT_EQ(keyword, "PASS");
    EXPECT_EQ(params, "hidden");
    EXPECT_TRUE(answer.isEmpty());
    TFtpString reply = "200 Ok.";
    server->OnAnswerToClient(server, &client, reply);
    EXPECT_EQ(reply, "200 Ok.");
    EXPECT_EQ(LinesBesideTlsNotices(),
              (QList<QByteArray>{"! Server started", "< 10.1.2.3 PASS ***", "> 10.1.2.3 200 Ok."}));
}

} // namespace
