// Bytes on a control connection to the whole server (engine, access policy, drive map) over
// loopback in this process: line assembly in the 2 KiB receive buffer, the overflow rule, Telnet
// IAC, held-back replies and every command with its data connections. After each input every
// reply line has the form "ddd text" or "ddd-text" ended by CR LF, the server has let go of the
// client, and nothing on disk outside the account's home has changed.
//
// Input: one byte of client behaviour, then the bytes to send.
//   bit 0  the client reads no reply until the server holds back its reading (or 100 ms have
//          passed), with a small read buffer and the server's send buffer small, so replies pile
//          up on the server;
//   bit 1  the client connects to every passive port it is offered;
//   bit 2  the bytes are sent 64 times over.
// Data connections on either side send a few bytes, end their sending and read until closed.

#include "FtpHost.h"
#include "FuzzAccount.h"
#include "FuzzSupport.h"
#include "OptionFlags.h"
#include "StatusOutputs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

constexpr int SlowReader = 0x1;
constexpr int ConnectPassive = 0x2;
constexpr int Repeat = 0x4;
constexpr int RepeatCount = 64;
constexpr qsizetype MaxSent = 128 * 1024;
// Loopback and a local disk: a server that takes longer than this has stopped.
constexpr int SettleMs = 20000;
// How long a slow reader waits at most for the server to hold back.
constexpr int SlowReaderPatienceMs = 100;
constexpr int SmallBuffer = 4096;
constexpr int LargeBuffer = 1024 * 1024;
const QByteArray DataPayload = QByteArray("data sent by the fuzzing client\r\n").repeated(40);

// One entry of a folder tree: what a change to it would alter. Folder times are left out, since
// they follow the entries, which are compared themselves.
struct TEntry
{
    mode_t Mode;
    qint64 Size;
    qint64 ModifiedNs;
    bool operator==(const TEntry &) const = default;
};
using TTree = std::map<QByteArray, TEntry>;

