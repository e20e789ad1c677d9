#include "AsyncSocketSystem.h"
#include "SocketErrors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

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

int LastError()
{
    return WinsockErrorFromErrno(errno);
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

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

TSocketHandle OpenSocket(int family)
{
    const TSocketHandle handle = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (handle == INVALID_SOCKET)
        throw ESocketException(LastError(), "Socket");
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

// Command replies are small and each one is awaited: Nagle's algorithm would hold a reply back
// until the previous one is acknowledged, which the client's delayed acknowledgement makes wait
// for tens of milliseconds. The layer coalesces what is ready together itself.
void SetNoDelay(TSocketHandle handle)
{
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ApplyLinger(TSocketHandle handle, TSocketLingerOnOff mode, int timeout)
{
    if (mode == wsLingerNoSet)
        return;
    linger value{};
    value.l_onoff = mode == wsLingerOn ? 1 : 0;
    value.l_linger = mode == wsLingerOn ? timeout : 0;
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof value);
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

void BindLocal(TSocketHandle handle, const QByteArray &localAddr, const QByteArray &localPort)
{
    TSocketAddress local = MakeAddress(localAddr, localPort, "Connect");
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

using TNameCall = int (*)(int, sockaddr *, socklen_t *);

// The IPv4 name the call gives; 0 or a Winsock number.
int NameOf(TNameCall call, TSocketHandle handle, sockaddr_in &name)
{
    if (handle == INVALID_SOCKET)
        return WSAENOTSOCK;
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (call(handle, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return LastError();
    if (storage.ss_family != AF_INET)
        return WSAEAFNOSUPPORT;
    std::memcpy(&name, &storage, sizeof name);
    return 0;
}

int AddressOf(TNameCall call, TSocketHandle handle, QByteArray &addr, quint16 &port)
{
    sockaddr_in name{};
    if (const int error = NameOf(call, handle, name); error != 0)
        return error;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &name.sin_addr, text, sizeof text) == nullptr)
        return LastError();
    addr = text;
    port = ntohs(name.sin_port);
    return 0;
}

} // namespace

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

int TCustomAsyncSocket::GetSockName(sockaddr_in &name) const
{
    return NameOf(::getsockname, FHSocket, name);
}

namespace AsyncSocketSystem {

TSocketHandle OpenListener(const QByteArray &addr, const QByteArray &port)
{
    const TSocketAddress address = MakeAddress(addr, port, "Listen");
    TOwnedHandle handle(OpenSocket(address.Family()));
    SetReuseAddress(handle.Get());
    if (::bind(handle.Get(), address.Raw(), address.Length) != 0)
        throw ESocketException(LastError(), "Bind");
    if (::listen(handle.Get(), SOMAXCONN) != 0)
        throw ESocketException(LastError(), "Listen");
    return handle.Release();
}

TSocketHandle AcceptConnection(TSocketHandle listener, int &error, TAcceptFailure &failure)
{
    for (;;) {
        const TSocketHandle handle =
            ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle != INVALID_SOCKET) {
            SetNoDelay(handle);
            failure = TAcceptFailure::None;
            return handle;
        }
        if (errno == EINTR)
            continue;
        failure = IsTransientAcceptError(errno) ? TAcceptFailure::Transient
                                                : TAcceptFailure::OutOfResources;
        error = LastError();
        return INVALID_SOCKET;
    }
}

int PrepareAdopted(TSocketHandle handle, TSocketLingerOnOff linger, int lingerTimeout)
{
    const int flags = handle == INVALID_SOCKET ? -1 : ::fcntl(handle, F_GETFL);
    if (flags < 0 || ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0)
        return WSAENOTSOCK;
    ::fcntl(handle, F_SETFD, FD_CLOEXEC);
    ApplyLinger(handle, linger, lingerTimeout);
    SetOutOfBandInline(handle);
    return 0;
}

TSocketHandle StartConnect(const TConnectRequest &request, int &error)
{
    const TSocketAddress remote = MakeAddress(request.Addr, request.Port, "Connect");
    TOwnedHandle handle(OpenSocket(remote.Family()));
    ApplyLinger(handle.Get(), request.Linger, request.LingerTimeout);
    SetOutOfBandInline(handle.Get());
    BindLocal(handle.Get(), request.LocalAddr, request.LocalPort);
    const int result = ::connect(handle.Get(), remote.Raw(), remote.Length);
    error = result == 0 || errno == EINPROGRESS || errno == EINTR ? 0 : LastError();
    return handle.Release();
}

bool ConnectDone(TSocketHandle handle, int &error)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        pending = errno;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (pending == 0 &&
        ::getpeername(handle, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
        return false;
    error = pending == 0 ? 0 : WinsockErrorFromErrno(pending);
    return true;
}

qsizetype Send(TSocketHandle handle, const char *data, qsizetype len, int &error)
{
    for (;;) {
        // MSG_NOSIGNAL: a peer that has gone must give EPIPE here, not kill the process.
        const ssize_t count = ::send(handle, data, size_t(len), MSG_NOSIGNAL);
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        error = WouldBlock(errno) ? int(WSAEWOULDBLOCK) : LastError();
        return -1;
    }
}

qsizetype SendFile(TSocketHandle handle, int fileHandle, qint64 &offset, qsizetype len, int &error)
{
    for (;;) {
        off_t position = off_t(offset);
        const ssize_t count = ::sendfile(handle, fileHandle, &position, size_t(len));
        if (count >= 0) {
            offset = position;
            return count;
        }
        if (errno == EINTR)
            continue;
        error = WouldBlock(errno) ? int(WSAEWOULDBLOCK) : LastError();
        return -1;
    }
}

qsizetype Receive(TSocketHandle handle, char *buffer, qsizetype size, int &error)
{
    for (;;) {
        const ssize_t count = ::recv(handle, buffer, size_t(size), 0);
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        error = WouldBlock(errno) ? int(WSAEWOULDBLOCK) : LastError();
        return -1;
    }
}

// Once the peer's end has come, the system reports a later reset only to a send or SO_ERROR:
// a peer that closed with our bytes still coming ended the session by that reset, not plainly.
static TInput EndOrReset(TSocketHandle handle, int &error)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending == 0)
        return TInput::EndOfStream;
    error = WinsockErrorFromErrno(pending);
    return TInput::Error;
}

TInput ProbeInput(TSocketHandle handle, int &error)
{
    for (;;) {
        char byte = 0;
        const ssize_t count = ::recv(handle, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (count > 0)
            return TInput::Data;
        if (count == 0)
            return EndOrReset(handle, error);
        if (errno == EINTR)
            continue;
        if (WouldBlock(errno))
            return TInput::None;
        error = LastError();
        return TInput::Error;
    }
}

int Shutdown(TSocketHandle handle, TSocketShutdown how)
{
    static constexpr int directions[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    return ::shutdown(handle, directions[how]) == 0 ? 0 : LastError();
}

void CloseConnected(TSocketHandle handle)
{
    // Closing with unread input makes the system answer with a reset, which can destroy the
    // reply just written before the peer has read it: shut the sending side, drop the input.
    ::shutdown(handle, SHUT_WR);
    DiscardInput(handle);
    ::close(handle);
}

void CloseHandle(TSocketHandle handle)
{
    if (handle != INVALID_SOCKET)
        ::close(handle);
}

int LocalName(TSocketHandle handle, QByteArray &addr, quint16 &port)
{
    return AddressOf(::getsockname, handle, addr, port);
}

int PeerName(TSocketHandle handle, QByteArray &addr, quint16 &port)
{
    return AddressOf(::getpeername, handle, addr, port);
}

} // namespace AsyncSocketSystem
