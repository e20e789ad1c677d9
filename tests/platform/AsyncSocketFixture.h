#pragma once

// Shared by the socket layer's tests: a plain POSIX peer the test drives itself, a recorder of
// notifications and a fixture with a listener on loopback.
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

inline sockaddr_in LoopbackAddress(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline QByteArray PortText(quint16 port)
{
    return QByteArray::number(port);
}

inline void Pump(int milliseconds)
{
    (void)QTest::qWaitFor([] { return false; }, milliseconds);
}

// Bytes whose period (a prime) matches no chunk size, so a lost, doubled or reordered piece shows.
inline QByteArray Pattern(qsizetype size)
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

inline const char *StateName(TSocketState state)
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
