/*
 * Runs a host on loopback and checks which accounts log in, where a client may change directory,
 * and which file operations and listings its account permits. Tests call Start() to write the
 * settings and start the host, and then work by one of two routes. Some send commands through a
 * test client and compare whole reply texts; others take the server's own socket for a session and
 * call the server's event slots with it. Several tests change the settings file under open
 * sessions, because a check is expected to follow the values of that moment. Inputs sit in tables
 * beside their expected results.
 */
#include "HostFixture.h"

#include <QFileInfo>

namespace {

// The pairs stand on either side of a length limit. A 40-byte name or password logs in; at 41
// bytes the log-in is refused although the account holds exactly that text.
const QByteArray Name40(40, 'n');
const QByteArray Name41(41, 'n');
const QByteArray Password40(40, 'p');
const QByteArray Password41(41, 'p');

// Accounts over a drive C laid out as
//   home\anna (with sub), home\anna2, home\ANNA, home\bob, other
// anna's password is a digest; the others keep the legacy clear key.
class AccessPolicyTest : public HostFixture
{
protected:
    // The base SetUp has to run first, as the folders are made inside what it prepares. On a
    // case-sensitive file system home\anna and home\ANNA are two real folders, so a refusal to
    // enter the second cannot be blamed on a missing directory.
    void SetUp() override
    {
        HostFixture::SetUp();
        MakeFolders({"home\\anna\\sub", "home\\anna2", "home\\ANNA", "home\\bob", "other"});
        // Drive D gets a real folder, so the confined client's refusal there is about permission.
        // The roaming test relies on the same folder to enter D:/ successfully.
        DriveD = Dir.filePath("d");
        ASSERT_TRUE(QDir().mkpath(DriveD));
    }

    // Builds one section of the settings. The keys must end in a newline, or the header of the
    // next section would run on from the last value.
    static QByteArray Account(const QByteArray &name, const QByteArray &keys)
    {
        return "[" + name + "]\n" + keys;
    }

    // Each account varies one thing. carl has no password key and is refused whatever he sends;
    // two and hex spell their rights in unusual numbers; bare has no right keys at all; nohome
    // lacks the home. It is an instance method because posix spells its home with the real path of
    // DriveC. anna has no password here: Start() adds it.
    QByteArray Accounts() const
    {
        const QByteArray annaHome = "HomeDir=C:\\home\\anna\n";
        return Account("anna", annaHome + "Write=1\nDelete=1\nMkDir=1\n") +
               Account("bob", "HomeDir=C:\\home\\bob\nPassword=Hunter2\n"
                              "Write=0\nDelete=0\nMkDir=0\n") +
               Account("carl", "HomeDir=C:\\home\\bob\nWrite=1\n") +
               Account("dora", annaHome + "Password=pw\nWrite=1\nDelete=0\nMkDir=0\n") +
               Account("two", annaHome + "Password=pw\nWrite=2\nDelete=2\nMkDir=2\n") +
               Account("hex", annaHome + "Password=pw\nWrite=0x1\nDelete=$1\nMkDir=1\n") +
               Account("bare", annaHome + "Password=pw\n") +
               Account("root", "HomeDir=C:\\\nPassword=pw\nWrite=1\n") +
               Account("posix",
                       "HomeDir=" + QFile::encodeName(DriveC) + "/home/anna\nPassword=pw\n") +
               Account("nohome", "Password=pw\n") +
               Account("frank", annaHome + "Password=" + Password40 + "\n") +
               Account("eve", annaHome + "Password=" + Password41 + "\n") +
               Account(Name40, annaHome + "Password=pw\n") +
               Account(Name41, annaHome + "Password=pw\n");
    }

    // The log-in defences are off here, so one connection can try every case at once.
    void Start(const QByteArray &serverKeys = {})
    {
        const QByteArray defencesOff = "LoginFailureDelay=0\nMaxLoginFailures=0\nBanFailures=0\n";
        // A fatal assertion inside a helper returns from that helper alone, so the wrapper is what
        // stops Start() here; callers wrap Start() for the same reason. Text passed in serverKeys
        // must end each key with a newline, as "ConfineToHome=0\n" does.
        ASSERT_NO_FATAL_FAILURE(WriteSettings(BaseSettings(
            "DriveD=" + QFile::encodeName(DriveD) + "\n" + defencesOff + serverKeys, Accounts())));
        // Must follow WriteSettings, since it edits the file just written, and must come before a
        // log-in as anna, whose section has no password until now.
        TUserStore(SettingsPath()).SetPassword("anna", "secret");
        StartWrittenHost();
    }

