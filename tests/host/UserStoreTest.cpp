/*
 * Checks the account store one operation at a time: a test writes settings text, calls FStore and
 * compares the answer or the exact bytes of the file. Tables cover the listing of headers, the
 * log-in check and the rules for names, passwords and homes; the other tests follow writes,
 * including ones that must fail and leave the file as it was. Digests computed elsewhere check
 * log-ins apart from the store's own hashing. Where the store hashes a password itself, the salt
 * is random, so the test reads the digest back and builds the expected file around it.
 */
#include "UserStore.h"
#include "FileSizeLimit.h"
#include "IniFile.h"
#include "SettingsFileFixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

namespace {

// PBKDF2-HMAC-SHA256 of "secret" with salt 00112233445566778899aabbccddeeff, computed once with
// Python's hashlib.pbkdf2_hmac, independently of the code under test.
const QByteArray Salt = "00112233445566778899aabbccddeeff";
// The three keys share password and salt and differ in the iteration count alone: 10000, 1 and
// 1000001.
const QByteArray SecretKey10000 =
    "59171411b5aeefff64a9d8b33b2b4fee2d5ba877e0d31e8e9466b67850a35d51";
const QByteArray SecretKey1 = "ccda70dab6620286ea656771430bc4675ab2ecc776847e66d66950d5b511ec49";
// A correct key for its count, so when the log-in is refused the cause can only be the count being
// too high.
const QByteArray SecretKey1000001 =
    "5c051723ef750403148b05849c8273ee352976ae9c5fd7838fd7f13f0bfcb95b";
// The stored form is count:salt:key, with the 16-byte salt as 32 hex digits and the 32-byte key as
// 64.
const QByteArray SecretDigest = "10000:" + Salt + ":" + SecretKey10000;

class UserStoreTest : public TSettingsFileFixture
{
protected:
    // Reads the file directly, past the store, and gives a marker when the key is absent.
    QByteArray Digest(const QByteArray &name) const
    {
        return TIniFile(Path()).ReadString(name, "PasswordDigest", "<none>");
    }

