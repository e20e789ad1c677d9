#pragma once

#include "FileSystem.h"
#include "FtpSrvC.h"
#include "SpareDescriptor.h"

#include <QList>
#include <QObject>
#include <QSet>

#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>

class TFtpServer;

class FtpServerException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    explicit FtpServerException(const QByteArray &message)
        : std::runtime_error(message.toStdString())
    {
    }
};

// A client-given name that cannot be a path in the client's view (a drive letter while its home
// is "/"); each command answers it with its own syntax-error reply.
class EFtpPathSyntax : public FtpServerException
{
public:
    using FtpServerException::FtpServerException;
};

using TFtpSrvNotifyEvent = std::function<void(TFtpServer *Sender)>;
using TFtpSrvAuthenticateEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TFtpString UserName,
                       TFtpString Password, bool &Authenticated)>;
using TFtpSrvClientConnectEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, quint16 AError)>;
using TFtpSrvClientCommandEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TFtpString &Keyword,
                       TFtpString &Params, TFtpString &Answer)>;
using TFtpSrvAnswerToClientEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TFtpString &Answer)>;
using TFtpSrvChangeDirectoryEvent = std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client,
                                                       TFtpString Directory, bool &Allowed)>;
using TFtpSrvBuildDirectoryEvent = std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client,
                                                      TFtpString &Directory, bool Detailed)>;
using TFtpSrvDataSessionConnectedEvent = std::function<void(
    TFtpServer *Sender, TFtpCtrlSocket *Client, TAsyncSocket *Data, quint16 AError)>;
using TFtpSrvRetrDataSentEvent = TFtpSrvDataSessionConnectedEvent;
using TFtpSrvValidateXferEvent = std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client,
                                                    TFtpString &FilePath, bool &Allowed)>;
using TFtpSrvDataAvailableEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TAsyncSocket *Data,
                       const char *Buf, int Len, quint16 AError)>;
using TFtpSrvGetUniqueFileNameEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TFtpString &FileName)>;
// RETR of a path that names no file: Served tells that the host sends it from a stream of its
// own (installed in OnRetrSessionConnected), so it is not refused as missing.
using TFtpSrvHostFileEvent = std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client,
                                                const TFtpString &FilePath, bool &Served)>;
// What the host makes of a refused PASS: its 530 is sent after DelayMs; with Close it is
// followed by "421 Too many failed log-ins." and the connection ends.
struct TFtpLoginRefusal
{
    int DelayMs = 0;
    bool Close = false;
};
using TFtpSrvLoginRefusedEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TFtpLoginRefusal &Refusal)>;
// The settings of FTPS as they stand when a client needs them.
struct TFtpTlsSettings
{
    // Log-ins and data connections must be encrypted.
    bool RequireTls = false;
    // A data connection must resume its control connection's TLS session.
    bool SessionReuse = true;
    // The bounds of a control and of a data connection's handshake.
    int ControlHandshakeMs = 30000;
    int DataHandshakeMs = 30000;
};
using TFtpSrvTlsSettingsEvent =
    std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client, TFtpTlsSettings &Settings)>;
using TFtpSrvClientEvent = std::function<void(TFtpServer *Sender, TFtpCtrlSocket *Client)>;
// Accepting a connection failed for lack of resources; the listener retries on its own.
using TFtpSrvAcceptErrorEvent = std::function<void(TFtpServer *Sender, quint16 AError)>;
// The IPv6 listener could not be opened, for the reason given; IPv4 is served all the same.
using TFtpSrvListenErrorEvent = std::function<void(TFtpServer *Sender, const QByteArray &Reason)>;

using TFtpSrvCommandProc = void (TFtpServer::*)(TFtpCtrlSocket *Client, TFtpString &Keyword,
                                                TFtpString &Params, TFtpString &Answer);

struct TFtpSrvCommandTableItem
{
    TFtpString Keyword;
    TFtpSrvCommandProc Handler = nullptr;
};