    // Returns the server's socket for the new session, which the event slots take, instead of the
    // test client. It picks the latest connection, so it has to be read before another client
    // connects.
    TFtpCtrlSocket *LogIn(const QByteArray &user, const QByteArray &password)
    {
        LoggedInClient(user, password);
        return LastServerClient();
    }

    // The real folder that the settings map to drive D. SetUp() fills it before Start() reads it.
    QString DriveD;
};

// The tables depend on telling these two apart: NoPermission is for a target outside the home or
// for the root of C, even if it exists; NotFound is for a target that would be permitted but is
// not there.
const char *const NoPermission = "501 CWD failed. No permission";
const char *const NotFound = "501 CWD failed. Directory not found";

// The reply to a successful change. The argument must carry the trailing slash the server adds:
// "CWD /other" is answered with "C:/other/".
QByteArray Moved(const char *to)
{
    return "250 CWD command successful. \"" + QByteArray(to) + "\" is current directory.";
}

// All rows share one connection. A new USER starts a new attempt even when the row before logged
// in, so the rows do not lean on each other.
TEST_F(AccessPolicyTest, LogInDecisionsAndStartingDirectories)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = NewClient();
    struct
    {
        QByteArray user;
        QByteArray password;
        const char *startsIn; // nullptr: refused
    } const cases[] = {
        {"anna", "secret", "C:/home/anna/"},
        {"ANNA", "secret", "C:/home/anna/"},
        {"anna", "Secret", nullptr},
        {"anna", "secre", nullptr},
        {"anna", "", nullptr},
        {"bob", "Hunter2", "C:/home/bob/"},
        {"Bob", "Hunter2", "C:/home/bob/"},
        {"bob", "hunter2", nullptr},
        {"carl", "", nullptr},
        {"carl", "anything", nullptr},
        {"nobody", "x", nullptr},
        {"", "", nullptr},
        {Name40, "pw", "C:/home/anna/"},
        {Name41, "pw", nullptr},
        {"frank", Password40, "C:/home/anna/"},
        {"eve", Password41, nullptr},
        {"root", "pw", "C:/"},
        {"posix", "pw", "C:/home/anna/"},
        // No home is no log-in: the missing key reads as "0", which is no absolute path.
        {"nohome", "pw", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("user: " + c.user.toStdString() + "  password: " + c.password.toStdString());
        // Replies repeat the name as the client typed it, while the account is found without
        // regard to letter case: ANNA is greeted as ANNA but starts in anna's home. Passwords do
        // keep their case, so "Secret" fails.
        EXPECT_EQ(client.Command("USER " + c.user), "331 Password required for " + c.user + ".");
        // Cleared between USER and PASS, so that the list compared below holds just the lines
        // caused by PASS.
        Host->EventsList.Clear();
        const QByteArray reply = client.Command("PASS " + c.password);
        const QByteArray authenticated = "! 127.0.0.1 User \"" + c.user + "\" is authenticated";
        if (c.startsIn) {
            EXPECT_EQ(reply, "230 User " + c.user + " logged in.");
            EXPECT_EQ(Lines().count(authenticated), 1);
            // The home is shown in one form however the settings spell it: the posix account,
            // whose home is a real path under DriveC, also starts in C:/home/anna/.
            EXPECT_EQ(client.Command("PWD"),
                      "257 \"" + QByteArray(c.startsIn) + "\" is current directory.");
        } else {
            EXPECT_EQ(reply, "530 Login incorrect.");
            QList<QByteArray> expected = {"< 127.0.0.1 PASS ***",
                                          "> 127.0.0.1 530 Login incorrect."};
            // The operator learns why a right password did not log in; the client does not.
            if (c.user == "nohome")
                expected.insert(1, "! 127.0.0.1 User \"nohome\" is refused: '0' cannot be a "
                                   "home directory: it is no absolute path such as "
                                   "C:\\ftp\\alice or /srv/ftp/alice");
            // Comparing the whole list also proves that a refusal adds no "is authenticated" line.
            // For nohome the explanation sits at index 1, between the command and its reply.
            EXPECT_EQ(Lines(), expected);
        }
    }
}

// Rewrites the home of one account while the host runs and logs in on a fresh connection each
// time, so no state is carried over from the previous spelling.
TEST_F(AccessPolicyTest, AHomeThatIsNoNormalisedFolderUnderADriveRefusesTheLogIn)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const QByteArray driveC = QFile::encodeName(DriveC);
    // Some of these would lead to real folders if resolved: C:\home\anna\..\bob is home\bob, and
    // driveC + "/home/../other" is other. They are refused for their spelling, so a "." or ".."
    // part is not quietly worked out.
    const QList<QByteArray> cases = {
        "\\\\server\\share",
        "C:\\home\\anna\\..\\bob",
        "C:\\home\\.\\anna",
        "C:\\home\\anna\\..",
        "C:\\home\\\\anna",
        "C:\\home\\a:b",
        "..",
        "home\\anna",
        "C:",
        "0",
        "Q:\\anything",
        "/elsewhere/anna",
        driveC + "/home/../other",
        driveC + "/home/./anna",
    };
    for (const QByteArray &home : cases) {
        SCOPED_TRACE("home: " + home.toStdString());
        // The password is set and then given correctly, which leaves the home as the one reason
        // for the 530.
        SetSetting("odd", "Password", "pw");
        SetSetting("odd", "HomeDir", home);
        TFtpTestClient &client = NewClient();
        EXPECT_EQ(client.Command("USER odd"), "331 Password required for odd.");
        EXPECT_EQ(client.Command("PASS pw"), "530 Login incorrect.");
        // Shows that the refused attempt left the session logged out and not half logged in
        // without a directory.
        EXPECT_EQ(client.Command("PWD"), "530 Please login with USER and PASS.");
    }
    // The same account with a usable home logs in, in either form.
    for (const QByteArray &home : {QByteArray("C:\\home\\bob"), driveC + "/home/bob/"}) {
        SCOPED_TRACE("home: " + home.toStdString());
        // The password is still the one stored by the loop above; just the home changes. The
        // second form ends in a slash, and PWD must not show it doubled.
        SetSetting("odd", "HomeDir", home);
        TFtpTestClient &client = NewClient();
        EXPECT_EQ(client.Command("USER odd"), "331 Password required for odd.");
        EXPECT_EQ(client.Command("PASS pw"), "230 User odd logged in.");
        EXPECT_EQ(client.Command("PWD"), "257 \"C:/home/bob/\" is current directory.");
    }
}

