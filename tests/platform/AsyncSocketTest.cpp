#include "AsyncSocket.h"
#include "SocketErrors.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

sockaddr_in LoopbackAddress(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

QByteArray PortText(quint16 port)
{
    return QByteArray::number(port);
}

void Pump(int milliseconds)
{
    (void)QTest::qWaitFor([] { return false; }, milliseconds);
}

// Bytes whose period (a prime) matches no chunk size, so a lost, doubled or reordered piece shows.
QByteArray Pattern(qsizetype size)
{
    QByteArray block(4093, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char((i * 7 + i / 251) & 0xff);
    return block.repeated(size / block.size() + 1).left(size);
}

// The far end of a connection: a plain non-blocking POSIX socket that the test drives itself,
// so the layer under test is the only asynchronous code in play.
class TPeer
{
public:
    TPeer() = default;
    explicit TPeer(int fd)
        : FFd(fd)
    {
    }
    TPeer(TPeer &&other) noexcept
        : FFd(std::exchange(other.FFd, -1))
    {
    }
    TPeer &operator=(TPeer &&other) noexcept
    {
        std::swap(FFd, other.FFd);
        return *this;
    }
    ~TPeer() { Close(); }

    // A blocking connect, which loopback completes in the kernel; the socket is then non-blocking.
    // On failure the peer is not open and ConnectError holds errno.
    static TPeer Connect(quint16 port)
    {
        TPeer peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = LoopbackAddress(port);
        if (::connect(peer.FFd, reinterpret_cast<const sockaddr *>(&address), sizeof address)) {
            peer.ConnectError = errno;
            peer.Close();
            return peer;
        }
        ::fcntl(peer.FFd, F_SETFL, ::fcntl(peer.FFd, F_GETFL) | O_NONBLOCK);
        return peer;
    }

    // Binds 127.0.0.1 with the port the system picks; listens unless told not to, which leaves a
    // port that refuses connections.
    static TPeer Bind(quint16 &port, bool listen = true)
    {
        TPeer peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address = LoopbackAddress(0);
        socklen_t length = sizeof address;
        ::bind(peer.FFd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (listen)
            ::listen(peer.FFd, 16);
        ::getsockname(peer.FFd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        return peer;
    }

    TPeer Accept() const { return TPeer(::accept4(FFd, nullptr, nullptr, SOCK_NONBLOCK)); }

    bool IsOpen() const { return FFd >= 0; }
    int Fd() const { return FFd; }

    quint16 LocalPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(FFd, reinterpret_cast<sockaddr *>(&address), &length);
        return ntohs(address.sin_port);
    }

    void Close()
    {
        if (FFd >= 0)
            ::close(std::exchange(FFd, -1));
    }

    // Closes with a reset instead of an orderly end.
    void Reset()
    {
        const linger hard{1, 0};
        ::setsockopt(FFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        Close();
    }

    void ShutdownSend() { ::shutdown(FFd, SHUT_WR); }

    // Writes what the socket takes now, from offset on; returns the count written.
    qsizetype Write(const QByteArray &bytes, qsizetype offset = 0)
    {
        const ssize_t count =
            ::send(FFd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        return count > 0 ? count : 0;
    }

    // Appends what has arrived, at most max bytes. Once the stream has ended, Ended is set and
    // EndError holds 0 for an orderly end or the errno of the failure.
    void Read(QByteArray &into, qsizetype max = 1 << 20)
    {
        char buffer[65536];
        while (max > 0 && !Ended) {
            const ssize_t count = ::recv(FFd, buffer, size_t(std::min<qsizetype>(max, 65536)), 0);
            if (count > 0) {
                into.append(buffer, count);
                max -= count;
            } else if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                Ended = true;
                EndError = count == 0 ? 0 : errno;
            } else {
                return;
            }
        }
    }

    int ConnectError = 0;
    bool Ended = false;
    int EndError = 0;

private:
    int FFd = -1;
};

const char *StateName(TSocketState state)
{
    switch (state) {
    case wsInvalidState:
        return "invalid";
    case wsOpened:
        return "opened";
    case wsBound:
        return "bound";
    case wsConnecting:
        return "connecting";
    case wsConnected:
        return "connected";
    case wsListening:
        return "listening";
    case wsClosed:
        return "closed";
    }
    return "?";
}

// Writes down every notification of one socket in order, as short texts ("closed 0"), and keeps
// what its data handler read. Runs of data-available notifications count as one "data" entry, so
// a notification that comes after the session ended shows up as an entry of its own.
struct TRecorder
{
    std::vector<std::string> Events;
    QByteArray Received;
    int ReadChunk = 65536;
    int DataCalls = 0;

    void Attach(TCustomAsyncSocket &socket)
    {
        socket.OnChangeState = [this](TCustomAsyncSocket *, TSocketState from, TSocketState to) {
            Events.push_back(std::string("state ") + StateName(from) + "->" + StateName(to));
        };
        socket.OnSessionConnected = Note("connected");
        socket.OnSessionClosed = Note("closed");
        socket.OnDataSent = Note("sent");
        socket.OnDataAvailable = [this](TCustomAsyncSocket *sender, quint16) { Read(*sender); };
    }

    TSocketEvent Note(const char *what)
    {
        return [this, what](TCustomAsyncSocket *, quint16 error) {
            Events.push_back(what + (" " + std::to_string(error)));
        };
    }

    // One Receive per notification, so the layer itself has to bring the rest.
    void Read(TCustomAsyncSocket &socket)
    {
        ++DataCalls;
        if (Events.empty() || Events.back() != "data")
            Events.push_back("data");
        QByteArray buffer(ReadChunk, Qt::Uninitialized);
        const int count = socket.Receive(buffer.data(), ReadChunk);
        if (count > 0)
            Received.append(buffer.constData(), count);
    }

    int Count(const std::string &event) const
    {
        return int(std::count(Events.begin(), Events.end(), event));
    }
};

// Counts handler calls that follow each other without the event loop getting a turn in between:
// a zero timer started by the first call of a run ends the run when the loop next runs timers.
class TRunCounter
{
public:
    void Call()
    {
        if (FRun++ == 0)
            QTimer::singleShot(0, &FContext, [this] { FRun = 0; });
        MaxRun = std::max(MaxRun, FRun);
    }
    int Run() const { return FRun; }
    int MaxRun = 0;

private:
    QObject FContext;
    int FRun = 0;
};

class AsyncSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Listener.Addr = "127.0.0.1";
        Listener.OnSessionAvailable = [this](TCustomAsyncSocket *sender, quint16) {
            ++SessionAvailableCalls;
            const TSocketHandle handle = sender->Accept();
            if (handle != INVALID_SOCKET)
                Accepted.push_back(handle);
            else
                AcceptErrors.push_back(sender->LastError());
        };
        Listener.Listen();
        Port = Listener.GetXPort();
    }

    void TearDown() override
    {
        for (const TSocketHandle handle : Accepted)
            ::close(handle);
    }

    // Connects a peer to the listener and lets socket adopt the accepted end.
    void ConnectPair(TCustomAsyncSocket &socket, TPeer &peer)
    {
        peer = TPeer::Connect(Port);
        ASSERT_TRUE(peer.IsOpen()) << "errno " << peer.ConnectError;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Accepted.empty(); }, 5000));
        socket.Dup(TakeAccepted());
        ASSERT_EQ(socket.State(), wsConnected);
    }

    TSocketHandle TakeAccepted()
    {
        const TSocketHandle handle = Accepted.front();
        Accepted.erase(Accepted.begin());
        return handle;
    }

    TAsyncSocket Listener;
    quint16 Port = 0;
    int SessionAvailableCalls = 0;
    std::vector<TSocketHandle> Accepted;
    std::vector<int> AcceptErrors;
};

} // namespace

