/*
 * Checks that the host hands the engine its timeouts, passive port range and passive address from
 * the stored settings. The tests change the settings of a running host and then open a client,
 * because a connection is what makes the host apply them. Unusable values are judged by two
 * effects: the engine holds the default, and the events list gains one line for each new bad
 * value.
 */
#include "HostFixture.h"

namespace {

using ConnectionLimitsTest = HostFixture;

// The closing equals sign ends the key, so a longer key with the same beginning is not counted.
int LinesNaming(const QList<QByteArray> &lines, const QByteArray &key)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const QByteArray &line) {
        return line.startsWith("! Setting " + key + "=");
    }));
}

} // namespace

TEST_F(ConnectionLimitsTest, TheEngineGetsTheStoredValuesAtEachConnection)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings()));
    TFtpServer &engine = *Host->FtpServer1;
    EXPECT_EQ(engine.LoginTimeout, 60);
    EXPECT_EQ(engine.IdleTimeout, 900);
    EXPECT_EQ(engine.DataTimeout, 120);
    EXPECT_EQ(engine.PassivePortFirst, 0);
    EXPECT_EQ(engine.PassivePortLast, 0);
    EXPECT_EQ(engine.PassiveAddress, "");

    SetSetting("FtpServer", "LoginTimeout", "5");
    SetSetting("FtpServer", "IdleTimeout", "0");
    SetSetting("FtpServer", "DataTimeout", "7");
    SetSetting("FtpServer", "PassivePorts", "50000-50999");
    SetSetting("FtpServer", "PassiveAddress", "198.51.100.4");
    NewClient();
    EXPECT_EQ(engine.LoginTimeout, 5);
    EXPECT_EQ(engine.IdleTimeout, 0);
    EXPECT_EQ(engine.DataTimeout, 7);
    EXPECT_EQ(engine.PassivePortFirst, 50000);
    EXPECT_EQ(engine.PassivePortLast, 50999);
    EXPECT_EQ(engine.PassiveAddress, "198.51.100.4");
}

TEST_F(ConnectionLimitsTest, UnusableValuesGiveTheDefaultsAndOneLineEach)
{
    ASSERT_NO_FATAL_FAILURE(StartHost(BaseSettings("LoginTimeout=-1\nIdleTimeout=lots\n"
                                                   "DataTimeout=99999999999\n"
                                                   "PassivePorts=50000-40000\n"
                                                   "PassiveAddress=10.0.0.1:21\n")));
    TFtpServer &engine = *Host->FtpServer1;
    // Three connections meet the same five bad values, yet each key has one line below: a repeated
    // bad value adds none.
    for (int i = 0; i < 3; ++i) {
        TFtpTestClient &client = NewClient();
        EXPECT_EQ(client.Command("NOOP"), "200 Ok. Parameter was ''.");
    }
    EXPECT_EQ(engine.LoginTimeout, 60);
    EXPECT_EQ(engine.IdleTimeout, 900);
    EXPECT_EQ(engine.DataTimeout, 120);
    EXPECT_EQ(engine.PassivePortFirst, 0);
    EXPECT_EQ(engine.PassiveAddress, "");
    for (const char *key :
         {"LoginTimeout", "IdleTimeout", "DataTimeout", "PassivePorts", "PassiveAddress"})
        EXPECT_EQ(LinesNaming(Lines(), key), 1) << key;

    for (const char *range : {"1-70000", "0-10", "text", "50000"}) {
        SetSetting("FtpServer", "PassivePorts", range);
        NewClient();
        EXPECT_EQ(engine.PassivePortFirst, 0) << range;
    }
    for (const char *address : {"::1", "10.1", "host.example"}) {
        SetSetting("FtpServer", "PassiveAddress", address);
        NewClient();
        EXPECT_EQ(engine.PassiveAddress, "") << address;
    }
    // One line for 50000-40000 and one for each of the four ranges tried since make 5; the
    // addresses give 1 + 3 = 4.
    EXPECT_EQ(LinesNaming(Lines(), "PassivePorts"), 5);
    EXPECT_EQ(LinesNaming(Lines(), "PassiveAddress"), 4);
    EXPECT_TRUE(engine.Active());
}
