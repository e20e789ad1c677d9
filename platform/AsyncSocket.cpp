#include "AsyncSocket.h"

#include "SocketErrors.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

QByteArray SocketErrorMessage(int code, const QByteArray &function, const QByteArray &detail)
{
    QByteArray text = "Error " + QByteArray::number(code) + " in function " + function + ": " +
                      WinsockErrorText(code);
    if (!detail.isEmpty())
        text += " (" + detail + ")";
    return text;
}

// An address of any family the layer may meet; only IPv4 is filled in for now.
struct TSocketAddress
{
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    int Family() const { return Storage.ss_family; }
    const sockaddr *Raw() const { return reinterpret_cast<const sockaddr *>(&Storage); }
    sockaddr_in *V4() { return reinterpret_cast<sockaddr_in *>(&Storage); }
    const sockaddr_in *V4() const { return reinterpret_cast<const sockaddr_in *>(&Storage); }
    quint16 Port() const { return ntohs(V4()->sin_port); }
    void SetPort(quint16 port) { V4()->sin_port = htons(port); }
    bool IsAnyAddress() const { return V4()->sin_addr.s_addr == htonl(INADDR_ANY); }
};

// Closes a fresh handle unless it is handed over, so a failed set-up leaves nothing open.
class TOwnedHandle
{
public:
    explicit TOwnedHandle(TSocketHandle handle)
        : FHandle(handle)
    {
    }
    ~TOwnedHandle()
    {
        if (FHandle != INVALID_SOCKET)
            ::close(FHandle);
    }
    TOwnedHandle(const TOwnedHandle &) = delete;
    TOwnedHandle &operator=(const TOwnedHandle &) = delete;
    TSocketHandle Get() const { return FHandle; }
    TSocketHandle Release() { return std::exchange(FHandle, INVALID_SOCKET); }

private:
    TSocketHandle FHandle;
};

bool IsDigits(const QByteArray &text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only something shaped like a host name goes to the resolver; malformed dotted numbers such as
// "1.2.3.999" are refused at once instead of waiting on a name lookup.
bool IsHostName(const QByteArray &text)
{
    bool letter = false;
    for (const char c : text) {
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        letter = letter || alpha;
        if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    }
    return letter && text.size() <= 253;
}

in_addr ResolveHost(const QByteArray &host, const QByteArray &function)
{
    const QByteArray text = host.trimmed();
    in_addr result{};
    if (::inet_pton(AF_INET, text.constData(), &result) == 1)
        return result;
    if (!IsHostName(text))
        throw ESocketException(WSAEINVAL, function, "address \"" + host + "\"");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(text.constData(), nullptr, &hints, &found) != 0 || found == nullptr)
        throw ESocketException(WSAHOST_NOT_FOUND, function, "host \"" + text + "\"");
    result = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return result;
}

TSocketAddress MakeAddress(const QByteArray &host, const QByteArray &port,
                           const QByteArray &function)
{
    TSocketAddress address;
    address.V4()->sin_family = AF_INET;
    address.V4()->sin_addr = ResolveHost(host, function);
    address.SetPort(TCustomAsyncSocket::ResolvePort(port, function));
    address.Length = sizeof(sockaddr_in);
    return address;
}

void RequireTcp(const QByteArray &proto, const QByteArray &function)
{
    if (proto.trimmed().toLower() != "tcp")
        throw ESocketException(WSAEPROTONOSUPPORT, function, "protocol \"" + proto + "\"");
}

TSocketHandle OpenSocket(int family)
{
    const TSocketHandle handle = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle == INVALID_SOCKET)
        throw ESocketException(WinsockErrorFromErrno(errno), "Socket");
    return handle;
}

// Telnet's "data mark" comes as urgent data ahead of an ABOR; it must stay in the byte stream,
// or the control line loses its framing.
void SetOutOfBandInline(TSocketHandle handle)
{
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
}