// Plays one session, a wrong password and then the right one, with balloons switched on and off,
// so both tests expect the same replies and differ in the balloons alone.
class LogInBalloonTest : public AccessPolicyTest
{
protected:
    // With balloons on, the wrong password gives one attempt balloon. The right one gives a second
    // attempt balloon and then the success balloon, which makes three in that order. With them
    // off, the list must stay empty throughout.
    void FailThenLogIn(bool shown)
    {
        ASSERT_NO_FATAL_FAILURE(Start(shown ? "ShowBalloonInfo=1\n" : "ShowBalloonInfo=0\n"));
        // Starting the host can show a balloon of its own, which would otherwise stand first in
        // the lists compared below.
        Outputs.Balloons.clear();

        TFtpTestClient &client = NewClient();
        EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
        EXPECT_EQ(client.Command("PASS wrong"), "530 Login incorrect.");
        EXPECT_EQ(Outputs.BalloonTexts(),
                  shown ? QStringList{"User(s) try to authenticate"} : QStringList{});

        EXPECT_EQ(client.Command("USER anna"), "331 Password required for anna.");
        EXPECT_EQ(client.Command("PASS secret"), "230 User anna logged in.");
        // Checked whatever the value of shown: the setting governs balloons and must not silence
        // the events list.
        EXPECT_TRUE(HasLine("! 127.0.0.1 User \"anna\" is authenticated"));
        const QStringList expected = {"User(s) try to authenticate", "User(s) try to authenticate",
                                      "User(s) - anna - is authenticated"};
        EXPECT_EQ(Outputs.BalloonTexts(), shown ? expected : QStringList{});
        // Title, timeout and icon are the same for attempts and successes. With balloons off the
        // list is empty and this loop does nothing.
        for (const auto &balloon : Outputs.Balloons) {
            EXPECT_EQ(balloon.Title, "Info");
            EXPECT_EQ(balloon.TimeoutSeconds, 5);
            EXPECT_EQ(balloon.Icon, TBalloonIcon::Information);
        }
    }
};

