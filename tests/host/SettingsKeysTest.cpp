/*
 * Holds the tables of settings keys to a fixed list and checks how stored values are read back.
 * The reading tests write a small settings file, read it through TServerSettings and look at both
 * the value returned and the lines collected in Reports. A value that cannot be used must give the
 * key's default and one report, however often it is read. Values are read from the file at each
 * use, so the tests change it between reads without making a new settings object.
 */
#include "SettingsKeys.h"
#include "SettingsFileFixture.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

class SettingsKeysTest : public TSettingsFileFixture
{
protected:
    // The path is filled in only after the base class has set up. Settings was built earlier, with
    // FilePath still empty, so the reads depend on this later assignment reaching it.
    void SetUp() override
    {
        TSettingsFileFixture::SetUp();
        FilePath = Path();
    }

    // The text written is a section with this single key, so other keys fall back to their
    // defaults.
    void Store(const QByteArray &key, const QByteArray &value)
    {
        WriteFile("[FtpServer]\n" + key + "=" + value + "\n");
    }

    QString FilePath;
    QList<QByteArray> Reports;
    // Must stay below FilePath and Reports: members are built in the order of their declaration,
    // and this one is given the first and reports into the second.
    TServerSettings Settings{FilePath, [this](const QByteArray &line) { Reports << line; }};
};

TEST_F(SettingsKeysTest, EveryKeyIsListedOnceWithADefaultItsOwnCheckAccepts)
{
    // The keys the server section holds, as its documentation names them.
    const QList<QByteArray> documented = {"Port",
                                          "Autostart",
                                          "PlayingAtStart",
                                          "ShowBalloonInfo",
                                          "StopAnimate",
                                          "DriveC",
                                          "DriveX",
                                          "ConfineToHome",
                                          "RefusedPeerAddress",
                                          "HomeAsRoot",
                                          "ListenIPv6",
                                          "TlsCertificate",
                                          "TlsKey",
                                          "RequireTls",
                                          "TlsSessionReuse",
                                          "LoginFailureDelay",
                                          "MaxLoginFailures",
                                          "BanFailures",
                                          "BanMinutes",
                                          "MaxClientsPerAddress",
                                          "LoginTimeout",
                                          "IdleTimeout",
                                          "DataTimeout",
                                          "PassivePorts",
                                          "PassiveAddress"};
    QList<QByteArray> listed;
    for (const TSettingsKey &key : ServerKeys) {
        listed << key.Name;
        EXPECT_GT(std::strlen(key.Meaning), 0u) << key.Name;
        // DriveX's empty default means "no drive", not a folder.
        if (QByteArray(key.Name) != "DriveX") {
            // The default replaces a value that failed its check, so it has to pass that same
            // check itself.
            EXPECT_FALSE(ValueProblem(key, key.Default)) << key.Name;
        }
    }
    EXPECT_EQ(listed, documented);
    QList<QByteArray> accountKeys;
    for (const TSettingsKey &key : AccountKeys)
        accountKeys << key.Name;
    EXPECT_EQ(accountKeys, (QList<QByteArray>{"PasswordDigest", "Password", "HomeDir", "Write",
                                              "Delete", "MkDir"}));
}

