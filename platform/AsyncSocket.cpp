#include "AsyncSocket.h"

#include "AsyncSocketSystem.h"
#include "AsyncSocketWatch.h"
#include "SocketErrors.h"
#include "TlsSession.h"

#include <QTimer>
#include <QtDebug>

#include <exception>
#include <utility>

namespace Sys = AsyncSocketSystem;

namespace {

QByteArray SocketErrorMessage(int code, const QByteArray &function, const QByteArray &detail)
{
    QByteArray text = "Error " + QByteArray::number(code) + " in function " + function + ": " +
                      WinsockErrorText(code);
    if (!detail.isEmpty())
        text += " (" + detail + ")";
    return text;
}

void RequireTcp(const QByteArray &proto, const QByteArray &function)
{
    if (proto.trimmed().toLower() != "tcp")
        throw ESocketException(WSAEPROTONOSUPPORT, function, "protocol \"" + proto + "\"");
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
    , FWatch(new TSocketWatch(
          this,
          [this] {
              if (const std::exception_ptr failure = RunHandler([this] { OnReadReady(); }))
                  WarnHandlerFailure(failure);
          },
          [this] {
              if (const std::exception_ptr failure = RunHandler([this] { OnWriteReady(); }))
                  WarnHandlerFailure(failure);
          }))
{
}

// The timers are made when first needed (the retry timer when a socket starts listening), so a
// connection that never listens and never starts TLS carries neither.
QTimer *TCustomAsyncSocket::RetryTimer()
{
    if (!FRetryTimer) {
        FRetryTimer = new QTimer(this);
        FRetryTimer->setSingleShot(true);
        FRetryTimer->setInterval(1000);
        connect(FRetryTimer, &QTimer::timeout, this, [this] { UpdateReadWatch(); });
    }
    return FRetryTimer;
}

QTimer *TCustomAsyncSocket::TlsTimer()
{
    if (!FTlsTimer) {
        FTlsTimer = new QTimer(this);
        FTlsTimer->setSingleShot(true);
        connect(FTlsTimer, &QTimer::timeout, this, [this] {
            if (FTls && FTls->State() == tsHandshaking)
                TlsFailed(WSAETIMEDOUT, QStringLiteral("TLS handshake timed out"));
        });
    }
    return FTlsTimer;
}

TCustomAsyncSocket::~TCustomAsyncSocket()
{
    ReleaseHandle();
}

void TCustomAsyncSocket::Listen()
{
    try {
        if (FHSocket != INVALID_SOCKET)
            throw ESocketException(WSAEINVAL, "Listen", "the socket is already open");
        RequireTcp(Proto, "Listen");
        AdoptHandle(Sys::OpenListener(Addr, Port));
    } catch (const ESocketException &e) {
        FLastError = e.Code;
        throw;
    }
    // Made now, while the process still has what a new object needs: the retry is for the
    // moment it has run out.
    RetryTimer();
    ChangeState(wsListening);
}

TSocketHandle TCustomAsyncSocket::Accept()
{
    if (FState != wsListening) {
        FLastError = WSAEINVAL;
        return INVALID_SOCKET;
    }
    int error = 0;
    Sys::TAcceptFailure failure = Sys::TAcceptFailure::None;
    const TSocketHandle handle = Sys::AcceptConnection(FHSocket, error, failure);
    if (handle != INVALID_SOCKET)
        return handle;
    FLastError = error;
    if (failure == Sys::TAcceptFailure::OutOfResources) {
        // Out of descriptors or memory: the connection stays pending and the listener stays
        // readable, so keep it quiet for a while instead of spinning on it, then try again.
        RetryTimer()->start();
        UpdateReadWatch();
    }
    return INVALID_SOCKET;
}

void TCustomAsyncSocket::Dup(TSocketHandle handle)
{
    ReleaseHandle();
    FState = wsClosed;
    if (const int error = Sys::PrepareAdopted(handle, LingerOnOff, LingerTimeout); error != 0) {
        FLastError = error;
        throw ESocketException(error, "Dup");
    }
    AdoptHandle(handle);
    ChangeState(wsConnected);
}

void TCustomAsyncSocket::Connect()
{
    try {
        if (FHSocket != INVALID_SOCKET)
            throw ESocketException(WSAEINVAL, "Connect", "the socket is already open");
        RequireTcp(Proto, "Connect");
        int error = 0;
        AdoptHandle(Sys::StartConnect(
            {Addr, Port, LocalAddr, LocalPort, LingerOnOff, LingerTimeout}, error));
        FConnectError = quint16(error);
    } catch (const ESocketException &e) {
        FLastError = e.Code;
        throw;
    }
    // The outcome, even one known already, is reported from the event loop, never from inside
    // Connect: the write notifier fires once the attempt has ended either way.
    FWatch->SetWrite(true);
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

bool TCustomAsyncSocket::AllSent() const
{
    return FSendQueue.isEmpty() && (!FTls || FTls->QueuedBytes() == 0);
}

qsizetype TCustomAsyncSocket::BufferedBytes() const
{
    return FSendQueue.size() - FSendHead + (FTls ? FTls->QueuedBytes() : 0);
}

int TCustomAsyncSocket::Send(const void *data, int len)
{
    if (FState != wsConnected) {
        FLastError = WSAENOTCONN;
        throw ESocketException(WSAENOTCONN, "Send");
    }
    if (data == nullptr || len <= 0)
        return 0;
    FDataSentPending = true;
    if (FWriteError != 0) {
        if (FWritesHeld == 0)
            FWatch->SetWrite(true);
        return len;
    }
    const bool wasEmpty = FSendQueue.isEmpty();
    if (FTls) {
        // Held by the session until its handshake is done; afterwards encrypted at once.
        if (!FTls->Write(static_cast<const char *>(data), len)) {
            ReportWriteErrorLater(WSAECONNABORTED);
            return len;
        }
        QueueTlsOutput();
    } else {
        FSendQueue.append(static_cast<const char *>(data), len);
    }
    if (wasEmpty && FWritesHeld == 0 && !FSendQueue.isEmpty()) {
        if (const int error = FlushQueue(); error != 0)
            ReportWriteErrorLater(quint16(error));
    }
    if (FWritesHeld == 0)
        NotifySentLater();
    return len;
}

// Even a queue written out at once gets its data-sent notification from the event loop, never
// from inside Send: after the running notification of this socket (which sees to it itself),
// after the notifications of this turn when the system took everything, or else on the next
// pass, since the socket is writable.
void TCustomAsyncSocket::NotifySentLater()
{
    if (FDataSentDue || FWatch->WatchesWrite())
        return;
    if (FSendQueue.isEmpty() && !FTls && FWriteError == 0) {
        const quint64 session = FSessionSerial;
        FDataSentDue = TSocketWatch::DeferToEndOfDispatch([guard = QPointer(this), session] {
            // A later session of the object has a notification of its own.
            if (!guard || !guard->SameSession(session))
                return;
            guard->FDataSentDue = false;
            if (guard->FState == wsConnected && guard->FDataSentPending &&
                !guard->FWatch->WatchesWrite())
                guard->OnWriteReady();
        });
        if (FDataSentDue)
            return;
    }
    FWatch->SetWrite(true);
}

qint64 TCustomAsyncSocket::SendFile(int fileHandle, qint64 &offset, qint64 len)
{
    if (FState != wsConnected) {
        FLastError = WSAENOTCONN;
        throw ESocketException(WSAENOTCONN, "Send");
    }
    // The file's bytes would pass the TLS session by; a TLS connection copies them through Send.
    if (FTls)
        throw ESocketException(WSAEOPNOTSUPP, "SendFile", "the connection is encrypted");
    // File bytes never overtake queued ones; the data-sent notification asks again.
    qsizetype sent = -1;
    int error = 0;
    if (FWriteError == 0 && FSendQueue.isEmpty()) {
        sent = AsyncSocketSystem::SendFile(FHSocket, fileHandle, offset, len, error);
        // The file's end sends nothing, so no notification follows, as for an empty Send.
        if (sent == 0)
            return 0;
    }
    FDataSentPending = true;
    // What the system did not take waits for the socket to drain; asking again in this turn
    // would only be refused.
    FSocketFull = sent < len;
    FWatch->SetWrite(true);
    if (sent < 0 && error != 0 && error != WSAEWOULDBLOCK)
        ReportWriteErrorLater(quint16(error));
    return sent;
}

void TCustomAsyncSocket::ReportWriteErrorLater(quint16 error)
{
    // Reported from the event loop like every other outcome of Send.
    FWriteError = error;
    const quint64 session = FSessionSerial;
    QMetaObject::invokeMethod(
        this,
        [this, session] {
            if (SameSession(session) && FWriteError != 0)
                WriteFailedAfterInput(FWriteError);
        },
        Qt::QueuedConnection);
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
    if (FTls) {
        // Only decrypted bytes; the end of the stream is the receive loop's to report.
        const qsizetype count = FTls->Read(static_cast<char *>(buffer), size);
        if (count > 0) {
            FReadDuringTrigger = true;
            return int(count);
        }
        FLastError = WSAEWOULDBLOCK;
        return -1;
    }
    int error = 0;
    const qsizetype count = RawReceive(static_cast<char *>(buffer), size, error);
    return int(Received(count, size, error));
}

qint64 TCustomAsyncSocket::Received(qint64 count, qint64 asked, int error)
{
    if (count > 0) {
        FReadDuringTrigger = true;
        FReadDrained = count < asked;
        return count;
    }
    if (count == 0) {
        NotePeerClosed(quint16(Sys::ErrorAtEnd(FHSocket)));
        return 0;
    }
    FLastError = error;
    if (error != WSAEWOULDBLOCK)
        NotePeerClosed(quint16(error));
    return -1;
}

bool TCustomAsyncSocket::CanReceiveToFile()
{
    if (FState != wsConnected || FTls)
        return false;
    if (!FFilePipe)
        FFilePipe = std::make_unique<Sys::TFilePipe>();
    return Sys::OpenFilePipe(*FFilePipe);
}

qint64 TCustomAsyncSocket::ReceiveToFile(int fileHandle, qint64 &offset, qint64 len, int &fileError)
{
    fileError = 0;
    if (!CanReceiveToFile()) {
        FLastError = FState != wsConnected ? WSAENOTCONN : WSAEOPNOTSUPP;
        return -1;
    }
    if (len <= 0)
        return 0;
    int error = 0;
    const qsizetype count = Sys::ReceiveToFile(FHSocket, *FFilePipe, fileHandle, offset,
                                               qsizetype(len), error, fileError);
    if (fileError != 0) {
        // What the file did not take must not reach it later, at another place.
        Sys::CloseFilePipe(*FFilePipe);
        return -1;
    }
    return Received(count, std::min<qint64>(len, FFilePipe->Capacity), error);
}

void TCustomAsyncSocket::Shutdown(int how)
{
    if (how < wsShutdownReceive || how > wsShutdownBoth) {
        FLastError = WSAEINVAL;
        return;
    }
    if (FHSocket == INVALID_SOCKET) {
        FLastError = WSAENOTSOCK;
        return;
    }
    if (how != wsShutdownReceive)
        HandOverQueued();
    if (const int error = Sys::Shutdown(FHSocket, TSocketShutdown(how)); error != 0)
        FLastError = error;
}

void TCustomAsyncSocket::Close()
{
    EndSession(0, TFailures::Propagate);
}

void TCustomAsyncSocket::SetReceivePaused(bool paused)
{
    FReceivePaused = paused;
    UpdateReadWatch();
    // Bytes the session decrypted already wake no read watch.
    if (!paused && FTls && (FTls->PlaintextAvailable() > 0 || FTls->CloseNotifyReceived()))
        DeliverPlaintextLater();
}

void TCustomAsyncSocket::StartTls(std::unique_ptr<TTlsSession> session, int handshakeTimeoutMs)
{
    if (FState != wsConnected || FHSocket == INVALID_SOCKET) {
        FLastError = WSAENOTCONN;
        throw ESocketException(WSAENOTCONN, "StartTls");
    }
    if (FTls)
        throw ESocketException(WSAEISCONN, "StartTls", "TLS is already on");
    FTls = std::move(session);
    FTlsEstablishedReported = false;
    FTlsError.clear();
    FTls->StartHandshake();
    QueueTlsOutput();
    if (handshakeTimeoutMs > 0)
        TlsTimer()->start(handshakeTimeoutMs);
}

QByteArray TCustomAsyncSocket::GetXAddr() const
{
    QByteArray addr;
    quint16 port = 0;
    return Sys::LocalName(FHSocket, addr, port) == 0 ? addr : QByteArray();
}

quint16 TCustomAsyncSocket::GetXPort() const
{
    QByteArray addr;
    quint16 port = 0;
    return Sys::LocalName(FHSocket, addr, port) == 0 ? port : 0;
}

QByteArray TCustomAsyncSocket::GetPeerAddr() const
{
    return HandlePeerAddr(FHSocket);
}

quint16 TCustomAsyncSocket::GetPeerPort() const
{
    QByteArray addr;
    quint16 port = 0;
    return Sys::PeerName(FHSocket, addr, port) == 0 ? port : 0;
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

void TCustomAsyncSocket::TriggerTlsEstablished(quint16 error)
{
    if (const TSocketEvent handler = OnTlsEstablished)
        handler(this, error);
}

qsizetype TCustomAsyncSocket::RawSend(const char *data, qsizetype len, int &error)
{
    return Sys::Send(FHSocket, data, len, error);
}

qsizetype TCustomAsyncSocket::RawReceive(char *buffer, qsizetype size, int &error)
{
    return Sys::Receive(FHSocket, buffer, size, error);
}

void TCustomAsyncSocket::AdoptHandle(TSocketHandle handle)
{
    Q_ASSERT(FHSocket == INVALID_SOCKET && !FWatch->WatchesRead());
    FHSocket = handle;
    ++FSessionSerial;
    FTlsError.clear();
    FWatch->SetHandle(handle);
}

void TCustomAsyncSocket::ReleaseHandle()
{
    if (FRetryTimer)
        FRetryTimer->stop();
    if (FTlsTimer)
        FTlsTimer->stop();
    CloseTls();
    // A graceful close still hands over what is queued: a refusal line written just before the
    // close must reach the peer.
    HandOverQueued();
    FTls.reset();
    FTlsEstablishedReported = false;
    if (FFilePipe)
        Sys::CloseFilePipe(*FFilePipe);
    // The watch lets go of the handle before it is closed, so a number the system hands out
    // again never reaches it.
    FWatch->SetHandle(INVALID_SOCKET);
    const TSocketHandle handle = std::exchange(FHSocket, INVALID_SOCKET);
    FReceivePaused = false;
    FPeerClosed = false;
    FPeerCloseError = 0;
    FSendQueue.clear();
    FSendHead = 0;
    FDataSentPending = false;
    FDataSentDue = false;
    FSocketFull = false;
    FWriteError = 0;
    FWritesHeld = 0;
    FConnectError = 0;
    if (FState == wsConnected && handle != INVALID_SOCKET)
        Sys::CloseConnected(handle);
    else
        Sys::CloseHandle(handle);
}

void TCustomAsyncSocket::ChangeState(TSocketState newState)
{
    if (FState == newState)
        return;
    const TSocketState oldState = std::exchange(FState, newState);
    UpdateReadWatch();
    TriggerChangeState(oldState, newState);
}

void TCustomAsyncSocket::UpdateReadWatch()
{
    const bool listening = FState == wsListening && !(FRetryTimer && FRetryTimer->isActive());
    const bool wanted =
        FHSocket != INVALID_SOCKET && !FReceivePaused && (listening || FState == wsConnected);
    FWatch->SetRead(wanted);
}

void TCustomAsyncSocket::OnReadReady()
{
    if (FState == wsListening)
        ReadListener();
    else if (FState == wsConnected)
        ReadConnected(0);
    else
        FWatch->SetRead(false);
}

void TCustomAsyncSocket::ReadListener()
{
    const QPointer<TCustomAsyncSocket> guard(this);
    Deliver(guard, [this] { TriggerSessionAvailable(0); });
}

// Replies made while this socket's own notification runs, such as those to pipelined commands,
// wait in the queue until it returns and then leave in one write instead of one segment each.
template<typename F>
void TCustomAsyncSocket::WithWritesHeld(F &&notify)
{
    const QPointer<TCustomAsyncSocket> guard(this);
    const quint64 session = FSessionSerial;
    ++FWritesHeld;
    notify();
    if (guard.isNull() || !SameSession(session))
        return;
    if (--FWritesHeld > 0 || FState != wsConnected || FSendQueue.isEmpty() || FWriteError != 0)
        return;
    if (const int error = FlushQueue(); error != 0)
        WriteFailedAfterInput(quint16(error));
}

void TCustomAsyncSocket::ReadConnected(quint16 writeFailure)
{
    const quint64 session = FSessionSerial;
    const QPointer<TCustomAsyncSocket> guard(this);
    WithWritesHeld([this, writeFailure] { DeliverInput(writeFailure); });
    // Replies the handler made are written; their data-sent notification follows at once
    // rather than a turn later.
    if (!guard.isNull() && SameSession(session) && FState == wsConnected && FDataSentPending)
        WriteQueued();
}

void TCustomAsyncSocket::DeliverInput(quint16 writeFailure)
{
    const QPointer<TCustomAsyncSocket> guard(this);
    const quint64 session = FSessionSerial;
    const bool announced = FWatch->ReadyWithBytesOnly();
    const bool endCame = FWatch->ReadyWithPeerEnd();
    // A peer that keeps sending could hold the loop here for good; after this many rounds the
    // level-triggered notifier brings the rest on the next pass of the event loop.
    constexpr int maxRounds = 64;
    for (int round = 0; round < maxRounds; ++round) {
        // A handler may have started TLS: what follows is ciphertext.
        if (FTls) {
            DeliverTlsInput(writeFailure);
            return;
        }
        // Peeking tells pending bytes from the end of the stream, so the bytes stay for the
        // data-available handler and the end is reported only after them. A notification that
        // announced bytes and nothing else needs no peek for its first round.
        if ((round > 0 || !announced) && !ProbedData(writeFailure))
            return;
        FReadDuringTrigger = false;
        FReadDrained = false;
        if (!Deliver(guard, [this] { TriggerDataAvailable(0); }) || !SameSession(session))
            return;
        // Receive has met the end of the stream, so everything before it has been handed over.
        if (FPeerClosed) {
            EndSession(EndError(FPeerCloseError, writeFailure), TFailures::CatchAtBoundary);
            return;
        }
        if (!FReadDuringTrigger || FReceivePaused || FState != wsConnected)
            return;
        // The peer's end came with these bytes and a short read has taken all before it: the
        // end is delivered now, not on another turn of the loop.
        if (FReadDrained && endCame && !FTls) {
            ProbedData(writeFailure);
            return;
        }
        // A short read emptied the system's queue; later bytes bring a notification of their own.
        if ((ComponentOptions & wsoNoReceiveLoop) || FReadDrained)
            return;
    }
}

// A write that already failed took the reset's error: the end is that reset.
quint16 TCustomAsyncSocket::EndError(quint16 atEnd, quint16 writeFailure) const
{
    return atEnd != 0 ? atEnd : writeFailure != 0 ? writeFailure : FWriteError;
}

// False when nothing is to be handed over: no bytes wait, or the session has ended.
bool TCustomAsyncSocket::ProbedData(quint16 writeFailure)
{
    int error = 0;
    switch (Sys::ProbeInput(FHSocket, error)) {
    case Sys::TInput::None:
        return false;
    case Sys::TInput::EndOfStream:
        EndSession(EndError(0, writeFailure), TFailures::CatchAtBoundary);
        return false;
    case Sys::TInput::Error:
        EndSession(quint16(error), TFailures::CatchAtBoundary);
        return false;
    case Sys::TInput::Data:
        break;
    }
    return true;
}

// The TLS side of the receive loop: ciphertext from the handle goes into the session, its replies
// (handshake messages, alerts) into the send queue, and what it decrypted to the data-available
// handler. The end of the stream comes after every decrypted byte has been offered.
void TCustomAsyncSocket::DeliverTlsInput(quint16 writeFailure)
{
    const QPointer<TCustomAsyncSocket> guard(this);
    const quint64 session = FSessionSerial;
    constexpr int maxRounds = 64;
    for (int round = 0; round < maxRounds; ++round) {
        qsizetype count = -1;
        bool ended = false;
        quint16 endError = 0;
        // While reading is held nothing more is taken from the handle, so a peer cannot grow the
        // session's buffers either.
        if (!FReceivePaused) {
            // Large reads keep the system calls of an upload few; the session copies the bytes
            // at once, so one buffer serves every socket of the thread.
            static thread_local char buffer[128 * 1024];
            int error = 0;
            count = Sys::Receive(FHSocket, buffer, sizeof buffer, error);
            if (count > 0) {
                FTls->Feed(buffer, count);
            } else if (count == 0) {
                ended = true;
                FTls->FeedEndOfStream();
            } else if (error != WSAEWOULDBLOCK) {
                ended = true;
                endError = quint16(error);
            }
        }
        QueueTlsOutput();
        const TTlsState state = FTls->State();
        if (!FTlsEstablishedReported && state != tsHandshaking && state != tsFailed) {
            FTlsEstablishedReported = true;
            if (FTlsTimer)
                FTlsTimer->stop();
            if (!Deliver(guard, [this] { TriggerTlsEstablished(0); }) || !SameSession(session))
                return;
        }
        if (!DeliverPlaintext())
            return;
        if (FTls->State() == tsFailed) {
            TlsFailed(WSAECONNABORTED, FTls->ErrorText());
            return;
        }
        if (ended) {
            EndSession(endError != 0 ? endError : (writeFailure != 0 ? writeFailure : FWriteError),
                       TFailures::CatchAtBoundary);
            return;
        }
        if (FTls->CloseNotifyReceived() && FTls->PlaintextAvailable() == 0) {
            EndSession(0, TFailures::CatchAtBoundary);
            return;
        }
        if (count <= 0 || FReceivePaused || FState != wsConnected)
            return;
    }
}

bool TCustomAsyncSocket::DeliverPlaintext()
{
    const QPointer<TCustomAsyncSocket> guard(this);
    const quint64 session = FSessionSerial;
    const auto waiting = [this] {
        return FTls && FTls->PlaintextAvailable() > 0 && !FReceivePaused && FState == wsConnected;
    };
    bool taken = true;
    for (int round = 0; round < 64 && taken && waiting(); ++round) {
        FReadDuringTrigger = false;
        if (!Deliver(guard, [this] { TriggerDataAvailable(0); }) || !SameSession(session))
            return false;
        taken = FReadDuringTrigger;
    }
    // A handler that takes part of the bytes is offered the rest on the next pass, as the
    // level-triggered notifier would for a plain socket. One that takes nothing waits for a
    // resume or for more input.
    if (taken && waiting())
        DeliverPlaintextLater();
    return true;
}

void TCustomAsyncSocket::DeliverPlaintextLater()
{
    if (FPlaintextDeliveryPosted)
        return;
    FPlaintextDeliveryPosted = true;
    const quint64 session = FSessionSerial;
    QMetaObject::invokeMethod(
        this,
        [this, session] {
            FPlaintextDeliveryPosted = false;
            if (SameSession(session) && FTls && FState == wsConnected && !FReceivePaused)
                ReadConnected(0);
        },
        Qt::QueuedConnection);
}

void TCustomAsyncSocket::QueueTlsOutput()
{
    if (!FTls || FTls->PendingCiphertext() == 0)
        return;
    FSendQueue.append(FTls->TakeCiphertext());
    FWatch->SetWrite(true);
}

void TCustomAsyncSocket::TlsFailed(quint16 error, const QString &reason)
{
    FTlsError = reason;
    FLastError = error;
    // The alert that says why goes out before the close.
    QueueTlsOutput();
    EndSession(error, TFailures::CatchAtBoundary);
}

// Our close_notify leaves after everything sent before it and before the TCP close.
void TCustomAsyncSocket::CloseTls()
{
    if (!FTls || FState != wsConnected || FHSocket == INVALID_SOCKET)
        return;
    const TTlsState state = FTls->State();
    if (state != tsEstablished && state != tsClosing)
        return;
    FTls->Close();
    if (FTls->PendingCiphertext() > 0)
        FSendQueue.append(FTls->TakeCiphertext());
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
    if (FState == wsConnecting)
        HandleConnectDone();
    else if (FState == wsConnected)
        WriteQueued();
    else
        FWatch->SetWrite(false);
}

void TCustomAsyncSocket::WriteQueued()
{
    const quint64 session = FSessionSerial;
    const QPointer<TCustomAsyncSocket> guard(this);
    // While the system takes each chunk whole, the data-sent handler may hand over the next one
    // in the same turn, so a transfer does not pay a turn of the event loop per chunk; the bound
    // leaves every other socket its turn.
    constexpr int maxRounds = 16;
    FSocketFull = false;
    for (int round = 0; round < maxRounds; ++round) {
        if (FWriteError == 0)
            FWriteError = quint16(FlushQueue());
        if (FWriteError != 0) {
            WriteFailedAfterInput(FWriteError);
            return;
        }
        // Plaintext a TLS handshake holds back has not been sent: its data-sent notification
        // waits for the handshake, which queues the ciphertext and turns the write watch on.
        const bool held = FTls && FTls->HeldPlaintext() > 0;
        if (!FSendQueue.isEmpty() || !FDataSentPending || held || FSocketFull)
            break;
        FDataSentPending = false;
        WithWritesHeld([&] { Deliver(guard, [this] { TriggerDataSent(0); }); });
        if (guard.isNull() || !SameSession(session) || FState != wsConnected)
            return;
    }
    // Decided after the handler: what it sent keeps the write watch on, instead of switching it
    // off and on again for every chunk of a transfer.
    FWatch->SetWrite(!FSendQueue.isEmpty() ||
                     (FDataSentPending && !(FTls && FTls->HeldPlaintext() > 0)));
}

void TCustomAsyncSocket::HandleConnectDone()
{
    int code = FConnectError;
    if (code == 0 && !Sys::ConnectDone(FHSocket, code))
        return; // Still connecting; the write notifier stays on.
    FConnectError = 0;
    FWatch->SetWrite(false);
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
    return error;
}

// Writes what is queued as far as the system takes it now, for a close or a shutdown that must
// not lose the bytes sent just before it.
void TCustomAsyncSocket::HandOverQueued()
{
    if (FState == wsConnected && FHSocket != INVALID_SOCKET && !FSendQueue.isEmpty())
        FlushQueue();
}

qsizetype TCustomAsyncSocket::WriteNow(const char *data, qsizetype len, int &error)
{
    qsizetype written = 0;
    while (written < len) {
        int failure = 0;
        const qsizetype count = RawSend(data + written, len - written, failure);
        if (count <= 0) {
            if (count < 0 && failure != WSAEWOULDBLOCK)
                error = failure;
            break;
        }
        written += count;
    }
    return written;
}

// A connection that has gone is reported once. While reading is on, the bytes that came before
// the failure are offered first and the session then ends with the write's error, as when both
// notifications of one readiness arrive together, read first; the system tells the error only
// once, so the read side would otherwise see a plain end. With reading held, the write side
// reports it.
void TCustomAsyncSocket::WriteFailedAfterInput(quint16 error)
{
    if (!FReceivePaused) {
        const quint64 session = FSessionSerial;
        const QPointer<TCustomAsyncSocket> guard(this);
        ReadConnected(error);
        if (guard.isNull() || !SameSession(session) || FState != wsConnected)
            return;
    }
    WriteFailed(error);
}

void TCustomAsyncSocket::WriteFailed(quint16 error)
{
    FLastError = error;
    FSendQueue.clear();
    FSendHead = 0;
    FDataSentPending = false;
    FWriteError = 0;
    FWatch->SetWrite(false);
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
    LocalAddr = QByteArrayLiteral("0.0.0.0");
    LocalPort = QByteArrayLiteral("0");
    Proto = QByteArrayLiteral("tcp");
    // Not an abortive close (linger on, timeout 0): that would discard a queued "221 Goodbye.".
    LingerOnOff = wsLingerNoSet;
    LingerTimeout = 0;
}

bool TCustomAsyncSocket::SameSession(quint64 serial) const
{
    return FHSocket != INVALID_SOCKET && FSessionSerial == serial;
}

QByteArray TCustomAsyncSocket::HandlePeerAddr(TSocketHandle handle)
{
    QByteArray addr;
    quint16 port = 0;
    return Sys::PeerName(handle, addr, port) == 0 ? addr : QByteArray();
}

void TCustomAsyncSocket::CloseHandle(TSocketHandle handle)
{
    Sys::CloseHandle(handle);
}