// The deferred actions, carried out in the order posted after the notification that asked for
// them has returned.
enum TFtpSrvMessage {
    FtpSrvCloseRequest = 1025,
    FtpSrvClientClosed = 1026,
    FtpSrvAbortTransfer = 1027,
    FtpSrvCloseData = 1028,
    FtpSrvStartTransfer = 1029,
};

// How an active data connection binds its local end: from port 20 of the control connection's
// address (downloads, STOR, STOU) or from anywhere (APPE).
enum class TLocalBinding { FtpData, Any };
enum class TListing { Detailed, NamesOnly, Machine };
enum class THiddenEntries { Omitted, Listed };
// Whether releasing a transfer's stream also lets go of a stream the host installed.
enum class THostStream { Keep, Detach };

// The FTP engine: listens, accepts one control connection per client, turns command lines into
// keyword and parameters, dispatches them through its command table and replies. It decides
// nothing about accounts or rights; every such question goes to its host through the events,
// and an empty event slot lets everything through.
class TFtpServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaxCommands = 45;
    // The most bytes a transfer reads or sends at a time, whatever the control connection's
    // RcvSize; large enough that the event loop is not what limits a transfer.
    static constexpr int TransferChunkSize = 256 * 1024;
    // Connections taken from the listener in one notification.
    static constexpr int AcceptsPerNotification = 16;
    // What one sendfile call may take: it holds no memory of ours, and the system sends only
    // what the socket has room for, so a larger bound means fewer calls and turns.
    static constexpr int SendFileChunkSize = 256 * 1024;

    explicit TFtpServer(QObject *owner = nullptr);
    ~TFtpServer() override;

    QByteArray Addr = "0.0.0.0";
    QByteArray Port = "ftp";
    QByteArray Banner = "220 Tarsel FTP Server ready.";
    TAsyncSocket *ServerWSocket = nullptr;
    // The second listener: with ListenIPv6, Start opens it on Addr6 (IPv6 only) at the port that
    // ServerWSocket got. It raises no start or stop event; its clients are accepted, counted
    // and served exactly as those of the first. An empty Addr6 opens none.
    bool ListenIPv6 = false;
    QByteArray Addr6 = "::";
    TAsyncSocket *ServerWSocket6 = nullptr;
    QObject *MessageWindow = nullptr;
    std::function<TFtpCtrlSocket *(QObject *owner)> ControlClass;
    QList<TFtpCtrlSocket *> Clients;
    int LastClientNumber = 0;
    int MaxClients = 0;
    TFtpSrvCommandTableItem CommandTable[MaxCommands];
    int CommandTableCount = 0;
    int UserData = 0;
    // Every file the engine reads, writes or lists goes through it.
    TFileSystem FileSystem{QString()};

    // Connection and data-connection limits; the host keeps them up to date from its settings.
    // Time-outs in seconds, 0: none.
    int LoginTimeout = 0;
    int IdleTimeout = 0;
    int DataTimeout = 0;
    // The ports PASV and EPSV listen on, first to last; 0 and 0: whatever the system gives.
    quint16 PassivePortFirst = 0;
    quint16 PassivePortLast = 0;
    // The IPv4 address the 227 reply announces instead of the local one; empty: the local one.
    QByteArray PassiveAddress;

    TFtpSrvNotifyEvent OnStart;
    TFtpSrvNotifyEvent OnStop;
    TFtpSrvAuthenticateEvent OnAuthenticate;
    TFtpSrvClientConnectEvent OnClientDisconnect;
    TFtpSrvClientConnectEvent OnClientConnect;
    TFtpSrvClientCommandEvent OnClientCommand;
    TFtpSrvAnswerToClientEvent OnAnswerToClient;
    TFtpSrvChangeDirectoryEvent OnChangeDirectory;
    TFtpSrvChangeDirectoryEvent OnMakeDirectory;
    TFtpSrvBuildDirectoryEvent OnBuildDirectory;
    TFtpSrvBuildDirectoryEvent OnAlterDirectory;
    TFtpSrvDataSessionConnectedEvent OnStorSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionConnected;
    TFtpSrvDataSessionConnectedEvent OnStorSessionClosed;
    TFtpSrvDataSessionConnectedEvent OnRetrSessionClosed;
    TFtpSrvRetrDataSentEvent OnRetrDataSent;
    TFtpSrvValidateXferEvent OnValidatePut;
    TFtpSrvValidateXferEvent OnValidateDele;
    TFtpSrvValidateXferEvent OnValidateRmd;
    TFtpSrvValidateXferEvent OnValidateRnFr;
    TFtpSrvValidateXferEvent OnValidateRnTo;
    TFtpSrvValidateXferEvent OnValidateGet;
    // SIZE and MDTM ask too, so a host can keep them inside what a client may see.
    TFtpSrvValidateXferEvent OnValidateSize;
    TFtpSrvValidateXferEvent OnValidateMdtm;
    TFtpSrvDataAvailableEvent OnStorDataAvailable;
    TFtpSrvGetUniqueFileNameEvent OnGetUniqueFileName;
    TFtpSrvAcceptErrorEvent OnAcceptError;
    TFtpSrvListenErrorEvent OnIPv6ListenError;
    TFtpSrvHostFileEvent OnHostFile;
    // Raised for each refused PASS once the connection's LoginFailures counts it.
    TFtpSrvLoginRefusedEvent OnLoginRefused;
    // FTPS: the context its sessions are made from (none: TLS is not available), its settings,
    // and the end of each control connection's handshake.
    std::shared_ptr<const TTlsContext> TlsContext;
    TFtpSrvTlsSettingsEvent OnTlsSettings;
    TFtpSrvClientEvent OnClientTlsEstablished;

    void Start();
    void Stop();
    bool Active() const;
    void SetActive(bool active);
    void DisconnectAll();
    void Disconnect(TFtpCtrlSocket *client);
    bool IsClient(const QObject *object) const;
    int ClientCount() const { return GetClientCount(); }
    TFtpCtrlSocket *Client(int index) const { return GetClient(index); }
    void SendAnswer(TFtpCtrlSocket *client, const TFtpString &answer);
    void PostMessage(TFtpSrvMessage message, TFtpCtrlSocket *client);
    // Log-ins answered later: OnAuthenticate calls DeferAuthentication, and the connection reads
    // no command until CompleteAuthentication brings the answer, from a later notification (never
    // from inside OnAuthenticate). An answer for a client that has gone meanwhile (object and
    // number no longer match a live client) is dropped.
    void DeferAuthentication(TFtpCtrlSocket *client);
    void CompleteAuthentication(TFtpCtrlSocket *client, int clientNumber, bool authenticated);
    // The client when that object still is the live client of that number; else null.
    TFtpCtrlSocket *LiveClient(TFtpCtrlSocket *client, int clientNumber) const;
    // The table is full once the engine exists; a further entry is refused.
    virtual void AddCommand(const TFtpString &keyword, TFtpSrvCommandProc handler);

    // Turns a client-given name into a local path, "." and ".." resolved.
    static TFtpString BuildFilePath(const QByteArray &directory, const QByteArray &fileName);
    // The same for a client, in its own view of paths (drive form, or its home as "/").
    static TFtpString BuildFilePath(const TFtpCtrlSocket *client, const QByteArray &fileName);

