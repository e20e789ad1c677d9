// The socket layer's state machine: the order of its notifications and what each call promises.
#include "AsyncSocketFixture.h"
#include "AsyncSocketWatch.h"

namespace {

// Counts the writes that reach the system, so a test can see replies leave together.
class TCountingSocket : public TAsyncSocket
{
public:
    // Goes up only for calls that moved at least one byte, so an attempt the system refused or
    // failed does not count.
    int Writes = 0;

protected:
    // Passes the call through with its arguments, result and error unchanged, so the socket
    // behaves as the plain one does while being counted.
    qsizetype RawSend(const char *data, qsizetype len, int &error) override
    {
        const qsizetype count = TAsyncSocket::RawSend(data, len, error);
        Writes += count > 0 ? 1 : 0;
        return count;
    }
};

} // namespace

TEST_F(AsyncSocketTest, ListenEntersListeningInsideListenOnTheBoundPort)
{
    TAsyncSocket socket;
    // Port is left at its default here; the test asks only that the port really bound is not 0.
    socket.Addr = "127.0.0.1";
    TRecorder recorder;
    recorder.Attach(socket);
    socket.Listen();
    // No turn of the event loop lies between Listen and this check, so the state change must be
    // notified from inside the call.
    EXPECT_EQ(recorder.Events, std::vector<std::string>{"state closed->listening"});
    EXPECT_EQ(socket.State(), wsListening);
    EXPECT_EQ(socket.GetXAddr(), "127.0.0.1");
    ASSERT_NE(socket.GetXPort(), 0);
    QByteArray addr;
    quint16 port = 0;
    ASSERT_EQ(socket.GetSockName(addr, port), 0);
    // The port the socket reports must be the one its bound handle has, since callers pass that
    // number on to a peer.
    EXPECT_EQ(port, socket.GetXPort());
    EXPECT_EQ(addr, "127.0.0.1");
}

// Loopback takes all of 127/8, so a listener shows every width of a dotted quad's numbers.
TEST_F(AsyncSocketTest, AddressesReadBackAsTheDottedQuadsTheyWere)
{
    for (const char *address : {"127.0.0.1", "127.9.10.99", "127.100.200.255", "127.254.0.10"}) {
        SCOPED_TRACE(address);
        TAsyncSocket socket;
        socket.Addr = address;
        // Port 0 lets the system pick a free port, so no listener in this loop depends on a fixed
        // one being unused.
        socket.Port = "0";
        socket.Listen();
        QByteArray addr;
        quint16 port = 0;
        ASSERT_EQ(socket.GetSockName(addr, port), 0);
        EXPECT_EQ(addr, address);
        EXPECT_EQ(socket.GetXAddr(), address);
    }
}

TEST_F(AsyncSocketTest, CloseOfAListenerReportsItsEndOnceBeforeReturning)
{
    TRecorder recorder;
    recorder.Attach(Listener);
    Listener.Close();
    // Checked before the loop can run again: both notifications come from inside Close, the state
    // change first.
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"state listening->closed", "closed 0"}));
    // A second Close has nothing left to end, so the count of two events must not grow.
    Listener.Close();
    EXPECT_EQ(recorder.Events.size(), 2u);
    EXPECT_EQ(Listener.State(), wsClosed);
    QByteArray addr;
    quint16 port = 0;
    // Asking a closed socket for its name gives an error code as the result; it does not throw.
    EXPECT_EQ(Listener.GetSockName(addr, port), WSAENOTSOCK);

    // A refused connection shows that the listening handle itself is gone and not just the
    // reported state.
    const TPeer peer = TPeer::Connect(Port);
    EXPECT_FALSE(peer.IsOpen());
    EXPECT_EQ(peer.ConnectError, ECONNREFUSED);
}