void SetReuseAddress(TSocketHandle handle)
{
    const int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Errors after which the next pending connection may well be accepted; accept(2) on Linux also
// passes on network errors of the connection being taken, which are of the same kind.
bool IsTransientAcceptError(int error)
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Reads and drops what is readable right now, within a bound, so a peer that keeps sending
// cannot hold a close.
void DiscardInput(TSocketHandle handle)
{
    char scratch[16384];
    for (int round = 0; round < 64; ++round) {
        if (::recv(handle, scratch, sizeof scratch, MSG_DONTWAIT) <= 0)
            return;
    }
}

QByteArray DottedText(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
        return {};
    return text;
}

bool PeerName(TSocketHandle handle, sockaddr_in &name)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (handle == INVALID_SOCKET ||
        ::getpeername(handle, reinterpret_cast<sockaddr *>(&storage), &length) != 0 ||
        storage.ss_family != AF_INET)
        return false;
    std::memcpy(&name, &storage, sizeof name);
    return true;
}

template<typename F>
std::exception_ptr RunHandler(F &&handler)
{
    try {
        handler();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void WarnHandlerFailure(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &e) {
        qWarning("Socket notification handler failed: %s", e.what());
    } catch (...) {
        qWarning("Socket notification handler failed with an unknown error");
    }
}

// Raises one notification from the event loop. Nothing a handler throws may unwind through Qt's
// dispatcher, so it is logged and serving goes on. Returns false when the handler deleted the
// socket; the caller must then leave at once without touching any member.
template<typename F>
bool Deliver(const QPointer<TCustomAsyncSocket> &guard, F &&raise)
{
    if (const std::exception_ptr failure = RunHandler(raise))
        WarnHandlerFailure(failure);
    return !guard.isNull();
}

} // namespace

ESocketException::ESocketException(int code, const QByteArray &function, const QByteArray &detail)
    : std::runtime_error(SocketErrorMessage(code, function, detail).toStdString())
    , Code(code)
{
}

TCustomAsyncSocket::TCustomAsyncSocket(QObject *owner)
    : QObject(owner)
    , FReadNotifier(new QSocketNotifier(QSocketNotifier::Read, this))
    , FWriteNotifier(new QSocketNotifier(QSocketNotifier::Write, this))
    , FRetryTimer(new QTimer(this))
{
    FReadNotifier->setEnabled(false);
    FWriteNotifier->setEnabled(false);
    FRetryTimer->setSingleShot(true);
    FRetryTimer->setInterval(1000);
    connect(FReadNotifier, &QSocketNotifier::activated, this, [this] {
        if (const std::exception_ptr failure = RunHandler([this] { OnReadReady(); }))
            WarnHandlerFailure(failure);
    });
    connect(FWriteNotifier, &QSocketNotifier::activated, this, [this] {
        if (const std::exception_ptr failure = RunHandler([this] { OnWriteReady(); }))
            WarnHandlerFailure(failure);
    });
    connect(FRetryTimer, &QTimer::timeout, this, [this] { UpdateReadNotifier(); });
}

TCustomAsyncSocket::~TCustomAsyncSocket()
{
    ReleaseHandle();
}

quint16 TCustomAsyncSocket::ResolvePort(const QByteArray &port, const QByteArray &function)
{
    const QByteArray text = port.trimmed();
    if (IsDigits(text)) {
        bool ok = false;
        const uint number = text.toUInt(&ok);
        if (ok && number <= 65535)
            return quint16(number);
    } else if (!text.isEmpty()) {
        if (const servent *entry = ::getservbyname(text.constData(), "tcp"))
            return ntohs(quint16(entry->s_port));
        // A minimal system may come without a services list; these two the server needs.
        if (text.compare("ftp", Qt::CaseInsensitive) == 0)
            return 21;
        if (text.compare("ftp-data", Qt::CaseInsensitive) == 0)
            return 20;
    }
    throw ESocketException(WSAEINVAL, function, "port or service \"" + port + "\"");
}

