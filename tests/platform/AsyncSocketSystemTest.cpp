// The socket layer against the operating system: error numbers, handle flags, resource limits,
// addresses and ports, and closes that must not turn into resets.
#include "AsyncSocketFixture.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>

TEST_F(AsyncSocketTest, ListenFailuresThrowTheWinsockCodeAndLeaveTheSocketClosed)
{
    // Whether port 1 is refused depends on the privileges the tests run with.
    TPeer probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in privileged = LoopbackAddress(1);
    // errno is looked at only when bind has failed. Just EACCES counts: if port 1 were merely in
    // use, bind would give EADDRINUSE, this would be false and the port 1 case would be skipped.
    const bool privilegedRefused =
        ::bind(probe.Fd(), reinterpret_cast<const sockaddr *>(&privileged), sizeof privileged) !=
            0 &&
        errno == EACCES;
    probe.Close();

    // The function named in each message shows how far the attempt got. Protocol, port and address
    // texts are refused in Listen, while settings that parse but that the system rejects fail in
    // Bind. The first case collides with the fixture's own listener, which holds Port.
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
        // Attached before the attempt to show that the exception is the sole report of the
        // failure, with no state change or close notification beside it.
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
        // The code stays readable through LastError after the exception has been handled.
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

TEST_F(AsyncSocketTest, EveryPendingConnectionIsAcceptedNonBlockingCloseOnExecWithoutNagle)
{
    // All three connects finish in the kernel before the event loop runs, so the connections wait
    // in the backlog together. The fixture's handler accepts one per call, which means the
    // listener has to notify again for the others.
    std::vector<TPeer> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(TPeer::Connect(Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Accepted.size() == 3; }, 5000));
    EXPECT_TRUE(AcceptErrors.empty());
    for (const TSocketHandle handle : Accepted) {
        // O_NONBLOCK is a file status flag and FD_CLOEXEC a descriptor flag, so they need two
        // different fcntl queries.
        EXPECT_TRUE(::fcntl(handle, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(handle, F_GETFD) & FD_CLOEXEC);
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(::getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        // Compared with 0 and not with 1, since for a boolean option any non-zero value means on.
        EXPECT_NE(noDelay, 0);
    }
}

TEST_F(AsyncSocketTest, AnUnadoptedHandleTellsItsPeerAndCanBeTurnedAway)
{
    TPeer peer = TPeer::Connect(Port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Accepted.empty(); }, 5000));
    // Taking the handle out of Accepted also keeps TearDown from closing it a second time, when
    // its number might already belong to something else.
    const TSocketHandle handle = TakeAccepted();
    EXPECT_EQ(TCustomAsyncSocket::HandlePeerAddr(handle), "127.0.0.1");
    // An invalid handle yields an empty address instead of an error.
    EXPECT_EQ(TCustomAsyncSocket::HandlePeerAddr(INVALID_SOCKET), "");
    TCustomAsyncSocket::CloseHandle(handle);
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            // Ended becomes true for an orderly end and for a reset alike; the test asks just that
            // the peer sees the connection end without having received a byte.
            return peer.Ended;
        },
        5000));
    EXPECT_TRUE(got.isEmpty());
}

TEST_F(AsyncSocketTest, AcceptOutOfDescriptorsRestsTheListenerAndRetriesLater)
{
    // The peer connects first, so its descriptor exists before the limit drops and its connection
    // is already waiting when accept starts to fail.
    TPeer peer = TPeer::Connect(Port);
    ASSERT_TRUE(peer.IsOpen());

    // Use up every descriptor below a lowered limit, so accept fails with EMFILE.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    // Just the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    // The loop condition does the opening: each open takes the lowest free descriptor, and the
    // first failure ends the loop with none left for accept.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);

    // The result is kept and asserted later. An ASSERT here would leave the test at once, with the
    // descriptors used up and the limit lowered for every test that follows.
    const bool failed = QTest::qWaitFor([&] { return !AcceptErrors.empty(); }, 5000);
    // A listener that kept its read notifier on would be called on every pass of the loop.
    const int callsAtFailure = SessionAvailableCalls;
    Pump(1500);
    // Counts just the calls made during the 1500 ms pause, after the first failure was seen.
    const int callsWhileExhausted = SessionAvailableCalls - callsAtFailure;

    // The descriptors and the limit are given back before any check on the outcome, so that a
    // failed check cannot spoil later tests.
    for (const int fd : filler)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);

    ASSERT_TRUE(failed);
    EXPECT_EQ(AcceptErrors.front(), WSAEMFILE);
    // Three calls in 1500 ms average one per 500 ms, which leaves room for timed retries but not
    // for a handler called on every loop pass.
    EXPECT_LE(callsWhileExhausted, 3);
    // The peer does not connect again. Its connection is still in the backlog, so the listener has
    // to come back for it by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Accepted.empty(); }, 5000));
}

