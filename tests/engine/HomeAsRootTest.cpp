#include "TransferFixture.h"

#include <algorithm>

namespace {

// A client that sees its home C:\home\alice\ as "/". Beside the home lie files of the same
// names, so a path that escapes shows as the wrong bytes.
class HomeAsRootTest : public TransferFixture
{
protected:
    void SetUp() override
    {
        TransferFixture::SetUp();
        ASSERT_TRUE(QDir(Root).mkpath("home/alice/sub/deeper"));
        ASSERT_TRUE(QDir(Root).mkpath("home/alice/x"));
        // A second x outside the home. CWD /./../x must reach the inner one, and this one must
        // survive the RMD that names it with a drive letter.
        ASSERT_TRUE(QDir(Root).mkpath("x"));
        // The three a.txt files differ in length as well, with 6, 7 and 11 bytes, so the reply 213
        // 6 to SIZE already proves that the inner one was found.
        WriteFile("home/alice/a.txt", "inside");
        WriteFile("home/alice/sub/inner.txt", "inner");
        WriteFile("home/alice/.dot", "dot");
        WriteFile("a.txt", "outside");
        WriteFile("home/a.txt", "outside too");
        Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *client, TFtpString, TFtpString,
                                    bool &) {
            client->HomeDir = "C:\\home\\alice\\";
            client->HomeAsRoot = true;
        };
        // This callback and the two below just record the path and leave the verdict alone, so the
        // commands go ahead.
        Server->OnChangeDirectory = [this](TFtpServer *, TFtpCtrlSocket *, TFtpString directory,
                                           bool &) { Seen.append(directory); };
        Server->OnValidateDele = [this](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &) {
            Seen.append(path);
        };
        Server->OnValidateGet = [this](TFtpServer *, TFtpCtrlSocket *, TFtpString &path, bool &) {
            Seen.append(path);
        };
        // The fixture's client logs in again, now as a client of the home-as-root view.
        ASSERT_EQ(Control->Command("USER alice"), "331 Password required for alice.");
        ASSERT_EQ(Control->Command("PASS x"), "230 User alice logged in.");
    }

    // Local paths in the order in which the callbacks got them. Directory changes, deletions and
    // downloads share the list, so a test has to allow for all three.
    QList<QByteArray> Seen;
};

struct TExchange
{
    QByteArray command;
    QByteArray reply;
};

void Expect(TFtpTestClient &client, std::initializer_list<TExchange> exchanges)
{
    for (const auto &e : exchanges)
        EXPECT_EQ(client.Command(e.command), e.reply) << "command: " << e.command.toStdString();
}