TEST_F(LogInBalloonTest, WithBalloonInfoEveryAttemptAndEverySuccessShowsOne)
{
    FailThenLogIn(true);
}

TEST_F(LogInBalloonTest, WithoutBalloonInfoNoneShowsAndTheLineStillAppears)
{
    FailThenLogIn(false);
}

// One directory change with its outcome. The command is a whole line, so CDUP fits beside CWD. The
// starting directory must be one the account can enter by CWD, because ExpectCwd() asserts a 250
// for it.
struct TCwdCase
{
    QByteArray from; // where the client goes first
    QByteArray command;
    QByteArray reply;
    QByteArray pwd; // where it is afterwards
};

// Plays one row on a shared client. Going to the starting directory first makes rows independent
// of their order, and PWD afterwards catches a refusal that moved the client all the same.
void ExpectCwd(TFtpTestClient &client, const TCwdCase &c)
{
    SCOPED_TRACE("from " + c.from.toStdString() + ": " + c.command.toStdString());
    // A failure here leaves this function and so skips the rest of this row; the caller's loop
    // goes on with the next one.
    ASSERT_TRUE(client.Command("CWD " + c.from).startsWith("250 "));
    EXPECT_EQ(client.Command(c.command), c.reply);
    EXPECT_EQ(client.Command("PWD"), "257 \"" + c.pwd + "\" is current directory.");
}

TEST_F(AccessPolicyTest, ConfinedClientMovesOnlyInsideItsHome)
{
    // A link the operator placed inside the home is followed, wherever it leads.
    ASSERT_TRUE(QFile::link(DriveC + "/other", DriveC + "/home/anna/link"));
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = LoggedInClient("anna", "secret");
    const QByteArray home = "C:/home/anna/";
    const QByteArray sub = "C:/home/anna/sub/";
    // A path without a drive is taken on C. The drive letter matches in either case and is echoed
    // as typed, so c:/home/anna/sub succeeds and PWD then says c:, whereas folder names must match
    // exactly. A single ".." is accepted where it stays inside the home, but sub/../.. gets a
    // reply of its own about dot notation. The link is reported under its own name, not under the
    // name of the folder it points to.
    const TCwdCase cases[] = {
        {"C:/home/anna", "CWD sub", Moved(sub), sub},
        {"C:/home/anna", "CWD /home/anna/sub", Moved(sub), sub},
        {"C:/home/anna", "CWD c:/home/anna/sub", Moved("c:/home/anna/sub/"), "c:/home/anna/sub/"},
        {"C:/home/anna/sub", "CWD /home/anna", Moved(home), home},
        {"C:/home/anna/sub", "CWD ..", Moved(home), home},
        {"C:/home/anna/sub", "CDUP", Moved(home), home},
        {"C:/home/anna", "CWD link", Moved("C:/home/anna/link/"), "C:/home/anna/link/"},
        // Out of the home: up, to a sibling whose name extends it, to the same name in other
        // letter case, elsewhere, to the root, to another drive, to the virtual tree.
        {"C:/home/anna", "CWD ..", NoPermission, home},
        {"C:/home/anna", "CDUP", NoPermission, home},
        {"C:/home/anna", "CWD /home/anna2", NoPermission, home},
        {"C:/home/anna", "CWD /home/ANNA", NoPermission, home},
        {"C:/home/anna", "CWD /home/bob", NoPermission, home},
        {"C:/home/anna", "CWD /home", NoPermission, home},
        {"C:/home/anna", "CWD /", NoPermission, home},
        {"C:/home/anna", "CWD C:\\", NoPermission, home},
        {"C:/home/anna", "CWD D:/", NoPermission, home},
        {"C:/home/anna", "CWD C:/VIRTUAL", NoPermission, home},
        // Wildcards name no directory and never reach past the home.
        {"C:/home/anna", "CWD /home/anna*", NoPermission, home},
        {"C:/home/anna", "CWD /home/ann?", NoPermission, home},
        {"C:/home/anna", "CWD sub/../..",
         "501 CWD failed. Cannot accept relative path using dot "
         "notation",
         home},
        // Inside the home but not on disk.
        {"C:/home/anna", "CWD missing", NotFound, home},
        {"C:/home/anna/sub", "CWD /home/anna/missing/deeper", NotFound, sub},
    };
    for (const auto &c : cases)
        ExpectCwd(client, c);
}