TEST_F(AsyncSocketTest, DupMakesTheHandleNonBlockingAndAppliesTheLingerSetting)
{
    // The expected values are pairs of on/off and seconds. The handle starts with {1, 5}: no
    // setting keeps that, switching off ignores the timeout of 9, and switching on replaces 5 with
    // 7.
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
        // A setting put on the handle before Dup, so that "not set" can be told apart from a reset
        // to the defaults. The handle is also switched back to blocking, so that Dup has to
        // restore the non-blocking mode itself.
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
        // The seconds mean something only while lingering is on, so they are not compared in the
        // off case.
        if (c.expected.l_onoff) {
            EXPECT_EQ(applied.l_linger, c.expected.l_linger);
        }
        EXPECT_TRUE(::fcntl(handle, F_GETFL) & O_NONBLOCK);
        // A linger of 0 would reset here; the peer is closed first so the socket's close is quiet.
        peer.Close();
    }
}

TEST_F(AsyncSocketTest, PeerResetEndsTheSessionWith10054)
{
    TAsyncSocket socket;
    TPeer peer;
    // An ASSERT inside ConnectPair returns from that helper alone. This wrapper also stops the
    // test, which could not go on without a connected pair.
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    TRecorder recorder;
    // Attached after the pair is connected, so the record starts with the reset and the whole list
    // can be compared.
    recorder.Attach(socket);
    // Reset closes with a linger time of 0, which makes the kernel send a reset; the layer has to
    // report it under the Winsock number 10054.
    peer.Reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
    // Gives the loop time to deliver anything surplus, such as a second close or late data, which
    // would then show up in the list.
    Pump(50);
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"state connected->closed", "closed 10054"}));
}

TEST_F(AsyncSocketTest, ReceiveToFileWritesWhatCameAtTheOffsetWhateverTheFileTakes)
{
    // A file the system splices into, one it refuses to (opened for appending, which must
    // still get every byte) and one that cannot be written at all.
    struct
    {
        const char *name;
        int flags;
        bool writable;
    } const files[] = {
        {"plain", O_WRONLY, true},
        {"appending", O_WRONLY | O_APPEND, true},
        {"read-only", O_RDONLY, false},
    };
    const QTemporaryDir folder;
    // The size is 1048699 bytes, four blocks of 256 KiB and 123 bytes more, so no single call can
    // take it all and the last piece is a partial one.
    const QByteArray payload = Pattern((1 << 20) + 123);
    const QByteArray before = "kept";
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const QString path = folder.filePath(f.name);
        QFile seed(path);
        ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
        seed.write(before);
        seed.close();
        // Opened without O_TRUNC, so the four bytes written before stay. In append mode the system
        // puts every write at the end of the file, which is where the offset points anyway.
        const int fd = ::open(QFile::encodeName(path).constData(), f.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);

        TAsyncSocket socket;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        ASSERT_TRUE(socket.CanReceiveToFile());
        // Starts at 4, behind the existing bytes. ReceiveToFile moves it along as it writes, so it
        // ends at 4 + 1048699 = 1048703 when everything went well.
        qint64 offset = before.size();
        qint64 written = 0;
        int fileError = 0;
        bool closed = false;
        socket.OnDataAvailable = [&](TCustomAsyncSocket *, quint16) {
            int error = 0;
            // Takes at most 256 KiB per notification, so the layer has to notify again while more
            // is waiting. The file's failure comes back through error, apart from the returned
            // count.
            const qint64 count = socket.ReceiveToFile(fd, offset, 256 << 10, error);
            if (count > 0)
                written += count;
            if (error != 0) {
                fileError = error;
                // Once the file cannot be written, the session is closed here. That sets closed as
                // well, so the wait below ends in the failing case just as in the others.
                socket.Close();
            }
        };
        socket.OnSessionClosed = [&](TCustomAsyncSocket *, quint16) { closed = true; };
        for (qsizetype sent = 0; sent < payload.size();) {
            // Write may take a part or nothing when the connection's buffers are full. The
            // position advances by what was really taken, and the Pump after it lets the layer
            // make room.
            sent += peer.Write(payload, sent);
            Pump(1);
        }
        // Ends the stream behind the last byte, so the session closes after the rest has been
        // read.
        peer.ShutdownSend();
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 10000));
        ::close(fd);
        QFile result(path);
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        if (f.writable) {
            EXPECT_EQ(fileError, 0);
            EXPECT_EQ(written, payload.size());
            EXPECT_EQ(offset, before.size() + payload.size());
            EXPECT_EQ(result.readAll(), before + payload);
        } else {
            // Writing through a descriptor opened for reading fails with EBADF. The file error
            // arrives as the plain errno, not as a Winsock code.
            EXPECT_EQ(fileError, EBADF);
            EXPECT_EQ(result.readAll(), before);
        }
    }
}

