#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <stdexcept>

#include <netinet/in.h>

class QSocketNotifier;
class QTimer;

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

// A socket failure; Code carries the Winsock number (10048 address in use, ...).
class ESocketException : public std::runtime_error
{
public:
    ESocketException(int code, const QByteArray &function);
    int Code;
};

class TCustomAsyncSocket;
using TSocketEvent = std::function<void(TCustomAsyncSocket *sender, quint16 error)>;
using TChangeStateEvent =
    std::function<void(TCustomAsyncSocket *sender, TSocketState oldState, TSocketState newState)>;

// An asynchronous TCP socket driven by the Qt event loop of its thread. It listens, accepts,
// adopts accepted handles, connects out, keeps its own send queue and reports everything through
// notifications. Readiness comes from QSocketNotifier; the write notifier runs only while the send
// queue holds bytes, so an idle socket costs nothing. It does no line assembly and no encryption;
// RawSend and RawReceive are the two points where a TLS session can be layered on later.
class TCustomAsyncSocket : public QObject
{
    Q_OBJECT

public:
    explicit TCustomAsyncSocket(QObject *owner = nullptr);
    ~TCustomAsyncSocket() override;

    // Settings, read when Listen or Connect runs. Ports are numbers or service names.
    QByteArray Addr = "0.0.0.0";
    QByteArray Port = "0";
    QByteArray Proto = "tcp";
    QByteArray LocalAddr = "0.0.0.0";
    QByteArray LocalPort = "0";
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

    QObject *Owner() const { return parent(); }
    QString Name() const { return objectName(); }
    void SetName(const QString &name) { setObjectName(name); }

    TSocketState State() const { return FState; }
    TSocketHandle HSocket() const { return FHSocket; }
    bool AllSent() const { return FSendQueue.isEmpty(); }
    qsizetype BufferedBytes() const { return FSendQueue.size(); }
    int LastError() const { return FLastError; }

    // Opens a listening socket on Addr:Port with the system's largest backlog.
    void Listen();
    // Takes one pending connection; INVALID_SOCKET when there is none or accepting failed.
    // A failure for lack of resources pauses the listener and retries it on a timer.
    TSocketHandle Accept();
    // Gives up what the object held and adopts a connected handle: wsConnected, no session-connected.
    virtual void Dup(TSocketHandle handle);
    // Starts an asynchronous connect to Addr:Port from LocalAddr:LocalPort. Throws at once on
    // unusable settings; OnSessionConnected reports the outcome, and a failure closes the socket.
    void Connect();

    // Queues bytes and returns at once; OnDataSent follows once the queue has drained, never from
    // inside Send. Throws on a socket that is not connected.
    int Send(const void *data, int len);
    int SendStr(const QByteArray &text);
    // Up to size bytes that have arrived; 0 or less when none.
    int Receive(void *buffer, int size);
    void Shutdown(int how);
    // Graceful close. Raises OnSessionClosed (error 0) once, before returning, when a session or a
    // listener was open and its end not yet reported; then the settings return to their defaults.
    void Close();

    // Stops or resumes reading notifications, so a peer that does not read its replies can be held.
    void SetReceivePaused(bool paused);
    bool ReceivePaused() const { return FReceivePaused; }

    // Local address and port, network byte order; 0 on success, else the Winsock error number.
    int GetSockName(sockaddr_in &name) const;
    // Local IPv4 address as dotted text.
    QByteArray GetXAddr() const;
    // Local port, host byte order.
    quint16 GetXPort() const;
    // Peer IPv4 address as dotted text; empty when not connected.
    virtual QByteArray GetPeerAddr() const;
    quint16 GetPeerPort() const;

protected:
    virtual void TriggerSessionAvailable(quint16 error);
    virtual void TriggerSessionConnected(quint16 error);
    virtual void TriggerSessionClosed(quint16 error);
    virtual void TriggerDataAvailable(quint16 error);
    virtual void TriggerDataSent(quint16 error);
    virtual void TriggerChangeState(TSocketState oldState, TSocketState newState);

    // The byte movers under Send and Receive; a TLS layer replaces these two.
    virtual qsizetype RawSend(const char *data, qsizetype len);
    virtual qsizetype RawReceive(char *buffer, qsizetype size);

private:
    void ChangeState(TSocketState newState);
    void StartNotifiers();
    void StopNotifiers();
    void OnReadReady();
    void OnWriteReady();
    void HandleConnectDone();
    void FlushQueue();
    void SessionEnded(quint16 error);
    void ResetSettings();
    void RetryListener();

    TSocketHandle FHSocket = INVALID_SOCKET;
    TSocketState FState = wsClosed;
    int FLastError = 0;
    bool FSessionReported = true;
    bool FReceivePaused = false;
    bool FPeerClosed = false;
    quint16 FPeerCloseError = 0;
    bool FReadDuringTrigger = false;
    QByteArray FSendQueue;
    bool FDataSentPending = false;
    QSocketNotifier *FReadNotifier = nullptr;
    QSocketNotifier *FWriteNotifier = nullptr;
    QTimer *FRetryTimer = nullptr;
};

// The socket component the engine uses for listeners and data connections.
class TAsyncSocket : public TCustomAsyncSocket
{
    Q_OBJECT

public:
    using TCustomAsyncSocket::TCustomAsyncSocket;
};