TEST_F(AsyncSocketTest, ListenEntersListeningInsideListenOnTheBoundPort)
{
    TAsyncSocket socket;
    socket.Addr = "127.0.0.1";
    TRecorder recorder;
    recorder.Attach(socket);
    socket.Listen();
    EXPECT_EQ(recorder.Events, std::vector<std::string>{"state closed->listening"});
    EXPECT_EQ(socket.State(), wsListening);
    EXPECT_EQ(socket.GetXAddr(), "127.0.0.1");
    ASSERT_NE(socket.GetXPort(), 0);
    sockaddr_in name{};
    ASSERT_EQ(socket.GetSockName(name), 0);
    EXPECT_EQ(name.sin_port, htons(socket.GetXPort()));
    EXPECT_EQ(name.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST_F(AsyncSocketTest, ListenFailuresThrowTheWinsockCodeAndLeaveTheSocketClosed)
{
    // Whether port 1 is refused depends on the privileges the tests run with.
    TPeer probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in privileged = LoopbackAddress(1);
    const bool privilegedRefused =
        ::bind(probe.Fd(), reinterpret_cast<const sockaddr *>(&privileged), sizeof privileged) !=
            0 &&
        errno == EACCES;
    probe.Close();

    struct
    {
        QByteArray addr;
        QByteArray port;
        QByteArray proto;
        int code;
        const char *message;
        bool onlyWithoutPrivileges;
    } const cases[] = {
        {"127.0.0.1", PortText(Port), "tcp", WSAEADDRINUSE,
         "Error 10048 in function Bind: Address already in use", false},
        {"192.0.2.1", "0", "tcp", WSAEADDRNOTAVAIL,
         "Error 10049 in function Bind: Address not available", false},
        {"127.0.0.1", "1", "tcp", WSAEACCES, "Error 10013 in function Bind: Permission denied",
         true},
        {"127.0.0.1", "0", "udp", WSAEPROTONOSUPPORT,
         "Error 10043 in function Listen: Protocol not supported (protocol \"udp\")", false},
        {"127.0.0.1", "70000", "tcp", WSAEINVAL,
         "Error 10022 in function Listen: Invalid argument (port or service \"70000\")", false},
        {"1.2.3.999", "0", "tcp", WSAEINVAL,
         "Error 10022 in function Listen: Invalid argument (address \"1.2.3.999\")", false},
    };
    for (const auto &c : cases) {
        if (c.onlyWithoutPrivileges && !privilegedRefused)
            continue;
        SCOPED_TRACE(c.message);
        TAsyncSocket socket;
        TRecorder recorder;
        recorder.Attach(socket);
        socket.Addr = c.addr;
        socket.Port = c.port;
        socket.Proto = c.proto;
        try {
            socket.Listen();
            ADD_FAILURE() << "Listen did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, c.code);
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(socket.LastError(), c.code);
        EXPECT_EQ(socket.State(), wsClosed);
        EXPECT_EQ(socket.HSocket(), INVALID_SOCKET);
        EXPECT_TRUE(recorder.Events.empty());

        // The failed attempt left nothing behind: the same object listens once the settings work.
        socket.Addr = "127.0.0.1";
        socket.Port = "0";
        socket.Proto = "tcp";
        socket.Listen();
        EXPECT_EQ(socket.State(), wsListening);
    }
}

TEST_F(AsyncSocketTest, EveryPendingConnectionIsAcceptedAsANonBlockingCloseOnExecHandle)
{
    std::vector<TPeer> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(TPeer::Connect(Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Accepted.size() == 3; }, 5000));
    EXPECT_TRUE(AcceptErrors.empty());
    for (const TSocketHandle handle : Accepted) {
        EXPECT_TRUE(::fcntl(handle, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(handle, F_GETFD) & FD_CLOEXEC);
    }
}

TEST_F(AsyncSocketTest, AnUnadoptedHandleTellsItsPeerAndCanBeTurnedAway)
{
    TPeer peer = TPeer::Connect(Port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Accepted.empty(); }, 5000));
    const TSocketHandle handle = TakeAccepted();
    EXPECT_EQ(TCustomAsyncSocket::HandlePeerAddr(handle), "127.0.0.1");
    EXPECT_EQ(TCustomAsyncSocket::HandlePeerAddr(INVALID_SOCKET), "");
    TCustomAsyncSocket::CloseHandle(handle);
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            return peer.Ended;
        },
        5000));
    EXPECT_TRUE(got.isEmpty());
}