TEST_F(AsyncSocketTest, CloseAfterDataSentDeliversEverythingDespiteUnreadInput)
{
    // The peer has sent bytes nobody read, and much of the reply still sits in the system's
    // send buffer when Close runs; a close that turns into a reset would throw that away.
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    // With reading paused the peer's 20000 bytes stay unread in the system's receive buffer. On
    // Linux, closing a socket in that condition sends a reset, which is what the layer has to
    // avoid.
    socket.SetReceivePaused(true);
    ASSERT_EQ(peer.Write(Pattern(20000)), 20000);
    bool drained = false;
    socket.OnDataSent = [&](TCustomAsyncSocket *, quint16) { drained = true; };
    // 4 MiB of pattern plus the 14 bytes of the last line. The distinct ending shows whether the
    // tail arrived, which is the part a reset would lose.
    const QByteArray reply = Pattern(4 << 20) + "221 Goodbye.\r\n";
    socket.SendStr(reply);

    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The peer reads at most 64 KiB per check, so it lags behind and a good part of the
            // reply is still under way when the sender reports that everything is sent.
            peer.Read(got, 64 << 10);
            return drained;
        },
        20000));
    // Called as soon as the layer's own queue is empty, which says nothing about what the peer has
    // received.
    socket.Close();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            return peer.Ended;
        },
        20000));
    EXPECT_EQ(peer.EndError, 0) << "the close turned into a reset";
    // The size covers the bytes read on both sides of the Close, since got keeps growing through
    // both waits.
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got.endsWith("221 Goodbye.\r\n"));
}

TEST_F(AsyncSocketTest, ConnectToAClosedPortReports10061ThenClosesItself)
{
    quint16 port = 0;
    // Bound but not listening, so connects to this port are refused. It stays open for the whole
    // test, which keeps another process from taking the port and answering.
    const TPeer reserved = TPeer::Bind(port, false);
    for (const bool closeInHandler : {false, true}) {
        SCOPED_TRACE(closeInHandler ? "handler closes too" : "handler only notes");
        TAsyncSocket socket;
        socket.Addr = "127.0.0.1";
        socket.Port = PortText(port);
        TRecorder recorder;
        recorder.Attach(socket);
        // A copy of the recorder's handler, taken before the next statement replaces it, so the
        // wrapper can still write the notification down.
        const TSocketEvent note = socket.OnSessionConnected;
        socket.OnSessionConnected = [&](TCustomAsyncSocket *sender, quint16 error) {
            note(sender, error);
            if (closeInHandler)
                sender->Close();
        };
        socket.Connect();
        // In the first round nobody calls Close, so the layer has to close the failed socket by
        // itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
        Pump(50);
        // Both rounds must give the same list: a Close in the handler must not add a second close.
        // The connect error is reported once, with "connected 10061", and the closing notification
        // then carries 0.
        EXPECT_EQ(recorder.Events,
                  (std::vector<std::string>{"state closed->connecting", "connected 10061",
                                            "state connecting->closed", "closed 0"}));
        EXPECT_EQ(socket.HSocket(), INVALID_SOCKET);
    }
}

