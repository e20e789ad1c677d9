/*
 * Holds the server to its FEAT reply. One test fixes the list seen before log in and how OPTS
 * changes it; the other looks up a working check for each announced line and runs it, so a feature
 * cannot be announced without one. That second test logs in twice on the same control connection,
 * with the home directory shown as a full path and then as the root, and its checks share the same
 * files.
 */
#include "FtpSrvT.h"
#include "TransferFixture.h"

#include <functional>
#include <map>

namespace {

using FeatureTest = TransferFixture;

// The feature lines of a FEAT reply, read up to its closing line.
QList<QByteArray> Features(TFtpTestClient &client)
{
    QList<QByteArray> features;
    EXPECT_EQ(client.Command("FEAT"), "211-Features:");
    // The limit turns a reply that never closes into a failure instead of an endless loop.
    for (int line = 0; line < 20; ++line) {
        const QByteArray text = client.ReadLine();
        if (text == "211 End")
            return features;
        // Feature lines are indented by one space, which is removed, so " SIZE" is stored as
        // "SIZE".
        EXPECT_TRUE(text.startsWith(' ')) << text.toStdString();
        features.append(text.mid(1));
    }
    ADD_FAILURE() << "no closing line";
    return features;
}

} // namespace

TEST_F(FeatureTest, FeatAnswersBeforeLogInAndOptsSetsUtf8)
{
    TFtpTestClient &fresh = NewClient();
    // The comparison covers order as well as content. TVFS is absent here, as it depends on the
    // view of paths chosen at log in.
    EXPECT_EQ(Features(fresh), (QList<QByteArray>{"EPRT", "EPSV", "MDTM", "REST STREAM", "SIZE",
                                                  "UTF8", "MLST type*;size*;modify*;perm*;"}));
    // Fact names match in any case, unknown ones are dropped and the reply lists what was kept:
    // "SIZE;modify;unknown;" gives "size;modify;". No list at all selects no facts, and "MLSTX"
    // shows that the option name must match as a whole.
    struct
    {
        const char *command;
        const char *reply;
    } const cases[] = {
        {"OPTS UTF8 ON", "200 UTF8 mode on."},
        {"OPTS utf8 off", "200 UTF8 mode off."},
        {"OPTS UTF8", "501 Option not understood."},
        {"OPTS MODE Z", "501 Option not understood."},
        {"OPTS", "501 Option not understood."},
        {"OPTS MLST type;perm;", "200 MLST OPTS type;perm;"},
        {"OPTS mlst SIZE;modify;unknown;", "200 MLST OPTS size;modify;"},
        {"OPTS MLST", "200 MLST OPTS "},
        {"OPTS MLSTX", "501 Option not understood."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fresh.Command(c.command), c.reply) << c.command;
    // The FEAT line marks what OPTS MLST selected last.
    EXPECT_EQ(fresh.Command("OPTS MLST modify;"), "200 MLST OPTS modify;");
    // All four facts stay listed, but only the selected one carries a star.
    EXPECT_TRUE(Features(fresh).contains("MLST type;size;modify*;perm;"));
    EXPECT_EQ(fresh.Command("USER anna"), "331 Password required for anna.");
}

// Whatever FEAT announces, in either view of paths, is checked to work as a client relies on it.
TEST_F(FeatureTest, EveryAnnouncedFeatureWorks)
{
    const QByteArray utf8Name = "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5.txt";
    // The directory has to exist before the files are written into home, and sub is where the TVFS
    // check goes.
    ASSERT_TRUE(QDir(Root).mkpath("home/sub"));
    WriteFile("home/data.bin", "0123456789");
    WriteFile("home/" + QString::fromUtf8(utf8Name), "u");
    // Keyed by the exact text of the feature line, so a changed default fact list would find no
    // check. The functions capture locals by reference and run only within this test; a failed
    // ASSERT leaves just the function it is in.
    const std::map<QByteArray, std::function<void()>> checks = {
        {"EPRT",
         [&] {
             Active = std::make_unique<QTcpServer>();
             ASSERT_TRUE(Active->listen(QHostAddress::LocalHost, 0));
             EXPECT_EQ(Control->Command("EPRT |1|127.0.0.1|" +
                                        QByteArray::number(Active->serverPort()) + "|"),
                       "200 EPRT command successful.");
             EXPECT_EQ(Control->Command("RETR data.bin"),
                       "150 Opening data connection for data.bin.");
             QTcpSocket *data = AcceptActive();
             ASSERT_TRUE(data);
             EXPECT_EQ(ReadUntilClosed(*data), "0123456789");
             EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
         }},
        {"EPSV",
         [&] {
             const QByteArray reply = Control->Command("EPSV");
             ASSERT_TRUE(reply.startsWith("229 Entering Extended Passive Mode (|||"))
                 << reply.toStdString();
             // Takes the text after "|||", such as "50012|)", and cuts the last two characters to
             // leave 50012.
             Data = ConnectTo(quint16(reply.mid(reply.indexOf("|||") + 3).chopped(2).toUInt()));
             EXPECT_EQ(Control->Command("RETR data.bin"),
                       "150 Opening data connection for data.bin.");
             EXPECT_EQ(ReadUntilClosed(*Data), "0123456789");
             EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
         }},
        {"MDTM",
         [&] {
             const QByteArray reply = Control->Command("MDTM data.bin");
             // Of the 22 characters, "213 " takes 4 and leaves 18, more than the 14 digits of a
             // time in whole seconds.
             EXPECT_TRUE(reply.startsWith("213 2") && reply.size() == 22) << reply.toStdString();
         }},
        {"REST STREAM",
         [&] {
             // Offset 4 skips "0123", so the next RETR sends "456789".
             EXPECT_EQ(Control->Command("REST 4"),
                       "350 REST supported. Ready to resume at byte offset 4.");
             EXPECT_EQ(Download("RETR data.bin").Bytes, "456789");
         }},
        {"SIZE", [&] { EXPECT_EQ(Control->Command("SIZE data.bin"), "213 10"); }},
        {"UTF8",
         [&] {
             EXPECT_EQ(Control->Command("OPTS UTF8 ON"), "200 UTF8 mode on.");
             // Listing lines end in CR LF, so splitting at the line feed leaves a carriage return
             // on each name.
             EXPECT_TRUE(Download("NLST").Bytes.split('\n').contains(utf8Name + '\r'));
             EXPECT_EQ(Control->Command("SIZE " + utf8Name), "213 1");
         }},
        {"MLST type*;size*;modify*;perm*;",
         [&] {
             // The time is cut to 14 digits, whole seconds, to match what the listing shows. MLST
             // and MLSD must both give these same facts.
             const QByteArray facts =
                 "type=file;size=10;modify=" +
                 FileUtcStr(Server->FileSystem, "C:\\home\\data.bin").left(14) + ";perm=rwafd;";
             EXPECT_EQ(Control->Command("MLST data.bin"), "250-Listing data.bin");
             EXPECT_TRUE(Control->ReadLine().startsWith(" " + facts + " ")) << facts.toStdString();
             EXPECT_EQ(Control->ReadLine(), "250 End");
             EXPECT_TRUE(Download("MLSD").Bytes.contains(facts + " data.bin\r\n"));
         }},
        {"TVFS",
         [&] {
             EXPECT_EQ(Control->Command("CWD /sub"),
                       "250 CWD command successful. \"/sub\" is current directory.");
             EXPECT_EQ(Control->Command("SIZE /data.bin"), "213 10");
             // Going back to the root lets checks that name data.bin without a path find it,
             // wherever TVFS stands in the list.
             EXPECT_EQ(Control->Command("CWD /"),
                       "250 CWD command successful. \"/\" is current directory.");
         }},
    };
    for (const bool homeAsRoot : {false, true}) {
        // The flag is captured by value because the handler stays on the server after this round's
        // variable is gone.
        Server->OnAuthenticate = [homeAsRoot](TFtpServer *, TFtpCtrlSocket *client, TFtpString,
                                              TFtpString, bool &) {
            client->HomeDir = "C:\\home\\";
            client->HomeAsRoot = homeAsRoot;
        };
        // Logging in again runs the handler just set, which switches the view without a new
        // connection.
        ASSERT_EQ(Control->Command("USER anna"), "331 Password required for anna.");
        ASSERT_EQ(Control->Command("PASS x"), "230 User anna logged in.");
        const QList<QByteArray> features = Features(*Control);
        EXPECT_EQ(features.contains("TVFS"), homeAsRoot);
        for (const QByteArray &feature : features) {
            SCOPED_TRACE(feature.toStdString() + (homeAsRoot ? " (home as root)" : ""));
            const auto check = checks.find(feature);
            // A new feature fails here until it gets a check. The reverse is not an error: the
            // TVFS entry goes unused in the first round.
            if (check == checks.end())
                ADD_FAILURE() << "announced without a check";
            else
                check->second();
        }
    }
}
