/*
 * Checks extended passive and active mode, first by calling the EPRT parser directly and then by
 * sending commands to a running server. The server tests share one control connection: a command
 * sets up the data connection, RETR uses it, and the closing 226 is read once the data has ended.
 * Replies arrive in order on that connection, so each one has to be read before the next command
 * is checked.
 */
#include "TransferFixture.h"

namespace {

using ExtendedModeTest = TransferFixture;

// The port of a 229 reply; 0 when the reply is not one.
quint16 EpsvPort(const QByteArray &reply)
{
    // A reply ending in "(|||50012|)" yields 50012. The anchors reject extra text on either side,
    // and a mismatch is reported as a test failure as well as returning 0.
    static const QRegularExpression pattern(
        R"(^229 Entering Extended Passive Mode \(\|\|\|(\d+)\|\)$)");
    const auto match = pattern.match(QString::fromLatin1(reply));
    EXPECT_TRUE(match.hasMatch()) << reply.toStdString();
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

QByteArray Eprt(quint16 port, const char *address = "127.0.0.1")
{
    return QByteArray("EPRT |1|") + address + '|' + QByteArray::number(port) + '|';
}

} // namespace

TEST(EprtParameterTest, ReadsProtocolAddressAndPortOrNothing)
{
    struct
    {
        const char *params;
        int protocol; // 0: refused
        const char *address;
        quint16 port;
    } const cases[] = {
        {"|1|132.235.1.2|6275|", 1, "132.235.1.2", 6275},
        {"!1!10.0.0.1!65535!", 1, "10.0.0.1", 65535},
        {"|2|1080::8:800:200C:417A|5282|", 2, "1080::8:800:200c:417a", 5282},
        {"|2|0:0:0:0:0:0:0:1|1|", 2, "::1", 1},
        {"|1|132.235.1.2|6275!", 0, "", 0},
        {"|1|132.235.1.2|6275", 0, "", 0},
        {"1|132.235.1.2|6275|", 0, "", 0},
        {"1132.235.1.2162751", 0, "", 0},
        {".1.132.235.1.2.6275.", 0, "", 0},
        {"||132.235.1.2|6275|", 0, "", 0},
        {"|1||6275|", 0, "", 0},
        {"|1|132.235.1.2||", 0, "", 0},
        {"|1|132.235.1.2|0|", 0, "", 0},
        {"|1|132.235.1.2|65536|", 0, "", 0},
        {"|1|132.235.1.2|port|", 0, "", 0},
        {"|1|132.235.1.2|+21|", 0, "", 0},
        {"|1|132.235.1.2|6275|x|", 0, "", 0},
        {"|1|132.235.1|6275|", 0, "", 0},
        {"|1|132.235.1.256|6275|", 0, "", 0},
        {"|1|host.example|6275|", 0, "", 0},
        {"|1|::1|6275|", 0, "", 0},
        {"|2|132.235.1.2|6275|", 0, "", 0},
        {"|2|fe80::1%eth0|6275|", 0, "", 0},
        {"|2|::g|6275|", 0, "", 0},
        {"|3|132.235.1.2|6275|", 0, "", 0},
        {"|01|132.235.1.2|6275|", 0, "", 0},
        {" |1|132.235.1.2|6275|", 0, "", 0},
        {"", 0, "", 0},
        {"||||", 0, "", 0},
    };
    for (const auto &c : cases) {
        const std::optional<TEprtAddress> parsed = ParseEprtParameter(c.params);
        ASSERT_EQ(parsed.has_value(), c.protocol != 0) << c.params;
        // A refusal that was expected has no fields to compare.
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->Protocol, c.protocol) << c.params;
        EXPECT_EQ(parsed->Address, QByteArray(c.address)) << c.params;
        EXPECT_EQ(parsed->Port, c.port) << c.params;
    }
}

TEST_F(ExtendedModeTest, EpsvOpensAPassiveListenerForEitherFormOfTheCommand)
{
    WriteFile("f.bin", Bytes(2000));
    // Case, doubled spaces and a trailing space make no difference. Each round needs its own EPSV,
    // because a listener serves one transfer here.
    for (const char *command : {"EPSV", "EPSV 1", "epsv  1 "}) {
        SCOPED_TRACE(command);
        const quint16 port = EpsvPort(Control->Command(command));
        ASSERT_NE(port, 0);
        auto data = ConnectTo(port);
        EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
        // The server marks the end of the file by closing the data connection, so reading to the
        // close gets the whole file before the 226 is expected.
        EXPECT_EQ(ReadUntilClosed(*data), Bytes(2000));
        EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    }
    // A number other than 1 is a valid request for an unsupported protocol and gets 522. Text that
    // is not a single number gets 501.
    struct
    {
        const char *command;
        const char *reply;
    } const refused[] = {
        {"EPSV 2", "522 Network protocol not supported, use (1)"},
        {"EPSV 3", "522 Network protocol not supported, use (1)"},
        {"EPSV x", "501 Invalid EPSV command."},
        {"EPSV 1 2", "501 Invalid EPSV command."},
    };
    for (const auto &c : refused)
        EXPECT_EQ(Control->Command(c.command), c.reply) << c.command;
}