void TCustomAsyncSocket::Listen()
{
    try {
        if (FHSocket != INVALID_SOCKET)
            throw ESocketException(WSAEINVAL, "Listen", "the socket is already open");
        RequireTcp(Proto, "Listen");
        const TSocketAddress address = MakeAddress(Addr, Port, "Listen");
        TOwnedHandle handle(OpenSocket(address.Family()));
        SetReuseAddress(handle.Get());
        if (::bind(handle.Get(), address.Raw(), address.Length) != 0)
            throw ESocketException(WinsockErrorFromErrno(errno), "Bind");
        if (::listen(handle.Get(), SOMAXCONN) != 0)
            throw ESocketException(WinsockErrorFromErrno(errno), "Listen");
        AdoptHandle(handle.Release());
    } catch (const ESocketException &e) {
        FLastError = e.Code;
        throw;
    }
    ChangeState(wsListening);
}

TSocketHandle TCustomAsyncSocket::Accept()
{
    if (FState != wsListening) {
        FLastError = WSAEINVAL;
        return INVALID_SOCKET;
    }
    for (;;) {
        const TSocketHandle handle =
            ::accept4(FHSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle != INVALID_SOCKET)
            return handle;
        const int error = errno;
        if (error == EINTR)
            continue;
        FLastError = WinsockErrorFromErrno(error);
        if (!IsTransientAcceptError(error)) {
            // Out of descriptors or memory: the connection stays pending and the listener stays
            // readable, so keep it quiet for a while instead of spinning on it, then try again.
            FRetryTimer->start();
            UpdateReadNotifier();
        }
        return INVALID_SOCKET;
    }
}

void TCustomAsyncSocket::Dup(TSocketHandle handle)
{
    ReleaseHandle();
    FState = wsClosed;
    const int flags = handle == INVALID_SOCKET ? -1 : ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) {
        FLastError = WSAENOTSOCK;
        throw ESocketException(WSAENOTSOCK, "Dup");
    }
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
    ApplyLinger(handle);
    SetOutOfBandInline(handle);
    AdoptHandle(handle);
    ChangeState(wsConnected);
}

void TCustomAsyncSocket::Connect()
{
    try {
        if (FHSocket != INVALID_SOCKET)
            throw ESocketException(WSAEINVAL, "Connect", "the socket is already open");
        RequireTcp(Proto, "Connect");
        const TSocketAddress remote = MakeAddress(Addr, Port, "Connect");
        TOwnedHandle handle(OpenSocket(remote.Family()));
        ApplyLinger(handle.Get());
        SetOutOfBandInline(handle.Get());
        BindLocal(handle.Get());
        const int result = ::connect(handle.Get(), remote.Raw(), remote.Length);
        const int error = result == 0 ? 0 : errno;
        AdoptHandle(handle.Release());
        if (error != 0 && error != EINPROGRESS && error != EINTR)
            FConnectError = WinsockErrorFromErrno(error);
    } catch (const ESocketException &e) {
        FLastError = e.Code;
        throw;
    }
    // The outcome, even one known already, is reported from the event loop, never from inside
    // Connect: the write notifier fires once the attempt has ended either way.
    FWriteNotifier->setEnabled(true);
    if (FConnectError != 0) {
        const quint64 session = FSessionSerial;
        QMetaObject::invokeMethod(
            this,
            [this, session] {
                if (SameSession(session) && FState == wsConnecting)
                    HandleConnectDone();
            },
            Qt::QueuedConnection);
    }
    ChangeState(wsConnecting);
}

void TCustomAsyncSocket::BindLocal(TSocketHandle handle)
{
    TSocketAddress local = MakeAddress(LocalAddr, LocalPort, "Connect");
    if (local.IsAnyAddress() && local.Port() == 0)
        return;
    SetReuseAddress(handle);
    if (::bind(handle, local.Raw(), local.Length) == 0)
        return;
    int error = errno;
    // Port 20 needs privileges on most systems and may be held by another transfer; clients take
    // a data connection from any port, so go on from one the system picks.
    if (local.Port() == 20 && (error == EACCES || error == EPERM || error == EADDRINUSE)) {
        local.SetPort(0);
        if (local.IsAnyAddress() || ::bind(handle, local.Raw(), local.Length) == 0)
            return;
        error = errno;
    }
    throw ESocketException(WinsockErrorFromErrno(error), "Bind");
}