void Walk(const QByteArray &folder, const QByteArray &relative, const QByteArray &skip, TTree &tree)
{
    DIR *dir = ::opendir((folder + relative).constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = relative + "/" + name;
        struct stat status;
        if (::lstat((folder + path).constData(), &status) != 0)
            continue;
        const bool isDir = S_ISDIR(status.st_mode);
        tree[path] = {status.st_mode, isDir ? 0 : qint64(status.st_size),
                      isDir ? 0
                            : qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
        if (isDir && path != skip)
            Walk(folder, path, skip, tree);
    }
    ::closedir(dir);
}

QByteArray Differences(const TTree &before, const TTree &after)
{
    QByteArray text;
    for (const auto &[path, entry] : before) {
        const auto found = after.find(path);
        if (found == after.end())
            text += "gone: " + path + "\n";
        else if (!(found->second == entry))
            text += "changed: " + path + "\n";
    }
    for (const auto &[path, entry] : after) {
        if (!before.count(path))
            text += "new: " + path + "\n";
    }
    return text;
}

// "ddd text\r\n" or "ddd-text\r\n", nothing else; a trailing part without its line end must be
// the start of such a line (the server may have cut the connection while the line was queued).
bool IsReplyLine(const QByteArray &line, bool complete)
{
    const qsizetype body = complete ? line.size() - 2 : line.size();
    if (complete && !line.endsWith("\r\n"))
        return false;
    for (qsizetype i = 0; i < body; ++i) {
        const char c = line[i];
        const bool ok = i < 3    ? (c >= '0' && c <= '9')
                        : i == 3 ? (c == ' ' || c == '-')
                                 : (c != '\r' && c != '\n');
        // Only a line cut just after its CR may hold one.
        if (!ok)
            return !complete && i >= 4 && i == body - 1 && c == '\r';
    }
    return !complete || body >= 4;
}

void PumpEvents()
{
    // The wake-up timer keeps this from waiting longer than one of its rounds.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The far end of a data connection, on the fuzzing client's side.
class TDataPeer
{
public:
    explicit TDataPeer(QTcpSocket *socket)
        : Socket(socket)
    {
        QObject::connect(Socket.get(), &QTcpSocket::readyRead, [this] { Socket->readAll(); });
        QObject::connect(Socket.get(), &QTcpSocket::bytesWritten, [this] { EndSendingWhenDone(); });
        if (Socket->state() == QAbstractSocket::ConnectedState)
            Start();
        else
            QObject::connect(Socket.get(), &QTcpSocket::connected, [this] { Start(); });
    }

    bool Done() const { return Socket->state() == QAbstractSocket::UnconnectedState; }

private:
    void Start()
    {
        Socket->write(DataPayload);
        EndSendingWhenDone();
    }

    void EndSendingWhenDone()
    {
        if (!FSendEnded && Socket->bytesToWrite() == 0 &&
            Socket->state() == QAbstractSocket::ConnectedState) {
            ::shutdown(int(Socket->socketDescriptor()), SHUT_WR);
            FSendEnded = true;
        }
    }

    std::unique_ptr<QTcpSocket> Socket;
    bool FSendEnded = false;
};

class TControlTarget
{
public:
    TControlTarget()
    {
        const QString drive = ScratchPath("c");
        if (!QDir().mkpath(ScratchPath("c/home/fuzz2")) || !QDir().mkpath(ScratchPath("d")))
            Fail("cannot make the scratch folders");
        WriteFile(drive + "/outside.txt", "outside the home\n");
        WriteFile(drive + "/home/fuzz2/neighbour.txt", "the neighbouring home\n");
        WriteFile(ScratchPath("d/other-drive.txt"), "another drive\n");
        FHome = QFile::encodeName(drive + "/home/fuzz");
        MakeHome();
        WriteFile(ScratchPath("MyServerSettings.ini"),
                  "[FtpServer]\nPort=21\nDriveC=" + QFile::encodeName(drive) +
                      "\nDriveD=" + QFile::encodeName(ScratchPath("d")) + "\nConfineToHome=1\n" +
                      FuzzAccountSection("C:\\home\\fuzz"));

        FHost = std::make_unique<TFtpHost>(FOutputs, FFlags);
        // Start-up moves into the settings folder; libFuzzer names its files from where it was.
        const QString current = QDir::currentPath();
        FHost->Startup(ScratchPath());
        QDir::setCurrent(current);
        TFtpServer &server = *FHost->FtpServer1;
        server.Addr = "127.0.0.1";
        server.Port = "0";
        FHost->StartServer();
        if (!server.Active())
            Fail("the server does not listen");
        FPort = server.ServerWSocket->GetXPort();
        RedirectActiveConnections(server);
        ShrinkSendBufferWhenAsked(server);

        if (!FSink.listen(QHostAddress::LocalHost, 0))
            Fail("the data sink does not listen");
        QObject::connect(&FSink, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = FSink.nextPendingConnection()) {
                socket->setParent(nullptr);
                FPeers.push_back(std::make_unique<TDataPeer>(socket));
            }
        });
        QObject::connect(&FWake, &QTimer::timeout, [] {});
        FWake.start(10);
        FOutside = Outside();
        FPristineHome = Home();
    }

    void Run(const uint8_t *data, size_t size)
    {
        if (size == 0)
            return;
        const int behaviour = data[0];
        QByteArray bytes = BytesOf(data + 1, size - 1);
        if (behaviour & Repeat)
            bytes = bytes.repeated(RepeatCount).left(MaxSent);
        FSmallBuffers = behaviour & SlowReader;

        const QByteArray received = Converse(bytes, behaviour);
        // To see what a saved input does: ORVEL_FUZZ_TRACE=1 fuzz_control_connection FILE
        if (qEnvironmentVariableIsSet("ORVEL_FUZZ_TRACE"))
            std::fprintf(stderr, "%s\n", received.constData());
        CheckReplies(received);
        const QByteArray changed = Differences(FOutside, Outside());
        if (!changed.isEmpty())
            Fail("something outside the home changed", changed);
        if (!(Home() == FPristineHome))
            MakeHome();
        FHost->EventsList.Clear();
    }

private:
    static void WriteFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            Fail("cannot write a scratch file", QFile::encodeName(path));
    }

    // A few files and folders to list, fetch, rename and remove; made anew after any change.
    void MakeHome()
    {
        const QString home = QFile::decodeName(FHome);
        RemoveTree(FHome);
        if (!QDir().mkpath(home + "/sub/deeper") || !QDir().mkpath(home + "/empty"))
            Fail("cannot make the home");
        WriteFile(home + "/a.txt", "alpha\r\n");
        WriteFile(home + "/big.bin", QByteArray(20000, 'b'));
        WriteFile(home + "/sub/b.txt", "bravo\n");
        WriteFile(home + "/read-only.txt", "read only\n");
        ::chmod(QFile::encodeName(home + "/read-only.txt").constData(), 0444);
        FPristineHome = Home();
    }

    TTree Outside() const
    {
        TTree tree;
        Walk(QFile::encodeName(ScratchPath()), {}, "/c/home/fuzz", tree);
        return tree;
    }

    TTree Home() const
    {
        TTree tree;
        Walk(FHome, {}, {}, tree);
        return tree;
    }

    // Active data connections go to the sink here instead of wherever the client pointed, so
    // the fuzzer never sends to another program's port. PORT itself is still parsed as sent.
    void RedirectActiveConnections(TFtpServer &server)
    {
        auto logged = server.OnClientCommand;
        server.OnClientCommand = [this, logged](TFtpServer *s, TFtpCtrlSocket *c, TFtpString &k,
                                                TFtpString &p, TFtpString &a) {
            if (logged)
                logged(s, c, k, p, a);
            if (!c->DataPeerPort.isEmpty()) {
                c->DataPeerAddr = "127.0.0.1";
                c->DataPeerPort = QByteArray::number(FSink.serverPort());
            }
        };
    }

    bool ServerHoldsBack() const
    {
        const TFtpCtrlSocket *client = FHost->FtpServer1->Client(0);
        return client && client->ReceivePaused();
    }

    void WidenServerSendBuffer() const
    {
        if (TFtpCtrlSocket *client = FHost->FtpServer1->Client(0))
            ::setsockopt(client->HSocket(), SOL_SOCKET, SO_SNDBUF, &LargeBuffer,
                         sizeof LargeBuffer);
    }

    void ShrinkSendBufferWhenAsked(TFtpServer &server)
    {
        auto logged = server.OnClientConnect;
        server.OnClientConnect = [this, logged](TFtpServer *s, TFtpCtrlSocket *c, quint16 e) {
            if (logged)
                logged(s, c, e);
            if (FSmallBuffers)
                ::setsockopt(c->HSocket(), SOL_SOCKET, SO_SNDBUF, &SmallBuffer, sizeof SmallBuffer);
        };
    }

    QByteArray Converse(const QByteArray &bytes, int behaviour)
    {
        QTcpSocket control;
        if (behaviour & SlowReader)
            control.setReadBufferSize(2048);
        control.connectToHost(QHostAddress::LocalHost, FPort);
        QDeadlineTimer deadline(SettleMs);
        while (control.state() != QAbstractSocket::ConnectedState) {
            if (control.state() == QAbstractSocket::UnconnectedState || deadline.hasExpired())
                Fail("cannot connect to the server");
            PumpEvents();
        }
        control.write(bytes);

        QByteArray received;
        qsizetype scanned = 0;
        bool reading = !(behaviour & SlowReader);
        bool sendEnded = false;
        QElapsedTimer sending;
        sending.start();
        while (true) {
            PumpEvents();
            // Until the server holds back its reading, or has had time enough to get there.
            if (!reading && (ServerHoldsBack() || sending.hasExpired(SlowReaderPatienceMs))) {
                reading = true;
                // The replies held back so far are the point; the rest may flow at full speed.
                control.setReadBufferSize(0);
                WidenServerSendBuffer();
            }
            if (reading)
                received += control.readAll();
            if (behaviour & ConnectPassive)
                ConnectToPassivePorts(received, scanned);
            if (!sendEnded && control.bytesToWrite() == 0 &&
                control.state() == QAbstractSocket::ConnectedState) {
                // The end of the client's bytes, as a client that has sent everything and waits.
                ::shutdown(int(control.socketDescriptor()), SHUT_WR);
                sendEnded = true;
            }
            if (control.state() == QAbstractSocket::UnconnectedState &&
                FHost->FtpServer1->ClientCount() == 0 && PeersDone())
                break;
            if (deadline.hasExpired())
                Fail("the server still holds the connection long after the client ended it",
                     received.right(2000));
        }
        received += control.readAll();
        FPeers.clear();
        return received;
    }

    void ConnectToPassivePorts(const QByteArray &received, qsizetype &scanned)
    {
        static const QRegularExpression passive(
            "^227 [^(\r\n]*\\((\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)\\)");
        qsizetype end;
        while ((end = received.indexOf('\n', scanned)) >= 0) {
            const QString line = QString::fromLatin1(received.mid(scanned, end - scanned));
            scanned = end + 1;
            const auto match = passive.match(line);
            if (!match.hasMatch())
                continue;
            const int port = match.captured(5).toInt() * 256 + match.captured(6).toInt();
            if (port <= 0 || port > 65535)
                continue;
            // Always loopback, whatever address the reply names.
            auto *socket = new QTcpSocket;
            socket->connectToHost(QHostAddress::LocalHost, quint16(port));
            FPeers.push_back(std::make_unique<TDataPeer>(socket));
        }
    }

    bool PeersDone() const
    {
        for (const auto &peer : FPeers) {
            if (!peer->Done())
                return false;
        }
        return true;
    }

    static void CheckReplies(const QByteArray &received)
    {
        qsizetype start = 0;
        while (start < received.size()) {
            const qsizetype end = received.indexOf('\n', start);
            const bool complete = end >= 0;
            const QByteArray line =
                received.mid(start, complete ? end + 1 - start : received.size() - start);
            if (!IsReplyLine(line, complete))
                Fail("a reply line of the wrong form", line);
            start += line.size();
        }
    }

    TNullStatusOutputs FOutputs;
    TPlainOptionFlags FFlags;
    std::unique_ptr<TFtpHost> FHost;
    quint16 FPort = 0;
    QTcpServer FSink;
    QTimer FWake;
    std::vector<std::unique_ptr<TDataPeer>> FPeers;
    bool FSmallBuffers = false;
    QByteArray FHome;
    TTree FOutside;
    TTree FPristineHome;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TControlTarget target;
    target.Run(data, size);
    return 0;
}