TEST_F(ExtendedModeTest, EpsvUsesThePassiveRange)
{
    // Set while the control connection is already up, so the range has to be looked up when a
    // listener is opened.
    Server->PassivePortFirst = 50000;
    Server->PassivePortLast = 50999;
    // No client connects in between, so each EPSV after the first replaces a listener that was
    // never used.
    for (int i = 0; i < 5; ++i) {
        const quint16 port = EpsvPort(Control->Command("EPSV"));
        EXPECT_GE(port, 50000);
        EXPECT_LE(port, 50999);
    }
}

TEST_F(ExtendedModeTest, EprtMakesTheNextTransferActive)
{
    WriteFile("f.bin", Bytes(3000));
    // After a passive listener too: the last of the two kinds decides.
    ASSERT_NE(EpsvPort(Control->Command("EPSV")), 0);
    Active = std::make_unique<QTcpServer>();
    // Must listen before EPRT is sent: the command carries this port, and the server connects to
    // it for the transfer.
    ASSERT_TRUE(Active->listen(QHostAddress::LocalHost, 0));
    EXPECT_EQ(Control->Command(Eprt(Active->serverPort())), "200 EPRT command successful.");
    // The passive listener is gone.
    EXPECT_EQ(ServerClient()->DataWSocket, nullptr);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    QTcpSocket *data = AcceptActive();
    ASSERT_TRUE(data);
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(3000));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

TEST_F(ExtendedModeTest, EprtRefusesOtherHostsPrivilegedPortsThisServerAndBadText)
{
    // An accepted target comes first, so that every refusal below can be shown to leave it in
    // place.
    ASSERT_EQ(Control->Command(Eprt(5000)), "200 EPRT command successful.");
    struct
    {
        QByteArray params;
        const char *reply;
    } const cases[] = {
        {Eprt(21).mid(5), "501 Invalid EPRT command."},
        {Eprt(25).mid(5), "501 Invalid EPRT command."},
        {Eprt(ListenPort).mid(5), "501 Invalid EPRT command."},
        {Eprt(5001, "127.0.0.2").mid(5), "501 Invalid EPRT command."},
        {Eprt(5001, "10.0.0.5").mid(5), "501 Invalid EPRT command."},
        {"|1|127.0.0.1|5001!", "501 Invalid EPRT command."},
        {"|1||5001|", "501 Invalid EPRT command."},
        {"|1|127.0.0.1|0|", "501 Invalid EPRT command."},
        {"|1|127.0.0.1|65536|", "501 Invalid EPRT command."},
        {"|1|127.0.0.1|many|", "501 Invalid EPRT command."},
        {"|1|127.0.0.x|5001|", "501 Invalid EPRT command."},
        {"|3|127.0.0.1|5001|", "501 Invalid EPRT command."},
        {"", "501 Invalid EPRT command."},
        {"|2|::1|5001|", "522 Network protocol not supported, use (1)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Control->Command("EPRT " + c.params), QByteArray(c.reply)) << c.params.data();
        // A refused command must not half-apply, so the port of the earlier EPRT is still set
        // after each row.
        EXPECT_EQ(ServerClient()->DataPeerPort, "5000") << c.params.data();
    }
}

TEST_F(ExtendedModeTest, AfterEpsvAllOnlyEpsvOpensDataConnections)
{
    // Not logged in, so even EPSV ALL is turned away with 530 and must leave no restriction
    // behind; the PORT at the end relies on that.
    TFtpTestClient &fresh = NewClient();
    for (const char *command : {"EPSV", "EPSV ALL", "EPRT |1|127.0.0.1|5000|"})
        EXPECT_EQ(fresh.Command(command), "530 Please login with USER and PASS.") << command;

    ASSERT_EQ(Control->Command("EPSV ALL"), "200 EPSV ALL command successful.");
    // All three commands are valid in themselves and are refused only because of EPSV ALL.
    for (const QByteArray &command : {PortCommand(5000), QByteArray("PASV"), Eprt(5000)})
        EXPECT_EQ(Control->Command(command), "501 Only EPSV is allowed after EPSV ALL.")
            << command.data();
    // EPSV itself has to go on working, through a complete transfer.
    WriteFile("f.bin", Bytes(100));
    const quint16 port = EpsvPort(Control->Command("EPSV"));
    ASSERT_NE(port, 0);
    auto data = ConnectTo(port);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(100));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    // Another connection is not bound by it.
    EXPECT_EQ(fresh.Command("USER bob"), "331 Password required for bob.");
    EXPECT_EQ(fresh.Command("PASS x"), "230 User bob logged in.");
    EXPECT_EQ(fresh.Command(PortCommand(5000)), "200 Port command successful.");
}
