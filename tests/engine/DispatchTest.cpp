/*
 * Sends raw command lines to an FTP server through a test client and checks how each becomes a
 * keyword, parameters and a reply. The shared setup installs a command hook that copies what the
 * server passes to its host into Seen, so a test can compare the parsed pieces as well as the
 * reply text. A test that assigns its own command hook replaces this recorder, and Seen then stays
 * empty. Reading a reply also serves as the wait for the server to have handled the line, so Seen
 * is examined only after a reply was read.
 */
#include "EngineFixture.h"

#include <QRandomGenerator>

#include <sys/socket.h>

namespace {

struct TSeenCommand
{
    QByteArray Keyword;
    QByteArray Params;
};

class DispatchTest : public EngineFixture
{
protected:
    void SetUp() override
    {
        // The base setup comes first, so the hook goes onto the Server that it leaves behind.
        EngineFixture::SetUp();
        Server->OnClientCommand = [this](TFtpServer *, TFtpCtrlSocket *, TFtpString &keyword,
                                         TFtpString &params, TFtpString &) {
            // Copies are stored because both strings are references that a hook can change for the
            // dispatcher.
            Seen.push_back({keyword, params});
        };
    }

    std::vector<TSeenCommand> Seen;
};

} // namespace

TEST_F(DispatchTest, KeywordAndParametersAreParsedAsTheLineGives)
{
    // Leading blanks and tabs are skipped, the keyword is the run of letters that follows, in
    // upper case, and the rest after its separators is the parameter: "cwd/tmp" gives CWD and
    // "/tmp". Trailing blanks stay. A line starting with another character has an empty keyword,
    // so "*" is all parameter. Telnet pairs such as ff f4 vanish, while ff ff leaves one ff byte.
    // The literals are split after hex escapes because a following A or b would be read as another
    // hex digit.
    struct
    {
        QByteArray line;
        const char *keyword;
        // Null marks the case whose expected parameter holds a zero byte, which a plain C string
        // would end at.
        const char *params;
    } const cases[] = {
        {"  noop x", "NOOP", "x"},
        {"cwd/tmp", "CWD", "/tmp"},
        {"LIST   -la  ", "LIST", "-la  "},
        {"\tStOu\t\tname", "STOU", "name"},
        {"*", "", "*"},
        {"", "", ""},
        {"FOO bar", "FOO", "bar"},
        {QByteArray("\xff\xf4\xff\xf2"
                    "ABOR"),
         "ABOR", ""},
        {QByteArray("RETR a\xff\xff"
                    "b"),
         "RETR",
         "a\xff"
         "b"},
        {"noop a\rb", "NOOP", "a\rb"},
        {QByteArray("noop a\0b", 8), "NOOP", nullptr},
    };
    TFtpTestClient &client = NewClient();
    for (const auto &c : cases) {
        Seen.clear();
        client.Send(c.line + "\r\n");
        (void)client.ReadLine();
        // This stops the test when nothing was recorded, since the next lines index Seen[0].
        ASSERT_EQ(Seen.size(), 1u) << "line: " << c.line.constData();
        EXPECT_EQ(Seen[0].Keyword, c.keyword) << "line: " << c.line.constData();
        // The explicit length 3 keeps the zero byte between a and b.
        const QByteArray params = c.params ? QByteArray(c.params) : QByteArray("a\0b", 3);
        EXPECT_EQ(Seen[0].Params, params) << "line: " << c.line.constData();
    }
}

TEST_F(DispatchTest, UnknownAndEmptyKeywordsAreNotUnderstood)
{
    // The reply quotes the keyword if there is one and the parameters otherwise: "FOO bar" is
    // reported as 'FOO', but "  ?x y" has no keyword and is reported as '?x y'.
    struct
    {
        const char *line;
        const char *reply;
    } const cases[] = {
        {"*", "500 '*': command not understood."},
        {"FOO bar", "500 'FOO': command not understood."},
        {"", "500 '': command not understood."},
        {"  ?x y", "500 '?x y': command not understood."},
        {"XMKDIR a", "500 'XMKDIR': command not understood."},
    };
    TFtpTestClient &client = NewClient();
    for (const auto &c : cases)
        EXPECT_EQ(client.Command(c.line), c.reply) << "line: " << c.line;
}

TEST_F(DispatchTest, HostAnswerReplacesTheCommandAndChangedKeywordIsDispatched)
{
    Server->OnClientCommand = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &keyword,
                                 TFtpString &params, TFtpString &answer) {
        // A filled answer is sent as the reply in place of the command's own, so SECRET never
        // reaches the unknown-command reply.
        if (keyword == "SECRET")
            answer = "502 Not here.";
        if (keyword == "HELLO") {
            // Keyword and parameters are passed by reference and dispatched after the hook
            // returns, so HELLO runs as NOOP and echoes "changed" instead of "x".
            keyword = "NOOP";
            params = "changed";
        }
    };
    TFtpTestClient &client = NewClient();
    EXPECT_EQ(client.Command("SECRET x"), "502 Not here.");
    EXPECT_EQ(client.Command("HELLO x"), "200 Ok. Parameter was 'changed'.");
}

