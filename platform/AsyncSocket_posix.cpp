#include "AsyncSocketSystem.h"
#include "SocketErrors.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// An address of either family with its port.
struct TSocketAddress
{
    sockaddr_storage Storage{};
    socklen_t Length = 0;

    int Family() const { return Storage.ss_family; }
    const sockaddr *Raw() const { return reinterpret_cast<const sockaddr *>(&Storage); }
    sockaddr_in *V4() { return reinterpret_cast<sockaddr_in *>(&Storage); }
    const sockaddr_in *V4() const { return reinterpret_cast<const sockaddr_in *>(&Storage); }
    sockaddr_in6 *V6() { return reinterpret_cast<sockaddr_in6 *>(&Storage); }
    const sockaddr_in6 *V6() const { return reinterpret_cast<const sockaddr_in6 *>(&Storage); }
    quint16 Port() const { return ntohs(Family() == AF_INET6 ? V6()->sin6_port : V4()->sin_port); }
    void SetPort(quint16 port)
    {
        (Family() == AF_INET6 ? V6()->sin6_port : V4()->sin_port) = htons(port);
    }
    bool IsAnyAddress() const
    {
        return Family() == AF_INET6 ? IN6_IS_ADDR_UNSPECIFIED(&V6()->sin6_addr)
                                    : V4()->sin_addr.s_addr == htonl(INADDR_ANY);
    }
};

TSocketAddress AnyAddress(int family, quint16 port)
{
    TSocketAddress address;
    address.Storage.ss_family = sa_family_t(family);
    address.Length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    address.SetPort(port);
    return address;
}

TSocketAddress FromAddrInfo(const addrinfo &entry)
{
    TSocketAddress address;
    std::memcpy(&address.Storage, entry.ai_addr, entry.ai_addrlen);
    address.Length = entry.ai_addrlen;
    return address;
}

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

// An address literal: IPv4 only as a dotted quad (inet_aton's octal and short forms would let
// "127.0.0.01" stand for another text's address), IPv6 in any form the system reads, with a zone.
std::optional<TSocketAddress> ParseLiteral(const QByteArray &text)
{
    TSocketAddress address = AnyAddress(AF_INET, 0);
    if (::inet_pton(AF_INET, text.constData(), &address.V4()->sin_addr) == 1)
        return address;
    if (!text.contains(':'))
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *found = nullptr;
    if (::getaddrinfo(text.constData(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    address = FromAddrInfo(*found);
    ::freeaddrinfo(found);
    return address;
}

// A host name's IPv4 address where it has one, else its IPv6 address.
TSocketAddress ResolveHostName(const QByteArray &name, const QByteArray &function)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name.constData(), nullptr, &hints, &found) != 0 || found == nullptr)
        throw ESocketException(WSAHOST_NOT_FOUND, function, "host \"" + name + "\"");
    const addrinfo *chosen = found;
    for (const addrinfo *entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            chosen = entry;
            break;
        }
    }
    const TSocketAddress address = FromAddrInfo(*chosen);
    ::freeaddrinfo(found);
    return address;
}

TSocketAddress ResolveHost(const QByteArray &host, const QByteArray &function)
{
    const QByteArray text = host.trimmed();
    if (const auto literal = ParseLiteral(text))
        return *literal;
    if (!IsHostName(text))
        throw ESocketException(WSAEINVAL, function, "address \"" + host + "\"");
    return ResolveHostName(text, function);
}

TSocketAddress MakeAddress(const QByteArray &host, const QByteArray &port,
                           const QByteArray &function)
{
    TSocketAddress address = ResolveHost(host, function);
    address.SetPort(TCustomAsyncSocket::ResolvePort(port, function));
    return address;
}

// The usual text of an address: IPv4 as a dotted quad, IPv6 compressed with its zone, and an
// IPv4 address that an IPv6 socket carries in mapped form as the dotted quad it stands for.
// Every command that names an address formats one; the C library's way goes through printf.
QByteArray DottedQuad(const unsigned char *bytes)
{
    char quad[INET_ADDRSTRLEN];
    char *at = quad;
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            *at++ = '.';
        const unsigned value = bytes[i];
        if (value >= 100)
            *at++ = char('0' + value / 100);
        if (value >= 10)
            *at++ = char('0' + value / 10 % 10);
        *at++ = char('0' + value % 10);
    }
    return QByteArray(quad, at - quad);
}

int AddressText(const TSocketAddress &address, QByteArray &text)
{
    if (address.Family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&address.V6()->sin6_addr)) {
        text = DottedQuad(&address.V6()->sin6_addr.s6_addr[12]);
        return 0;
    }
    if (address.Family() == AF_INET) {
        text = DottedQuad(reinterpret_cast<const unsigned char *>(&address.V4()->sin_addr.s_addr));
        return 0;
    }
    if (address.Family() != AF_INET6)
        return WSAEAFNOSUPPORT;
    // The name service's call adds the zone of a link-local address.
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address.Raw(), address.Length, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return WSAEINVAL;
    text = host;
    return 0;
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