TEST_F(AsyncSocketTest, CloseResetsTheConnectionSettingsAndKeepsAddressPortAndOptions)
{
    TAsyncSocket socket;
    socket.Addr = "127.0.0.1";
    socket.Port = "0";
    // Upper case on purpose: the value after a reset is lower case, so the check below can tell a
    // reset from a setting that was merely kept.
    socket.Proto = "TCP";
    socket.LocalAddr = "127.0.0.1";
    // A service name instead of a number, so the "0" expected after the reset cannot be this value
    // read back.
    socket.LocalPort = "ftp-data";
    socket.LingerOnOff = wsLingerOn;
    socket.LingerTimeout = 5;
    socket.ComponentOptions = wsoNoReceiveLoop;

    // Closing a socket that never opened leaves everything alone.
    socket.Close();
    EXPECT_EQ(socket.LocalPort, "ftp-data");

    // The reset belongs to closing an open socket, so the socket must really open here before the
    // second Close can show it.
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
    // Noted while the socket still listens; it is needed later to show that a second peer can no
    // longer get in on this port.
    const quint16 passivePort = socket.GetXPort();
    TRecorder recorder;
    recorder.Attach(socket);
    // Set after Attach so that this handler is the one in force. Dup gives the socket the accepted
    // connection in place of its listening handle, while the listener's own notification is still
    // running.
    socket.OnSessionAvailable = [](TCustomAsyncSocket *sender, quint16) {
        sender->Dup(sender->Accept());
    };

    TPeer peer = TPeer::Connect(passivePort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsConnected; }, 5000));
    // The recorder was attached while the socket listened, yet no listening->closed, closed or
    // connected event appears. The listening handle goes silently, and the takeover shows as one
    // change that starts from closed.
    EXPECT_EQ(recorder.Events, std::vector<std::string>{"state closed->connected"});
    EXPECT_EQ(socket.GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(socket.GetPeerPort(), peer.LocalPort());
    // An accepted connection keeps the local port of its listener, so the port reads the same
    // before and after Dup.
    EXPECT_EQ(socket.GetXPort(), passivePort);

    char byte = 0;
    // The peer has sent nothing yet. The adopted handle must not block: Receive returns -1 at once
    // and the reason is in LastError.
    EXPECT_EQ(socket.Receive(&byte, 1), -1);
    EXPECT_EQ(socket.LastError(), WSAEWOULDBLOCK);

    const TPeer second = TPeer::Connect(passivePort);
    EXPECT_FALSE(second.IsOpen()) << "the listener should be gone";

    // Data must still reach the recorder, which shows that the adopted handle is watched for input
    // like any other.
    ASSERT_EQ(peer.Write("hello"), 5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Received == "hello"; }, 5000));
}

TEST_F(AsyncSocketTest, EverythingThePeerSentArrivesBeforeSessionClosed)
{
    struct
    {
        const char *name;
        TWSocketOptions options;
        qsizetype size;
        // Limits the recorder's reads. With 5 bytes and a chunk of 2, bytes are left over after
        // the first read, so the peer's end is already waiting behind unread data.
        int readChunk;
        // True when the peer ends only its sending direction, which must look the same to the
        // receiving side as a full close.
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
        // A fatal assertion inside a helper returns from the helper only; this wrapper makes the
        // test stop as well when the pair could not be connected.
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        TRecorder recorder;
        recorder.ReadChunk = c.readChunk;
        recorder.Attach(socket);

        // The peer writes as fast as the socket takes it and ends right after its last write.
        const QByteArray payload = Pattern(c.size);
        // This first write may take only part of the payload. The wait below goes on from the
        // offset reached, and its turns of the event loop let the socket read and make room.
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
        // Gives the loop more turns after the end, so that a second end or a late data event would
        // be recorded and fail the list below.
        Pump(50);
        EXPECT_EQ(recorder.Received.size(), payload.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check
        // before it tells whether bytes are missing.
        EXPECT_TRUE(recorder.Received == payload);
        // A single "data" stands for the whole transfer, however many reads it took. What matters
        // is that no data follows the state change.
        EXPECT_EQ(recorder.Events,
                  (std::vector<std::string>{"data", "state connected->closed", "closed 0"}));
        EXPECT_EQ(socket.State(), wsClosed);
    }
}

TEST_F(AsyncSocketTest, BytesAndThePeersEndThatCameTogetherAreDeliveredInOneNotification)
{
    // An upload's last bytes and its end mostly come together; the end must not wait for
    // another turn of the loop, with or without the receive loop.
    for (const TWSocketOptions options : {TWSocketOptions(0), TWSocketOptions(wsoNoReceiveLoop)}) {
        SCOPED_TRACE(options);
        TAsyncSocket socket;
        socket.ComponentOptions = options;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        std::vector<quint64> dataIn, closedIn;
        QByteArray got;
        socket.OnDataAvailable = [&](TCustomAsyncSocket *, quint16) {
            // Both handlers note the serial of the dispatch they run in, so equal numbers mean
            // that one turn of the watch delivered both.
            dataIn.push_back(TSocketWatch::DispatchSerial());
            char buffer[4096];
            // The buffer is far larger than the ten bytes sent, so one call can take them all and
            // leave just the end to be found.
            const int count = socket.Receive(buffer, sizeof buffer);
            if (count > 0)
                got.append(buffer, count);
        };
        socket.OnSessionClosed = [&](TCustomAsyncSocket *, quint16) {
            closedIn.push_back(TSocketWatch::DispatchSerial());
        };
        ASSERT_EQ(peer.Write("last bytes"), 10);
        // The loop does not run between the write and this close, so the socket can find the bytes
        // and the end waiting together.
        peer.Close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !closedIn.empty(); }, 5000));
        EXPECT_EQ(got, "last bytes");
        // Exactly one call: the peer's end must not show up as an extra data notification with
        // nothing to read.
        ASSERT_EQ(dataIn.size(), 1u);
        EXPECT_EQ(closedIn, std::vector<quint64>{dataIn.front()});
    }
}

