#pragma once

#include "AsyncSocket.h"
#include "TlsSession.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QIODevice>

#include <functional>
#include <memory>
#include <stdexcept>

// The engine's text: at most 255 bytes. Storing a longer text keeps its first 255 bytes.
class TFtpString : public QByteArray
{
public:
    static constexpr qsizetype MaxLength = 255;

    TFtpString() = default;
    TFtpString(const QByteArray &text)
        : QByteArray(text.left(MaxLength))
    {
    }
    TFtpString(const char *text)
        : TFtpString(QByteArray(text))
    {
    }
};

class EFtpCtrlSocketException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum TFtpCtrlState {
    ftpcInvalid,
    ftpcWaitingUserCode,
    ftpcWaitingPassword,
    ftpcReady,
    ftpcWaitingAnswer,
};

// Why a connection's command lines wait unread; reading resumes once no reason is left.
enum THoldReason : unsigned {
    hrBackpressure = 0x1,   // replies queued beyond MaxQueuedReplyBytes
    hrTurn = 0x2,           // the connection had its lines for this turn; the rest come next turn
    hrAuthentication = 0x4, // a PASS waits for the host's answer
    hrFailureDelay = 0x8,   // a refused PASS is answered once its delay has passed
    hrClosing = 0x10,       // the connection ends after its last reply; never released
};

enum TFtpCommandKind {
    fckNone,
    fckSTOR,
    fckRETR,
    fckLIST,
    fckNLST,
    fckAPPE,
    fckSTOU,
    fckMLSD,
    fckMLST
};

enum TFtpOption : unsigned {
    ftpcUNC = 0x1, // admit UNC directories
};
using TFtpOptions = unsigned;

// The facts of a machine listing (MLSD, MLST), as OPTS MLST selects them.
enum TMlstFact : unsigned {
    mfType = 0x1,
    mfSize = 0x2,
    mfModify = 0x4,
    mfPerm = 0x8,
    mfAll = 0xF,
};

// What an account may do, as a machine listing shows it; the host decides every command on its
// own, this only describes. Everything is allowed until the host says otherwise.
struct TFtpRights
{
    bool Write = true;
    bool Delete = true;
    bool MkDir = true;
};

// Where a connection stands before its log-in puts it in its home.
inline constexpr const char *DefaultDirectory = "C:\\TEMP\\";

// The directory that a change from current to newDir leads to, in normal form (drive,
// backslashes, a closing backslash); throws with the reason when the change is refused.
QByteArray ResolveDirectory(const QByteArray &current, const QByteArray &newDir,
                            TFtpOptions options);

// The bytes of command lines not yet served. Its size is the connection's receive size at all
// times; the storage behind it exists only while bytes are held, so an idle connection keeps
// none.
class TCommandBuffer
{
public:
    qsizetype size() const { return FSize; }
    bool isEmpty() const { return FSize == 0; }
    // Makes the storage when it is missing; only for a buffer whose size is above 0.
    char *data();
    char &operator[](qsizetype index) { return data()[index]; }
    void Resize(qsizetype newSize);
    // Lets go of the storage; the size stays.
    void Release();
    bool HoldsStorage() const { return FStorage != nullptr; }

private:
    qsizetype FSize = 0;
    std::unique_ptr<char[]> FStorage;
};

class TFtpCtrlSocket;
using TCommandEvent = std::function<void(TFtpCtrlSocket *sender, const char *cmdBuf, int cmdLen)>;
using TDeadlineEvent = std::function<void(TFtpCtrlSocket *sender)>;

// Separator and path-form helpers shared by the directory setter and path building.
QByteArray ToLocalSeparators(const QByteArray &text);
QByteArray ToClientSeparators(const QByteArray &text);
bool IsUNC(const QByteArray &text);
QByteArray PatchIE5(const QByteArray &text);
char AsciiUpper(char c);
QByteArray AsciiUpper(const QByteArray &text);
// Removes every leading and trailing byte of code 32 or below.
QByteArray TrimBlanks(const QByteArray &text);

// True when a drive-form path lies in a directory's tree, the directory itself included. Both
// must be normalised ("." and ".." resolved); the directory's closing backslash keeps
// C:\home\alice from containing C:\home\alice2. The drive letter matches in either case, the
// rest exactly, as the POSIX file system compares names.
bool IsWithinDirectory(const QByteArray &path, const QByteArray &directory);
// True when a segment between backslashes of path, from index from on, is "." or "..".
bool HoldsDotSegment(const QByteArray &path, qsizetype from = 0);

// A client that sees its home as "/": the local path that a name it gives stands for, from the
// current directory (relative) or the home (absolute), "." and ".." never climbing above the
// home. A name holding a drive letter ("C:/x", "/C:/x", "d:y") is refused with "Invalid
// directory name syntax"; an empty name is the current directory.
QByteArray ResolveHomeRooted(const QByteArray &home, const QByteArray &current,
                             const QByteArray &name);
// What that client sees for a local path inside its home: "/" for the home, else "/a/b" without
// a closing slash.
QByteArray HomeRootedView(const QByteArray &home, const QByteArray &localPath);

// One connected FTP client: its control socket and everything the engine knows about it
// (log-in state, directories, the pending transfer, the data socket). It assembles command lines
// from the byte stream and hands each to OnCommand; it makes no protocol decision itself.
class TFtpCtrlSocket : public TCustomAsyncSocket
{
    Q_OBJECT

public:
    // Replies queued beyond this make the connection stop reading commands until they drain.
    static constexpr qsizetype MaxQueuedReplyBytes = 64 * 1024;
    // Command lines one connection gets per turn of the event loop, so a client that pipelines
    // thousands of commands cannot keep the others waiting.
    static constexpr int LinesPerTurn = 16;

