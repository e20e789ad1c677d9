// The socket layer over IPv6 loopback: listeners that take IPv6 only, connections both ways,
// names in their usual text form, and address texts compared by what they name.
#include "AsyncSocketFixture.h"
#include "IPv6Loopback.h"

#include <netinet/in.h>

namespace {

// A blocking connect to [::1]:port; the socket is then non-blocking, as TPeer::Connect leaves it.
TPeer ConnectIPv6(quint16 port)
{
    // The socket starts out blocking so that the result of connect is known when the call returns,
    // without an event loop turn. If socket itself fails, the descriptor is -1 and connect reports
    // that through the same error path.
    TPeer peer(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    if (::connect(peer.Fd(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // errno has to be saved before Close, because closing the descriptor may overwrite it.
        peer.ConnectError = errno;
        peer.Close();
        return peer;
    }
    ::fcntl(peer.Fd(), F_SETFL, ::fcntl(peer.Fd(), F_GETFL) | O_NONBLOCK);
    return peer;
}

// A listener on [::1] that keeps what it accepts.
struct TIPv6Listener
{
    TIPv6Listener()
    {
        Socket.Addr = "::1";
        // The handler captures this, so the listener object must stay where it was constructed.
        // One connection is accepted per notification, and a failed accept stores nothing, which
        // the tests notice when their wait for Accepted runs out.
        Socket.OnSessionAvailable = [this](TCustomAsyncSocket *sender, quint16) {
            const TSocketHandle handle = sender->Accept();
            if (handle != INVALID_SOCKET)
                Accepted.push_back(handle);
        };
        Socket.Listen();
    }
    // Closes just the handles still in Accepted; whoever calls Take becomes responsible for the
    // handle it returns.
    ~TIPv6Listener()
    {
        for (const TSocketHandle handle : Accepted)
            ::close(handle);
    }
    TSocketHandle Take()
    {
        // The list must not be empty here, since front on an empty vector is undefined. Callers
        // first wait until Accepted has an entry.
        const TSocketHandle handle = Accepted.front();
        Accepted.erase(Accepted.begin());
        return handle;
    }

    TAsyncSocket Socket;
    std::vector<TSocketHandle> Accepted;
};

} // namespace

TEST(AsyncSocketIPv6Test, AListenerOnAnIPv6AddressTakesIPv6OnlyAndShowsItsNameAsText)
{
    REQUIRE_IPV6_LOOPBACK();
    TIPv6Listener listener;
    ASSERT_EQ(listener.Socket.State(), wsListening);
    EXPECT_EQ(listener.Socket.GetXAddr(), "::1");
    // The test never sets a port, so the number has to be read back from the bound socket. The
    // same number is used below for the IPv4 listener.
    const quint16 port = listener.Socket.GetXPort();
    ASSERT_NE(port, 0);
    QByteArray addr;
    quint16 namePort = 0;
    // GetSockName returns 0 for success and fills both arguments; its answer has to agree with
    // GetXAddr and GetXPort.
    ASSERT_EQ(listener.Socket.GetSockName(addr, namePort), 0);
    EXPECT_EQ(addr, "::1");
    EXPECT_EQ(namePort, port);

    // Starts at 0, the opposite of the expected value, so an option that was never filled in
    // cannot pass.
    int v6Only = 0;
    socklen_t length = sizeof v6Only;
    ASSERT_EQ(::getsockopt(listener.Socket.HSocket(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, &length),
              0);
    EXPECT_EQ(v6Only, 1);

    // Being IPv6 only, it leaves the same port number free for an IPv4 listener.
    TAsyncSocket v4;
    v4.Addr = "127.0.0.1";
    v4.Port = PortText(port);
    // Listen reports failure by throwing, so a port conflict would end the test here.
    v4.Listen();
    EXPECT_EQ(v4.GetXPort(), port);
}

TEST(AsyncSocketIPv6Test, AnAcceptedIPv6ConnectionNamesBothEndsWithoutMappedForms)
{
    REQUIRE_IPV6_LOOPBACK();
    TIPv6Listener listener;
    // The kernel completes this connect from the listener's backlog, before the layer has accepted
    // anything. The accept itself happens in the wait below, where the event loop runs.
    TPeer peer = ConnectIPv6(listener.Socket.GetXPort());
    ASSERT_TRUE(peer.IsOpen()) << "errno " << peer.ConnectError;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.Accepted.empty(); }, 5000));
    const TSocketHandle handle = listener.Take();
    // The peer's address can be read from the bare handle, before a socket object adopts it.
    EXPECT_EQ(TCustomAsyncSocket::HandlePeerAddr(handle), "::1");

    TAsyncSocket adopted;
    adopted.Dup(handle);
    ASSERT_EQ(adopted.State(), wsConnected);
    EXPECT_EQ(adopted.GetPeerAddr(), "::1");
    EXPECT_EQ(adopted.GetXAddr(), "::1");
    // The ports cross over: the accepted end's remote port is the one the system gave the client,
    // while its own port is the listener's.
    EXPECT_EQ(adopted.GetPeerPort(), peer.LocalPort());
    EXPECT_EQ(adopted.GetXPort(), listener.Socket.GetXPort());

    // Bytes go both ways as over IPv4.
    adopted.SendStr("220 ready\r\n");
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            // The text is 11 bytes long, 9 visible characters or spaces plus CR and LF. Read
            // appends, so the condition also holds if they arrive in pieces.
            return got.size() >= 11;
        },
        5000));
    EXPECT_EQ(got, "220 ready\r\n");
}