int TCustomAsyncSocket::Send(const void *data, int len)
{
    if (FState != wsConnected) {
        FLastError = WSAENOTCONN;
        throw ESocketException(WSAENOTCONN, "Send");
    }
    if (data == nullptr || len <= 0)
        return 0;
    const char *bytes = static_cast<const char *>(data);
    FDataSentPending = true;
    qsizetype written = 0;
    if (AllSent() && FWriteError == 0) {
        int error = 0;
        written = WriteNow(bytes, len, error);
        if (error != 0) {
            // Reported from the event loop like every other outcome of Send.
            FWriteError = WinsockErrorFromErrno(error);
            const quint64 session = FSessionSerial;
            QMetaObject::invokeMethod(
                this,
                [this, session] {
                    if (SameSession(session) && FWriteError != 0)
                        WriteFailed(FWriteError);
                },
                Qt::QueuedConnection);
            return len;
        }
    }
    if (FWriteError == 0)
        FSendQueue.append(bytes + written, len - written);
    // Even a queue written out at once gets its data-sent notification from the event loop: the
    // socket is writable, so the write notifier fires on the next pass.
    FWriteNotifier->setEnabled(true);
    return len;
}

void TCustomAsyncSocket::RequestDataSent()
{
    if (FState != wsConnected) {
        FLastError = WSAENOTCONN;
        throw ESocketException(WSAENOTCONN, "Send");
    }
    FDataSentPending = true;
    FWriteNotifier->setEnabled(true);
}

int TCustomAsyncSocket::SendStr(const QByteArray &text)
{
    return Send(text.constData(), int(text.size()));
}

int TCustomAsyncSocket::Receive(void *buffer, int size)
{
    if (FState != wsConnected) {
        FLastError = WSAENOTCONN;
        return -1;
    }
    if (buffer == nullptr || size <= 0)
        return 0;
    qsizetype count = 0;
    do {
        count = RawReceive(static_cast<char *>(buffer), size);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        FReadDuringTrigger = true;
        return int(count);
    }
    if (count == 0) {
        NotePeerClosed(0);
        return 0;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        FLastError = WSAEWOULDBLOCK;
        return -1;
    }
    FLastError = WinsockErrorFromErrno(error);
    NotePeerClosed(quint16(FLastError));
    return -1;
}

