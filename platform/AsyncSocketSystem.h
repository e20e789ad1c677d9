#pragma once

#include "AsyncSocket.h"

#include <QByteArray>

// The system calls under TCustomAsyncSocket, and the only code that knows socket addresses and
// errno. Every failure comes back as a Winsock number, "nothing right now" as WSAEWOULDBLOCK, and
// interrupted calls are retried here. Addresses of either family travel as text in their usual
// form, so a TLS layer changes this side only.
namespace AsyncSocketSystem {

// Opens a bound, listening, non-blocking handle on addr:port with the largest backlog; an IPv6
// listener takes IPv6 connections only. Throws.
TSocketHandle OpenListener(const QByteArray &addr, const QByteArray &port);

enum class TAcceptFailure { None, Transient, OutOfResources };
// One pending connection as a non-blocking handle, or INVALID_SOCKET with error and its kind.
TSocketHandle AcceptConnection(TSocketHandle listener, int &error, TAcceptFailure &failure);

// Readies a connected handle handed over from elsewhere; 0 or a Winsock number.
int PrepareAdopted(TSocketHandle handle, TSocketLingerOnOff linger, int lingerTimeout);

struct TConnectRequest
{
    QByteArray Addr;
    QByteArray Port;
    QByteArray LocalAddr;
    QByteArray LocalPort;
    TSocketLingerOnOff Linger = wsLingerNoSet;
    int LingerTimeout = 0;
};
// Starts a non-blocking connect; throws on settings or a local bind that cannot work. A failure
// the system already knows comes back in error, the handle stays open for the report.
TSocketHandle StartConnect(const TConnectRequest &request, int &error);
// False while the connect is still under way; else error holds its outcome (0: connected).
bool ConnectDone(TSocketHandle handle, int &error);

// Bytes moved (> 0), 0 for end of stream (receive only), or -1 with error.
qsizetype Send(TSocketHandle handle, const char *data, qsizetype len, int &error);
qsizetype Receive(TSocketHandle handle, char *buffer, qsizetype size, int &error);
// Up to len bytes of the file from offset (advanced by what was sent) straight to the socket;
// 0 at the file's end, or -1 with error.
qsizetype SendFile(TSocketHandle handle, int fileHandle, qint64 &offset, qsizetype len, int &error);

// A pipe through which a socket's bytes go into a file without passing through the process.
struct TFilePipe
{
    int Read = -1;
    int Write = -1;
    qsizetype Capacity = 0;
};
// Makes the pipe if it is not open; false when the system has none to give.
bool OpenFilePipe(TFilePipe &pipe);
void CloseFilePipe(TFilePipe &pipe);
// Up to len bytes (at most the pipe's capacity) from the socket into the file at offset, which
// advances by what was written: bytes moved, 0 for end of stream, or -1 with error for the
// socket or with fileError (an errno) when the file took less than came.
qsizetype ReceiveToFile(TSocketHandle handle, TFilePipe &pipe, int fileHandle, qint64 &offset,
                        qsizetype len, int &error, int &fileError);

// The reset that followed the peer's end, as a Winsock number, or 0 for a plain end.
int ErrorAtEnd(TSocketHandle handle);

enum class TInput { None, Data, EndOfStream, Error };
// Tells pending bytes from the end of the stream without taking anything.
TInput ProbeInput(TSocketHandle handle, int &error);

// 0 or a Winsock number.
int Shutdown(TSocketHandle handle, TSocketShutdown how);
// Ends a connected session without turning the close into a reset; the handle is gone after.
void CloseConnected(TSocketHandle handle);
void CloseHandle(TSocketHandle handle);

// Local and peer address as text ("127.0.0.1", "::1") and port in host order; 0 or a Winsock
// number.
int LocalName(TSocketHandle handle, QByteArray &addr, quint16 &port);
int PeerName(TSocketHandle handle, QByteArray &addr, quint16 &port);

} // namespace AsyncSocketSystem
