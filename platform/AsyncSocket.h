#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <stdexcept>

class TSocketWatch;
class TTlsSession;
class QTimer;
namespace AsyncSocketSystem {
struct TFilePipe;
}

// Native socket handle as Accept hands it out and Dup adopts it.
using TSocketHandle = int;
constexpr TSocketHandle INVALID_SOCKET = -1;

enum TSocketState {
    wsInvalidState,
    wsOpened,
    wsBound,
    wsConnecting,
    wsConnected,
    wsListening,
    wsClosed,
};

// wsLingerNoSet leaves the system's graceful close; wsLingerOn with timeout 0 is an abortive close.
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };

enum TWSocketOption : unsigned {
    // One data-available notification per readiness, instead of looping while bytes remain.
    wsoNoReceiveLoop = 0x1,
};
using TWSocketOptions = unsigned;

// Shutdown directions.
enum TSocketShutdown { wsShutdownReceive = 0, wsShutdownSend = 1, wsShutdownBoth = 2 };

// A socket failure; Code carries the Winsock number (10048 address in use, ...). The message reads
// "Error 10048 in function Bind: Address already in use", followed by the detail in parentheses
// when one is given.
class ESocketException : public std::runtime_error
{
public:
    ESocketException(int code, const QByteArray &function, const QByteArray &detail = {});
    int Code;
};

class TCustomAsyncSocket;
using TSocketEvent = std::function<void(TCustomAsyncSocket *sender, quint16 error)>;
using TChangeStateEvent =
    std::function<void(TCustomAsyncSocket *sender, TSocketState oldState, TSocketState newState)>;

// An asynchronous TCP socket driven by the Qt event loop of its thread. It listens, accepts,
// adopts accepted handles, connects out, keeps its own send queue and reports everything through
// notifications. Readiness comes from the thread's readiness watch (one epoll set per event loop
// on Linux); the write direction is watched only while the send queue holds bytes, so an idle
// socket costs nothing. What is sent from inside one of its own notifications (the replies to
// pipelined commands) leaves in one write when the notification returns. It does no line
// assembly. Once StartTls hands it a TLS session, the bytes on the wire are that session's
// ciphertext and Send, Receive, the queued-bytes figure and Close work on the plaintext above it.
class TCustomAsyncSocket : public QObject
{
    Q_OBJECT

public:
    explicit TCustomAsyncSocket(QObject *owner = nullptr);
    ~TCustomAsyncSocket() override;

    // Settings, read when Listen or Connect runs. Ports are numbers or service names.
    QByteArray Addr = QByteArrayLiteral("0.0.0.0");
    QByteArray Port = QByteArrayLiteral("0");
    QByteArray Proto = QByteArrayLiteral("tcp");
    QByteArray LocalAddr = QByteArrayLiteral("0.0.0.0");
    QByteArray LocalPort = QByteArrayLiteral("0");
    TSocketLingerOnOff LingerOnOff = wsLingerNoSet;
    int LingerTimeout = 0;
    TWSocketOptions ComponentOptions = 0;

    // Notifications. An empty one is skipped.
    TSocketEvent OnSessionAvailable;
    TSocketEvent OnSessionConnected;
    TSocketEvent OnSessionClosed;
    TSocketEvent OnDataAvailable;
    TSocketEvent OnDataSent;
    TChangeStateEvent OnChangeState;
    // The TLS handshake is done (error 0); a failed one ends the session with WSAECONNABORTED
    // (WSAETIMEDOUT when it ran out of time) instead.
    TSocketEvent OnTlsEstablished;

    QObject *Owner() const { return parent(); }
    // Kept apart from the object's name, which would cost every socket an extra block.
    QString Name() const { return FName; }
    void SetName(const QString &name) { FName = name; }

    TSocketState State() const { return FState; }
    TSocketHandle HSocket() const { return FHSocket; }
    // Nothing queued, not even plaintext a TLS handshake still holds back.
    bool AllSent() const;
    // What is still to go: queued bytes plus plaintext held for a TLS handshake.
    qsizetype BufferedBytes() const;
    int LastError() const { return FLastError; }

