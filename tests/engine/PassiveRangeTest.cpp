/*
 * Asks for passive ports over loopback control connections and checks which port each reply
 * announces: one from a configured range, one from the system's range, or none once the range is
 * used up. Range limits and address are set on Server before the PASV they are meant to affect.
 * Three of the tests then connect to the announced port before sending RETR, so a file that
 * arrives whole shows that the reply named the port that listens.
 */
#include "TransferFixture.h"

#include "EphemeralPorts.h"

#include <set>

namespace {

using PassiveRangeTest = TransferFixture;

// The first port of a run of free loopback ports outside the system's ephemeral range, so no
// connection of another test takes one meanwhile; 0 when none is found.
quint16 FreeRun(quint16 length)
{
    // The step is longer than the run of 3 asked for below, so candidates don't overlap: 20000 to
    // 20002, then 20097 to 20099. Each probe closes at the end of its pass, which leaves the run
    // unbound on return.
    for (quint16 first = 20000; first < 30000; first += 97) {
        bool free = true;
        for (quint16 port = first; free && port < first + length; ++port) {
            QTcpServer probe;
            free = probe.listen(QHostAddress::Any, port);
        }
        if (free)
            return first;
    }
    return 0;
}

} // namespace

TEST_F(PassiveRangeTest, PortsComeFromTheRangeInNoOrder)
{
    Server->PassivePortFirst = 50000;
    Server->PassivePortLast = 50999;
    std::vector<quint16> ports;
    for (int i = 0; i < 50; ++i) {
        const quint16 port = Pasv(*Control);
        ASSERT_GE(port, 50000);
        ASSERT_LE(port, 50999);
        ports.push_back(port);
    }
    // Counting up or down through the range would give 49 steps for 50 ports. Random picks from
    // 1000 ports give about 49 * 2 / 1000, or 0.1, so the limit of 10 leaves wide room for chance.
    int steps = 0;
    for (size_t i = 1; i < ports.size(); ++i) {
        if (ports[i] == ports[i - 1] + 1 || ports[i] == ports[i - 1] - 1)
            ++steps;
    }
    EXPECT_LT(steps, 10);
    EXPECT_GT(std::set<quint16>(ports.begin(), ports.end()).size(), 30u);
    // The last port announced is the one that serves.
    WriteFile("f.bin", Bytes(500));
    auto data = ConnectTo(ports.back());
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(500));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

TEST_F(PassiveRangeTest, WithoutARangePortsComeFromTheSystemsOwnRange)
{
    const TEphemeralPorts &system = TEphemeralPorts::System();
    std::set<quint16> ports;
    for (int i = 0; i < 20; ++i) {
        const quint16 port = Pasv(*Control);
        ASSERT_TRUE(system.Range.Contains(port)) << port;
        ASSERT_FALSE(system.IsReserved(port)) << port;
        ports.insert(port);
    }
    EXPECT_GT(ports.size(), 10u);
    WriteFile("f.bin", Bytes(300));
    // The set is sorted by value and no longer tells which port came last, so a fresh PASV
    // supplies the port to connect to.
    const quint16 last = Pasv(*Control);
    auto data = ConnectTo(last);
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(300));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}

TEST_F(PassiveRangeTest, MoreListenersThanPortsGetTheFailureReplyUntilOneEnds)
{
    const quint16 first = FreeRun(3);
    ASSERT_NE(first, 0);
    Server->PassivePortFirst = first;
    Server->PassivePortLast = first + 2;
    std::vector<std::unique_ptr<TFtpTestClient>> others;
    // Control and two others use up the three ports, so the third of the others is the one that
    // must fail.
    std::set<quint16> taken = {Pasv(*Control)};
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<TFtpTestClient>());
        ASSERT_NO_FATAL_FAILURE(LogIn(*others.back()));
    }
    taken.insert(Pasv(*others[0]));
    taken.insert(Pasv(*others[1]));
    EXPECT_EQ(taken, (std::set<quint16>{first, quint16(first + 1), quint16(first + 2)}));
    EXPECT_EQ(others[2]->Command("PASV"), "500 PASV exception: 'No free passive port'.");

    // A listener that gives way to PORT frees its port for the next PASV.
    ASSERT_NO_FATAL_FAILURE(OpenActive());
    // Only the port Control gave up is free here, and it is one of the three in taken.
    const quint16 again = Pasv(*others[2]);
    EXPECT_TRUE(taken.count(again)) << again;
    // A client that leaves frees its port too.
    EXPECT_EQ(others[0]->Command("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(others[0]->WaitClosed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return Server->ClientCount() == 3; }, 5000));
    EXPECT_NE(Pasv(*Control), 0);
}

TEST_F(PassiveRangeTest, TheAnnouncedAddressReplacesTheLocalOne)
{
    Server->PassiveAddress = "203.0.113.7";
    const QByteArray reply = Control->Command("PASV");
    EXPECT_TRUE(reply.startsWith("227 Entering Passive Mode (203,0,113,7,")) << reply.toStdString();
    // The listener still takes the client's connection on the port announced.
    const QList<QByteArray> numbers = reply.mid(reply.indexOf('(') + 1).chopped(2).split(',');
    ASSERT_EQ(numbers.size(), 6);
    WriteFile("f.bin", Bytes(200));
    // The port comes as high and low byte: 195,80 would be 195 * 256 + 80 = 50000.
    auto data = ConnectTo(quint16(numbers[4].toUInt() * 256 + numbers[5].toUInt()));
    EXPECT_EQ(Control->Command("RETR f.bin"), "150 Opening data connection for f.bin.");
    EXPECT_EQ(ReadUntilClosed(*data), Bytes(200));
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
}