TEST_F(AsyncSocketTest, ReceiveLoopRunsWhileTheHandlerReadsAndNeverSpinsOnOneThatDoesNot)
{
    struct
    {
        const char *name;
        TWSocketOptions options;
        // How many of the first notifications the handler lets pass without reading.
        int ignoredCalls;
        int readPerCall;
        // Lower and upper limits for the longest run of handler calls that TRunCounter sees. Ten
        // bytes taken one per call make a run of exactly 10 with the receive loop; without it the
        // run must stay short.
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
            // With nothing wanted Receive is not called at all, which is what the layer must
            // notice in order to stop calling the handler.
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
    // Paused before the peer writes, so nothing can slip through ahead of the pause.
    socket.SetReceivePaused(true);
    EXPECT_TRUE(socket.ReceivePaused());

    ASSERT_EQ(peer.Write("abc"), 3);
    peer.Close();
    // The loop runs with both data and the peer's end pending, so an empty event list shows that
    // the pause holds back the two of them.
    Pump(300);
    EXPECT_TRUE(recorder.Events.empty());

    // The peer has gone and will send nothing more, so resuming must by itself lead to the
    // delivery of what was already waiting.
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
    // The pause stops notifications and so keeps the recorder from taking the bytes; a direct call
    // to Receive still works.
    socket.SetReceivePaused(true);
    ASSERT_EQ(peer.Write("abc"), 3);
    peer.Close();

    char buffer[16];
    int count = 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (count = socket.Receive(buffer, 16)) == 3; }, 5000));
    EXPECT_EQ(QByteArray(buffer, 3), "abc");
    // A result of 0 is the peer's end. The caller is in the middle of its own code here, so no
    // handler may run from inside Receive.
    EXPECT_EQ(socket.Receive(buffer, 16), 0);
    EXPECT_TRUE(recorder.Events.empty());
    // The end that Receive met is reported although receiving is still paused; without that the
    // socket would stay connected for good.
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
    Pump(50);
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"state connected->closed", "closed 0"}));
}

TEST_F(AsyncSocketTest, AnIdleSocketWatchesForInputOnly)
{
    // Looks up the watch among the socket's child objects. Having no watch counts as not watching,
    // so the checks after Close hold whether the watch is idle or gone.
    const auto watching = [](const TCustomAsyncSocket &socket, QSocketNotifier::Type type) {
        const auto *watch = socket.findChild<TSocketWatch *>();
        return watch &&
               (type == QSocketNotifier::Read ? watch->WatchesRead() : watch->WatchesWrite());
    };
    EXPECT_TRUE(watching(Listener, QSocketNotifier::Read));
    EXPECT_FALSE(watching(Listener, QSocketNotifier::Write));

    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    bool drained = false;
    socket.OnDataSent = [&](TCustomAsyncSocket *, quint16) { drained = true; };
    // The peer does not read during the send, so 16 MiB is meant to exceed what the system buffers
    // and leave a rest in the queue, which needs the write watch.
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
    // A connected socket with nothing to send is nearly always writable, so a write watch left on
    // would wake the loop again and again.
    EXPECT_FALSE(watching(socket, QSocketNotifier::Write));
    EXPECT_TRUE(watching(socket, QSocketNotifier::Read));

    socket.SetReceivePaused(true);
    EXPECT_FALSE(watching(socket, QSocketNotifier::Read));
    socket.SetReceivePaused(false);
    socket.Close();
    EXPECT_FALSE(watching(socket, QSocketNotifier::Read));
    EXPECT_FALSE(watching(socket, QSocketNotifier::Write));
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

    // Holds pointers because the sockets are QObjects and cannot be copied.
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
            // Reached only when the call returned normally. It records a failure without leaving
            // the test, so the other cases still run.
            ADD_FAILURE() << "Send did not throw";
        } catch (const ESocketException &e) {
            EXPECT_EQ(e.Code, WSAENOTCONN);
            EXPECT_STREQ(e.what(), "Error 10057 in function Send: Socket is not connected");
        }
        // The refused text must not stay in the queue, where it could go out on a later
        // connection.
        EXPECT_TRUE(socket->AllSent());
    }
}