    explicit TFtpCtrlSocket(QObject *owner = nullptr);
    ~TFtpCtrlSocket() override;

    // The data connection's socket: none while no transfer needs one, so an idle session
    // holds nothing for transfers.
    TAsyncSocket *DataWSocket = nullptr;
    // The transfer's buffer, there only while a data session runs (the server's TransferChunk).
    std::unique_ptr<char[]> TransferBuffer;
    TCommandBuffer ReceiveBuffer;
    int ReceiveCount = 0;
    QByteArray Banner = QByteArrayLiteral("220-Tarsel FTP Server ready");
    QByteArray UserName;
    QByteArray PassWord;
    bool ClosePending = false;
    QByteArray HomeDir = DefaultDirectory;
    TFtpCtrlState FtpState = ftpcInvalid;
    bool AbortingTransfer = false;
    int UserData = 0;
    QByteArray PeerAddr;
    int ClientNumber = 0;
    TCommandEvent OnCommand;
    QByteArray DataPeerAddr;
    QByteArray DataPeerPort;
    QByteArray TransferName;
    QByteArray TransferPath;
    bool DataSessionOpen = false;
    QIODevice *TransferStream = nullptr;
    bool StreamOwned = false;
    QByteArray TransferStatus;
    bool EndOfData = false;
    TFtpCommandKind CurrentCommand = fckNone;
    qint64 RestartOffset = 0;
    QByteArray RenameFrom;
    QByteArray RenameTo;
    bool Passive = false;
    bool PassiveWaiting = false;
    bool PassiveAccepted = false;
    // After EPSV ALL only EPSV opens data connections.
    bool EpsvOnly = false;
    TFtpOptions Options = 0;
    // The client sees its home as "/" and names nothing outside it; set by the host at log-in.
    bool HomeAsRoot = false;
    // The account's rights for machine listings; set by the host at log-in.
    TFtpRights Rights;
    // The facts MLSD and MLST show; OPTS MLST changes them.
    unsigned MlstFacts = mfAll;
    // Refused PASS commands on this connection so far.
    int LoginFailures = 0;

    // Time-outs count from these steady-clock milliseconds: the connection's arrival, its last
    // command or end of transfer, the last sign of life of its data connection.
    qint64 ConnectedAt = 0;
    qint64 LastCommandAt = 0;
    qint64 LastDataAt = 0;
    // The data connection's unsent bytes at the last look, so a slow reader counts as alive.
    qint64 DataBacklog = -1;
    // Raised once the time set with SetDeadline has come.
    TDeadlineEvent OnDeadline;
    // One timer serves every time-out of the connection: it runs only while one is due, and a
    // deadline later than the armed one waits for the armed one to fire and look again.
    void SetDeadline(qint64 dueAt, qint64 now);
    void ClearDeadline();

    // FTPS: the session AUTH made, started once AUTH's reply has gone into the queue in plain
    // text, and the bound of its handshake.
    std::unique_ptr<TTlsSession> PendingTls;
    int PendingTlsTimeoutMs = 0;
    // PBSZ has been given on this TLS connection; PROT may follow.
    bool ProtectionBufferSet = false;
    // PROT P: every data connection runs a TLS handshake before its first byte.
    bool ProtectData = false;

    int RcvSize() const { return FRcvSize; }
    void SetRcvSize(int newSize);

    // The data socket, made when a transfer first needs one.
    TAsyncSocket *OpenDataSocket();
    // Lets go of the data socket once it is closed; it is freed after the notification that may
    // be running on it has returned.
    void ReleaseDataSocket();

    const QByteArray &Directory() const { return FDirectory; }
    void SetDirectory(const QByteArray &newDir);
    // A change of directory as the client asks for it: drive form, or from the home as "/".
    void ChangeDirectory(const QByteArray &clientDir);
    // A local path as this client is shown it: unchanged in drive form, "/..." from the home.
    QByteArray ClientView(const QByteArray &localPath) const;

    // The connection's own address, asked of the system once: every PASV needs it, and a
    // connected socket keeps it.
    int LocalAddress(QByteArray &addr, quint16 &port) const;

    void Dup(TSocketHandle handle) override;
    QByteArray GetPeerAddr() const override;
    virtual void StartConnection();
    void SendAnswer(const QByteArray &answer);
    void SetAbortingTransfer(bool aborting) { AbortingTransfer = aborting; }

    // Command lines wait unread while any reason holds; the last release serves the lines that
    // arrived meanwhile, in order.
    void Hold(THoldReason reason);
    void Release(THoldReason reason);
    bool IsHeld(THoldReason reason) const { return (FHolds & reason) != 0; }
    bool IsHeld() const { return FHolds != 0; }

protected:
    virtual void TriggerCommand(const char *cmdBuf, int cmdLen);
    void TriggerDataAvailable(quint16 error) override;
    void TriggerSessionConnected(quint16 error) override;
    void TriggerDataSent(quint16 error) override;
    void timerEvent(QTimerEvent *event) override;

private:
    // Serves the held lines, then frees the buffer's storage once nothing is held.
    void DispatchHeldLines();
    void ServeHeldLines();
    bool RepliesBackedUp() const { return BufferedBytes() > MaxQueuedReplyBytes; }

    int FRcvSize = 0;
    // The THoldReason bits that hold the connection's command lines now.
    unsigned FHolds = 0;
    QByteArray FDirectory = DefaultDirectory;
    QBasicTimer FDeadlineTimer;
    qint64 FArmedFor = 0;
    mutable QByteArray FLocalAddr;
    mutable quint16 FLocalPort = 0;
};