TEST_F(AccessPolicyTest, RoamingClientGoesAnywhereThatExistsButTheRootOfC)
{
    ASSERT_NO_FATAL_FAILURE(Start("ConfineToHome=0\n"));
    TFtpTestClient &client = LoggedInClient("anna", "secret");
    const QByteArray home = "C:/home/anna/";
    // Without confinement the home no longer limits the client, yet the root of C stays closed,
    // also when reached by a step up: from C:/home both ".." and CDUP are refused. VIRTUAL must
    // match as a whole name, so /VIRTUALX is treated as an ordinary directory and is not found.
    const TCwdCase cases[] = {
        {"C:/home/anna", "CWD ..", Moved("C:/home/"), "C:/home/"},
        {"C:/home/anna", "CWD /home/anna2", Moved("C:/home/anna2/"), "C:/home/anna2/"},
        {"C:/home/anna", "CWD /other", Moved("C:/other/"), "C:/other/"},
        {"C:/home/anna", "CWD D:/", Moved("D:/"), "D:/"},
        {"C:/home/anna", "CWD C:/VIRTUAL", Moved("C:/VIRTUAL/"), "C:/VIRTUAL/"},
        {"C:/home/anna", "CWD /VIRTUAL/sub", Moved("C:/VIRTUAL/sub/"), "C:/VIRTUAL/sub/"},
        // The root of C in any spelling, and directories that do not exist.
        {"C:/home/anna", "CWD C:\\", NoPermission, home},
        {"C:/home/anna", "CWD c:/", NoPermission, home},
        {"C:/home/anna", "CWD /", NoPermission, home},
        {"C:/home", "CWD ..", NoPermission, "C:/home/"},
        {"C:/home", "CDUP", NoPermission, "C:/home/"},
        {"C:/home/anna", "CWD /VIRTUALX", NotFound, home},
        {"C:/home/anna", "CWD /missing", NotFound, home},
        {"C:/home/anna", "CWD E:/", NotFound, home},
    };
    for (const auto &c : cases)
        ExpectCwd(client, c);
}

// Logging in places the session at C:/ without a CWD, which is why PWD can show a directory that
// CWD refuses to enter.
TEST_F(AccessPolicyTest, HomeAtTheRootOfCStartsThereAndStillCannotChangeBackToIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &client = LoggedInClient("root", "pw");
    EXPECT_EQ(client.Command("PWD"), "257 \"C:/\" is current directory.");
    const TCwdCase cases[] = {
        {"C:/home", "CWD /home/bob", Moved("C:/home/bob/"), "C:/home/bob/"},
        {"C:/home", "CWD /VIRTUAL", Moved("C:/VIRTUAL/"), "C:/VIRTUAL/"},
        {"C:/home", "CWD ..", NoPermission, "C:/home/"},
        {"C:/home", "CWD C:/", NoPermission, "C:/home/"},
        {"C:/home", "CWD D:/", NoPermission, "C:/home/"},
    };
    for (const auto &c : cases)
        ExpectCwd(client, c);
}