TEST_F(AsyncSocketTest, ConnectRefusesUnusableSettingsAtOnce)
{
    // Each row spoils one setting and leaves the others usable: a bad or empty address, an unknown
    // service, 65536 as the first number past the port range, another protocol, and a bad local
    // address.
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
        // Runs the loop once more, so that a notification queued by the failed attempt would reach
        // the recorder before it is checked.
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
    // Listening matters here: on Linux two sockets with address reuse may share a port as long as
    // neither listens, so a merely bound holder would not keep the layer's socket out. If the bind
    // fails, port 20 is unavailable to this process anyway.
    if (::bind(holder.Fd(), reinterpret_cast<const sockaddr *>(&ftpData), sizeof ftpData) == 0)
        ::listen(holder.Fd(), 1);

    quint16 port = 0;
    const TPeer server = TPeer::Bind(port);
    // Covers both a fixed local address and the any-address; in each case the fallback may change
    // the port but the connection must still come from 127.0.0.1.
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
        // The service name ftp-data stands for port 20. The connection has to exist even though
        // that port could not be had.
        EXPECT_NE(socket.GetXPort(), 20);
        // The client has already reported success, so its connection is waiting in the backlog and
        // this non-blocking accept can take it at once.
        TPeer accepted = server.Accept();
        EXPECT_TRUE(accepted.IsOpen());
    }
}

TEST(AsyncSocketPortTest, PortTextsAreNumbersOrServiceNames)
{
    // Surrounding spaces and letter case do not matter, but a number must be complete and in
    // range: "21x" is not read as 21, and 65536 is refused, not wrapped to 0.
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
            // The second argument is the function name that appears in the message, so a caller's
            // error names the caller.
            TCustomAsyncSocket::ResolvePort(c.text, "Connect");
            ADD_FAILURE() << "ResolvePort did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, WSAEINVAL);
            // The message quotes the text as it was given, which for the empty case leaves a pair
            // of quotes with nothing between them.
            EXPECT_STREQ(e.what(), ("Error 10022 in function Connect: Invalid argument (port or "
                                    "service \"" +
                                    c.text + "\")")
                                       .constData());
        }
    }
}

TEST_F(AsyncSocketTest, CloseHandsOverWhatIsStillQueuedAsFarAsTheSystemTakesIt)
{
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    // 8 MiB is meant to exceed what the system takes at once. The check on AllSent below confirms
    // that a part really stayed in the layer's queue.
    const QByteArray payload = Pattern(8 * 1024 * 1024);
    socket.Send(payload.constData(), int(payload.size()));
    ASSERT_FALSE(socket.AllSent());
    // The peer empties the system's buffers while the layer's queue waits for the event loop.
    QByteArray received;
    // The 50 rounds of 2 ms last about 100 ms and use usleep, not Pump: the event loop must not
    // run, or the layer would send on by itself and Close would find less to hand over.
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
    // More than before Close must arrive, because the peer had made room in the system's buffers
    // and the queue still held bytes for it.
    EXPECT_GT(received.size(), beforeClose);
    // Not all of the payload is demanded, just an unbroken beginning of it. A gap or a doubled
    // piece would break the comparison.
    EXPECT_EQ(received, payload.left(received.size()));
}