TEST_F(AsyncSocketTest, AcceptOutOfDescriptorsRestsTheListenerAndRetriesLater)
{
    TPeer peer = TPeer::Connect(Port);
    ASSERT_TRUE(peer.IsOpen());

    // Use up every descriptor below a lowered limit, so accept fails with EMFILE.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);

    const bool failed = QTest::qWaitFor([&] { return !AcceptErrors.empty(); }, 5000);
    // A listener that kept its read notifier on would be called on every pass of the loop.
    const int callsAtFailure = SessionAvailableCalls;
    Pump(1500);
    const int callsWhileExhausted = SessionAvailableCalls - callsAtFailure;

    for (const int fd : filler)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    ASSERT_TRUE(failed);
    EXPECT_EQ(AcceptErrors.front(), WSAEMFILE);
    EXPECT_LE(callsWhileExhausted, 3);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Accepted.empty(); }, 5000));
}

TEST_F(AsyncSocketTest, CloseOfAListenerReportsItsEndOnceBeforeReturning)
{
    TRecorder recorder;
    recorder.Attach(Listener);
    Listener.Close();
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"state listening->closed", "closed 0"}));
    Listener.Close();
    EXPECT_EQ(recorder.Events.size(), 2u);
    EXPECT_EQ(Listener.State(), wsClosed);
    sockaddr_in name{};
    EXPECT_EQ(Listener.GetSockName(name), WSAENOTSOCK);

    const TPeer peer = TPeer::Connect(Port);
    EXPECT_FALSE(peer.IsOpen());
    EXPECT_EQ(peer.ConnectError, ECONNREFUSED);
}

TEST_F(AsyncSocketTest, CloseResetsTheConnectionSettingsAndKeepsAddressPortAndOptions)
{
    TAsyncSocket socket;
    socket.Addr = "127.0.0.1";
    socket.Port = "0";
    socket.Proto = "TCP";
    socket.LocalAddr = "127.0.0.1";
    socket.LocalPort = "ftp-data";
    socket.LingerOnOff = wsLingerOn;
    socket.LingerTimeout = 5;
    socket.ComponentOptions = wsoNoReceiveLoop;

    // Closing a socket that never opened leaves everything alone.
    socket.Close();
    EXPECT_EQ(socket.LocalPort, "ftp-data");

    socket.Listen();
    socket.Close();
    EXPECT_EQ(socket.Addr, "127.0.0.1");
    EXPECT_EQ(socket.Port, "0");
    EXPECT_EQ(socket.ComponentOptions, TWSocketOptions(wsoNoReceiveLoop));
    EXPECT_EQ(socket.Proto, "tcp");
    EXPECT_EQ(socket.LocalAddr, "0.0.0.0");
    EXPECT_EQ(socket.LocalPort, "0");
    EXPECT_EQ(socket.LingerOnOff, wsLingerNoSet);
    EXPECT_EQ(socket.LingerTimeout, 0);
}