void TCustomAsyncSocket::Shutdown(int how)
{
    static constexpr int directions[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (how < wsShutdownReceive || how > wsShutdownBoth) {
        FLastError = WSAEINVAL;
        return;
    }
    if (FHSocket == INVALID_SOCKET) {
        FLastError = WSAENOTSOCK;
        return;
    }
    if (::shutdown(FHSocket, directions[how]) != 0)
        FLastError = WinsockErrorFromErrno(errno);
}

void TCustomAsyncSocket::Close()
{
    EndSession(0, TFailures::Propagate);
}

void TCustomAsyncSocket::SetReceivePaused(bool paused)
{
    FReceivePaused = paused;
    UpdateReadNotifier();
}

int TCustomAsyncSocket::GetSockName(sockaddr_in &name) const
{
    if (FHSocket == INVALID_SOCKET)
        return WSAENOTSOCK;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(FHSocket, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return WinsockErrorFromErrno(errno);
    if (storage.ss_family != AF_INET)
        return WSAEAFNOSUPPORT;
    std::memcpy(&name, &storage, sizeof name);
    return 0;
}

QByteArray TCustomAsyncSocket::GetXAddr() const
{
    sockaddr_in name{};
    return GetSockName(name) == 0 ? DottedText(name) : QByteArray();
}

quint16 TCustomAsyncSocket::GetXPort() const
{
    sockaddr_in name{};
    return GetSockName(name) == 0 ? ntohs(name.sin_port) : 0;
}

QByteArray TCustomAsyncSocket::GetPeerAddr() const
{
    sockaddr_in name{};
    return PeerName(FHSocket, name) ? DottedText(name) : QByteArray();
}

quint16 TCustomAsyncSocket::GetPeerPort() const
{
    sockaddr_in name{};
    return PeerName(FHSocket, name) ? ntohs(name.sin_port) : 0;
}

// Each trigger calls a copy of its handler, since a handler may assign a new one to the same slot
// while it runs.
void TCustomAsyncSocket::TriggerSessionAvailable(quint16 error)
{
    if (const TSocketEvent handler = OnSessionAvailable)
        handler(this, error);
}

void TCustomAsyncSocket::TriggerSessionConnected(quint16 error)
{
    if (const TSocketEvent handler = OnSessionConnected)
        handler(this, error);
}

void TCustomAsyncSocket::TriggerSessionClosed(quint16 error)
{
    if (const TSocketEvent handler = OnSessionClosed)
        handler(this, error);
}

void TCustomAsyncSocket::TriggerDataAvailable(quint16 error)
{
    if (const TSocketEvent handler = OnDataAvailable) {
        handler(this, error);
        return;
    }
    // Nobody wants these bytes (a data connection that only sends); left unread they would keep
    // the level-triggered notifier firing and hide the peer's close behind them.
    char scratch[16384];
    Receive(scratch, sizeof scratch);
}

void TCustomAsyncSocket::TriggerDataSent(quint16 error)
{
    if (const TSocketEvent handler = OnDataSent)
        handler(this, error);
}

void TCustomAsyncSocket::TriggerChangeState(TSocketState oldState, TSocketState newState)
{
    if (const TChangeStateEvent handler = OnChangeState)
        handler(this, oldState, newState);
}

qsizetype TCustomAsyncSocket::RawSend(const char *data, qsizetype len)
{
    // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not kill the process.
    return ::send(FHSocket, data, size_t(len), MSG_NOSIGNAL);
}

qsizetype TCustomAsyncSocket::RawReceive(char *buffer, qsizetype size)
{
    return ::recv(FHSocket, buffer, size_t(size), 0);
}

void TCustomAsyncSocket::AdoptHandle(TSocketHandle handle)
{
    Q_ASSERT(FHSocket == INVALID_SOCKET && !FReadNotifier->isEnabled());
    FHSocket = handle;
    ++FSessionSerial;
    FReadNotifier->setSocket(handle);
    FWriteNotifier->setSocket(handle);
}

void TCustomAsyncSocket::ReleaseHandle()
{
    // The notifiers let go of the handle before it is closed, so a number the system hands out
    // again never reaches them.
    FReadNotifier->setEnabled(false);
    FWriteNotifier->setEnabled(false);
    FRetryTimer->stop();
    // A graceful close still hands over what is queued, as far as the system takes it now:
    // a refusal line written just before the close must reach the peer.
    if (FState == wsConnected && FHSocket != INVALID_SOCKET && FSendHead < FSendQueue.size()) {
        int ignored = 0;
        WriteNow(FSendQueue.constData() + FSendHead, FSendQueue.size() - FSendHead, ignored);
    }
    const TSocketHandle handle = std::exchange(FHSocket, INVALID_SOCKET);
    FReceivePaused = false;
    FPeerClosed = false;
    FPeerCloseError = 0;
    FSendQueue.clear();
    FSendHead = 0;
    FDataSentPending = false;
    FWriteError = 0;
    FConnectError = 0;
    if (handle == INVALID_SOCKET)
        return;
    if (FState == wsConnected) {
        // Closing with unread input makes the system answer with a reset, which can destroy the
        // reply just written before the peer has read it: shut the sending side, drop the input.
        ::shutdown(handle, SHUT_WR);
        DiscardInput(handle);
    }
    ::close(handle);
}

void TCustomAsyncSocket::ChangeState(TSocketState newState)
{
    if (FState == newState)
        return;
    const TSocketState oldState = std::exchange(FState, newState);
    UpdateReadNotifier();
    TriggerChangeState(oldState, newState);
}

void TCustomAsyncSocket::UpdateReadNotifier()
{
    const bool listening = FState == wsListening && !FRetryTimer->isActive();
    const bool wanted =
        FHSocket != INVALID_SOCKET && !FReceivePaused && (listening || FState == wsConnected);
    if (FReadNotifier->isEnabled() != wanted)
        FReadNotifier->setEnabled(wanted);
}

void TCustomAsyncSocket::OnReadReady()
{
    if (FState == wsListening)
        ReadListener();
    else if (FState == wsConnected)
        ReadConnected();
    else
        FReadNotifier->setEnabled(false);
}

void TCustomAsyncSocket::ReadListener()
{
    const QPointer<TCustomAsyncSocket> guard(this);
    Deliver(guard, [this] { TriggerSessionAvailable(0); });
}

void TCustomAsyncSocket::ReadConnected()
{
    const QPointer<TCustomAsyncSocket> guard(this);
    const quint64 session = FSessionSerial;
    // A peer that keeps sending could hold the loop here for good; after this many rounds the
    // level-triggered notifier brings the rest on the next pass of the event loop.
    constexpr int maxRounds = 64;
    for (int round = 0; round < maxRounds; ++round) {
        int error = 0;
        switch (ProbeInput(error)) {
        case TInput::None:
            return;
        case TInput::EndOfStream:
            EndSession(0, TFailures::CatchAtBoundary);
            return;
        case TInput::Error:
            EndSession(WinsockErrorFromErrno(error), TFailures::CatchAtBoundary);
            return;
        case TInput::Data:
            break;
        }
        FReadDuringTrigger = false;
        if (!Deliver(guard, [this] { TriggerDataAvailable(0); }) || !SameSession(session))
            return;
        // Receive has met the end of the stream, so everything before it has been handed over.
        if (FPeerClosed) {
            EndSession(FPeerCloseError, TFailures::CatchAtBoundary);
            return;
        }
        if ((ComponentOptions & wsoNoReceiveLoop) || !FReadDuringTrigger || FReceivePaused ||
            FState != wsConnected)
            return;
    }
}

// Tells pending bytes from the end of the stream without taking anything, so the bytes stay for
// the data-available handler and the end is reported only after them.
TCustomAsyncSocket::TInput TCustomAsyncSocket::ProbeInput(int &error) const
{
    for (;;) {
        char byte = 0;
        const ssize_t count = ::recv(FHSocket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0)
            return TInput::Data;
        if (count == 0)
            return TInput::EndOfStream;
        error = errno;
        if (error == EINTR)
            continue;
        return error == EAGAIN || error == EWOULDBLOCK ? TInput::None : TInput::Error;
    }
}

void TCustomAsyncSocket::NotePeerClosed(quint16 error)
{
    if (FPeerClosed)
        return;
    FPeerClosed = true;
    FPeerCloseError = error;
    // Inside a read notification the session ends as soon as the handler returns; a read made
    // from anywhere else gets the same report from the event loop.
    const quint64 session = FSessionSerial;
    QMetaObject::invokeMethod(
        this,
        [this, session] {
            if (SameSession(session) && FPeerClosed)
                EndSession(FPeerCloseError, TFailures::CatchAtBoundary);
        },
        Qt::QueuedConnection);
}

void TCustomAsyncSocket::OnWriteReady()
{
    if (FState == wsConnecting) {
        HandleConnectDone();
        return;
    }
    if (FState != wsConnected) {
        FWriteNotifier->setEnabled(false);
        return;
    }
    if (FWriteError == 0)
        FWriteError = quint16(FlushQueue());
    if (FWriteError != 0) {
        WriteFailed(FWriteError);
        return;
    }
    if (!AllSent())
        return;
    FWriteNotifier->setEnabled(false);
    if (!FDataSentPending)
        return;
    FDataSentPending = false;
    const QPointer<TCustomAsyncSocket> guard(this);
    Deliver(guard, [this] { TriggerDataSent(0); });
}

void TCustomAsyncSocket::HandleConnectDone()
{
    int code = FConnectError;
    if (code == 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(FHSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        sockaddr_in peer{};
        if (error == 0 && !PeerName(FHSocket, peer))
            return; // Still connecting; the write notifier stays on.
        code = error == 0 ? 0 : WinsockErrorFromErrno(error);
    }
    FConnectError = 0;
    FWriteNotifier->setEnabled(false);
    const quint64 session = FSessionSerial;
    const QPointer<TCustomAsyncSocket> guard(this);
    if (code != 0) {
        FLastError = code;
        if (Deliver(guard, [this, code] { TriggerSessionConnected(quint16(code)); }) &&
            SameSession(session))
            EndSession(0, TFailures::CatchAtBoundary);
        return;
    }
    if (!Deliver(guard, [this] { ChangeState(wsConnected); }) || !SameSession(session))
        return;
    Deliver(guard, [this] { TriggerSessionConnected(0); });
}

int TCustomAsyncSocket::FlushQueue()
{
    int error = 0;
    FSendHead += WriteNow(FSendQueue.constData() + FSendHead, FSendQueue.size() - FSendHead, error);
    if (FSendHead == FSendQueue.size()) {
        FSendQueue.clear();
        FSendHead = 0;
    } else if (FSendHead > 1024 * 1024 && FSendHead > FSendQueue.size() / 2) {
        // Drop the written front only now and then, so a long queue is not moved for every write.
        FSendQueue.remove(0, FSendHead);
        FSendHead = 0;
    }
    return error == 0 ? 0 : WinsockErrorFromErrno(error);
}

qsizetype TCustomAsyncSocket::WriteNow(const char *data, qsizetype len, int &error)
{
    qsizetype written = 0;
    while (written < len) {
        const qsizetype count = RawSend(data + written, len - written);
        if (count > 0) {
            written += count;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            error = errno;
        break;
    }
    return written;
}

void TCustomAsyncSocket::WriteFailed(quint16 error)
{
    FLastError = error;
    FSendQueue.clear();
    FSendHead = 0;
    FDataSentPending = false;
    FWriteError = 0;
    FWriteNotifier->setEnabled(false);
    const quint64 session = FSessionSerial;
    const QPointer<TCustomAsyncSocket> guard(this);
    // The write failed because the connection is gone: end the session as a peer reset would.
    if (Deliver(guard, [this, error] { TriggerDataSent(error); }) && SameSession(session))
        EndSession(error, TFailures::CatchAtBoundary);
}

void TCustomAsyncSocket::EndSession(quint16 error, TFailures failures)
{
    // An open handle is an open session or listener whose end has not been reported yet; the
    // handle goes before any handler runs, so the end is reported once.
    if (FHSocket == INVALID_SOCKET)
        return;
    const TSocketState oldState = FState;
    ReleaseHandle();
    ResetSettings();
    FState = wsClosed;

    // Both notifications are raised even when the first handler throws; from Close the first
    // failure then goes on to the caller, from the event loop it is logged.
    const QPointer<TCustomAsyncSocket> guard(this);
    std::exception_ptr failure;
    const auto raise = [&](const auto &trigger) {
        if (std::exception_ptr thrown = RunHandler(trigger); thrown && !failure)
            failure = thrown;
        return !guard.isNull();
    };
    const bool alive =
        oldState == wsClosed || raise([&] { TriggerChangeState(oldState, wsClosed); });
    if (alive)
        raise([&] { TriggerSessionClosed(error); });
    if (!failure)
        return;
    if (failures == TFailures::Propagate)
        std::rethrow_exception(failure);
    WarnHandlerFailure(failure);
}

void TCustomAsyncSocket::ResetSettings()
{
    LocalAddr = "0.0.0.0";
    LocalPort = "0";
    Proto = "tcp";
    // Not an abortive close (linger on, timeout 0): that would discard a queued "221 Goodbye.".
    LingerOnOff = wsLingerNoSet;
    LingerTimeout = 0;
}

void TCustomAsyncSocket::ApplyLinger(TSocketHandle handle) const
{
    if (LingerOnOff == wsLingerNoSet)
        return;
    linger value{};
    value.l_onoff = LingerOnOff == wsLingerOn ? 1 : 0;
    value.l_linger = LingerOnOff == wsLingerOn ? LingerTimeout : 0;
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool TCustomAsyncSocket::SameSession(quint64 serial) const
{
    return FHSocket != INVALID_SOCKET && FSessionSerial == serial;
}

QByteArray TCustomAsyncSocket::HandlePeerAddr(TSocketHandle handle)
{
    sockaddr_in name{};
    return PeerName(handle, name) ? DottedText(name) : QByteArray();
}

void TCustomAsyncSocket::CloseHandle(TSocketHandle handle)
{
    if (handle != INVALID_SOCKET)
        ::close(handle);
}