// Refusals come in each command's own wording: 501 for STOR and STOU, 500 for APPE and RETR, 451
// for LIST and NLST. Clients see these texts, so a change to one shows here.
TEST_F(AccessPolicyTest, TransferRefusalsReachTheClientWithTheirReplies)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct
    {
        const char *user;
        const char *password;
        const char *command;
        const char *reply;
    } const cases[] = {
        // No right to write, inside the home.
        {"bob", "Hunter2", "STOR f.txt", "501 Permission Denied"},
        {"bob", "Hunter2", "APPE f.txt", "500 Cannot APPE."},
        {"bob", "Hunter2", "STOU", "501 Permission Denied"},
        // Every right, outside the home.
        {"anna", "secret", "STOR ../bob/f.txt", "501 Permission Denied"},
        {"anna", "secret", "STOR /home/anna2/f.txt", "501 Permission Denied"},
        {"anna", "secret", "APPE /other/f.txt", "500 Cannot APPE."},
        {"anna", "secret", "RETR ../bob/f.txt", "500 Cannot RETR."},
        {"anna", "secret", "RETR /etc/passwd", "500 Cannot RETR."},
        {"anna", "secret", "LIST ..", "451 Failed: Permission denied."},
        {"anna", "secret", "LIST ../anna*", "451 Failed: Permission denied."},
        {"anna", "secret", "NLST /home/bob/", "451 Failed: Permission denied."},
        {"anna", "secret", "NLST d:/", "451 Failed: Permission denied."},
    };
    for (const auto &c : cases) {
        TFtpTestClient &client = LoggedInClient(c.user, c.password);
        // Drops the lines of the log-in, so the reply line looked for below comes from the command
        // under test.
        Host->EventsList.Clear();
        EXPECT_EQ(client.Command(c.command), c.reply) << c.user << ": " << c.command;
        EXPECT_TRUE(HasLine("> 127.0.0.1 " + QByteArray(c.reply))) << c.command;
    }
    // The reply alone would not show whether a file had been created before the refusal. These are
    // targets that the STOR rows name.
    EXPECT_FALSE(QFileInfo::exists(DriveC + "/home/bob/f.txt"));
    EXPECT_FALSE(QFileInfo::exists(DriveC + "/home/anna2/f.txt"));
}

// The checks a transfer or file command makes, raised through the engine's own slots, as the
// commands will raise them.
enum class TCheck { Put, Dele, Rmd, RnFr, RnTo, Mkd, Get, Size, Mdtm };

// Ties a check to the slot that raises it and the right it needs. A pointer to member lets the
// table name a slot before a server exists. Renaming needs the write right and removing a folder
// the delete right; reading needs none but is still subject to confinement.
struct TCheckInfo
{
    TCheck Check;
    const char *Name;
    TFtpSrvValidateXferEvent TFtpServer::*Slot; // nullptr for Mkd
    char Right;                                 // 'W', 'D', 'M' or 0 for none
};

// Keep the order of the rows: tests take Checks[0] as Put and Checks[6] as Get.
const TCheckInfo Checks[] = {
    {TCheck::Put, "Put", &TFtpServer::OnValidatePut, 'W'},
    {TCheck::Dele, "Dele", &TFtpServer::OnValidateDele, 'D'},
    {TCheck::Rmd, "Rmd", &TFtpServer::OnValidateRmd, 'D'},
    {TCheck::RnFr, "RnFr", &TFtpServer::OnValidateRnFr, 'W'},
    {TCheck::RnTo, "RnTo", &TFtpServer::OnValidateRnTo, 'W'},
    {TCheck::Mkd, "Mkd", nullptr, 'M'},
    {TCheck::Get, "Get", &TFtpServer::OnValidateGet, 0},
    {TCheck::Size, "Size", &TFtpServer::OnValidateSize, 0},
    {TCheck::Mdtm, "Mdtm", &TFtpServer::OnValidateMdtm, 0},
};

// Raises one check as the engine would and returns the verdict. Making a directory has an event
// with different parameters, so it takes the first branch. The path is in the engine's form, with
// backslashes.
bool Ask(TFtpServer *server, const TCheckInfo &check, TFtpCtrlSocket *client,
         const QByteArray &path)
{
    // Starts as true, so a refusal has to come from the handler; one that does nothing counts as
    // consent.
    bool allowed = true;
    if (!check.Slot) {
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(server->OnMakeDirectory);
        server->OnMakeDirectory(server, client, path, allowed);
        return allowed;
    }
    const auto &slot = server->*check.Slot;
    EXPECT_TRUE(slot) << check.Name;
    // The slot gets a copy it could alter; the comparison after the call shows that judging a path
    // does not rewrite it.
    TFtpString filePath = path;
    slot(server, client, filePath, allowed);
    EXPECT_EQ(filePath, path) << check.Name << " changed the path";
    return allowed;
}