TEST_F(AsyncSocketTest, DupInsideTheListenersNotificationTakesOverWithoutSessionEvents)
{
    // The passive data connection's way: the listening object adopts what it accepted.
    TAsyncSocket socket;
    socket.Addr = "127.0.0.1";
    socket.ComponentOptions = wsoNoReceiveLoop;
    socket.Listen();
    const quint16 passivePort = socket.GetXPort();
    TRecorder recorder;
    recorder.Attach(socket);
    socket.OnSessionAvailable = [](TCustomAsyncSocket *sender, quint16) {
        sender->Dup(sender->Accept());
    };

    TPeer peer = TPeer::Connect(passivePort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsConnected; }, 5000));
    EXPECT_EQ(recorder.Events, std::vector<std::string>{"state closed->connected"});
    EXPECT_EQ(socket.GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(socket.GetPeerPort(), peer.LocalPort());
    EXPECT_EQ(socket.GetXPort(), passivePort);

    char byte = 0;
    EXPECT_EQ(socket.Receive(&byte, 1), -1);
    EXPECT_EQ(socket.LastError(), WSAEWOULDBLOCK);

    const TPeer second = TPeer::Connect(passivePort);
    EXPECT_FALSE(second.IsOpen()) << "the listener should be gone";

    ASSERT_EQ(peer.Write("hello"), 5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Received == "hello"; }, 5000));
}

TEST_F(AsyncSocketTest, DupMakesTheHandleNonBlockingAndAppliesTheLingerSetting)
{
    struct
    {
        TSocketLingerOnOff mode;
        int timeout;
        linger expected;
    } const cases[] = {
        {wsLingerNoSet, 0, {1, 5}}, // left as the handle had it
        {wsLingerOff, 9, {0, 0}},
        {wsLingerOn, 7, {1, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        TPeer peer = TPeer::Connect(Port);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Accepted.empty(); }, 5000));
        const TSocketHandle handle = TakeAccepted();
        const linger before{1, 5};
        ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &before, sizeof before);
        ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);

        TAsyncSocket socket;
        socket.LingerOnOff = c.mode;
        socket.LingerTimeout = c.timeout;
        socket.Dup(handle);
        linger applied{};
        socklen_t length = sizeof applied;
        ::getsockopt(handle, SOL_SOCKET, SO_LINGER, &applied, &length);
        EXPECT_EQ(bool(applied.l_onoff), bool(c.expected.l_onoff));
        if (c.expected.l_onoff) {
            EXPECT_EQ(applied.l_linger, c.expected.l_linger);
        }
        EXPECT_TRUE(::fcntl(handle, F_GETFL) & O_NONBLOCK);
        // A linger of 0 would reset here; the peer is closed first so the socket's close is quiet.
        peer.Close();
    }
}

TEST_F(AsyncSocketTest, EverythingThePeerSentArrivesBeforeSessionClosed)
{
    struct
    {
        const char *name;
        TWSocketOptions options;
        qsizetype size;
        int readChunk;
        bool shutdownOnly;
    } const cases[] = {
        {"few bytes, then close at once", 0, 5, 2, false},
        {"few bytes, one notification per readiness", wsoNoReceiveLoop, 5, 2, false},
        {"megabytes in small reads", 0, 3 << 20, 1000, false},
        {"megabytes, one notification per readiness", wsoNoReceiveLoop, 3 << 20, 64 << 10, false},
        {"peer only shuts its sending side", 0, 64 << 10, 4096, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TAsyncSocket socket;
        socket.ComponentOptions = c.options;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        TRecorder recorder;
        recorder.ReadChunk = c.readChunk;
        recorder.Attach(socket);

        // The peer writes as fast as the socket takes it and ends right after its last write.
        const QByteArray payload = Pattern(c.size);
        qsizetype written = peer.Write(payload);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                written += peer.Write(payload, written);
                return written == payload.size();
            },
            20000));
        if (c.shutdownOnly)
            peer.ShutdownSend();
        else
            peer.Close();

        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("closed 0") > 0; }, 20000));
        Pump(50);
        EXPECT_EQ(recorder.Received.size(), payload.size());
        EXPECT_TRUE(recorder.Received == payload);
        EXPECT_EQ(recorder.Events,
                  (std::vector<std::string>{"data", "state connected->closed", "closed 0"}));
        EXPECT_EQ(socket.State(), wsClosed);
    }
}