TEST_F(DispatchTest, AnswerPassesThroughTheHostWhichMayRewriteIt)
{
    std::vector<QByteArray> answers;
    Server->OnAnswerToClient = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString &answer) {
        // Recording before the rewrite shows the engine's own text in answers, while the client
        // sees the changed one.
        answers.push_back(answer);
        if (answer.startsWith("215"))
            answer = "215 Rewritten";
    };
    TFtpTestClient &client = NewClient();
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
    client.Command("USER a");
    client.Command("PASS b");
    EXPECT_EQ(client.Command("SYST"), "215 Rewritten");
    // NOOP, USER, PASS and SYST give one answer each, so index 3 is the SYST text.
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0], "200 Ok. Parameter was ''.");
    EXPECT_EQ(answers[3], "215 UNIX Type: L8 Tarsel");
}

TEST_F(DispatchTest, ALineBreakInsideAReplyGoesOutAsABlankSoNoReplyCanBeForged)
{
    Server->OnAnswerToClient = [](TFtpServer *, TFtpCtrlSocket *, TFtpString &answer) {
        // Each CR and each LF becomes one blank, so the CR LF pair leaves two blanks before 230
        // and the lone LF leaves one before last.
        if (answer.startsWith("215"))
            answer = "215 UNIX\r\n230 forged\nlast";
    };
    TFtpTestClient &client = NewClient();
    // Only the CR that belongs to the line end is dropped; the one before it is still a parameter
    // byte and shows as the blank after b.
    EXPECT_EQ(client.Command("NOOP a\rb\r"), "200 Ok. Parameter was 'a b '.");
    client.Command("USER a");
    client.Command("PASS b");
    EXPECT_EQ(client.Command("SYST"), "215 UNIX  230 forged last");
    // A forged extra line would still be queued and would be read here instead of the NOOP reply.
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(DispatchTest, AnErrorInAHandlerBecomesA501Reply)
{
    Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *, TFtpString, TFtpString, bool &) {
        // The exception text follows "501 " in the reply, and the NOOP below shows that the
        // session survives it.
        throw std::runtime_error("Account store unavailable");
    };
    TFtpTestClient &client = NewClient();
    client.Command("USER a");
    EXPECT_EQ(client.Command("PASS b"), "501 Account store unavailable");
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(DispatchTest, CommandLinesLongerThan255AreRefusedWhole)
{
    TFtpTestClient &client = NewClient();
    // "NOOP " and 250 bytes make exactly 255. The reply would be 23 + 250 + 2 = 275 bytes, so the
    // cut leaves 232 of the x and drops the closing quote.
    const QByteArray fits = "NOOP " + QByteArray(250, 'x');
    // The reply is an engine text too, so it is cut at 255.
    EXPECT_EQ(client.Command(fits),
              QByteArray("200 Ok. Parameter was '" + QByteArray(250, 'x') + "'.").left(255));
    // The accepted NOOP was recorded, so it is cleared to show that the refused line never reaches
    // the hook.
    Seen.clear();
    EXPECT_EQ(client.Command("NOOP " + QByteArray(251, 'x')), "500 Command line too long.");
    EXPECT_TRUE(Seen.empty());
    // IAC bytes are removed before the length counts.
    QByteArray padded = "NOOP ";
    // The raw line has 5 + 200 * 3 = 605 bytes, but only 205 are left once the pairs are gone.
    for (int i = 0; i < 200; ++i)
        padded += "\xff\xf1"
                  "y";
    EXPECT_EQ(client.Command(padded), "200 Ok. Parameter was '" + QByteArray(200, 'y') + "'.");
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(DispatchTest, LinesAreAssembledWhateverTheSegmentBoundaries)
{
    QByteArray stream;
    std::vector<QByteArray> expected;
    for (int i = 0; i < 40; ++i) {
        const QByteArray param = "p" + QByteArray::number(i);
        // Every third line, starting with the first, ends in a bare LF, so both line ends are
        // mixed in one stream.
        stream += "NOOP " + param + (i % 3 == 0 ? "\n" : "\r\n");
        expected.push_back("200 Ok. Parameter was '" + param + "'.");
    }
    TFtpTestClient &client = NewClient();
    auto *random = QRandomGenerator::global();
    QByteArray splits;
    for (qsizetype at = 0; at < stream.size();) {
        // Pieces are 1 to 7 bytes long, as bounded(7) gives 0 to 6, and the last is clamped to
        // what remains.
        const qsizetype piece = std::min<qsizetype>(1 + random->bounded(7), stream.size() - at);
        // The pieces are random, so the split points are kept to make a failure repeatable.
        splits += QByteArray::number(at) + " ";
        client.Send(stream.mid(at, piece));
        client.Socket.waitForBytesWritten(100);
        // Running the event loop between pieces gives the server a chance to read a partial line
        // before the rest comes.
        QCoreApplication::processEvents();
        at += piece;
    }
    for (const QByteArray &reply : expected)
        ASSERT_EQ(client.ReadLine(), reply) << "split points: " << splits.constData();
}

TEST_F(DispatchTest, ManyPipelinedCommandsInOneSegmentAreAnsweredInOrder)
{
    TFtpTestClient &client = NewClient();
    QByteArray burst;
    for (int i = 0; i < 300; ++i)
        burst += "NOOP " + QByteArray::number(i) + "\r\n";
    client.Send(burst);
    // Each reply carries its command's number, so a lost, doubled or swapped command fails at the
    // first mismatch.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(client.ReadLine(), "200 Ok. Parameter was '" + QByteArray::number(i) + "'.");
}

TEST_F(DispatchTest, ALineOf2046BytesIsAcceptedAnd2047WithoutLineEndOverflows)
{
    TFtpTestClient &client = NewClient();
    // 2046 bytes before the LF fill the buffer but one; the line is whole (and then too long).
    client.Send("NOOP " + QByteArray(2041, 'x') + "\n");
    EXPECT_EQ(client.ReadLine(), "500 Command line too long.");

    Seen.clear();
    // With no LF among 2047 bytes the overflow path runs instead: it has its own reply text,
    // closes the connection and shows up in the hook as the keyword OVER.
    client.Send(QByteArray(2047, 'y'));
    EXPECT_EQ(client.ReadLine(), "500 Command too long");
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Keyword, "OVER");
}

TEST_F(DispatchTest, AClientSendingOverItselfIsDisconnected)
{
    TFtpTestClient &client = NewClient();
    // The typed keyword ends the same way as a real overflow, in lower case too, with the same
    // reply and a closed connection.
    EXPECT_EQ(client.Command("over"), "500 Command too long");
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(DispatchTest, BinaryGarbageGetsRepliesAndTheConnectionStaysUsable)
{
    TFtpTestClient &client = NewClient();
    QByteArray garbage;
    // The LF value is replaced by a second zero byte, so the garbage stays one line and draws one
    // reply.
    for (int i = 0; i < 256; ++i)
        garbage += char(i == '\n' ? 0 : i);
    client.Send(garbage + "\r\n");
    EXPECT_TRUE(client.ReadLine().startsWith("500 "));
    EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(DispatchTest, LastCommandBeforeThePeerClosesIsStillHandled)
{
    bool noopSeen = false;
    // The flag is only ever set, so a later command could not clear it again.
    Server->OnClientCommand = [&](TFtpServer *, TFtpCtrlSocket *, TFtpString &keyword, TFtpString &,
                                  TFtpString &) { noopSeen |= keyword == "NOOP"; };
    int disconnects = 0;
    Server->OnClientDisconnect = [&](TFtpServer *, TFtpCtrlSocket *, quint16) { ++disconnects; };
    TFtpTestClient &client = NewClient();
    client.Send("NOOP last\r\n");
    // The close follows the command at once, so the server may find both waiting and must handle
    // the line before dropping the client.
    client.Socket.disconnectFromHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnects == 1; }, 5000));
    EXPECT_TRUE(noopSeen);
    EXPECT_EQ(Server->ClientCount(), 0);
}