// Each account asks about a file in its own home, so confinement has no say and the rights alone
// decide. Write=2 grants nothing, 0x1 and $1 count as one, and a missing key counts as no right.
TEST_F(AccessPolicyTest, RightsGrantOnlyWhenTheyReadExactlyOne)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    struct
    {
        const char *user;
        const char *password;
        bool write, del, mkDir;
    } const accounts[] = {
        {"anna", "secret", true, true, true}, {"bob", "Hunter2", false, false, false},
        {"dora", "pw", true, false, false},   {"two", "pw", false, false, false},
        {"hex", "pw", true, true, true},      {"bare", "pw", false, false, false},
    };
    for (const auto &a : accounts) {
        TFtpCtrlSocket *client = LogIn(a.user, a.password);
        // The loop below reads HomeDir through this pointer, so a null has to stop the test here.
        ASSERT_NE(client, nullptr);
        for (const auto &check : Checks) {
            // Picks the column that matches the right. Get, Size and Mdtm fall through to true,
            // even for bob, who has no rights.
            const bool expected = check.Right == 'W'   ? a.write
                                  : check.Right == 'D' ? a.del
                                  : check.Right == 'M' ? a.mkDir
                                                       : true;
            EXPECT_EQ(Ask(Host->FtpServer1, check, client, client->HomeDir + "f.txt"), expected)
                << "user: " << a.user << "  check: " << check.Name;
        }
    }
}

// Confinement is off so that C:\other is open to everyone and the write right alone decides. The
// log-in order anna, bob, bob, anna would expose a verdict taken from the first or the latest
// session.
TEST_F(AccessPolicyTest, EachClientIsJudgedByItsOwnAccountAtThatMoment)
{
    ASSERT_NO_FATAL_FAILURE(Start("ConfineToHome=0\n"));
    TFtpServer *server = Host->FtpServer1;
    const TCheckInfo &put = Checks[0];
    // Logged in in either order, only the account with Write 1 may upload.
    TFtpCtrlSocket *anna1 = LogIn("anna", "secret");
    TFtpCtrlSocket *bob1 = LogIn("bob", "Hunter2");
    TFtpCtrlSocket *bob2 = LogIn("bob", "Hunter2");
    TFtpCtrlSocket *anna2 = LogIn("anna", "secret");
    for (TFtpCtrlSocket *client : {anna1, bob1, bob2, anna2})
        EXPECT_EQ(Ask(server, put, client, "C:\\other\\f.txt"), client->UserName == "anna")
            << client->UserName.constData();

    // A right changed by the editor applies to the next check.
    TUserStore(SettingsPath()).SetPermission("anna", "Write", false);
    // anna1 logged in while Write was still 1, so this refusal proves that the right is not
    // remembered from the log-in. Below, bob1 gains the right in the same way without logging in
    // again.
    EXPECT_FALSE(Ask(server, put, anna1, "C:\\other\\f.txt"));
    TUserStore(SettingsPath()).SetPermission("bob", "Write", true);
    EXPECT_TRUE(Ask(server, put, bob1, "C:\\other\\f.txt"));
}

TEST_F(AccessPolicyTest, ErasedAccountLosesItsRightsButKeepsReading)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpTestClient &session = LoggedInClient("anna", "secret");
    TFtpCtrlSocket *client = LastServerClient();
    TUserStore(SettingsPath()).EraseUser("anna");
    // With the section gone, the checks that need a right are refused, while Get, Size and Mdtm
    // still pass inside the home the session started with.
    for (const auto &check : Checks)
        EXPECT_EQ(Ask(Host->FtpServer1, check, client, "C:\\home\\anna\\f.txt"), check.Right == 0)
            << check.Name;
    TFtpString listed = "sub\\";
    // A refused listing is reported by an exception, so the absence of one means it is allowed.
    EXPECT_NO_THROW(Host->FtpServer1->OnBuildDirectory(Host->FtpServer1, client, listed, true));
    EXPECT_EQ(session.Command("CWD sub"), Moved("C:/home/anna/sub/"));
}