TEST(AsyncSocketIPv6Test, ConnectReachesAnIPv6LiteralFromTheDefaultAndAFamilyMatchedLocalEnd)
{
    REQUIRE_IPV6_LOOPBACK();
    TIPv6Listener listener;
    struct
    {
        const char *localAddr;
        const char *localPort;
    } const cases[] = {
        // The settings' default local address is IPv4's any-address; it stands for IPv6's here.
        {"0.0.0.0", "0"},
        {"::1", "0"},
        // Port 20 where the process may bind it, else any port: the connect goes on either way.
        {"::1", "ftp-data"},
        {"0.0.0.0", "ftp-data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.localAddr) + " " + c.localPort);
        TAsyncSocket socket;
        socket.Addr = "::1";
        socket.Port = PortText(listener.Socket.GetXPort());
        socket.LocalAddr = c.localAddr;
        socket.LocalPort = c.localPort;
        TRecorder recorder;
        // Attached before Connect, so that no notification of the attempt can be missed.
        recorder.Attach(socket);
        socket.Connect();
        // A failed connect would be noted with its error number, such as "connected 10061", and
        // would not match; the wait would then time out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("connected 0") == 1; }, 5000));
        EXPECT_EQ(socket.GetPeerAddr(), "::1");
        EXPECT_EQ(socket.GetXAddr(), "::1");
        // Each round takes its own connection out of the list and closes it, so the next round
        // cannot mistake an old handle for its own.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !listener.Accepted.empty(); }, 5000));
        ::close(listener.Take());
    }
}

TEST(AsyncSocketIPv6Test, UnusableIPv6SettingsAreRefusedAtOnce)
{
    REQUIRE_IPV6_LOOPBACK();
    // The function column tells where the refusal comes from: text that is no usable address is
    // refused by Connect itself, while a valid local address of the wrong family gets as far as
    // Bind.
    struct
    {
        const char *addr;
        const char *localAddr;
        int code;
        const char *function;
    } const cases[] = {
        {"::g", "0.0.0.0", WSAEINVAL, "Connect"},
        {"[::1]", "0.0.0.0", WSAEINVAL, "Connect"},
        {"fe80::1%no-such-interface", "0.0.0.0", WSAEINVAL, "Connect"},
        // A local address that is not the any-address must be of the remote's family.
        {"::1", "127.0.0.1", WSAEAFNOSUPPORT, "Bind"},
        {"127.0.0.1", "::1", WSAEAFNOSUPPORT, "Bind"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " from " + c.localAddr);
        TAsyncSocket socket;
        socket.Addr = c.addr;
        // A valid port leaves the addresses as the sole reason for the refusal.
        socket.Port = "21";
        socket.LocalAddr = c.localAddr;
        try {
            socket.Connect();
            // ADD_FAILURE records the failure but lets the test run on, so the state checks below
            // still apply to this case.
            ADD_FAILURE() << "Connect did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, c.code);
            // Just the start of the message is compared, for example "Error 10022 in function
            // Connect: ", because the detail after it differs between the cases.
            EXPECT_TRUE(QByteArray(e.what()).startsWith("Error " + QByteArray::number(c.code) +
                                                        " in function " + c.function + ": "))
                << e.what();
        }
        EXPECT_EQ(socket.State(), wsClosed);
        EXPECT_EQ(socket.HSocket(), INVALID_SOCKET);
    }

    TAsyncSocket listener;
    // This address comes from the range reserved for documentation, so no interface should have
    // it. It is well formed, which is why the failure comes from Bind and not from parsing.
    listener.Addr = "2001:db8::1";
    try {
        listener.Listen();
        ADD_FAILURE() << "Listen did not throw";
    } catch (const ESocketException &e) {
        EXPECT_STREQ(e.what(), "Error 10049 in function Bind: Address not available");
    }
}

TEST(AsyncSocketAddressTextTest, LiteralsOfEitherFamilyTakeTheirUsualForm)
{
    struct
    {
        const char *text;
        const char *normal;
        bool ipv6;
    } const cases[] = {
        {"::1", "::1", true},
        {"0:0:0:0:0:0:0:1", "::1", true},
        {"2001:DB8:0:0::0:1", "2001:db8::1", true},
        {" ::1 ", "::1", true},
        {"::", "::", true},
        // An IPv4 address in mapped form is that IPv4 address.
        {"::ffff:127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", false},
        // Only the exact dotted quad is an IPv4 address; the rest stays as written.
        {"127.0.0.01", "127.0.0.01", false},
        {"127.000.0.1", "127.000.0.1", false},
        {"127.1", "127.1", false},
        {"localhost", "localhost", false},
        {"::1:", "::1:", false},
        {"[::1]", "[::1]", false},
        {"", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TCustomAsyncSocket::NormalAddress(c.text), c.normal) << "text: " << c.text;
        EXPECT_EQ(TCustomAsyncSocket::IsIPv6Address(c.text), c.ipv6) << "text: " << c.text;
    }
    EXPECT_TRUE(TCustomAsyncSocket::SameAddress("0::1", "::1"));
    EXPECT_TRUE(TCustomAsyncSocket::SameAddress("::FFFF:10.0.0.1", "10.0.0.1"));
    EXPECT_FALSE(TCustomAsyncSocket::SameAddress("127.0.0.01", "127.0.0.1"));
    EXPECT_FALSE(TCustomAsyncSocket::SameAddress("::1", "127.0.0.1"));
}