TEST_F(AsyncSocketTest, ReceiveLoopRunsWhileTheHandlerReadsAndNeverSpinsOnOneThatDoesNot)
{
    struct
    {
        const char *name;
        TWSocketOptions options;
        int ignoredCalls;
        int readPerCall;
        int minRun;
        int maxRun;
    } const cases[] = {
        // Ten bytes wait in one readiness and the handler takes one per call.
        {"receive loop hands over all bytes in one go", 0, 0, 1, 10, 10},
        {"one notification per readiness", wsoNoReceiveLoop, 0, 1, 1, 3},
        {"a handler that reads nothing gives the loop back", 0, 3, 64, 1, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TAsyncSocket socket;
        socket.ComponentOptions = c.options;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        TRunCounter runs;
        int calls = 0;
        QByteArray received;
        socket.OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
            runs.Call();
            // Reads everything once a run grows absurd, so a spinning layer fails instead of
            // hanging.
            const int wanted = runs.Run() > 100 ? 64 : ++calls > c.ignoredCalls ? c.readPerCall : 0;
            char buffer[64];
            const int count = wanted > 0 ? sender->Receive(buffer, wanted) : 0;
            if (count > 0)
                received.append(buffer, count);
        };
        ASSERT_EQ(peer.Write("0123456789"), 10);
        ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 10; }, 5000));
        EXPECT_EQ(received, "0123456789");
        EXPECT_GE(runs.MaxRun, c.minRun);
        EXPECT_LE(runs.MaxRun, c.maxRun);
    }
}

TEST_F(AsyncSocketTest, PausedReceivingHoldsDataAndThePeersCloseUntilResumed)
{
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    recorder.Attach(socket);
    socket.SetReceivePaused(true);
    EXPECT_TRUE(socket.ReceivePaused());

    ASSERT_EQ(peer.Write("abc"), 3);
    peer.Close();
    Pump(300);
    EXPECT_TRUE(recorder.Events.empty());

    socket.SetReceivePaused(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("closed 0") == 1; }, 5000));
    EXPECT_EQ(recorder.Received, "abc");
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"data", "state connected->closed", "closed 0"}));
}

TEST_F(AsyncSocketTest, EndMetByReceiveOutsideANotificationIsReportedFromTheEventLoop)
{
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    recorder.Attach(socket);
    socket.SetReceivePaused(true);
    ASSERT_EQ(peer.Write("abc"), 3);
    peer.Close();

    char buffer[16];
    int count = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (count = socket.Receive(buffer, 16)) == 3; }, 5000));
    EXPECT_EQ(QByteArray(buffer, 3), "abc");
    EXPECT_EQ(socket.Receive(buffer, 16), 0);
    EXPECT_TRUE(recorder.Events.empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
    Pump(50);
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"state connected->closed", "closed 0"}));
}

TEST_F(AsyncSocketTest, AnIdleSocketWatchesForInputOnly)
{
    const auto watching = [](const TCustomAsyncSocket &socket, QSocketNotifier::Type type) {
        const auto notifiers = socket.findChildren<QSocketNotifier *>();
        return std::any_of(notifiers.begin(), notifiers.end(), [type](QSocketNotifier *notifier) {
            return notifier->type() == type && notifier->isEnabled();
        });
    };
    EXPECT_TRUE(watching(Listener, QSocketNotifier::Read));
    EXPECT_FALSE(watching(Listener, QSocketNotifier::Write));

    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    bool drained = false;
    socket.OnDataSent = [&](TCustomAsyncSocket *, quint16) { drained = true; };
    const QByteArray payload = Pattern(16 << 20);
    socket.SendStr(payload);
    EXPECT_TRUE(watching(socket, QSocketNotifier::Write));
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            return drained && got.size() == payload.size();
        },
        20000));
    EXPECT_FALSE(watching(socket, QSocketNotifier::Write));
    EXPECT_TRUE(watching(socket, QSocketNotifier::Read));

    socket.SetReceivePaused(true);
    EXPECT_FALSE(watching(socket, QSocketNotifier::Read));
    socket.SetReceivePaused(false);
    socket.Close();
    EXPECT_FALSE(watching(socket, QSocketNotifier::Read));
    EXPECT_FALSE(watching(socket, QSocketNotifier::Write));
}

TEST_F(AsyncSocketTest, PeerResetEndsTheSessionWith10054)
{
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    recorder.Attach(socket);
    peer.Reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
    Pump(50);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"state connected->closed", "closed 10054"}));
}

TEST_F(AsyncSocketTest, SendOnASocketThatIsNotConnectedThrows10057)
{
    TAsyncSocket fresh;
    TAsyncSocket listening;
    listening.Addr = "127.0.0.1";
    listening.Listen();
    TAsyncSocket closed;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(closed, peer));
    closed.Close();
    // Stays connecting until the event loop runs again.
    TAsyncSocket connecting;
    connecting.Addr = "127.0.0.1";
    connecting.Port = PortText(Port);
    connecting.Connect();

    const std::pair<const char *, TAsyncSocket *> cases[] = {
        {"never opened", &fresh},
        {"listening", &listening},
        {"connecting", &connecting},
        {"closed after a session", &closed},
    };
    for (const auto &[name, socket] : cases) {
        SCOPED_TRACE(name);
        try {
            socket->SendStr("x");
            ADD_FAILURE() << "Send did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, WSAENOTCONN);
            EXPECT_STREQ(e.what(), "Error 10057 in function Send: Socket is not connected");
        }
        EXPECT_TRUE(socket->AllSent());
    }
}