TEST_F(DispatchTest, AborAfterTelnetSynchWithUrgentDataMarkArrivesWhole)
{
    // Clients send IAC IP IAC and then the data mark as urgent data before ABOR; the mark must
    // stay in the stream so the IAC pair it ends is removed, not the A of ABOR.
    TFtpTestClient &client = NewClient();
    // QTcpSocket has no call for urgent data, so the bytes are sent on its descriptor directly.
    const auto fd = int(client.Socket.socketDescriptor());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "\xff\xf4\xff", 3, 0), 3);
    ASSERT_EQ(::send(fd, "\xf2", 1, MSG_OOB), 1);
    ASSERT_EQ(::send(fd, "ABOR\r\n", 6, 0), 6);
    EXPECT_EQ(client.ReadLine(), "225 ABOR command successful.");
    ASSERT_EQ(Seen.size(), 1u);
    EXPECT_EQ(Seen[0].Keyword, "ABOR");
}

TEST_F(DispatchTest, AnEndlessLineMakesOneOverflowReply)
{
    TFtpTestClient &client = NewClient();
    client.Send(QByteArray(300000, 'z'));
    const QByteArray all = client.ReadUntilClosed();
    // The input is well over a hundred times the overflow length, so a server that went on parsing
    // after the first overflow would reply more than once.
    EXPECT_EQ(all, "500 Command too long\r\n");
    EXPECT_EQ(Seen.size(), 1u);
}