TEST_F(SettingsKeysTest, AnUnusableValueReadsAsTheDefaultAndIsReportedOnce)
{
    // Rows sit at the edges of each rule. 99999999999 does not fit a 32-bit int, BanMinutes starts
    // at 1 where the time limits allow 0, a single port is no range, and the short form 10.1 is
    // not taken as an address. A key present without a value is unusable too, while a missing key
    // is simply the default.
    struct
    {
        TServerKey key;
        const char *stored;
        const char *need;
    } const cases[] = {
        {"LoginTimeout", "-1", "a whole number from 0 to 86400 is needed"},
        {"LoginTimeout", "99999999999", "a whole number from 0 to 86400 is needed"},
        {"IdleTimeout", "ten", "a whole number from 0 to 86400 is needed"},
        {"LoginFailureDelay", "", "a whole number from 0 to 60000 is needed"},
        {"BanMinutes", "0", "a whole number from 1 to 525600 is needed"},
        {"ConfineToHome", "2", "0 or 1 is needed"},
        {"ListenIPv6", "yes", "0 or 1 is needed"},
        {"StopAnimate", "on", "a whole number is needed"},
        {"PassivePorts", "50000-40000", "a range of ports such as 50000-50999 is needed"},
        {"PassivePorts", "1-70000", "a range of ports such as 50000-50999 is needed"},
        {"PassivePorts", "0-10", "a range of ports such as 50000-50999 is needed"},
        {"PassivePorts", "50000", "a range of ports such as 50000-50999 is needed"},
        {"PassiveAddress", "10.0.0.1:21", "an IPv4 address without a port is needed"},
        {"PassiveAddress", "::1", "an IPv4 address without a port is needed"},
        {"PassiveAddress", "10.0.0.256", "an IPv4 address without a port is needed"},
        {"PassiveAddress", "10.1", "an IPv4 address without a port is needed"},
        {"RefusedPeerAddress", "[::1]:21", "an IPv4 or IPv6 address without a port is needed"},
        {"RefusedPeerAddress", "localhost", "an IPv4 or IPv6 address without a port is needed"},
        {"TlsKey", "", "a file name is needed"},
    };
    for (auto const &c : cases) {
        const TSettingsKey &key = *c.key;
        SCOPED_TRACE(std::string(key.Name) + "=" + c.stored);
        Store(key.Name, c.stored);
        // Drops the report of the previous row, so the comparison below sees this row alone.
        Reports.clear();
        // Three reads of the same bad value must leave a single report.
        for (int read = 0; read < 3; ++read) {
            // Numbers, flags and switches are read as int, the other kinds as text; in both cases
            // the result must equal the default in the table.
            if (key.Kind == TValueKind::vkNumber || key.Kind == TValueKind::vkFlag ||
                key.Kind == TValueKind::vkSwitch) {
                EXPECT_EQ(Settings.ReadInt(c.key), QByteArray(key.Default).toInt());
            } else {
                EXPECT_EQ(Settings.ReadText(c.key), key.Default);
            }
        }
        // Tests the first character of the default: an empty one is shown as "(empty)", so that
        // the sentence in the report still makes sense.
        const QByteArray defaultText = *key.Default ? QByteArray(key.Default) : "(empty)";
        EXPECT_EQ(Reports, QList<QByteArray>{"! Setting " + QByteArray(key.Name) + "=" + c.stored +
                                             " cannot be used (" + c.need + "); the default " +
                                             defaultText + " applies"});
    }
}

TEST_F(SettingsKeysTest, UsableValuesAreReadAfreshAtEachUse)
{
    EXPECT_EQ(Settings.ReadInt("LoginTimeout"), 60) << "no file: the default";
    Store("LoginTimeout", "0x10");
    // A 0x prefix is accepted, so 0x10 reads as 16.
    EXPECT_EQ(Settings.ReadInt("LoginTimeout"), 16);
    Store("LoginTimeout", "0");
    EXPECT_EQ(Settings.ReadInt("LoginTimeout"), 0);
    Store("PassivePorts", "50000-50999");
    EXPECT_EQ(Settings.ReadText("PassivePorts"), "50000-50999");
    Store("RefusedPeerAddress", "::1");
    EXPECT_EQ(Settings.ReadText("RefusedPeerAddress"), "::1");
    Store("StopAnimate", "-7");
    // This key accepts whole numbers beyond 0 and 1, and one other than zero, even -7, means on.
    EXPECT_TRUE(Settings.ReadFlag("StopAnimate"));
    // Neither the usable values nor the missing file at the start may cause a report.
    EXPECT_TRUE(Reports.isEmpty());

    // Mended and broken again, the same value is named again.
    Store("BanMinutes", "x");
    Settings.ReadInt("BanMinutes");
    Store("BanMinutes", "5");
    // This read matters beyond its result: it lets the settings see that the value was mended. The
    // same "x" is then reported a second time, which makes the 2 reports below.
    EXPECT_EQ(Settings.ReadInt("BanMinutes"), 5);
    Store("BanMinutes", "x");
    Settings.ReadInt("BanMinutes");
    EXPECT_EQ(Reports.size(), 2);
}

} // namespace