// The local end of a connect to the given family. An any-address of the other family (the
// settings' default is IPv4's) stands for the any-address of this one.
void BindLocal(TSocketHandle handle, int family, const QByteArray &localAddr,
               const QByteArray &localPort)
{
    TSocketAddress local = MakeAddress(localAddr, localPort, "Connect");
    if (local.IsAnyAddress() && local.Family() != family)
        local = AnyAddress(family, local.Port());
    if (local.Family() != family)
        throw ESocketException(WSAEAFNOSUPPORT, "Bind", "local address \"" + localAddr + "\"");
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

// The name the call gives, as text and port in host order; 0 or a Winsock number.
int AddressOf(TNameCall call, TSocketHandle handle, QByteArray &addr, quint16 &port)
{
    if (handle == INVALID_SOCKET)
        return WSAENOTSOCK;
    TSocketAddress name;
    name.Length = sizeof name.Storage;
    if (call(handle, reinterpret_cast<sockaddr *>(&name.Storage), &name.Length) != 0)
        return LastError();
    if (const int error = AddressText(name, addr); error != 0)
        return error;
    port = name.Port();
    return 0;
}

// An IPv6 listener takes IPv6 only, whatever the system's default: IPv4 clients come to the
// IPv4 listener, and no peer ever shows in the mapped "::ffff:" form.
void SetIPv6Only(TSocketHandle handle)
{
    const int on = 1;
    if (::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        throw ESocketException(LastError(), "Listen");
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

int TCustomAsyncSocket::GetSockName(QByteArray &addr, quint16 &port) const
{
    return AddressOf(::getsockname, FHSocket, addr, port);
}

QByteArray TCustomAsyncSocket::NormalAddress(const QByteArray &text)
{
    QByteArray normal;
    const auto literal = ParseLiteral(text.trimmed());
    return literal && AddressText(*literal, normal) == 0 ? normal : text;
}

bool TCustomAsyncSocket::IsIPv6Address(const QByteArray &text)
{
    const auto literal = ParseLiteral(text.trimmed());
    return literal && literal->Family() == AF_INET6 &&
           !IN6_IS_ADDR_V4MAPPED(&literal->V6()->sin6_addr);
}

namespace AsyncSocketSystem {

TSocketHandle OpenListener(const QByteArray &addr, const QByteArray &port)
{
    const TSocketAddress address = MakeAddress(addr, port, "Listen");
    TOwnedHandle handle(OpenSocket(address.Family()));
    if (address.Family() == AF_INET6)
        SetIPv6Only(handle.Get());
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
    if (flags < 0 ||
        ((flags & O_NONBLOCK) == 0 && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0))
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
    BindLocal(handle.Get(), remote.Family(), request.LocalAddr, request.LocalPort);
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

bool OpenFilePipe(TFilePipe &pipe)
{
    if (pipe.Read >= 0)
        return true;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    pipe.Read = ends[0];
    pipe.Write = ends[1];
    // As much as a chunk of the copying path; a user over the system's pipe budget keeps the
    // default size, which still works.
    ::fcntl(pipe.Write, F_SETPIPE_SZ, 256 * 1024);
    const int capacity = ::fcntl(pipe.Write, F_GETPIPE_SZ);
    pipe.Capacity = capacity > 0 ? capacity : 4096;
    return true;
}

void CloseFilePipe(TFilePipe &pipe)
{
    if (pipe.Read >= 0)
        ::close(pipe.Read);
    if (pipe.Write >= 0)
        ::close(pipe.Write);
    pipe = {};
}

namespace {

// Moves what the pipe holds into the file by plain reads and writes, for a file that cannot
// be spliced into.
bool CopyOutOfPipe(int pipeRead, int fileHandle, qint64 &offset, qsizetype left, int &fileError)
{
    char buffer[64 * 1024];
    while (left > 0) {
        const ssize_t got =
            ::read(pipeRead, buffer, size_t(std::min<qsizetype>(left, sizeof buffer)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            fileError = got < 0 ? errno : EIO;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::pwrite(fileHandle, buffer + done, size_t(got - done), off_t(offset));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                fileError = put < 0 ? errno : EIO;
                return false;
            }
            done += put;
            offset += put;
        }
        left -= got;
    }
    return true;
}

// Everything the pipe holds into the file at offset.
bool EmptyPipeInto(int pipeRead, int fileHandle, qint64 &offset, qsizetype left, int &fileError)
{
    while (left > 0) {
        loff_t at = offset;
        const ssize_t put =
            ::splice(pipeRead, nullptr, fileHandle, &at, size_t(left), SPLICE_F_MOVE);
        if (put > 0) {
            offset = at;
            left -= put;
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        // Some file systems take no splice; the bytes are in the pipe still.
        if (put < 0 && errno == EINVAL)
            return CopyOutOfPipe(pipeRead, fileHandle, offset, left, fileError);
        fileError = put < 0 ? errno : EIO;
        return false;
    }
    return true;
}

} // namespace

qsizetype ReceiveToFile(TSocketHandle handle, TFilePipe &pipe, int fileHandle, qint64 &offset,
                        qsizetype len, int &error, int &fileError)
{
    for (;;) {
        const ssize_t count =
            ::splice(handle, nullptr, pipe.Write, nullptr, size_t(std::min(len, pipe.Capacity)),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (count > 0)
            return EmptyPipeInto(pipe.Read, fileHandle, offset, count, fileError) ? count : -1;
        if (count == 0)
            return 0;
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
int ErrorAtEnd(TSocketHandle handle)
{
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending == 0)
        return 0;
    return WinsockErrorFromErrno(pending);
}

static TInput EndOrReset(TSocketHandle handle, int &error)
{
    error = ErrorAtEnd(handle);
    return error == 0 ? TInput::EndOfStream : TInput::Error;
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