QList<QByteArray> Lines(const QByteArray &bytes)
{
    // The split is at the line feed, so each name keeps its carriage return and expected names
    // must end in one. The empty piece after the last line is dropped, and sorting makes the
    // result independent of the order of a listing.
    QList<QByteArray> lines = bytes.split('\n');
    lines.removeAll(QByteArray());
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

TEST_F(HomeAsRootTest, DirectoriesAreShownFromTheHomeAndNeverClimbAboveIt)
{
    const QByteArray syntax = "501 CWD failed. Invalid directory name syntax";
    // Climbing stops at "/" without an error, so ../../../.. from there is a success that stays
    // put. The nine successful changes match the nine paths in Seen; the four with a drive letter
    // add none, so they are refused before the host is asked, and the last PWD shows that they did
    // not move the client.
    Expect(*Control, {
                         {"PWD", "257 \"/\" is current directory."},
                         {"CWD sub", "250 CWD command successful. \"/sub\" is current directory."},
                         {"XPWD", "257 \"/sub\" is current directory."},
                         {"CWD deeper/", "250 CWD command successful. \"/sub/deeper\" is current "
                                         "directory."},
                         {"CDUP", "250 CWD command successful. \"/sub\" is current directory."},
                         {"CWD /..", "250 CWD command successful. \"/\" is current directory."},
                         {"CWD sub\\deeper", "250 CWD command successful. \"/sub/deeper\" is "
                                             "current directory."},
                         {"CWD ../..", "250 CWD command successful. \"/\" is current directory."},
                         {"CWD ../../../..", "250 CWD command successful. \"/\" is current "
                                             "directory."},
                         {"CDUP", "250 CWD command successful. \"/\" is current directory."},
                         {"CWD /./../x", "250 CWD command successful. \"/x\" is current "
                                         "directory."},
                         {"CWD C:/", syntax},
                         {"CWD /C:/x", syntax},
                         {"CWD d:y", syntax},
                         {"CWD c:", syntax},
                         {"PWD", "257 \"/x\" is current directory."},
                     });
    // The host is asked with local paths, all inside the home.
    EXPECT_EQ(Seen, (QList<QByteArray>{"C:\\home\\alice\\sub\\", "C:\\home\\alice\\sub\\deeper\\",
                                       "C:\\home\\alice\\sub\\", "C:\\home\\alice\\",
                                       "C:\\home\\alice\\sub\\deeper\\", "C:\\home\\alice\\",
                                       "C:\\home\\alice\\", "C:\\home\\alice\\",
                                       "C:\\home\\alice\\x\\"}));
}

TEST_F(HomeAsRootTest, FileNamesResolveInsideTheHomeAndRepliesShowTheClientsForm)
{
    // Names start from /sub here, so ../../a.txt climbs one level, stops at "/" and deletes the
    // a.txt of the home. The MKD reply differs from the one in the plain view: the path stands in
    // double quotes with no colon after it.
    Expect(*Control, {
                         {"CWD sub", "250 CWD command successful. \"/sub\" is current directory."},
                         {"SIZE ../a.txt", "213 6"},
                         {"SIZE /../../a.txt", "213 6"},
                         {"SIZE inner.txt", "213 5"},
                         {"MDTM nothing", "550 '/sub/nothing': no such file or directory."},
                         {"MKD new", "257 \"/sub/new\" directory created."},
                         {"MKD /sub/new", "550 '/sub/new': can't create directory."},
                         {"RNFR new", "350 File exists, ready for destination name."},
                         {"RNTO /renamed", "250 File '/sub/new' renamed to '/renamed'."},
                         {"RMD ../renamed", "250 '/renamed': directory removed."},
                         {"DELE ../../a.txt", "250 File '/a.txt' deleted."},
                         {"DELE /a.txt", "550 '/a.txt': no such file or directory."},
                         // A drive letter names nothing here: each command's syntax-error reply.
                         {"DELE C:/a.txt", "501 Syntax error in parameter."},
                         {"SIZE /C:/a.txt", "501 Syntax error in parameter."},
                         {"MDTM d:a.txt", "501 Syntax error in MDTM parameter."},
                         {"RNFR C:\\a.txt", "501 Syntax error is parameter."},
                         {"RNTO c:/b.txt", "501 Syntax error in parameter."},
                         {"MKD d:new", "501 Syntax error in parameter."},
                         {"RMD C:/x", "501 Syntax error in parameter."},
                         {"LIST C:/", "501 Syntax error in parameter."},
                         {"RETR /C:/a.txt", "501 Cannot RETR. Invalid directory name syntax"},
                         {"RETR d:y", "501 Cannot RETR. Invalid directory name syntax"},
                         {"NOOP", "200 Ok. Parameter was ''."},
                     });
    // The outer files share their name with the one just deleted, so they show that neither the
    // climbing path nor the one with a drive letter left the home.
    EXPECT_EQ(ReadFile("a.txt"), "outside");
    EXPECT_EQ(ReadFile("home/a.txt"), "outside too");
    EXPECT_TRUE(QDir(Root).exists("x"));
    // The first entry comes from CWD. Then follow two calls for DELE: the second found no file any
    // more, but the host was still asked. The DELE with a drive letter added none.
    EXPECT_EQ(Seen.mid(1), (QList<QByteArray>{"C:\\home\\alice\\a.txt", "C:\\home\\alice\\a.txt"}));
}

TEST_F(HomeAsRootTest, TransfersAndListingsWorkOnTheClientsPaths)
{
    // The opening reply repeats the path as the client typed it, while the host gets the resolved
    // local one.
    const TDownload get = Download("RETR /../a.txt");
    EXPECT_EQ(get.First, "150 Opening data connection for /../a.txt.");
    EXPECT_EQ(get.Bytes, "inside");
    EXPECT_EQ(get.Final, "226 File sent ok");
    EXPECT_EQ(Seen.last(), "C:\\home\\alice\\a.txt");

    const auto put = Upload("STOR sub/up.txt", "uploaded");
    EXPECT_EQ(put.second, "226 File received ok");
    EXPECT_EQ(ReadFile("home/alice/sub/up.txt"), "uploaded");
    // The server picks the name for STOU, so just the beginning of the path can be checked: it
    // must start at the client's root.
    const auto unique = Upload("STOU", "unique");
    EXPECT_TRUE(unique.first.startsWith("150 Opening data connection for /FTP"))
        << unique.first.toStdString();

    // The session has not changed directory, so "/" and no path at all must list the same place.
    EXPECT_EQ(Lines(Download("NLST /").Bytes), Lines(Download("NLST").Bytes));
    // At the root ".." stays there. The names .dot and sub belong to the home, whereas home would
    // appear if the listing came from the top of the drive.
    const QList<QByteArray> names = Lines(Download("NLST ..").Bytes);
    EXPECT_TRUE(names.contains(".dot\r") && names.contains("sub\r") && !names.contains("home\r"))
        << Download("NLST ..").Bytes.toStdString();
    EXPECT_EQ(Lines(Download("NLST /sub").Bytes),
              (QList<QByteArray>{"deeper\r", "inner.txt\r", "up.txt\r"}));
    const TDownload detailed = Download("LIST -la /sub/deeper/..");
    EXPECT_EQ(detailed.Final, "226 File sent ok");
    // The path leads back to /sub, which holds deeper, inner.txt and the up.txt stored above.
    // Three lines therefore also mean that the -la switches add none for "." and "..".
    EXPECT_EQ(Lines(detailed.Bytes).size(), 3) << detailed.Bytes.toStdString();
}

TEST_F(HomeAsRootTest, TheHomeCannotBeRemovedOrRenamed)
{
    // The home is refused under every spelling tried here, as is a move of sub to a place below
    // itself. The accepted RNFR survives that refusal, so RNTO x gets as far as the test for an
    // existing target.
    Expect(*Control, {
                         {"RMD /", "550 '/': can't remove directory."},
                         {"RMD ..", "550 '/': can't remove directory."},
                         {"RNFR /", "500 Cannot RNFR."},
                         {"RNFR .", "500 Cannot RNFR."},
                         {"RNFR /sub/..", "500 Cannot RNFR."},
                         {"RNFR sub", "350 File exists, ready for destination name."},
                         {"RNTO sub/deeper/sub", "500 Cannot RNTO."},
                         {"RNTO x", "553 '/x': file already exists."},
                         {"PWD", "257 \"/\" is current directory."},
                     });
    EXPECT_TRUE(QDir(Root).exists("home/alice/sub/deeper"));
}