TEST_F(AsyncSocketTest, DataSentComesOnceFromTheEventLoopWhenTheQueueHasDrained)
{
    struct
    {
        const char *name;
        qsizetype size;
        // The most the peer takes in one pass of the wait. For 16 MiB at 256 KiB a pass that is at
        // least 64 passes, so the queue drains slowly enough to be watched.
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
        // True just while Send runs, so a data-sent handler called from inside Send is caught.
        bool insideSend = false;
        int dataSent = 0;
        socket.OnDataSent = [&](TCustomAsyncSocket *sender, quint16 error) {
            EXPECT_FALSE(insideSend);
            EXPECT_EQ(error, 0);
            // The queue must already be empty when the handler runs, because handlers take the
            // notification as leave to send more.
            EXPECT_TRUE(sender->AllSent());
            EXPECT_EQ(sender->BufferedBytes(), 0);
            ++dataSent;
        };

        const QByteArray payload = Pattern(c.size);
        insideSend = true;
        // Send accepts the whole length even when the system takes only a part; the rest stays in
        // the socket's queue and is not the caller's concern.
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
                // Once false it stays false, so one bad moment in any pass is remembered. AllSent
                // must be false while dataSent is 0 and true when it is 1.
                consistent = consistent && socket.AllSent() == (dataSent == 1);
                return got.size() == payload.size();
            },
            30000));
        // More turns of the loop, so that a second data-sent notification would be counted.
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
    // Starts at 1 because the first chunk is sent below, outside the handler.
    int chunksSent = 1;
    int dataSent = 0;
    socket.OnDataSent = [&](TCustomAsyncSocket *sender, quint16) {
        ++dataSent;
        // The offset uses the count before it is raised: the first call sends from byte 2048 and
        // makes the count 2. At 100 the handler sends nothing, which ends the chain.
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
    // The peer can hold every byte before the last notification has run, so this needs a wait of
    // its own. Each of the 100 chunks gets one notification.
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
            // The loop runs so the reset can arrive, but with receiving paused the socket must not
            // report it yet and still counts as connected.
            peer.Reset();
            Pump(50);
        }
        // Even with the peer already gone, Send neither throws nor calls a handler; the failure
        // comes later from the event loop.
        socket.Send(payload.constData(), int(payload.size()));
        EXPECT_TRUE(recorder.Events.empty());
        if (!c.resetBeforeSend)
            peer.Reset();

        ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
        Pump(50);
        // The failed send is reported first, while the session still exists, and then the end.
        // Both carry 10054, the code for a connection reset by the peer.
        EXPECT_EQ(recorder.Events, (std::vector<std::string>{
                                       "sent 10054", "state connected->closed", "closed 10054"}));
        // What could not be sent is dropped with the session, so the queue counts as empty
        // although the bytes never arrived.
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
        // Close from inside a handler still reports the end once; a deleted socket has no one left
        // to report it, so the count stays 0.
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
        // Becomes null when the socket is destroyed, which shows whether a handler deleted it
        // without touching freed memory.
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
            // The session is already closed when this handler runs, so a Close from here must not
            // call it again.
            if (c.where == insideSessionClosed)
                end(sender);
        };
        socket->OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
            char buffer[16];
            // Takes one of the three bytes, so the socket has data left to deliver when the
            // handler closes or deletes it. After a delete the layer must not touch the object on
            // its way out.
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
            // Ends only the sending direction, so the peer can still read and notice when the
            // socket goes away.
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
        // Frees the socket in the cases that only closed it; where a handler deleted it the
        // pointer is null, and deleting null does nothing.
        delete alive.data();
    }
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
    // Error 0 means the peer saw an orderly end of the stream and not a reset.
    EXPECT_EQ(peer.EndError, 0);
    EXPECT_EQ(socket.State(), wsConnected);

    // The other direction must still work after the shutdown: the bytes arrive, and the peer's own
    // close then ends the session as usual.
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
    // A name, so Connect has to resolve it; the peer address checked below must still be the IPv4
    // loopback address.
    socket.Addr = "localhost";
    socket.Port = PortText(port);
    TRecorder recorder;
    recorder.Attach(socket);
    TSocketState stateWhenConnected = wsInvalidState;
    // A copy of the recorder's handler, called from the one that replaces it, so the event is
    // still recorded.
    const TSocketEvent note = socket.OnSessionConnected;
    socket.OnSessionConnected = [&](TCustomAsyncSocket *sender, quint16 error) {
        stateWhenConnected = sender->State();
        note(sender, error);
    };

    socket.Connect();
    // Only the start is reported inside Connect. The outcome must wait for the event loop, even
    // when a loopback connection completes at once.
    EXPECT_EQ(recorder.Events, std::vector<std::string>{"state closed->connecting"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.Count("connected 0") == 1; }, 5000));
    EXPECT_EQ(recorder.Events,
              (std::vector<std::string>{"state closed->connecting", "state connecting->connected",
                                        "connected 0"}));
    EXPECT_EQ(stateWhenConnected, wsConnected);
    EXPECT_EQ(socket.GetPeerAddr(), "127.0.0.1");
    EXPECT_EQ(socket.GetPeerPort(), port);

    // The system completes a connection to a listening port before anyone accepts it, so the
    // socket can report connected before this call.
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