TEST_F(AsyncSocketTest, DataSentComesOnceFromTheEventLoopWhenTheQueueHasDrained)
{
    struct
    {
        const char *name;
        qsizetype size;
        qsizetype readPerTurn;
    } const cases[] = {
        {"a short reply", 16, 1 << 20},
        {"megabytes to a slow reader", 16 << 20, 256 << 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TAsyncSocket socket;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        bool insideSend = false;
        int dataSent = 0;
        socket.OnDataSent = [&](TCustomAsyncSocket *sender, quint16 error) {
            EXPECT_FALSE(insideSend);
            EXPECT_EQ(error, 0);
            EXPECT_TRUE(sender->AllSent());
            EXPECT_EQ(sender->BufferedBytes(), 0);
            ++dataSent;
        };

        const QByteArray payload = Pattern(c.size);
        insideSend = true;
        EXPECT_EQ(socket.Send(payload.constData(), int(payload.size())), payload.size());
        insideSend = false;
        EXPECT_EQ(dataSent, 0);
        if (c.size > (1 << 20)) {
            EXPECT_FALSE(socket.AllSent());
        }

        QByteArray got;
        bool consistent = true;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                peer.Read(got, c.readPerTurn);
                consistent = consistent && socket.AllSent() == (dataSent == 1);
                return got.size() == payload.size();
            },
            30000));
        Pump(50);
        // A short reply leaves the queue at once, so only a long one shows AllSent false.
        if (c.size > (1 << 20)) {
            EXPECT_TRUE(consistent) << "AllSent must stay false until the data-sent notification";
        }
        EXPECT_EQ(dataSent, 1);
        EXPECT_TRUE(got == payload);
    }
}

TEST_F(AsyncSocketTest, DataSentHandlerMaySendTheNextChunk)
{
    // A download's way: each chunk is handed over once the previous one has gone out.
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    const QByteArray payload = Pattern(100 * 2048);
    int chunksSent = 1;
    int dataSent = 0;
    socket.OnDataSent = [&](TCustomAsyncSocket *sender, quint16) {
        ++dataSent;
        if (chunksSent < 100)
            sender->Send(payload.constData() + 2048 * chunksSent++, 2048);
    };
    socket.Send(payload.constData(), 2048);

    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            return got.size() == payload.size();
        },
        20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dataSent == 100; }, 5000));
    EXPECT_TRUE(got == payload);
}

TEST_F(AsyncSocketTest, WriteFailureReportsDataSentWithTheErrorThenTheSessionEnd)
{
    struct
    {
        const char *name;
        bool resetBeforeSend;
    } const cases[] = {
        {"peer resets while the queue drains", false},
        {"peer has reset before Send", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TAsyncSocket socket;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        TRecorder recorder;
        recorder.Attach(socket);
        // Only the sending side may notice the reset here.
        socket.SetReceivePaused(true);
        const QByteArray payload = Pattern(16 << 20);
        if (c.resetBeforeSend) {
            peer.Reset();
            Pump(50);
        }
        socket.Send(payload.constData(), int(payload.size()));
        EXPECT_TRUE(recorder.Events.empty());
        if (!c.resetBeforeSend)
            peer.Reset();

        ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
        Pump(50);
        EXPECT_EQ(recorder.Events, (std::vector<std::string>{
                                       "sent 10054", "state connected->closed", "closed 10054"}));
        EXPECT_TRUE(socket.AllSent());
    }
}

TEST_F(AsyncSocketTest, CloseOrDeleteFromInsideANotificationEndsTheSessionOnce)
{
    enum TWhere { insideDataAvailable, insideSessionClosed, insideDataSent };
    struct
    {
        const char *name;
        TWhere where;
        bool deleteInstead;
        int expectedClosed;
    } const cases[] = {
        {"Close inside data-available", insideDataAvailable, false, 1},
        {"Close inside session-closed", insideSessionClosed, false, 1},
        {"Close inside data-sent", insideDataSent, false, 1},
        {"delete inside data-available", insideDataAvailable, true, 0},
        {"delete inside data-sent", insideDataSent, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto *socket = new TAsyncSocket;
        const QPointer<TAsyncSocket> alive(socket);
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(*socket, peer));
        int closed = 0;
        const auto end = [&](TCustomAsyncSocket *sender) {
            if (c.deleteInstead)
                delete sender;
            else
                sender->Close();
        };
        socket->OnSessionClosed = [&](TCustomAsyncSocket *sender, quint16) {
            ++closed;
            if (c.where == insideSessionClosed)
                end(sender);
        };
        socket->OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
            char buffer[16];
            sender->Receive(buffer, 1);
            if (c.where == insideDataAvailable)
                end(sender);
        };
        socket->OnDataSent = [&](TCustomAsyncSocket *sender, quint16) {
            if (c.where == insideDataSent)
                end(sender);
        };

        // With a reply to send, the handler's own close ends the session; otherwise the peer's.
        if (c.where == insideDataSent) {
            socket->SendStr("221 Goodbye.\r\n");
        } else {
            ASSERT_EQ(peer.Write("xyz"), 3);
            peer.ShutdownSend();
        }

        QByteArray got;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                peer.Read(got);
                return peer.Ended;
            },
            5000));
        Pump(100);
        EXPECT_EQ(closed, c.expectedClosed);
        EXPECT_EQ(alive.isNull(), c.deleteInstead);
        if (c.where == insideDataSent) {
            EXPECT_EQ(got, "221 Goodbye.\r\n");
        }
        delete alive.data();
    }
}