    // Opens a listening socket on Addr:Port with the system's largest backlog.
    void Listen();
    // Takes one pending connection; INVALID_SOCKET when there is none or accepting failed.
    // A failure for lack of resources pauses the listener and retries it on a timer.
    TSocketHandle Accept();
    // Gives up what the object held and adopts a connected handle: wsConnected, no
    // session-connected.
    virtual void Dup(TSocketHandle handle);
    // Starts an asynchronous connect to Addr:Port from LocalAddr:LocalPort. Throws at once on
    // unusable settings; OnSessionConnected reports the outcome, and a failure closes the socket.
    void Connect();

    // Queues bytes and returns at once; OnDataSent follows once the queue has drained, never from
    // inside Send. Throws on a socket that is not connected.
    int Send(const void *data, int len);
    int SendStr(const QByteArray &text);
    // Up to len bytes of an open file from offset (advanced by what went) straight to the socket,
    // once every queued byte has gone: bytes sent, 0 at the file's end, -1 while the socket
    // cannot take more. OnDataSent follows as after Send; a failure ends the session with its
    // error, as a failed Send does. Throws on a socket that is not connected.
    qint64 SendFile(int fileHandle, qint64 &offset, qint64 len);
    // Up to size bytes that have arrived; 0 or less when none.
    int Receive(void *buffer, int size);
    // Whether ReceiveToFile can serve this connection: it is not encrypted and the system gave
    // the pipe the bytes go through, which stays until the session ends.
    bool CanReceiveToFile();
    // As Receive, but up to len bytes go straight into an open file at offset, which advances by
    // what was written. -1 with fileError (an errno) when the file took less than came.
    qint64 ReceiveToFile(int fileHandle, qint64 &offset, qint64 len, int &fileError);
    void Shutdown(int how);
    // Graceful close. Raises OnSessionClosed (error 0) once, before returning, when a session or a
    // listener was open and its end not yet reported; then the settings return to their defaults.
    void Close();

    // Layers a TLS session over the connected socket and starts its handshake, bounded by
    // handshakeTimeoutMs. Everything sent afterwards is encrypted; bytes that were received before
    // and not read yet are dropped by the caller, never taken for ciphertext.
    void StartTls(std::unique_ptr<TTlsSession> session, int handshakeTimeoutMs);
    // The session StartTls gave, until the socket closes; null on a plain socket.
    TTlsSession *Tls() const { return FTls.get(); }
    // Why the last TLS session of this socket failed; kept after the close for its report.
    QString TlsErrorText() const { return FTlsError; }

    // Stops or resumes reading notifications, so a peer that does not read its replies can be held.
    void SetReceivePaused(bool paused);
    bool ReceivePaused() const { return FReceivePaused; }

    // Addresses are texts in their usual form: IPv4 as a dotted quad, IPv6 compressed ("::1"),
    // with its zone where it has one.
    // Local address and port (host byte order); 0 on success, else the Winsock error number.
    int GetSockName(QByteArray &addr, quint16 &port) const;
    // Local address; empty when there is none.
    QByteArray GetXAddr() const;
    // Local port, host byte order.
    quint16 GetXPort() const;
    // Peer address; empty when not connected.
    virtual QByteArray GetPeerAddr() const;
    quint16 GetPeerPort() const;

    // The peer of a handle that no socket object has adopted yet.
    static QByteArray HandlePeerAddr(TSocketHandle handle);
    // The usual form of an address literal of either family, so two texts of one address compare
    // equal ("0:0::1" and "::1"); any other text comes back unchanged. An IPv4 quad is read
    // strictly: "127.0.0.01" is no address.
    static QByteArray NormalAddress(const QByteArray &text);
    static bool SameAddress(const QByteArray &a, const QByteArray &b)
    {
        return NormalAddress(a) == NormalAddress(b);
    }
    // True when the text is an IPv6 address literal (not an IPv4 one in mapped form).
    static bool IsIPv6Address(const QByteArray &text);
    // Closes a handle that no socket object has adopted, so it can be turned away unadopted.
    static void CloseHandle(TSocketHandle handle);