protected:
    virtual void TriggerServerStart();
    virtual void TriggerServerStop();
    virtual void TriggerAuthenticate(TFtpCtrlSocket *client, const TFtpString &userName,
                                     const TFtpString &password, bool &authenticated);
    virtual void TriggerChangeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                        bool &allowed);
    virtual void TriggerMakeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                      bool &allowed);
    virtual void TriggerSendAnswer(TFtpCtrlSocket *client, TFtpString &answer);
    virtual void TriggerClientConnect(TFtpCtrlSocket *client, quint16 error);
    virtual void TriggerClientDisconnect(TFtpCtrlSocket *client, quint16 error);
    virtual void TriggerClientCommand(TFtpCtrlSocket *client, TFtpString &keyword,
                                      TFtpString &params, TFtpString &answer);
    virtual void TriggerStorSessionConnected(TFtpCtrlSocket *client, TAsyncSocket *data,
                                             quint16 error);
    virtual void TriggerStorSessionClosed(TFtpCtrlSocket *client, TAsyncSocket *data,
                                          quint16 error);
    virtual void TriggerValidatePut(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerValidateDele(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerValidateRmd(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerValidateRnFr(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerValidateRnTo(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerRetrSessionConnected(TFtpCtrlSocket *client, TAsyncSocket *data,
                                             quint16 error);
    virtual void TriggerRetrSessionClosed(TFtpCtrlSocket *client, TAsyncSocket *data,
                                          quint16 error);
    virtual void TriggerValidateGet(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerHostFile(TFtpCtrlSocket *client, const TFtpString &filePath, bool &served);
    virtual void TriggerValidateSize(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerValidateMdtm(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed);
    virtual void TriggerStorDataAvailable(TFtpCtrlSocket *client, TAsyncSocket *data,
                                          const char *buf, int len, quint16 error);
    virtual void TriggerRetrDataSent(TFtpCtrlSocket *client, TAsyncSocket *data, quint16 error);
    virtual void TriggerGetUniqueFileName(TFtpCtrlSocket *client, TFtpString &fileName);
    virtual void TriggerBuildDirectory(TFtpCtrlSocket *client, TFtpString &directory,
                                       bool detailed);
    virtual void TriggerAlterDirectory(TFtpCtrlSocket *client, TFtpString &directory,
                                       bool detailed);
    virtual int GetClientCount() const;
    virtual TFtpCtrlSocket *GetClient(int index) const;

    virtual void CommandUSER(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandPASS(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandQUIT(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandNOOP(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandLIST(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandNLST(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandDELE(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandSIZE(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandREST(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandRNFR(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandRNTO(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandPORT(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandSTOR(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandRETR(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandTYPE(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandCWD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                            TFtpString &Answer);
    virtual void CommandChangeDir(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                                  TFtpString &Answer);
    virtual void CommandMKD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                            TFtpString &Answer);
    virtual void CommandRMD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                            TFtpString &Answer);
    virtual void CommandCDUP(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandXPWD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandPWD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                            TFtpString &Answer);
    virtual void CommandSYST(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandABOR(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    // Extended passive and active mode, over either address family.
    virtual void CommandEPSV(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandEPRT(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandPASV(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandAPPE(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandSTRU(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandMDTM(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandMODE(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandOverflow(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                                 TFtpString &Answer);
    virtual void CommandSTOU(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);

    // Renames RenameFrom to a checked target and answers as RNTO does.
    void RenameEntry(TFtpCtrlSocket *client, const QByteArray &to, TFtpString &answer);

    // Features and options.
    virtual void CommandFEAT(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandOPTS(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);

    // Machine listings.
    virtual void CommandMLSD(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandMLST(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    // The facts of the entry MLST describes, the host's own entries first; none when missing.
    std::optional<QByteArray> MlstEntryFacts(TFtpCtrlSocket *client, TFtpString &path);
    // OPTS MLST: selects the facts named, returns those accepted ("type;size;").
    static QByteArray SetMlstFacts(TFtpCtrlSocket *client, const QByteArray &facts);
    // The FEAT line, the client's selected facts marked with "*".
    static QByteArray MlstFeature(const TFtpCtrlSocket *client);

    // SITE, HELP, STAT, ALLO.
    virtual void CommandSITE(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandHELP(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandSTAT(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandALLO(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    void SiteChmod(TFtpCtrlSocket *client, const QByteArray &params, TFtpString &answer);

    // FTPS.
    virtual void CommandAUTH(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandPBSZ(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    virtual void CommandPROT(TFtpCtrlSocket *Client, TFtpString &Keyword, TFtpString &Params,
                             TFtpString &Answer);
    TFtpTlsSettings TlsSettings(TFtpCtrlSocket *client);
    // With RequireTls, a log-in before AUTH is refused; sets the refusal as the answer.
    bool CheckTlsForLogin(TFtpCtrlSocket *client, TFtpString &answer);
    // With RequireTls, a transfer command under PROT C is refused; sets the refusal.
    bool CheckDataProtection(TFtpCtrlSocket *client, const QByteArray &keyword, TFtpString &answer);
    // Under PROT P, runs the data connection's TLS handshake and starts the transfer once it is
    // done (and resumed where required); true while the transfer waits for it.
    bool SecureDataConnection(TFtpCtrlSocket *client, TAsyncSocket *data);
    void ClientTlsEstablished(TFtpCtrlSocket *client);

    virtual void WMFtpSrvCloseRequest(TFtpCtrlSocket *client);
    virtual void WMFtpSrvClientClosed(TFtpCtrlSocket *client);
    virtual void WMFtpSrvAbortTransfer(TFtpCtrlSocket *client);
    virtual void WMFtpSrvCloseData(TFtpCtrlSocket *client);
    virtual void WMFtpSrvStartTransfer(TFtpCtrlSocket *client);

    // Log-ins: the answer to a PASS once the host has decided; a refusal may answer later itself.
    void FinishAuthentication(TFtpCtrlSocket *client, bool authenticated, TFtpString &answer);
    void RefuseLogin(TFtpCtrlSocket *client, TFtpString &answer);
    void SendRefusal(TFtpCtrlSocket *client, bool close);
    virtual void TriggerLoginRefused(TFtpCtrlSocket *client, TFtpLoginRefusal &refusal);

    // True when the client is logged in; otherwise sets the log-in refusal as the answer.
    static bool CheckLoggedIn(TFtpCtrlSocket *client, TFtpString &answer);

    // Data connections.
    static TFtpCtrlSocket *ClientOf(TCustomAsyncSocket *dataSocket);
    static bool IsUpload(TFtpCommandKind kind);
    void AssignPassiveListenerHandlers(TAsyncSocket *data);
    void AssignIdleHandlers(TAsyncSocket *data);
    void AssignTransferHandlers(TFtpCtrlSocket *client);
    void TransferSessionConnected(TFtpCtrlSocket *client);
    void ClientPassiveSessionAvailable(TCustomAsyncSocket *sender, quint16 error);
    // Closes a passive listener, or an accepted passive connection no transfer has used yet.
    void LeavePassiveMode(TFtpCtrlSocket *client);
    // PORT and EPRT end here once their target is checked.
    void UseActiveTarget(TFtpCtrlSocket *client, const QByteArray &address, quint16 port);
    // The EPSV and EPRT number of the control connection's family: 1 IPv4, 2 IPv6.
    static int ControlProtocol(const TFtpCtrlSocket *client);
    static QByteArray UnsupportedProtocolReply(const TFtpCtrlSocket *client);
    // False, with its refusal as the answer, once EPSV ALL has been given.
    static bool CheckNotEpsvOnly(const TFtpCtrlSocket *client, TFtpString &answer);
    // Whether an active data connection may go to that address and port.
    bool AllowedDataTarget(const TFtpCtrlSocket *client, const QByteArray &address,
                           quint16 port) const;
    // The passive listener of the next transfer, on a port of PassivePortFirst to
    // PassivePortLast when they are set; returns its port. PASV and EPSV both use it.
    quint16 OpenPassiveListener(TFtpCtrlSocket *client);
    void ListenOnPassivePort(TAsyncSocket *data);
    void PrepareActiveConnection(TFtpCtrlSocket *client, TLocalBinding binding);
    void StartPassiveTransfer(TFtpCtrlSocket *client);
    void StartDataConnection(TFtpCtrlSocket *client, TLocalBinding binding);
    void StartSendData(TFtpCtrlSocket *client);
    void PrepareTransfer(TFtpCtrlSocket *client);
    void InterruptTransfer(TFtpCtrlSocket *client);
    // The only two functions that set TransferStream and StreamOwned: the engine adopts a stream
    // it opened, and releases it at the end; a host's stream is never freed, only detached.
    void AdoptTransferStream(TFtpCtrlSocket *client, std::unique_ptr<QIODevice> stream);
    void ReleaseTransferStream(TFtpCtrlSocket *client, THostStream hostStream);
    void AbortTransfer(TFtpCtrlSocket *client, const QByteArray &status);
    void EndDataSession(TFtpCtrlSocket *client);
    // The client's transfer buffer of TransferChunkSize bytes, made at its first use in a transfer
    // and freed when the data session ends, so an idle session holds none.
    static char *TransferChunk(TFtpCtrlSocket *client);
    static void ReleaseTransferChunk(TFtpCtrlSocket *client);

    // Time-outs: one deadline per connection, set again whenever what it waits for changes.
    static qint64 SteadyNow();
    // When each time-out of a connection falls due; the largest number for one that is off.
    struct TDeadlines
    {
        qint64 Login;
        qint64 Idle;
        qint64 Data;
    };
    TDeadlines DeadlinesOf(const TFtpCtrlSocket *client) const;
    void ScheduleTimeouts(TFtpCtrlSocket *client);
    void CheckTimeouts(TFtpCtrlSocket *client);
    void CloseForTimeout(TFtpCtrlSocket *client, const QByteArray &reply);
    void TimeOutDataConnection(TFtpCtrlSocket *client);
    static bool DataConnectionOpen(const TFtpCtrlSocket *client);
    static bool TransferPending(const TFtpCtrlSocket *client);
    static void NoteDataActivity(TFtpCtrlSocket *client);

    // Downloads and listings.
    void AssignDownloadHandlers(TAsyncSocket *data);
    void ClientRetrSessionConnected(TCustomAsyncSocket *sender, quint16 error);
    void SendNextDataChunk(TFtpCtrlSocket *client, TAsyncSocket *data);
    // Hands one chunk to the data socket: the count, 0 at the end of the stream, -1 when the
    // socket takes nothing now (its "sent" notification then comes once it can).
    qint64 SendChunk(TFtpCtrlSocket *client, TAsyncSocket *data);
    void ClientRetrDataSent(TCustomAsyncSocket *sender, quint16 error);
    void ClientRetrSessionClosed(TCustomAsyncSocket *sender, quint16 error);
    void CommandDirectory(TFtpCtrlSocket *client, TFtpString &params, TFtpString &answer,
                          TListing listing);
    // MLSD of a name that is not a directory: sets the refusal as the answer.
    bool CheckListedDirectory(TFtpCtrlSocket *client, const QByteArray &path,
                              const QByteArray &params, TFtpString &answer);
    // The listing of a path as a stream that reads the directory as the transfer takes it.
    std::unique_ptr<QIODevice> OpenListing(TFtpCtrlSocket *client, const QByteArray &path,
                                           TListing listing, THiddenEntries hidden);

public:
    // The LIST line of one entry; empty for an entry that is not listed.
    static QByteArray FormatListingLine(const TSearchRec &entry, int currentYear,
                                        THiddenEntries hidden = THiddenEntries::Omitted);
    // The same line added to the end of LINES, where a listing makes it.
    static void AppendListingLine(QByteArray &lines, const TSearchRec &entry, int currentYear,
                                  THiddenEntries hidden);

    // The MLSD line of one entry (facts, a blank, the name), with the client's facts and rights;
    // empty for an entry that is not listed.
    static QByteArray FormatFactsLine(const TFtpCtrlSocket *client, const TSearchRec &entry);
    static QByteArray FormatFactsLine(unsigned facts, const TFtpRights &rights,
                                      const TSearchRec &entry);
    // The facts alone, each "name=value;".
    static QByteArray FormatFacts(const TFtpCtrlSocket *client, const TSearchRec &entry);
    static QByteArray FormatFacts(unsigned facts, const TFtpRights &rights,
                                  const TSearchRec &entry);

protected:
    // Uploads.
    void AssignUploadHandlers(TAsyncSocket *data);
    void BeginUpload(TFtpCtrlSocket *client, TFtpCommandKind kind, const QByteArray &name);
    bool AllowUpload(TFtpCtrlSocket *client);
    void OpenUploadFile(TFtpCtrlSocket *client);
    bool ReceivedIntoFile(TFtpCtrlSocket *client, TAsyncSocket *data);
    static bool NeedsUploadFile(const TFtpCtrlSocket *client);
    void ClientStorSessionConnected(TCustomAsyncSocket *sender, quint16 error);
    void ClientStorDataAvailable(TCustomAsyncSocket *sender, quint16 error);
    void ClientStorSessionClosed(TCustomAsyncSocket *sender, quint16 error);

private:
    friend class TFtpSrvMessageWindow;

    // Both listeners accept through this one step.
    void ServerWSocketSessionAvailable(TCustomAsyncSocket *sender, quint16 error);
    // Takes one waiting connection; false when there was none to take.
    bool AcceptClient(TCustomAsyncSocket *sender);
    void StartIPv6Listener();
    void ServerWSocketChangeState(TCustomAsyncSocket *sender, TSocketState oldState,
                                  TSocketState newState);
    void ClientCommand(TFtpCtrlSocket *client, const char *cmdBuf, int cmdLen);
    void ClientSessionClosed(TCustomAsyncSocket *sender, quint16 error);
    void ClientDataSent(TCustomAsyncSocket *sender, quint16 error);
    void DispatchCommand(TFtpCtrlSocket *client, const QByteArray &line);
    void HandleMessage(TFtpSrvMessage message, TFtpCtrlSocket *client, int clientNumber);
    // Carries out every posted message, those the handlers post among them, in order.
    void HandlePostedMessages();

    // Connections that cannot be served for lack of descriptors are told so and closed.
    void TurnAwayForLackOfDescriptors(TCustomAsyncSocket *listener);

    bool FDestroying = false;
    struct TPostedMessage
    {
        TFtpSrvMessage Message;
        TFtpCtrlSocket *Client;
        int ClientNumber;
    };
    std::deque<TPostedMessage> FPostedMessages;
    bool FPostedMessagesDue = false;
    bool FAcceptFailing = false;
    TSpareDescriptor FSpareDescriptor;
    // Clients taken out by Disconnect; freed once their close message comes in.
    QList<TFtpCtrlSocket *> FDetached;
    // The members of Clients, for the look-up every command and message makes.
    QSet<const QObject *> FClientSet;
};

// The data address of a PORT parameter: exactly six numbers from 0 to 255 separated by commas,
// blanks or tabs allowed around each. Empty for anything else.
struct TPortAddress
{
    QByteArray Address; // dotted IPv4
    quint16 Port = 0;
};
std::optional<TPortAddress> ParsePortParameter(const QByteArray &params);

// The data address of an EPRT parameter, "|1|a.b.c.d|port|" or "|2|v6-address|port|" with any
// printable delimiter that cannot occur in the fields: protocol 1 or 2, an address of that
// family without a zone (an IPv6 one in its canonical text form), a port from 1 to 65535.
// Empty for anything else.
struct TEprtAddress
{
    int Protocol = 0;
    QByteArray Address;
    quint16 Port = 0;
};
std::optional<TEprtAddress> ParseEprtParameter(const QByteArray &params);

// Replaces the "%s" of a reply pattern, in order, with the texts; a "%s" inside a text stays.
QByteArray FormatReply(const char *pattern, std::initializer_list<QByteArray> texts);
inline QByteArray FormatReply(const char *pattern, const QByteArray &text)
{
    return FormatReply(pattern, {text});
}