TEST_F(AsyncSocketTest, CloseAfterDataSentDeliversEverythingDespiteUnreadInput)
{
    // The peer has sent bytes nobody read, and much of the reply still sits in the system's
    // send buffer when Close runs; a close that turns into a reset would throw that away.
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    socket.SetReceivePaused(true);
    ASSERT_EQ(peer.Write(Pattern(20000)), 20000);
    bool drained = false;
    socket.OnDataSent = [&](TCustomAsyncSocket *, quint16) { drained = true; };
    const QByteArray reply = Pattern(4 << 20) + "221 Goodbye.\r\n";
    socket.SendStr(reply);

    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got, 64 << 10);
            return drained;
        },
        20000));
    socket.Close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            return peer.Ended;
        },
        20000));
    EXPECT_EQ(peer.EndError, 0) << "the close turned into a reset";
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got.endsWith("221 Goodbye.\r\n"));
}

TEST_F(AsyncSocketTest, ShutdownOfTheSendingSideKeepsTheSessionReceiving)
{
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    recorder.Attach(socket);
    socket.Shutdown(wsShutdownSend);

    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            return peer.Ended;
        },
        5000));
    EXPECT_EQ(peer.EndError, 0);
    EXPECT_EQ(socket.State(), wsConnected);

    ASSERT_EQ(peer.Write("late"), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Received == "late"; }, 5000));
    peer.Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("closed 0") == 1; }, 5000));
}

TEST_F(AsyncSocketTest, ConnectReportsTheSessionFromTheEventLoopOnceConnected)
{
    quint16 port = 0;
    const TPeer server = TPeer::Bind(port);
    TAsyncSocket socket;
    socket.Addr = "localhost";
    socket.Port = PortText(port);
    TRecorder recorder;
    recorder.Attach(socket);
    TSocketState stateWhenConnected = wsInvalidState;
    const TSocketEvent note = socket.OnSessionConnected;
    socket.OnSessionConnected = [&](TCustomAsyncSocket *sender, quint16 error) {
        stateWhenConnected = sender->State();
        note(sender, error);
    };

    socket.Connect();
    EXPECT_EQ(recorder.Events, std::vector<std::string>{"state closed->connecting"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("connected 0") == 1; }, 5000));
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"state closed->connecting", "state connecting->connected",
                                        "connected 0"}));
    EXPECT_EQ(stateWhenConnected, wsConnected);
    EXPECT_EQ(socket.GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(socket.GetPeerPort(), port);

    TPeer accepted = server.Accept();
    ASSERT_TRUE(accepted.IsOpen());
    socket.SendStr("hello");
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            accepted.Read(got);
            return got == "hello";
        },
        5000));
}

TEST_F(AsyncSocketTest, ConnectToAClosedPortReports10061ThenClosesItself)
{
    quint16 port = 0;
    const TPeer reserved = TPeer::Bind(port, false);
    for (const bool closeInHandler : {false, true}) {
        SCOPED_TRACE(closeInHandler ? "handler closes too" : "handler only notes");
        TAsyncSocket socket;
        socket.Addr = "127.0.0.1";
        socket.Port = PortText(port);
        TRecorder recorder;
        recorder.Attach(socket);
        const TSocketEvent note = socket.OnSessionConnected;
        socket.OnSessionConnected = [&](TCustomAsyncSocket *sender, quint16 error) {
            note(sender, error);
            if (closeInHandler)
                sender->Close();
        };
        socket.Connect();
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
        Pump(50);
        EXPECT_EQ(recorder.Events,
                  (std::vector<std::string>{"state closed->connecting", "connected 10061",
                                            "state connecting->closed", "closed 0"}));
        EXPECT_EQ(socket.HSocket(), INVALID_SOCKET);
    }
}

TEST_F(AsyncSocketTest, ConnectRefusesUnusableSettingsAtOnce)
{
    struct
    {
        QByteArray addr;
        QByteArray port;
        QByteArray proto;
        QByteArray localAddr;
        int code;
    } const cases[] = {
        {"1.2.3.999", "21", "tcp", "0.0.0.0", WSAEINVAL},
        {"", "21", "tcp", "0.0.0.0", WSAEINVAL},
        {"127.0.0.1", "no-such-service", "tcp", "0.0.0.0", WSAEINVAL},
        {"127.0.0.1", "65536", "tcp", "0.0.0.0", WSAEINVAL},
        {"127.0.0.1", "21", "udp", "0.0.0.0", WSAEPROTONOSUPPORT},
        {"127.0.0.1", "21", "tcp", "300.0.0.1", WSAEINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.addr + " " + c.port + " " + c.proto + " " + c.localAddr).toStdString());
        TAsyncSocket socket;
        TRecorder recorder;
        recorder.Attach(socket);
        socket.Addr = c.addr;
        socket.Port = c.port;
        socket.Proto = c.proto;
        socket.LocalAddr = c.localAddr;
        try {
            socket.Connect();
            ADD_FAILURE() << "Connect did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, c.code);
            EXPECT_TRUE(QByteArray(e.what()).startsWith("Error " + QByteArray::number(c.code) +
                                                        " in function Connect: "))
                << e.what();
        }
        Pump(20);
        EXPECT_TRUE(recorder.Events.empty());
        EXPECT_EQ(socket.State(), wsClosed);
        EXPECT_EQ(socket.HSocket(), INVALID_SOCKET);
    }
}