TEST_F(AsyncSocketTest, AHandlerThatThrowsIsLoggedAndServingGoesOn)
{
    // Static because Qt takes a plain function pointer as message handler, so the lambda below
    // cannot capture anything. Cleared since the list outlives one run of the test.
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
        // Thrown after the read, so the byte is already taken. Once "b" has been added the text no
        // longer matches and the handler returns normally.
        if (recorder.Received == "a")
            throw std::runtime_error("handler broke");
    };

    ASSERT_EQ(peer.Write("a"), 1);
    // Kept in a variable and asserted after the old message handler is back, because a fatal
    // assertion would leave the test at once.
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
    // Removes only the data handler that Attach installed; the recorder still notes state changes
    // and the end.
    socket.OnDataAvailable = nullptr;
    ASSERT_EQ(peer.Write(Pattern(100000)), 100000);
    peer.Close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
    // No "data" appears, and the end carries error 0: bytes that nobody read do not turn the
    // peer's close into a failure.
    EXPECT_EQ(recorder.Events, (std::vector<std::string>{"state connected->closed", "closed 0"}));
}

TEST_F(AsyncSocketTest, RepliesToAPipelinedBurstLeaveInOrderAndTogether)
{
    // Each command line gets its reply from inside the data-available handler, as the engine's.
    TCountingSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    QByteArray input;
    int dataCalls = 0;
    socket.OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
        ++dataCalls;
        char buffer[65536];
        const int count = sender->Receive(buffer, sizeof buffer);
        if (count > 0)
            input.append(buffer, count);
        // Answers each complete line and leaves an unfinished one for the next call. With "NOOP
        // 0\nNOOP 1" waiting, end is 6, the reply is "200 NOOP 0" and "NOOP 1" stays in input.
        for (qsizetype end; (end = input.indexOf('\n')) >= 0; input.remove(0, end + 1))
            sender->SendStr("200 " + input.left(end) + "\r\n");
    };

    constexpr int commands = 2000;
    QByteArray burst;
    QByteArray expected;
    for (int i = 0; i < commands; ++i) {
        burst += "NOOP " + QByteArray::number(i) + "\n";
        expected += "200 NOOP " + QByteArray::number(i) + "\r\n";
    }
    qsizetype written = 0;
    QByteArray got;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Writing and reading take turns, so neither direction fills up and stalls the other
            // during the burst.
            written += peer.Write(burst, written);
            peer.Read(got);
            return got.size() >= expected.size();
        },
        20000));
    EXPECT_TRUE(got == expected);
    // Without coalescing every reply would be a write of its own.
    EXPECT_LE(socket.Writes, dataCalls);
    // The limit above would also hold if each command arrived in a call of its own. This one asks
    // for fewer than 200 writes for 2000 replies, so they must really leave in groups.
    EXPECT_LT(socket.Writes, commands / 10);
}