    // The port a Port or LocalPort text names: a decimal number or a service name ("ftp" 21,
    // "ftp-data" 20 even where the system's services list lacks them). Throws on anything else.
    static quint16 ResolvePort(const QByteArray &port, const QByteArray &function = "ResolvePort");

protected:
    virtual void TriggerSessionAvailable(quint16 error);
    virtual void TriggerSessionConnected(quint16 error);
    virtual void TriggerSessionClosed(quint16 error);
    virtual void TriggerDataAvailable(quint16 error);
    virtual void TriggerDataSent(quint16 error);
    virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);
    virtual void TriggerTlsEstablished(quint16 error);

    // The byte movers under Send and Receive; a TLS layer replaces these two. Both return the count
    // moved, 0 for end of stream (receive only), or -1 with error set to a Winsock number
    // (WSAEWOULDBLOCK when nothing can move right now).
    virtual qsizetype RawSend(const char *data, qsizetype len, int &error);
    virtual qsizetype RawReceive(char *buffer, qsizetype size, int &error);

private:
    enum class TFailures { Propagate, CatchAtBoundary };

    void AdoptHandle(TSocketHandle handle);
    void ReleaseHandle();
    // What a read of asked bytes that gave count (or error) means for the session.
    qint64 Received(qint64 count, qint64 asked, int error);
    void ChangeState(TSocketState newState);
    void UpdateReadWatch();
    void OnReadReady();
    void ReadListener();
    // A write failure already met ends the session in place of a plain end of stream.
    void ReadConnected(quint16 writeFailure);
    void NotePeerClosed(quint16 error);
    void OnWriteReady();
    void ReportWriteErrorLater(quint16 error);
    template<typename F>
    void WithWritesHeld(F &&notify);
    void DeliverInput(quint16 writeFailure);
    void NotifySentLater();
    bool ProbedData(quint16 writeFailure);
    quint16 EndError(quint16 atEnd, quint16 writeFailure) const;
    void DeliverTlsInput(quint16 writeFailure);
    // Offers decrypted bytes while the handler takes them; false when the session is gone.
    bool DeliverPlaintext();
    void DeliverPlaintextLater();
    // Moves the session's pending ciphertext into the send queue.
    void QueueTlsOutput();
    void TlsFailed(quint16 error, const QString &reason);
    void CloseTls();
    void WriteQueued();
    void HandOverQueued();
    void HandleConnectDone();
    int FlushQueue();
    qsizetype WriteNow(const char *data, qsizetype len, int &error);
    void WriteFailedAfterInput(quint16 error);
    void WriteFailed(quint16 error);
    void EndSession(quint16 error, TFailures failures);
    void ResetSettings();
    bool SameSession(quint64 serial) const;

    TSocketHandle FHSocket = INVALID_SOCKET;
    TSocketState FState = wsClosed;
    int FLastError = 0;
    // Bumped for every handle the object takes on, so late work for an old session is dropped.
    quint64 FSessionSerial = 0;
    bool FReceivePaused = false;
    bool FPeerClosed = false;
    quint16 FPeerCloseError = 0;
    // Set when Receive hands out bytes, so the receive loop stops for a handler that reads nothing.
    bool FReadDuringTrigger = false;
    // Set when such a read came back short: the system's queue was empty at that moment.
    bool FReadDrained = false;
    // Bytes from FSendHead on are still to be written; the front part has gone out already.
    QByteArray FSendQueue;
    qsizetype FSendHead = 0;
    bool FDataSentPending = false;
    // The data-sent notification waits for the end of this turn's socket notifications.
    bool FDataSentDue = false;
    // The last SendFile found the socket without room for all it offered.
    bool FSocketFull = false;
    quint16 FWriteError = 0;
    // Above 0 while a notification of this socket runs; Send then only queues.
    int FWritesHeld = 0;
    quint16 FConnectError = 0;
    TSocketWatch *FWatch = nullptr;
    // Runs while the listener rests after accept ran out of resources.
    QTimer *RetryTimer();
    QTimer *FRetryTimer = nullptr;
    std::unique_ptr<AsyncSocketSystem::TFilePipe> FFilePipe;
    std::unique_ptr<TTlsSession> FTls;
    bool FTlsEstablishedReported = false;
    bool FPlaintextDeliveryPosted = false;
    QString FTlsError;
    QString FName;
    // Bounds the TLS handshake.
    QTimer *TlsTimer();
    QTimer *FTlsTimer = nullptr;
};

// The socket component the engine uses for listeners and data connections.
class TAsyncSocket : public TCustomAsyncSocket
{
    Q_OBJECT

public:
    using TCustomAsyncSocket::TCustomAsyncSocket;
};