TEST_F(AsyncSocketTest, ConnectFromFtpDataGoesOnFromAnyPortWhenPort20CannotBeBound)
{
    // Hold port 20 where the tests may; elsewhere binding it is refused anyway. Address reuse
    // keeps an earlier connection from port 20, waiting out its close, from foiling the hold.
    TPeer holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(holder.Fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in ftpData = LoopbackAddress(20);
    if (::bind(holder.Fd(), reinterpret_cast<const sockaddr *>(&ftpData), sizeof ftpData) == 0)
        ::listen(holder.Fd(), 1);

    quint16 port = 0;
    const TPeer server = TPeer::Bind(port);
    for (const char *localAddr : {"127.0.0.1", "0.0.0.0"}) {
        SCOPED_TRACE(localAddr);
        TAsyncSocket socket;
        socket.Addr = "127.0.0.1";
        socket.Port = PortText(port);
        socket.LocalAddr = localAddr;
        socket.LocalPort = "ftp-data";
        TRecorder recorder;
        recorder.Attach(socket);
        socket.Connect();
        ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("connected 0") == 1; }, 5000));
        EXPECT_EQ(socket.GetXAddr(), "127.0.0.1");
        EXPECT_NE(socket.GetXPort(), 20);
        TPeer accepted = server.Accept();
        EXPECT_TRUE(accepted.IsOpen());
    }
}

TEST(AsyncSocketPortTest, PortTextsAreNumbersOrServiceNames)
{
    struct
    {
        QByteArray text;
        int port; // -1: refused
    } const cases[] = {
        {"21", 21},  {" 2121 ", 2121}, {"0", 0},    {"65535", 65535},
        {"ftp", 21}, {"ftp-data", 20}, {"FTP", 21}, {"65536", -1},
        {"-1", -1},  {"21x", -1},      {"", -1},    {"no-such-service", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        if (c.port >= 0) {
            EXPECT_EQ(TCustomAsyncSocket::ResolvePort(c.text), c.port);
            continue;
        }
        try {
            TCustomAsyncSocket::ResolvePort(c.text, "Connect");
            ADD_FAILURE() << "ResolvePort did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, WSAEINVAL);
            EXPECT_STREQ(e.what(), ("Error 10022 in function Connect: Invalid argument (port or "
                                    "service \"" +
                                    c.text + "\")")
                                       .constData());
        }
    }
}

TEST_F(AsyncSocketTest, AHandlerThatThrowsIsLoggedAndServingGoesOn)
{
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { warnings.append(text); });
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    recorder.Attach(socket);
    socket.OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
        recorder.Read(*sender);
        if (recorder.Received == "a")
            throw std::runtime_error("handler broke");
    };

    ASSERT_EQ(peer.Write("a"), 1);
    const bool first = QTest::qWaitFor([&] { return !warnings.isEmpty(); }, 5000);
    ASSERT_EQ(peer.Write("b"), 1);
    peer.Close();
    const bool closed = QTest::qWaitFor([&] { return recorder.Count("closed 0") == 1; }, 5000);
    qInstallMessageHandler(previous);

    ASSERT_TRUE(first);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(warnings.join('\n').contains("handler broke")) << warnings.join('\n').toStdString();
    EXPECT_EQ(recorder.Received, "ab");
}

TEST_F(AsyncSocketTest, BytesNobodyReadsAreDroppedSoThePeersCloseStillComes)
{
    // A data connection that only sends has no data-available handler; what the peer writes on it
    // must neither spin the loop nor hide the peer's close.
    TAsyncSocket socket;
    socket.ComponentOptions = wsoNoReceiveLoop;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    recorder.Attach(socket);
    socket.OnDataAvailable = nullptr;
    ASSERT_EQ(peer.Write(Pattern(100000)), 100000);
    peer.Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"state connected->closed", "closed 0"}));
}

TEST_F(AsyncSocketTest, CloseHandsOverWhatIsStillQueuedAsFarAsTheSystemTakesIt)
{
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    const QByteArray payload = Pattern(8 * 1024 * 1024);
    socket.Send(payload.constData(), int(payload.size()));
    ASSERT_FALSE(socket.AllSent());
    // The peer empties the system's buffers while the layer's queue waits for the event loop.
    QByteArray received;
    for (int round = 0; round < 50; ++round) {
        peer.Read(received);
        ::usleep(2000);
    }
    const qsizetype beforeClose = received.size();
    socket.Close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(received);
            return peer.Ended;
        },
        5000));
    EXPECT_EQ(peer.EndError, 0);
    EXPECT_GT(received.size(), beforeClose);
    EXPECT_EQ(received, payload.left(received.size()));
}