    // Has to name the same file as Path(), since the tests write through one and read through the
    // other.
    TUserStore FStore{FDir.filePath("MyServerSettings.ini")};
};

TEST_F(UserStoreTest, ListUsersHeaderRule)
{
    // Blanks around the line are dropped, it must then start with [, and the name ends at the
    // first ], so "[a]b" and "[a]]" both give "a". A name holding "FtpServer" in exact case is
    // left out, while "ftpserver" is listed.
    struct
    {
        const char *line;
        QList<QByteArray> listed;
    } const cases[] = {
        {"[alice]", {"alice"}},
        {"  [bob]  ", {"bob"}},
        {"\t[tab]\r", {"tab"}},
        {"[x]", {"x"}},
        {"[]", {}},
        {"[FtpServer]", {}},
        {"[myFtpServerX]", {}},
        {"[ftpserver]", {"ftpserver"}},
        {"x=]", {}},
        {"k=[v]", {}},
        {"[a]b", {"a"}},
        {"[a]]", {"a"}},
        {"[unclosed", {}},
        {"][x]", {}},
        {"; [commented]", {}},
    };
    for (auto const &c : cases) {
        WriteFile(QByteArray(c.line) + "\nHomeDir=C:\\x\n");
        EXPECT_EQ(FStore.ListUsers(), c.listed) << "line: \"" << c.line << "\"";
    }
}

TEST_F(UserStoreTest, ListUsersKeepsFileOrderAndDuplicates)
{
    // No file exists yet, and that counts as no accounts, not as an error.
    EXPECT_TRUE(FStore.ListUsers().isEmpty());
    // Lines ending in CR LF are read like those ending in LF. "zed" and "ZED" are one account to
    // the lookups but two headers here, and the list gives both as spelled.
    WriteFile("[FtpServer]\r\nPort=21\r\n[zed]\r\n[alice]\r\nHomeDir=a\r\n[ZED]\r\nWrite=1\r\n");
    EXPECT_EQ(FStore.ListUsers(), (QList<QByteArray>{"zed", "alice", "ZED"}));
}

TEST_F(UserStoreTest, AccountsLoadAsStored)
{
    WriteFile("[FtpServer]\nPort=21\n\n"
              "[homeonly]\nHomeDir=C:\\Temp\n\n"
              "[nohome]\nWrite=1\n\n"
              "[bare]\n\n"
              "[perms]\nHomeDir=C:\\p\nWrite=2\nDelete=0x1\nMkDir=abc\n\n"
              "[emptypass]\nPassword=\n");

    auto const homeOnly = FStore.LoadUser("homeonly");
    ASSERT_TRUE(homeOnly);
    EXPECT_EQ(homeOnly->HomeDir, "C:\\Temp");
    EXPECT_FALSE(homeOnly->HasPassword);

    auto const noHome = FStore.LoadUser("nohome");
    ASSERT_TRUE(noHome);
    // A missing HomeDir reads as "0", which the home rule refuses, so it cannot pass for a real
    // folder.
    EXPECT_EQ(noHome->HomeDir, "0");
    EXPECT_EQ(noHome->Write, 1);

    // The lookup ignores case, and Name carries the spelling asked for, not the one in the header.
    auto const perms = FStore.LoadUser("PERMS");
    ASSERT_TRUE(perms);
    EXPECT_EQ(perms->Name, "PERMS");
    // Numbers come back as stored, not reduced to 0 or 1: 2 stays 2, 0x1 is read as hexadecimal 1,
    // and text that is no number gives 0.
    EXPECT_EQ(perms->Write, 2);
    EXPECT_EQ(perms->Delete, 1);
    EXPECT_EQ(perms->MkDir, 0);
    EXPECT_EQ(FStore.ReadPermission("perms", "Write"), 2);
    EXPECT_EQ(FStore.ReadPermission("perms", "Delete"), 1);
    EXPECT_EQ(FStore.ReadPermission("perms", "MkDir"), 0);

    // An empty password is none: it can never log in.
    auto const emptyPass = FStore.LoadUser("emptypass");
    ASSERT_TRUE(emptyPass);
    EXPECT_FALSE(emptyPass->HasPassword);

    // A header with no key is listed but is no account.
    EXPECT_TRUE(FStore.ListUsers().contains("bare"));
    EXPECT_FALSE(FStore.UserExists("bare"));
    EXPECT_FALSE(FStore.LoadUser("bare"));

    // An unknown name and an empty one act alike: no account, and no right to anything.
    for (auto const *name : {"unknown", ""}) {
        EXPECT_FALSE(FStore.UserExists(name)) << name;
        EXPECT_FALSE(FStore.LoadUser(name)) << name;
        EXPECT_EQ(FStore.ReadPermission(name, "Write"), 0) << name;
    }
}

TEST_F(UserStoreTest, CheckPassword)
{
    // Most malformed digests differ from a right one in one point, so a refusal has one cause:
    // "short" lacks the last byte of the key (62 of 64 digits), "signed" has a plus before the
    // count, and "nothex" ends its salt in g.
    WriteFile("[FtpServer]\nPort=21\n"
              "[digest]\nPasswordDigest=" +
              SecretDigest +
              "\n"
              "[upperhex]\nPasswordDigest=10000:" +
              Salt.toUpper() + ":" + SecretKey10000.toUpper() +
              "\n"
              "[onepass]\nPasswordDigest=1:" +
              Salt + ":" + SecretKey1 +
              "\n"
              "[overcap]\nPasswordDigest=1000001:" +
              Salt + ":" + SecretKey1000001 +
              "\n"
              "[both]\nPasswordDigest=" +
              SecretDigest +
              "\nPassword=other\n"
              "[legacy]\nPassword=Secret\n"
              "[legacyempty]\nPassword=\n"
              "[homeonly]\nHomeDir=C:\\x\n"
              "[bare]\n"
              "[short]\nPasswordDigest=10000:" +
              Salt + ":" + SecretKey10000.left(62) +
              "\n"
              "[zerocount]\nPasswordDigest=0:" +
              Salt + ":" + SecretKey10000 +
              "\n"
              "[signed]\nPasswordDigest=+10000:" +
              Salt + ":" + SecretKey10000 +
              "\n"
              "[nothex]\nPasswordDigest=10000:" +
              Salt.left(31) + "g:" + SecretKey10000 +
              "\n"
              "[fourfields]\nPasswordDigest=" +
              SecretDigest +
              ":00\n"
              "[twofields]\nPasswordDigest=10000:" +
              Salt +
              "\n"
              "[emptydigest]\nPasswordDigest=\nPassword=secret\n"
              "[myFtpServerX]\nPassword=hidden\n");
    // User names match in any case, passwords only exactly. A digest outranks a clear password
    // beside it, so "other" fails for "both", and even an empty digest shuts out the clear
    // password of "emptydigest". An account without a password accepts neither the empty text nor
    // "0". "myFtpServerX" can log in although ListUsers leaves it out.
    struct
    {
        const char *name;
        const char *offered;
        bool accepted;
    } const cases[] = {
        {"digest", "secret", true},
        {"DIGEST", "secret", true},
        {"digest", "Secret", false},
        {"digest", " secret", false},
        {"digest", "", false},
        {"upperhex", "secret", true},
        {"onepass", "secret", true},
        {"overcap", "secret", false},
        {"both", "secret", true},
        {"both", "other", false},
        {"legacy", "Secret", true},
        {"legacy", "secret", false},
        {"legacy", "Secret ", false},
        {"legacy", "", false},
        {"legacyempty", "", false},
        {"legacyempty", "x", false},
        {"homeonly", "", false},
        {"homeonly", "0", false},
        {"bare", "", false},
        {"FtpServer", "", false},
        {"unknown", "secret", false},
        {"", "", false},
        {"short", "secret", false},
        {"zerocount", "secret", false},
        {"signed", "secret", false},
        {"nothex", "secret", false},
        {"fourfields", "secret", false},
        {"twofields", "secret", false},
        {"emptydigest", "secret", false},
        {"myFtpServerX", "hidden", true},
    };
    for (auto const &c : cases) {
        EXPECT_EQ(FStore.CheckPassword(c.name, c.offered), c.accepted)
            << "user \"" << c.name << "\", password \"" << c.offered << "\"";
    }
}

TEST_F(UserStoreTest, SetPasswordStoresAFreshDigestAndDropsTheClearPassword)
{
    WriteFile("[alice]\nPassword=old\nHomeDir=C:\\a\n");
    FStore.SetPassword("alice", "new");

    // Anchored at both ends, so the digest must have exactly this form: 10000 iterations, then
    // salt and key in lower-case hex.
    QRegularExpression const format("^10000:[0-9a-f]{32}:[0-9a-f]{64}$");
    auto const first = Digest("alice");
    EXPECT_TRUE(format.match(QString::fromLatin1(first)).hasMatch()) << first.toStdString();
    // The clear password must go in the same change; the digest is added after the keys already
    // there.
    EXPECT_EQ(ReadFile(), "[alice]\nHomeDir=C:\\a\nPasswordDigest=" + first + "\n");
    EXPECT_TRUE(FStore.CheckPassword("alice", "new"));
    EXPECT_FALSE(FStore.CheckPassword("alice", "old"));

    FStore.SetPassword("alice", "new");
    auto const second = Digest("alice");
    // Field 1 is the salt. Comparing it apart from the whole digest shows that the difference
    // comes from a new salt.
    EXPECT_NE(second.split(':')[1], first.split(':')[1]) << "the salt was not drawn afresh";
    EXPECT_NE(second, first);
    EXPECT_TRUE(FStore.CheckPassword("alice", "new"));
}

TEST_F(UserStoreTest, SaveUserWritesEveryKeyInOrderAndKeepsThePasswordWhenNoneIsGiven)
{
    FStore.SaveUser("alice", "C:\\alice", true, false, true, QByteArray("pw"));
    auto const digest = Digest("alice");
    // In a new section the keys come in this fixed order, with the password first.
    EXPECT_EQ(ReadFile(), "[alice]\nPasswordDigest=" + digest +
                              "\nHomeDir=C:\\alice\nWrite=1\nDelete=0\nMkDir=1\n");

    // nullopt means "leave the password alone", so the digest stays byte for byte. The values
    // change in place, and the header keeps the spelling "alice" although the call says "ALICE".
    FStore.SaveUser("ALICE", "C:\\elsewhere", false, true, false, std::nullopt);
    EXPECT_EQ(ReadFile(), "[alice]\nPasswordDigest=" + digest +
                              "\nHomeDir=C:\\elsewhere\nWrite=0\nDelete=1\nMkDir=0\n");
    EXPECT_TRUE(FStore.CheckPassword("alice", "pw"));
}

TEST_F(UserStoreTest, WritesUnderAnotherCaseKeepTheHeaderSpelling)
{
    WriteFile("[FtpServer]\nPort=21\n\n[Alice]\nHomeDir=C:\\a\n\n[bob]\nWrite=0\n");
    FStore.SetHomeDir("ALICE", "C:\\b");
    FStore.SetPermission("aLiCe", "Write", true);
    // HomeDir is changed where it stands, and the new Write goes after the last key of Alice's
    // section, before the blank line that parts it from bob's.
    EXPECT_EQ(ReadFile(),
              "[FtpServer]\nPort=21\n\n[Alice]\nHomeDir=C:\\b\nWrite=1\n\n[bob]\nWrite=0\n");
    EXPECT_EQ(FStore.ListUsers(), (QList<QByteArray>{"Alice", "bob"}));
}

TEST_F(UserStoreTest, ChangesByHandAreSeenAtOnce)
{
    FStore.SaveUser("alice", "C:\\a", false, false, false, QByteArray("pw"));
    EXPECT_EQ(FStore.ReadPermission("alice", "Write"), 0);
    // The store has already read the file once, so a value kept in memory from that read would
    // show up as a stale answer below.
    WriteFile(ReadFile().replace("Write=0", "Write=1").replace("HomeDir=C:\\a", "HomeDir=C:\\z"));
    EXPECT_EQ(FStore.ReadPermission("alice", "Write"), 1);
    EXPECT_EQ(FStore.LoadUser("alice")->HomeDir, "C:\\z");
}

TEST_F(UserStoreTest, EraseUser)
{
    QByteArray const original =
        "[FtpServer]\nPort=21\n\n[alice]\nHomeDir=C:\\a\n\n[bob]\nWrite=1\n";
    WriteFile(original);
    // Erasing an unknown or an empty name does nothing and throws nothing, and the file keeps its
    // bytes.
    FStore.EraseUser("nobody");
    FStore.EraseUser("");
    EXPECT_EQ(ReadFile(), original);

    FStore.EraseUser("ALICE");
    // The blank line after alice's keys goes with her section, so a single one is left between the
    // other two.
    EXPECT_EQ(ReadFile(), "[FtpServer]\nPort=21\n\n[bob]\nWrite=1\n");
    EXPECT_FALSE(FStore.UserExists("alice"));
}

TEST_F(UserStoreTest, EraseUserRemovesDuplicateSectionsToo)
{
    // The two headers differ in case and name the same account.
    WriteFile("[alice]\nPassword=a\n[bob]\nWrite=1\n[Alice]\nPassword=b\n");
    FStore.EraseUser("alice");
    EXPECT_EQ(ReadFile(), "[bob]\nWrite=1\n");
    // Had only the first section gone, [Alice] would now answer for the name, and its password "b"
    // would let the erased account log in.
    EXPECT_FALSE(FStore.CheckPassword("alice", "b"));
}

TEST_F(UserStoreTest, UnwritableFileReportsTheFullPath)
{
    // The folder "missing" is never made, so no file can be written at this path.
    auto const path = FDir.filePath("missing/MyServerSettings.ini");
    TUserStore store(path);
    try {
        store.SaveUser("alice", "C:\\a", true, true, true, QByteArray("pw"));
        // Reached only if SaveUser returns, which would hide the failed write from the caller.
        ADD_FAILURE() << "no exception";
    } catch (const EIniFileException &e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path.toStdString());
    }
}