// Covers the same boundary as the CWD tests, but for the checks behind transfers and file
// commands, where the path names a file and arrives with backslashes.
TEST_F(AccessPolicyTest, ConfinementRefusesEveryCheckOutsideTheHome)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpCtrlSocket *anna = LogIn("anna", "secret");
    TFtpCtrlSocket *root = LogIn("root", "pw");
    struct
    {
        const char *path;
        // Inside means the home itself or something after a separator. C:\home\anna and
        // C:\home\anna\*.txt count, while C:\home\anna2 and C:\home\anna* merely begin with the
        // same letters.
        bool insideAnna;
    } const paths[] = {
        {"C:\\home\\anna\\f.txt", true},
        {"C:\\home\\anna\\sub\\f.txt", true},
        {"c:\\home\\anna\\f.txt", true},
        {"C:\\home\\anna", true},
        {"C:\\home\\anna\\*.txt", true},
        {"C:\\home\\anna2\\f.txt", false},
        {"C:\\home\\ANNA\\f.txt", false},
        {"C:\\home\\anna*", false},
        {"C:\\home\\f.txt", false},
        {"C:\\other\\f.txt", false},
        {"C:\\f.txt", false},
        {"D:\\f.txt", false},
        {"C:\\VIRTUAL\\TEST", false},
        {"\\\\server\\share\\f.txt", false},
    };
    // The setting changes under sessions that are already logged in. Once confinement is off,
    // every path in the table is allowed, drive D and the \\server form included.
    for (const bool confined : {true, false}) {
        SetSetting("FtpServer", "ConfineToHome", confined ? "1" : "0");
        for (const auto &p : paths) {
            for (const auto &check : Checks) {
                // anna holds every right, so only the tree decides for her.
                EXPECT_EQ(Ask(Host->FtpServer1, check, anna, p.path), !confined || p.insideAnna)
                    << "confined: " << confined << "  path: " << p.path
                    << "  check: " << check.Name;
            }
        }
        // Home C:\ holds the whole drive, the virtual tree included, and nothing of D.
        const TCheckInfo &get = Checks[6];
        // Get needs no right, which matters because root holds the write right alone; any other
        // verdict here can come just from the tree.
        EXPECT_TRUE(Ask(Host->FtpServer1, get, root, "C:\\VIRTUAL\\TEST"));
        EXPECT_TRUE(Ask(Host->FtpServer1, get, root, "C:\\home\\bob\\f.txt"));
        EXPECT_EQ(Ask(Host->FtpServer1, get, root, "D:\\f.txt"), !confined);
    }
}

TEST_F(AccessPolicyTest, ListingsOutsideTheHomeAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    TFtpServer *server = Host->FtpServer1;
    TFtpTestClient &session = LoggedInClient("anna", "secret");
    TFtpCtrlSocket *client = LastServerClient();
    // The relative rows count from sub, so they mean nothing if this fails. From there "..\" is
    // the home and is allowed, while "..\.." is C:\home and is not.
    ASSERT_EQ(session.Command("CWD sub"), Moved("C:/home/anna/sub/"));
    struct
    {
        const char *parameter; // as the engine passes it: slashes already turned
        // Dots are worked out before the comparison: \home\anna\..\bob begins with the home's own
        // text but ends in bob's folder, and is refused.
        bool allowed;
    } const cases[] = {
        {"", true},
        {"*.*", true},
        {"*", true},
        {"f.txt", true},
        {"..\\", true},
        {"..", true},
        {"..\\sub\\*.txt", true},
        {"\\home\\anna\\", true},
        {"c:\\home\\anna\\sub", true},
        {"..\\..", false},
        {"..\\..\\", false},
        {"..\\..\\anna2\\", false},
        {"..\\..\\anna*", false},
        {"\\home\\anna2\\*.*", false},
        {"\\home\\*", false},
        {"\\home\\anna\\..\\bob", false},
        {"\\", false},
        {"C:\\", false},
        {"D:\\", false},
        {"\\VIRTUAL\\", false},
    };
    for (const bool confined : {true, false}) {
        SetSetting("FtpServer", "ConfineToHome", confined ? "1" : "0");
        for (const auto &c : cases) {
            for (const bool detailed : {true, false}) {
                TFtpString parameter = c.parameter;
                bool refused = false;
                try {
                    // This event has no verdict argument. A refusal arrives as an exception, which
                    // the catch turns into a flag.
                    server->OnBuildDirectory(server, client, parameter, detailed);
                } catch (const std::exception &error) {
                    refused = true;
                    EXPECT_STREQ(error.what(), "Permission denied");
                }
                // Without confinement nothing in the table is refused, not even the root of C,
                // which CWD would still turn down. The result must be the same for both values of
                // detailed.
                EXPECT_EQ(refused, confined && !c.allowed)
                    << "confined: " << confined << "  parameter: " << c.parameter;
                EXPECT_EQ(parameter, c.parameter);
            }
        }
    }
}

} // namespace