TEST_F(AsyncSocketTest, ListenersBindWithAddressReuse)
{
    // Back-to-back passive listeners would otherwise have the system search past every port
    // still held by a closing connection.
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(::getsockopt(Listener.HSocket(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    // Any non-zero value means the option is on.
    EXPECT_NE(reuse, 0);
}

#ifdef ORVEL_SOCKET_EPOLL
namespace {

// The kernel's own account of this process's epoll sets: for each set, the events each watched
// handle is registered for.
QList<QMap<int, quint32>> EpollSets()
{
    QList<QMap<int, quint32>> sets;
    // The System filter is needed because the links of epoll sets point to no real path, and Qt
    // lists such broken links only with it.
    for (const QString &fd : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        if (!QFile::symLinkTarget("/proc/self/fd/" + fd).endsWith("[eventpoll]"))
            continue;
        QFile info("/proc/self/fdinfo/" + fd);
        // A descriptor listed a moment ago may be gone by now, such as the one used for reading
        // the directory itself.
        if (!info.open(QIODevice::ReadOnly))
            continue;
        QMap<int, quint32> set;
        for (const QByteArray &line : info.readAll().split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            // A matching line looks like "tfd: 12 events: 2019", with the mask in hexadecimal.
            // Taking off EPOLLERR and EPOLLHUP, together 0x18, leaves 0x2001, which is EPOLLIN
            // with EPOLLRDHUP.
            if (words.size() >= 4 && words[0] == "tfd:" && words[2] == "events:")
                // The kernel adds errors and hang-ups to every entry.
                set.insert(words[1].toInt(),
                           words[3].toUInt(nullptr, 16) & ~quint32(EPOLLERR | EPOLLHUP));
        }
        // A set without entries is added too, so a set's position in the list depends on the epoll
        // descriptors alone and not on what they watch.
        sets.append(set);
    }
    return sets;
}

} // namespace

TEST_F(AsyncSocketTest, EverySocketOfTheLoopWaitsInOneEpollSetForWhatItWants)
{
    std::vector<std::unique_ptr<TAsyncSocket>> sockets;
    std::vector<TPeer> peers;
    for (int i = 0; i < 20; ++i) {
        // Each socket is allocated on its own, so its address stays the same while the vector
        // grows.
        sockets.push_back(std::make_unique<TAsyncSocket>());
        peers.emplace_back();
        ASSERT_NO_FATAL_FAILURE(ConnectPair(*sockets.back(), peers.back()));
    }
    TAsyncSocket &sending = *sockets[0];
    TAsyncSocket &held = *sockets[1];
    held.SetReceivePaused(true);
    // The peer reads nothing yet, so 16 MiB fills the buffers on both ends and leaves the sender
    // with a rest to send.
    const QByteArray payload = Pattern(16 << 20);
    sending.SendStr(payload);
    Pump(20);
    ASSERT_FALSE(sending.AllSent());

    const auto sets = EpollSets();
    const auto holding = [&](int fd) {
        return std::count_if(sets.begin(), sets.end(),
                             [fd](const auto &set) { return set.contains(fd); });
    };
    // The listener's set serves as the reference: it was registered first, and every socket of
    // this loop is expected beside it.
    const auto it = std::find_if(sets.begin(), sets.end(),
                                 [&](const auto &set) { return set.contains(Listener.HSocket()); });
    ASSERT_NE(it, sets.end()) << "the listener is in no epoll set";
    const QMap<int, quint32> &set = *it;
    // Reading asks for the peer's end as well.
    constexpr quint32 reading = EPOLLIN | EPOLLRDHUP;
    EXPECT_EQ(set.value(Listener.HSocket()), reading);
    for (const auto &socket : sockets) {
        SCOPED_TRACE(socket->HSocket());
        // Exactly one set may hold the handle; 0 would mean it is not watched and 2 that it is
        // registered twice.
        EXPECT_EQ(holding(socket->HSocket()), 1);
        // A held socket keeps its entry until something comes for it.
        EXPECT_EQ(set.value(socket->HSocket()),
                  socket.get() == &sending ? reading | EPOLLOUT : reading);
    }
    // Bytes for the held socket are not read; its entry goes, so it cannot keep the loop busy.
    peers[1].Write("waiting");
    int heldReads = 0;
    // Counts reads on the paused socket, which must stay at 0 although the peer's bytes have
    // arrived.
    held.OnDataAvailable = [&](TCustomAsyncSocket *, quint16) { ++heldReads; };
    Pump(20);
    EXPECT_EQ(heldReads, 0);
    const auto afterBytes = EpollSets();
    // The count runs over every set, so the entry must be gone altogether and not just moved to
    // another set.
    EXPECT_EQ(std::count_if(afterBytes.begin(), afterBytes.end(),
                            [&](const auto &s) { return s.contains(held.HSocket()); }),
              0);

    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peers[0].Read(got);
            // Both conditions are needed: AllSent speaks for the layer's queue, while the last
            // bytes may still be in the system's buffers.
            return sending.AllSent() && got.size() == payload.size();
        },
        20000));
    Pump(20);
    // With nothing left to send, EPOLLOUT must be gone again, since an idle socket is nearly
    // always writable and would keep waking the loop. The set is found by its earlier position,
    // which holds as long as no epoll descriptor was opened or closed in between.
    EXPECT_EQ(EpollSets().value(int(it - sets.begin())).value(sending.HSocket()), reading);
}
#endif