TEST_F(UserStoreTest, AFailedSaveUserWritesNothingAtAll)
{
    // This text takes 20 bytes and the limit below allows 100 more, but the digest line alone
    // needs 119: 15 for the key and its equals sign, 103 for the digest and 1 for the line end. A
    // write straight into the file could thus begin and leave a torn account behind.
    QByteArray const original = "[FtpServer]\nPort=21\n";
    WriteFile(original);
    // The outcome is kept in a flag and judged after the block, because a failing check inside it
    // would print while the limit holds.
    bool thrown = false;
    {
        // Nothing may be printed while the limit holds: the test's own output may be a file.
        TFileSizeLimit const limit(original.size() + 100);
        try {
            FStore.SaveUser("alice", "C:\\alice", true, true, true, QByteArray("pw"));
        } catch (const EIniFileException &) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(ReadFile(), original);
    EXPECT_FALSE(FStore.UserExists("alice"));
}

TEST_F(UserStoreTest, FailedSetPasswordLeavesTheClearPasswordInForce)
{
    QByteArray const original = "[alice]\nPassword=old\n";
    WriteFile(original);
    bool thrown = false;
    {
        // The limit is the present size of the file. Dropping "Password=old" frees far less than
        // the digest line needs, so the new content cannot fit.
        TFileSizeLimit const limit(original.size());
        try {
            FStore.SetPassword("alice", "new");
        } catch (const EIniFileException &) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(ReadFile(), original);
    // The old password has to work until the digest is in the file; removing it in a step of its
    // own, before the digest is stored, would lock alice out here.
    EXPECT_TRUE(FStore.CheckPassword("alice", "old"));
}

TEST_F(UserStoreTest, NameRule)
{
    // Two rules guard the server's section: a name may not hold "FtpServer" in exact case
    // anywhere, nor be that word in any case. "myftpserver" breaks neither. The length limit lies
    // between 40 and 41 bytes, and a byte above 0x7f such as 0xe9 is accepted while 0x7f itself is
    // a control character.
    struct
    {
        QByteArray name;
        const char *problem; // nullptr: accepted
    } const cases[] = {
        {"alice", nullptr},
        {"myftpserver", nullptr},
        {"FtpServerless", "it holds \"FtpServer\", so it would not be listed"},
        {"myFtpServer", "it holds \"FtpServer\", so it would not be listed"},
        {"ftpserver", "it is the name of the server's own section"},
        {"FTPSERVER", "it is the name of the server's own section"},
        {"a b", nullptr},
        {"caf\xe9", nullptr},
        {QByteArray(40, 'n'), nullptr},
        {QByteArray(41, 'n'), "it is longer than 40 characters"},
        {"", "the name is empty"},
        {"a]b", "it may not contain [, ], = or control characters"},
        {"x[1", "it may not contain [, ], = or control characters"},
        {"a=b", "it may not contain [, ], = or control characters"},
        {"tab\there", "it may not contain [, ], = or control characters"},
        {"del\x7f", "it may not contain [, ], = or control characters"},
        {";x", "it may not start with ; or a blank, nor end with a blank"},
        {" lead", "it may not start with ; or a blank, nor end with a blank"},
        {"trail ", "it may not start with ; or a blank, nor end with a blank"},
    };
    for (auto const &c : cases) {
        auto const problem = TUserStore::NameProblem(c.name);
        // value_or turns acceptance into a text, so both outcomes go through one comparison and a
        // mismatch prints the reason.
        EXPECT_EQ(problem.value_or("<accepted>"), c.problem ? c.problem : "<accepted>")
            << "name: \"" << c.name.toStdString() << "\"";
    }
}

TEST_F(UserStoreTest, WritesRefuseNamesTheRuleRefusesAndWriteNothing)
{
    QByteArray const original = "[FtpServer]\nPort=21\n";
    WriteFile(original);
    // Five methods that write, each given a name the rule refuses, so a method that skipped the
    // check would show up here by changing the file or by not throwing.
    const std::function<void()> writes[] = {
        [&] { FStore.SetPassword("FtpServer", "pw"); },
        [&] { FStore.SetHomeDir("a=b", "C:\\a"); },
        [&] { FStore.SetPermission(";x", "Write", true); },
        [&] { FStore.SaveUser("ftpSERVER", "C:\\a", true, true, true, std::nullopt); },
        [&] { FStore.AddUser(" lead", "C:\\a", true, true, true, "pw"); },
    };
    for (auto const &write : writes) {
        try {
            write();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &error) {
            // Tests just the common part of the message; the reasons themselves are covered by
            // NameRule.
            EXPECT_TRUE(QByteArray(error.what()).contains("cannot be a user name: "))
                << error.what();
        }
    }
    EXPECT_EQ(ReadFile(), original);
}

TEST_F(UserStoreTest, PasswordRule)
{
    // Blanks inside a password are fine, those at its ends are not. As with names, 40 bytes pass
    // and 41 do not.
    struct
    {
        QByteArray password;
        const char *problem; // nullptr: accepted
    } const cases[] = {
        {"pw", nullptr},
        {"two words", nullptr},
        {QByteArray(40, 'p'), nullptr},
        {"", "the password is empty"},
        {QByteArray(41, 'p'), "the password is longer than 40 characters and could never log in"},
        {" pw", "the password starts or ends with a blank, which a log-in never sends"},
        {"pw\t", "the password starts or ends with a blank, which a log-in never sends"},
    };
    for (auto const &c : cases) {
        auto const problem = TUserStore::PasswordProblem(c.password);
        EXPECT_EQ(problem.value_or("<accepted>"), c.problem ? c.problem : "<accepted>")
            << "password: \"" << c.password.toStdString() << "\"";
    }
}

TEST_F(UserStoreTest, HomeRule)
{
    auto const driveC = QFile::encodeName(FDir.filePath("c"));
    auto const driveD = QFile::encodeName(FDir.filePath("d"));
    // Maps two drives to folders that are not created, so the rule judges the text of a path and
    // not what is on the disk.
    WriteFile("[FtpServer]\nDriveC=" + driveC + "\nDriveD=" + driveD + "\n");
    // A usable home comes back with backslashes and one at the end, the drive letter in the case
    // it was given. A host path below a drive folder is put in drive form, so driveD + "/x"
    // becomes "D:\x\". Paths with "." or ".." are refused and not resolved, even where the result
    // would stay inside the drive.
    struct
    {
        QByteArray home;
        const char *usable; // nullptr: refused
    } const cases[] = {
        {"C:\\", "C:\\"},
        {"C:\\ftp\\alice", "C:\\ftp\\alice\\"},
        {"c:/ftp/alice/", "c:\\ftp\\alice\\"},
        {"D:\\x", "D:\\x\\"},
        {driveD + "/x", "D:\\x\\"},
        {driveC, "C:\\"},
        {"E:\\x", nullptr},
        {"/elsewhere", nullptr},
        {"C:\\ftp\\..\\alice", nullptr},
        {"C:\\ftp\\.", nullptr},
        {"C:\\ftp\\..", nullptr},
        {"C:\\.\\ftp", nullptr},
        {"C:\\ftp\\\\alice", nullptr},
        {driveC + "/ftp/../..", nullptr},
        {driveC + "/./ftp", nullptr},
        {"..", nullptr},
        {"ftp\\alice", nullptr},
        {"C:", nullptr},
        {"C:ftp", nullptr},
        {"0", nullptr},
        {"", nullptr},
        {"\\\\server\\share", nullptr},
        {"C:\\a:b", nullptr},
        {"C:\\a\tb", nullptr},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE("home: \"" + c.home.toStdString() + "\"");
        auto const usable = FStore.UsableHome(c.home);
        EXPECT_EQ(usable.value_or("<refused>"), c.usable ? c.usable : "<refused>");
        auto const problem = FStore.HomeProblem(c.home);
        // The two methods must agree: a reason is given exactly when there is no usable form.
        EXPECT_EQ(problem.has_value(), c.usable == nullptr);
        if (problem) {
            EXPECT_TRUE(problem->startsWith("'" + c.home + "' cannot be a home directory: "))
                << problem->toStdString();
        }
    }
}

TEST_F(UserStoreTest, AnEmptyPasswordRemovesTheStoredOne)
{
    WriteFile("[alice]\nPassword=old\nHomeDir=C:\\a\n[bob]\nWrite=1\n");
    // Removes the clear password as well, not just a digest.
    FStore.SetPassword("alice", "");
    EXPECT_EQ(ReadFile(), "[alice]\nHomeDir=C:\\a\n[bob]\nWrite=1\n");
    FStore.SaveUser("bob", "C:\\b", false, false, false, QByteArray("pw"));
    // An empty password removes the stored one, unlike nullopt, which keeps it.
    FStore.SaveUser("bob", "C:\\b", false, false, false, QByteArray(""));
    // bob had only Write, so that key keeps its place at the top and the others follow it in the
    // order SaveUser writes them.
    EXPECT_EQ(ReadFile(),
              "[alice]\nHomeDir=C:\\a\n[bob]\nWrite=0\nHomeDir=C:\\b\nDelete=0\nMkDir=0\n");
    for (auto const *name : {"alice", "bob"}) {
        EXPECT_FALSE(FStore.LoadUser(name)->HasPassword) << name;
        EXPECT_FALSE(FStore.CheckPassword(name, "")) << name;
    }
}

TEST_F(UserStoreTest, AddUserAndChangeUserJudgeTheAccountAtTheirOwnChange)
{
    EXPECT_TRUE(FStore.AddUser("alice", "C:\\a", true, false, false, "pw"));
    auto const added = ReadFile();
    EXPECT_EQ(added, "[alice]\nPasswordDigest=" + Digest("alice") +
                         "\nHomeDir=C:\\a\nWrite=1\nDelete=0\nMkDir=0\n");
    // The name is taken in any case, so the second add returns false and must leave the first
    // account's bytes alone.
    EXPECT_FALSE(FStore.AddUser("ALICE", "C:\\b", false, false, false, "other"));
    EXPECT_EQ(ReadFile(), added);

    // MkDir, Write and the password are not set in this change, and the file below shows them kept
    // as they were.
    TAccountChange change;
    change.Delete = true;
    change.HomeDir = "C:\\z";
    EXPECT_TRUE(FStore.ChangeUser("alice", change, TMissingAccount::maRefuse));
    EXPECT_EQ(ReadFile(), "[alice]\nPasswordDigest=" + Digest("alice") +
                              "\nHomeDir=C:\\z\nWrite=1\nDelete=1\nMkDir=0\n");
    // With maRefuse a missing account is reported by false and not created; the default, used two
    // lines on, creates it with just the keys that are set.
    EXPECT_FALSE(FStore.ChangeUser("bob", change, TMissingAccount::maRefuse));
    EXPECT_FALSE(FStore.UserExists("bob"));
    EXPECT_TRUE(FStore.ChangeUser("bob", change));
    EXPECT_EQ(ReadFile().count("[bob]\nHomeDir=C:\\z\nDelete=1\n"), 1);
    EXPECT_TRUE(FStore.CheckPassword("alice", "pw"));
}

TEST_F(UserStoreTest, LogInReadsTheFileOnceAndGivesTheAccount)
{
    WriteFile("[alice]\nPasswordDigest=" + SecretDigest + "\nHomeDir=C:\\a\nWrite=1\n");
    // Checks the password and hands back the home and rights in one call, so a caller needs no
    // second lookup. A wrong password, an unknown name and an empty one all give no account.
    auto const account = FStore.Authenticate("ALICE", "secret");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->HomeDir, "C:\\a");
    EXPECT_EQ(account->Write, 1);
    EXPECT_FALSE(FStore.Authenticate("alice", "Secret"));
    EXPECT_FALSE(FStore.Authenticate("nobody", "secret"));
    EXPECT_FALSE(FStore.Authenticate("", ""));
}

} // namespace