TEST_F(AsyncSocketTest, RepliesFromEveryKindOfHandlerKeepTheirOrder)
{
    // Replies queued from a data-available handler, from the data-sent handler that follows and
    // from a timer in between must reach the peer in the order they were sent.
    TAsyncSocket socket;
    TPeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
    QByteArray expected;
    int next = 0;
    // Numbers each reply and adds it to expected at the moment it is sent, so expected records the
    // true order of the sends, whichever handler made them.
    const auto reply = [&](TCustomAsyncSocket *sender, const char *from) {
        const QByteArray line = QByteArray::number(next++) + " " + from + "\r\n";
        expected += line;
        sender->SendStr(line);
    };
    socket.OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
        char byte = 0;
        if (sender->Receive(&byte, 1) == 1) {
            reply(sender, "read");
            // Fires only after control is back in the event loop, so this reply comes after both
            // "read" lines. The sender is captured by value because the parameter is gone by then,
            // and Qt drops the call if the socket no longer exists.
            QTimer::singleShot(0, sender, [&, sender] { reply(sender, "timer"); });
            reply(sender, "read");
        }
    };
    socket.OnDataSent = [&](TCustomAsyncSocket *sender, quint16) {
        // Each reply from here leads to another data-sent notification, so without a limit the
        // chain would never end. The other handlers may still push the number past 300.
        if (next < 300)
            reply(sender, "sent");
    };
    QByteArray got;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(peer.Write("x"), 1);
        // Cycles through 0, 1 and 2, which varies how far the handlers get between two bytes and
        // so mixes their replies differently.
        Pump(i % 3);
        peer.Read(got);
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer.Read(got);
            // The expected text grows while the test runs, so equal sizes mean completion only
            // after the data-sent chain has reached its limit.
            return next >= 300 && got.size() == expected.size();
        },
        10000));
    EXPECT_EQ(got, expected);
}

TEST_F(AsyncSocketTest, AReplyQueuedJustBeforeACloseOrShutdownStillArrives)
{
    // Inside its own data-available handler a socket only queues what is sent; a close or
    // shutdown from there must still hand the reply over.
    struct
    {
        const char *name;
        bool shutdownOnly;
    } const cases[] = {
        {"Close in the same handler", false},
        {"Shutdown of the sending side in the same handler", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TAsyncSocket socket;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        socket.OnDataAvailable = [&](TCustomAsyncSocket *sender, quint16) {
            char buffer[64];
            // A call that brings no bytes must not queue a second reply or end the connection
            // again.
            if (sender->Receive(buffer, sizeof buffer) <= 0)
                return;
            sender->SendStr("221 Goodbye.\r\n");
            if (c.shutdownOnly)
                sender->Shutdown(wsShutdownSend);
            else
                sender->Close();
        };
        ASSERT_EQ(peer.Write("QUIT\r\n"), 6);
        QByteArray got;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                peer.Read(got);
                return peer.Ended;
            },
            5000));
        // An orderly end is required along with the text, because a reset could make the peer lose
        // a reply that was already on its way.
        EXPECT_EQ(peer.EndError, 0);
        EXPECT_EQ(got, "221 Goodbye.\r\n");
    }
}

TEST_F(AsyncSocketTest, AResetMetByAWriteWhileReadingEndsTheSessionOnceWithItsError)
{
    // Whichever side meets the reset first, the session ends once and with the reset's error,
    // never as a plain end that would pass a cut-off transfer as complete.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TAsyncSocket socket;
        TPeer peer;
        ASSERT_NO_FATAL_FAILURE(ConnectPair(socket, peer));
        TRecorder recorder;
        recorder.Attach(socket);
        const QByteArray payload = Pattern(16 << 20);
        // Receiving is not paused here, so the socket watches for input while its queue drains and
        // either watch can find the reset.
        socket.Send(payload.constData(), int(payload.size()));
        peer.Reset();
        ASSERT_TRUE(QTest::qWaitFor([&] { return socket.State() == wsClosed; }, 5000));
        Pump(50);
        // With receiving active no "sent 10054" comes before the end, unlike the case with a
        // paused socket: the error is reported by the session's end alone.
        EXPECT_EQ(recorder.Events,
                  (std::vector<std::string>{"state connected->closed", "closed 10054"}));
    }
}
