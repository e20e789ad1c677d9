// The FTPS commands as a client sees them in clear text: what AUTH, PBSZ and PROT answer in each
// state, what FEAT announces, and what RequireTls refuses. The encrypted side runs in the
// socket layer's tests and against real clients.

#include "EngineFixture.h"
#include "TestTlsContexts.h"

namespace {

class TlsCommandTest : public EngineFixture
{
protected:
    static void SetUpTestSuite() { FContexts.Make(); }
    static void TearDownTestSuite() { FContexts.Release(); }

    void SetUp() override
    {
        EngineFixture::SetUp();
        Server->OnTlsSettings = [this](TFtpServer *, TFtpCtrlSocket *, TFtpTlsSettings &tls) {
            tls.RequireTls = RequireTls;
        };
    }

    QList<QByteArray> Features(TFtpTestClient &client)
    {
        QList<QByteArray> features;
        EXPECT_EQ(client.Command("FEAT"), "211-Features:");
        for (int line = 0; line < 20; ++line) {
            const QByteArray text = client.ReadLine();
            if (text == "211 End")
                return features;
            features.append(text.mid(1));
        }
        ADD_FAILURE() << "no closing line";
        return features;
    }

    bool RequireTls = false;
    static inline TTestTlsContexts FContexts;
};

struct TCase
{
    const char *Command;
    const char *Reply;
};

TEST_F(TlsCommandTest, WithoutACertificateTlsIsNeitherAnnouncedNorStarted)
{
    TFtpTestClient &client = NewClient();
    const QList<QByteArray> features = Features(client);
    for (const char *feature : {"AUTH TLS", "PBSZ", "PROT"})
        EXPECT_FALSE(features.contains(feature)) << feature;
    EXPECT_EQ(client.Command("AUTH TLS"), "431 TLS is not available.");
    // The connection goes on in clear text.
    EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
}

TEST_F(TlsCommandTest, RepliesBeforeTheHandshake)
{
    Server->TlsContext = FContexts.Server;
    TFtpTestClient &client = NewClient();
    const QList<QByteArray> features = Features(client);
    for (const char *feature : {"AUTH TLS", "PBSZ", "PROT"})
        EXPECT_EQ(features.count(feature), 1) << feature;
    const TCase cases[] = {
        {"PBSZ 0", "503 Bad sequence of commands."},
        {"PROT P", "503 Bad sequence of commands."},
        {"AUTH KERBEROS_V4", "504 AUTH type not supported."},
        {"AUTH", "504 AUTH type not supported."},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(client.Command(c.Command), c.Reply) << c.Command;

    TFtpTestClient &loggedIn = LoggedInClient();
    EXPECT_EQ(loggedIn.Command("AUTH TLS"), "503 Bad sequence of commands.");

    // Every name of the mechanism starts the handshake after a clear-text reply.
    for (const char *mechanism : {"AUTH TLS", "AUTH tls-c", "AUTH SSL"}) {
        TFtpTestClient &fresh = NewClient();
        EXPECT_EQ(fresh.Command(mechanism), "234 AUTH TLS successful.") << mechanism;
    }
}

TEST_F(TlsCommandTest, RequireTlsRefusesAClearTextLogIn)
{
    Server->TlsContext = FContexts.Server;
    RequireTls = true;
    TFtpTestClient &client = NewClient();
    EXPECT_EQ(client.Command("USER anna"), "530 TLS required: send AUTH TLS first.");
    EXPECT_EQ(client.Command("PASS secret"), "503 Login with USER first.");
    RequireTls = false;
    EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
}

} // namespace
