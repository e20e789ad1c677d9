#include "FtpSrvC.h"
#include "AsyncSocketWatch.h"

#include <QPointer>
#include <QTimerEvent>

#include <algorithm>
#include <climits>
#include <cstring>

QByteArray ToLocalSeparators(const QByteArray &text)
{
    QByteArray result = text;
    return result.replace('/', '\\');
}

QByteArray ToClientSeparators(const QByteArray &text)
{
    QByteArray result = text;
    return result.replace('\\', '/');
}

bool IsUNC(const QByteArray &text)
{
    return text.size() >= 2 && text[0] == '\\' && text[1] == '\\';
}

QByteArray PatchIE5(const QByteArray &text)
{
    // A client that sends /C:/dir produces \C:\dir; the drive form is what was meant.
    if (text.size() >= 3 && text[2] == ':' && text[0] == '\\')
        return text.mid(1);
    return text;
}

char AsciiUpper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

QByteArray AsciiUpper(const QByteArray &text)
{
    // Qt folds ASCII letters only, whatever the locale; other bytes stay as they are.
    return text.toUpper();
}

QByteArray TrimBlanks(const QByteArray &text)
{
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= 32)
        ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= 32)
        --last;
    return text.mid(first, last - first);
}

bool HoldsDotSegment(const QByteArray &path, qsizetype from)
{
    for (qsizetype start = from; start <= path.size();) {
        qsizetype end = path.indexOf('\\', start);
        if (end < 0)
            end = path.size();
        const QByteArrayView segment(path.constData() + start, end - start);
        if (segment == "." || segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

bool IsWithinDirectory(const QByteArray &path, const QByteArray &directory)
{
    if (directory.isEmpty() || path.isEmpty())
        return false;
    // SECURITY: a path that still holds "." or ".." segments is not trusted to stay inside.
    if (HoldsDotSegment(path))
        return false;
    // Both are compared as if they closed with a backslash; every command asks this of its
    // path, so neither is copied to add one.
    const auto closed = [](const QByteArray &text, qsizetype at) {
        return at < text.size() ? text[at] : '\\';
    };
    const qsizetype rootSize = directory.size() + (directory.endsWith('\\') ? 0 : 1);
    const qsizetype candidateSize = path.size() + (path.endsWith('\\') ? 0 : 1);
    if (candidateSize < rootSize)
        return false;
    const bool driveForm = rootSize >= 2 && closed(directory, 1) == ':';
    if (driveForm && AsciiUpper(path[0]) != AsciiUpper(directory[0]))
        return false;
    for (qsizetype at = driveForm ? 1 : 0; at < rootSize; ++at) {
        if (closed(path, at) != closed(directory, at))
            return false;
    }
    return true;
}

namespace {

QByteArray WithClosingBackslash(const QByteArray &path)
{
    return path.endsWith('\\') ? path : path + '\\';
}

bool NamesADrive(const QByteArray &segment)
{
    const char first = AsciiUpper(segment.isEmpty() ? '\0' : segment[0]);
    return segment.size() >= 2 && segment[1] == ':' && first >= 'A' && first <= 'Z';
}

} // namespace

QByteArray ResolveHomeRooted(const QByteArray &home, const QByteArray &current,
                             const QByteArray &name)
{
    const QByteArray root = WithClosingBackslash(home);
    const QByteArray text = ToLocalSeparators(name);
    if (text.isEmpty())
        return current;
    const QList<QByteArray> segments = text.split('\\');
    // SECURITY: a drive letter would name a path outside the home, so it is no name at all here.
    for (const QByteArray &segment : segments) {
        if (NamesADrive(segment))
            throw std::runtime_error("Invalid directory name syntax");
    }
    QList<QByteArray> kept;
    if (!text.startsWith('\\') && IsWithinDirectory(current, root))
        kept = WithClosingBackslash(current).mid(root.size()).split('\\');
    kept.removeAll(QByteArray());
    for (const QByteArray &segment : segments) {
        if (segment.isEmpty() || segment == ".")
            continue;
        if (segment == "..") {
            // SECURITY: ".." stops at the home, which the client sees as "/".
            if (!kept.isEmpty())
                kept.removeLast();
            continue;
        }
        kept.append(segment);
    }
    QByteArray local = root + kept.join('\\');
    if (text.endsWith('\\') && !kept.isEmpty())
        local += '\\';
    return local;
}

QByteArray HomeRootedView(const QByteArray &home, const QByteArray &localPath)
{
    if (localPath.isEmpty())
        return {};
    const QByteArray root = WithClosingBackslash(home);
    if (!IsWithinDirectory(localPath, root))
        return "/";
    QByteArray rest = localPath.mid(root.size());
    while (rest.endsWith('\\'))
        rest.chop(1);
    return '/' + ToClientSeparators(rest);
}

TFtpCtrlSocket::TFtpCtrlSocket(QObject *owner)
    : TCustomAsyncSocket(owner)
{
    FDirectory = HomeDir;
    SetRcvSize(2048);
}

TFtpCtrlSocket::~TFtpCtrlSocket()
{
    ReceiveCount = 0;
    SetRcvSize(0);
    // A stream the engine opened for a transfer cut short by the engine's own end is still ours.
    if (StreamOwned)
        delete TransferStream;
    delete DataWSocket;
}

TAsyncSocket *TFtpCtrlSocket::OpenDataSocket()
{
    if (!DataWSocket) {
        DataWSocket = new TAsyncSocket(this);
        DataWSocket->SetName("DataWSocket" +
                             (ClientNumber > 0 ? QString::number(ClientNumber) : QString()));
    }
    return DataWSocket;
}

int TFtpCtrlSocket::LocalAddress(QByteArray &addr, quint16 &port) const
{
    if (FLocalAddr.isEmpty()) {
        if (const int error = GetSockName(FLocalAddr, FLocalPort); error != 0) {
            FLocalAddr.clear();
            return error;
        }
    }
    addr = FLocalAddr;
    port = FLocalPort;
    return 0;
}

void TFtpCtrlSocket::ReleaseDataSocket()
{
    if (!DataWSocket || DataWSocket->State() != wsClosed)
        return;
    // Freed once this turn's notifications are over rather than by a posted event, which costs
    // the loop a wake-up of its own for every transfer. The guard covers a control connection
    // freed first, which takes its data socket with it.
    QPointer<TAsyncSocket> closed(DataWSocket);
    if (!TSocketWatch::DeferToEndOfDispatch([closed] { delete closed.data(); }))
        DataWSocket->deleteLater();
    DataWSocket = nullptr;
}

void TFtpCtrlSocket::SetDeadline(qint64 dueAt, qint64 now)
{
    if (FDeadlineTimer.isActive() && FArmedFor <= dueAt)
        return;
    FArmedFor = dueAt;
    FDeadlineTimer.start(int(std::clamp<qint64>(dueAt - now, 0, INT_MAX)), this);
}

void TFtpCtrlSocket::ClearDeadline()
{
    FDeadlineTimer.stop();
}

void TFtpCtrlSocket::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != FDeadlineTimer.timerId()) {
        TCustomAsyncSocket::timerEvent(event);
        return;
    }
    FDeadlineTimer.stop();
    if (OnDeadline)
        OnDeadline(this);
}

namespace {

// The storage a connection let go of last, for the next one that reads a command: most
// commands arrive whole and leave nothing held, so this saves an allocation for each.
thread_local std::unique_ptr<char[]> SpareStorage;
thread_local qsizetype SpareSize = 0;

} // namespace

char *TCommandBuffer::data()
{
    if (!FStorage) {
        if (SpareStorage && SpareSize == FSize)
            FStorage = std::move(SpareStorage);
        else
            FStorage.reset(new char[size_t(FSize)]);
    }
    return FStorage.get();
}

void TCommandBuffer::Release()
{
    if (!FStorage)
        return;
    SpareStorage = std::move(FStorage);
    SpareSize = FSize;
}

void TCommandBuffer::Resize(qsizetype newSize)
{
    FStorage.reset();
    FSize = std::max<qsizetype>(newSize, 0);
}

void TFtpCtrlSocket::SetRcvSize(int newSize)
{
    if (ReceiveCount != 0)
        throw EFtpCtrlSocketException("Data in buffer, can't change size");
    if (FRcvSize < 0)
        FRcvSize = 0;
    if (newSize == FRcvSize)
        return;
    FRcvSize = newSize;
    ReceiveBuffer.Resize(newSize);
}

QByteArray ResolveDirectory(const QByteArray &current, const QByteArray &newDirIn,
                            TFtpOptions options)
{
    if (newDirIn == current)
        return current;
    QByteArray newDir = PatchIE5(newDirIn);
    if (IsUNC(newDir)) {
        if (!(options & ftpcUNC))
            throw std::runtime_error("Cannot accept UNC path");
        return newDir.endsWith('\\') ? newDir : newDir + '\\';
    }

    QByteArray drive;
    QByteArray path;
    if (newDir.size() >= 2 && newDir[1] == ':') {
        drive = newDir.left(2);
        path = newDir.mid(2);
    } else {
        drive = current.left(2);
        path = newDir;
    }
    if (path.contains(':'))
        throw std::runtime_error("Invalid directory name syntax");

    const QByteArray currentPath = current.mid(2);
    const bool otherDrive =
        drive.isEmpty() || current.isEmpty() || AsciiUpper(drive[0]) != AsciiUpper(current[0]);
    if (path == "..") {
        // The parent: cut just after the last backslash before the final character.
        const qsizetype cut =
            currentPath.size() < 2 ? -1 : currentPath.lastIndexOf('\\', currentPath.size() - 2);
        path = cut < 0 ? QByteArray() : currentPath.left(cut + 1);
    }

    const auto dotTest = [](const QByteArray &p) {
        if (p != "." && (p.contains(".\\") || p.endsWith('.')))
            throw std::runtime_error("Cannot accept relative path using dot notation");
    };
    if (!path.isEmpty() && !path.startsWith('\\')) {
        if (otherDrive)
            throw std::runtime_error("Cannot accept path not relative to current directory");
        dotTest(path);
        path = path == "." ? currentPath : currentPath + path;
    } else {
        dotTest(path);
    }

    if (path.isEmpty())
        path = otherDrive ? QByteArray("\\") : currentPath;
    if (!path.endsWith('\\'))
        path += '\\';
    return drive + path;
}

void TFtpCtrlSocket::SetDirectory(const QByteArray &newDir)
{
    FDirectory = ResolveDirectory(FDirectory, newDir, Options);
}

void TFtpCtrlSocket::ChangeDirectory(const QByteArray &clientDir)
{
    if (!HomeAsRoot) {
        SetDirectory(clientDir);
        return;
    }
    const QByteArray local =
        WithClosingBackslash(ResolveHomeRooted(HomeDir, FDirectory, clientDir));
    // SECURITY: a directory too long for the engine's text is refused, never cut to another one.
    if (local.size() > TFtpString::MaxLength)
        throw std::runtime_error("Path too long");
    FDirectory = local;
}

QByteArray TFtpCtrlSocket::ClientView(const QByteArray &localPath) const
{
    return HomeAsRoot ? HomeRootedView(HomeDir, localPath) : localPath;
}

void TFtpCtrlSocket::Dup(TSocketHandle handle)
{
    TCustomAsyncSocket::Dup(handle);
    PeerAddr = TCustomAsyncSocket::GetPeerAddr();
    FLocalAddr.clear();
}

QByteArray TFtpCtrlSocket::GetPeerAddr() const
{
    return PeerAddr;
}

void TFtpCtrlSocket::StartConnection()
{
    FtpState = ftpcWaitingUserCode;
    SendStr(Banner + "\r\n");
}

void TFtpCtrlSocket::SendAnswer(const QByteArray &answer)
{
    // SECURITY: a CR or LF echoed from a parameter or a file name would end the reply early and
    // let the rest pass for a reply line of its own; each goes out as a blank instead.
    QByteArray line;
    line.reserve(answer.size() + 2);
    line.append(answer);
    if (line.contains('\r') || line.contains('\n'))
        line.replace('\r', ' ').replace('\n', ' ');
    line.append("\r\n");
    SendStr(line);
    if (!PendingTls)
        return;
    // SECURITY: lines that came in with the AUTH line were sent in clear text; dropped, so no one
    // on the path can slip a command in that would then count as sent over TLS.
    ReceiveCount = 0;
    ReceiveBuffer.Release();
    StartTls(std::move(PendingTls), PendingTlsTimeoutMs);
}

void TFtpCtrlSocket::TriggerCommand(const char *cmdBuf, int cmdLen)
{
    if (OnCommand)
        OnCommand(this, cmdBuf, cmdLen);
}

void TFtpCtrlSocket::TriggerSessionConnected(quint16 error)
{
    PeerAddr = TCustomAsyncSocket::GetPeerAddr();
    TCustomAsyncSocket::TriggerSessionConnected(error);
}

void TFtpCtrlSocket::TriggerDataAvailable(quint16 /*error*/)
{
    if (FRcvSize <= 1 || ReceiveCount >= FRcvSize - 1)
        return;
    const int count = Receive(ReceiveBuffer.data() + ReceiveCount, FRcvSize - ReceiveCount - 1);
    if (count <= 0) {
        if (ReceiveCount == 0)
            ReceiveBuffer.Release();
        return;
    }
    ReceiveCount += count;
    ReceiveBuffer[ReceiveCount] = '\0';
    DispatchHeldLines();
}

void TFtpCtrlSocket::Hold(THoldReason reason)
{
    FHolds |= reason;
    SetReceivePaused(true);
}

void TFtpCtrlSocket::Release(THoldReason reason)
{
    if (!IsHeld(reason))
        return;
    FHolds &= ~unsigned(reason);
    if (FHolds != 0)
        return;
    DispatchHeldLines();
    if (FHolds == 0 && State() == wsConnected)
        SetReceivePaused(false);
}

void TFtpCtrlSocket::DispatchHeldLines()
{
    ServeHeldLines();
    // A command served above may have ended in a nested release that served the rest; the
    // storage goes only when no byte is left, so no caller's loop reads freed storage.
    if (ReceiveCount == 0)
        ReceiveBuffer.Release();
}

void TFtpCtrlSocket::ServeHeldLines()
{
    int served = 0;
    while (ReceiveCount > 0 && State() == wsConnected && FHolds == 0) {
        // Fetched anew each round: a command may reallocate the buffer through SetRcvSize.
        char *buffer = ReceiveBuffer.data();
        // SECURITY: a client that pipelines commands without reading the replies is held until
        // they drain, so it cannot grow the server's memory.
        if (RepliesBackedUp()) {
            Hold(hrBackpressure);
            return;
        }
        auto *lineFeed = static_cast<char *>(std::memchr(buffer, '\n', ReceiveCount));
        if (!lineFeed && ReceiveCount < FRcvSize - 1)
            return;
        if (served == LinesPerTurn) {
            // The rest waits for the next turn, after every other connection's notifications.
            Hold(hrTurn);
            QMetaObject::invokeMethod(
                this, [this] { Release(hrTurn); }, Qt::QueuedConnection);
            return;
        }
        ++served;
        if (!lineFeed) {
            // A full buffer without a line end is replaced by the overflow pseudo-command.
            std::memcpy(buffer, "OVER\r\n", 6);
            ReceiveCount = 6;
            buffer[ReceiveCount] = '\0';
            lineFeed = buffer + 5;
        }
        const int lf = int(lineFeed - buffer);
        const int length = (lf >= 1 && buffer[lf - 1] == '\r') ? lf - 1 : lf;
        // The line goes out as its own zero-terminated copy, since the loop reuses the buffer.
        QByteArray line(buffer, length);
        const int rest = ReceiveCount - (lf + 1);
        if (rest > 0)
            std::memmove(buffer, buffer + lf + 1, rest);
        ReceiveCount = rest;
        buffer[ReceiveCount] = '\0';
        TriggerCommand(line.constData(), int(line.size()));
    }
}

void TFtpCtrlSocket::TriggerDataSent(quint16 error)
{
    TCustomAsyncSocket::TriggerDataSent(error);
    if (IsHeld(hrBackpressure) && !RepliesBackedUp())
        Release(hrBackpressure);
}
