/*
 * Runs the control side of an FTP server on an event loop: it accepts connections, splits command
 * lines into keyword and parameters, and calls the handler that the command table names. A
 * connection goes from the listener through AcceptClient to a control socket, whose lines reach
 * ClientCommand, then DispatchCommand, a handler and SendAnswer. Closing and freeing are posted as
 * messages and carried out later, because a socket must not be deleted inside its own
 * notification. Clients and FClientSet hold the same live connections and change together;
 * FDetached holds those already disconnected but not yet freed. The host takes part through the
 * optional event slots that the triggers raise.
 */
#include "FtpSrv.h"

#include "AsyncSocketWatch.h"
#include "SocketErrors.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <cstring>
#include <utility>

namespace {

const QEvent::Type FtpSrvEventType = QEvent::Type(QEvent::User + 25);

} // namespace

// The engine's hidden window: its event carries out the messages posted outside a socket
// notification.
class TFtpSrvMessageWindow : public QObject
{
public:
    explicit TFtpSrvMessageWindow(TFtpServer *server)
        : FServer(server)
    {
    }

    // Handles the engine's own event type and leaves the others to QObject, whose own handling,
    // such as deferred deletion, would be lost otherwise.
    bool event(QEvent *e) override
    {
        if (e->type() != FtpSrvEventType)
            return QObject::event(e);
        FServer->HandlePostedMessages();
        return true;
    }

private:
    TFtpServer *FServer;
};

// Fills the %s places from left to right. Surplus texts are dropped, and places without a text
// stay as they are.
QByteArray FormatReply(const char *pattern, std::initializer_list<QByteArray> texts)
{
    QByteArray reply(pattern);
    qsizetype from = 0;
    for (const QByteArray &text : texts) {
        const qsizetype at = reply.indexOf("%s", from);
        if (at < 0)
            break;
        reply.replace(at, 2, text);
        // The search goes on behind the inserted text, so a %s sent by a client is not taken for a
        // place. In "500 '%s': ..." the text "A%sB" goes in at 5 and the search resumes at 9.
        from = at + text.size();
    }
    return reply;
}

// Creates the sockets and fills the command table, but opens no port; that waits for Start. The
// table has to hold every keyword added here, or AddCommand throws out of the constructor.
TFtpServer::TFtpServer(QObject *owner)
    : QObject(owner)
{
    MessageWindow = new TFtpSrvMessageWindow(this);
    ServerWSocket = new TAsyncSocket(this);
    ServerWSocket->SetName("ServerWSocket");
    ServerWSocket6 = new TAsyncSocket(this);
    ServerWSocket6->SetName("ServerWSocket6");
    // A factory and not a fixed type, so a host can put its own subclass of the control socket in
    // place before clients connect.
    ControlClass = [](QObject *clientOwner) { return new TFtpCtrlSocket(clientOwner); };

    AddCommand("PORT", &TFtpServer::CommandPORT);
    AddCommand("STOR", &TFtpServer::CommandSTOR);
    AddCommand("RETR", &TFtpServer::CommandRETR);
    AddCommand("CWD", &TFtpServer::CommandCWD);
    AddCommand("XPWD", &TFtpServer::CommandXPWD);
    AddCommand("PWD", &TFtpServer::CommandPWD);
    AddCommand("USER", &TFtpServer::CommandUSER);
    AddCommand("PASS", &TFtpServer::CommandPASS);
    AddCommand("LIST", &TFtpServer::CommandLIST);
    AddCommand("NLST", &TFtpServer::CommandNLST);
    AddCommand("TYPE", &TFtpServer::CommandTYPE);
    AddCommand("SYST", &TFtpServer::CommandSYST);
    AddCommand("QUIT", &TFtpServer::CommandQUIT);
    AddCommand("DELE", &TFtpServer::CommandDELE);
    AddCommand("SIZE", &TFtpServer::CommandSIZE);
    AddCommand("REST", &TFtpServer::CommandREST);
    AddCommand("RNFR", &TFtpServer::CommandRNFR);
    AddCommand("RNTO", &TFtpServer::CommandRNTO);
    AddCommand("MKD", &TFtpServer::CommandMKD);
    AddCommand("RMD", &TFtpServer::CommandRMD);
    AddCommand("ABOR", &TFtpServer::CommandABOR);
    AddCommand("PASV", &TFtpServer::CommandPASV);
    AddCommand("NOOP", &TFtpServer::CommandNOOP);
    AddCommand("CDUP", &TFtpServer::CommandCDUP);
    AddCommand("APPE", &TFtpServer::CommandAPPE);
    AddCommand("STRU", &TFtpServer::CommandSTRU);
    // The X forms of MKD and RMD share the handlers of the plain ones, which receive the keyword
    // and so can tell them apart.
    AddCommand("XMKD", &TFtpServer::CommandMKD);
    AddCommand("XRMD", &TFtpServer::CommandRMD);
    AddCommand("MDTM", &TFtpServer::CommandMDTM);
    AddCommand("MODE", &TFtpServer::CommandMODE);
    AddCommand("OVER", &TFtpServer::CommandOverflow);
    AddCommand("STOU", &TFtpServer::CommandSTOU);
    AddCommand("FEAT", &TFtpServer::CommandFEAT);
    AddCommand("OPTS", &TFtpServer::CommandOPTS);
    AddCommand("MLSD", &TFtpServer::CommandMLSD);
    AddCommand("MLST", &TFtpServer::CommandMLST);
    AddCommand("SITE", &TFtpServer::CommandSITE);
    AddCommand("HELP", &TFtpServer::CommandHELP);
    AddCommand("STAT", &TFtpServer::CommandSTAT);
    AddCommand("ALLO", &TFtpServer::CommandALLO);
    AddCommand("EPSV", &TFtpServer::CommandEPSV);
    AddCommand("EPRT", &TFtpServer::CommandEPRT);
    AddCommand("AUTH", &TFtpServer::CommandAUTH);
    AddCommand("PBSZ", &TFtpServer::CommandPBSZ);
    AddCommand("PROT", &TFtpServer::CommandPROT);
}

TFtpServer::~TFtpServer()
{
    // Destruction raises neither the stop nor any disconnect event.
    FDestroying = true;
    delete ServerWSocket6;
    // Cleared at once because Active tests this pointer and may still be asked during the rest of
    // the destruction.
    ServerWSocket6 = nullptr;
    delete ServerWSocket;
    ServerWSocket = nullptr;
    Clients.clear();
    FClientSet.clear();
    FDetached.clear();
    // Qt drops events still posted to an object when it is destroyed, so no late message reaches
    // the half-destroyed engine.
    delete MessageWindow;
    MessageWindow = nullptr;
    // The remaining children, every control connection not yet freed among them, go with
    // QObject's destruction.
}

// Keywords are given in upper case, the form DispatchCommand brings a client's keyword into before
// it compares. If one is added twice, the earlier entry is found first.
void TFtpServer::AddCommand(const TFtpString &keyword, TFtpSrvCommandProc handler)
{
    if (CommandTableCount >= MaxCommands)
        throw FtpServerException("Too many command");
    CommandTable[CommandTableCount].Keyword = keyword;
    CommandTable[CommandTableCount].Handler = handler;
    ++CommandTableCount;
}

// Does nothing when already listening. Port and Addr are copied to the socket here, so a change to
// them takes effect at the next start. A failure to listen on this first socket goes to the
// caller.
void TFtpServer::Start()
{
    if (ServerWSocket->State() == wsListening)
        return;
    ServerWSocket->Port = Port;
    ServerWSocket->Proto = "tcp";
    ServerWSocket->Addr = Addr;
    ServerWSocket->OnSessionAvailable = [this](TCustomAsyncSocket *sender, quint16 error) {
        ServerWSocketSessionAvailable(sender, error);
    };
    ServerWSocket->OnChangeState = [this](TCustomAsyncSocket *sender, TSocketState oldState,
                                          TSocketState newState) {
        ServerWSocketChangeState(sender, oldState, newState);
    };
    // The handlers are set first, since the change to wsListening is what raises OnStart.
    ServerWSocket->Listen();
    // Comes after the IPv4 listener is up, because the second listener takes over its actual port
    // number.
    if (ListenIPv6 && !Addr6.isEmpty())
        StartIPv6Listener();
}

void TFtpServer::StartIPv6Listener()
{
    ServerWSocket6->Close();
    // Asks for the port really bound and not the configured one: with Port "0" the system might
    // choose 40123, and IPv6 then listens on 40123 too.
    ServerWSocket6->Port = QByteArray::number(ServerWSocket->GetXPort());
    ServerWSocket6->Proto = "tcp";
    ServerWSocket6->Addr = Addr6;
    // No OnChangeState is set for this listener, so the start and stop events follow the IPv4
    // listener and do not come twice.
    ServerWSocket6->OnSessionAvailable = [this](TCustomAsyncSocket *sender, quint16 error) {
        ServerWSocketSessionAvailable(sender, error);
    };
    try {
        ServerWSocket6->Listen();
    } catch (const ESocketException &error) {
        // A system without IPv6, or with the port taken there, still serves IPv4.
        if (OnIPv6ListenError)
            OnIPv6ListenError(this, error.what());
    }
}

// Closes the listeners alone; connected clients stay until DisconnectAll or their own end. The
// IPv6 one goes first, so neither accepts any more when OnStop is raised.
void TFtpServer::Stop()
{
    ServerWSocket6->Close();
    ServerWSocket->Close();
}

bool TFtpServer::Active() const
{
    return ServerWSocket && ServerWSocket->State() == wsListening;
}

void TFtpServer::SetActive(bool active)
{
    if (active)
        Start();
    else
        Stop();
}

// Takes the first client again each time instead of iterating, as Disconnect changes the list. The
// loop ends because each call removes one entry before it closes the socket.
void TFtpServer::DisconnectAll()
{
    while (!Clients.isEmpty())
        Disconnect(Clients.first());
}

// The client object stays alive in FDetached until its close message arrives and HandleMessage
// deletes it. A pointer that is not in the live set raises an exception.
void TFtpServer::Disconnect(TFtpCtrlSocket *client)
{
    if (!IsClient(client))
        throw FtpServerException("Disconnect: Not one of our clients");
    // Out of the list first, so its later close message finds no live client to report.
    Clients.removeOne(client);
    FClientSet.remove(client);
    FDetached.append(client);
    client->Close();
}

// Compares the pointer without following it, so it can be asked about a client that has already
// been freed.
bool TFtpServer::IsClient(const QObject *object) const
{
    return FClientSet.contains(object);
}

// The number is needed because memory is reused: if client 7 is freed and client 12 gets its
// address, a message for 7 finds the address live but the number different, and gets null. The
// number is read only after the set has confirmed the pointer.
TFtpCtrlSocket *TFtpServer::LiveClient(TFtpCtrlSocket *client, int clientNumber) const
{
    return IsClient(client) && client->ClientNumber == clientNumber ? client : nullptr;
}

int TFtpServer::GetClientCount() const
{
    return int(Clients.size());
}

// Gives null for an index out of range.
TFtpCtrlSocket *TFtpServer::GetClient(int index) const
{
    if (index < 0 || index >= Clients.size())
        return nullptr;
    return Clients.at(index);
}

void TFtpServer::ServerWSocketChangeState(TCustomAsyncSocket *, TSocketState, TSocketState newState)
{
    if (FDestroying)
        return;
    if (newState == wsListening)
        TriggerServerStart();
    else if (newState == wsClosed)
        TriggerServerStop();
}

void TFtpServer::ServerWSocketSessionAvailable(TCustomAsyncSocket *sender, quint16 error)
{
    if (error != 0)
        throw FtpServerException("Session available error #" + QByteArray::number(error));
    // A burst of connections is taken several at a time, so they do not wait a turn of the loop
    // each; bounded, so the clients already connected are served between bursts.
    const QPointer<TCustomAsyncSocket> listener(sender);
    for (int accepted = 0; accepted < AcceptsPerNotification; ++accepted) {
        // The order matters: the listener is tested for null before its state is read.
        if (!AcceptClient(sender) || listener.isNull() || sender->State() != wsListening)
            return;
    }
}

// Returns true when a connection was taken, even if it was then turned away, so the caller tries
// for the next one; false ends the burst.
bool TFtpServer::AcceptClient(TCustomAsyncSocket *sender)
{
    // The handle is taken before a client object exists, so a failed accept creates nothing.
    const TSocketHandle handle = sender->Accept();
    if (handle == INVALID_SOCKET) {
        // The code is kept here because TurnAwayForLackOfDescriptors accepts on the same socket
        // and can replace its last error.
        const int code = sender->LastError();
        if (code == WSAEMFILE)
            TurnAwayForLackOfDescriptors(sender);
        // An empty queue and a peer that gave up are ordinary and go unreported. Other errors are
        // reported once until an accept succeeds, so a lasting shortage does not raise an event at
        // each attempt.
        if (code != WSAEWOULDBLOCK && code != WSAECONNABORTED && !FAcceptFailing) {
            FAcceptFailing = true;
            if (OnAcceptError)
                OnAcceptError(this, quint16(code));
        }
        return false;
    }
    FAcceptFailing = false;

    const int number = ++LastClientNumber;
    TFtpCtrlSocket *client = ControlClass(this);
    // Listed before any event is raised, so a handler that asks IsClient or ClientCount already
    // finds the new connection.
    Clients.append(client);
    FClientSet.insert(client);
    client->SetName("ClientWSocket" + QString::number(number));
    client->ClientNumber = number;
    client->Banner = Banner;
    client->Dup(handle);
    client->OnCommand = [this](TFtpCtrlSocket *sender, const char *cmdBuf, int cmdLen) {
        ClientCommand(sender, cmdBuf, cmdLen);
    };
    client->OnSessionClosed = [this](TCustomAsyncSocket *sender, quint16 closeError) {
        ClientSessionClosed(sender, closeError);
    };
    client->OnDataSent = [this](TCustomAsyncSocket *sender, quint16 sentError) {
        ClientDataSent(sender, sentError);
    };
    client->OnDeadline = [this](TFtpCtrlSocket *sender) { CheckTimeouts(sender); };
    // Both times start equal, so a client that sends no command at all has its idle time counted
    // from the connection.
    client->ConnectedAt = client->LastCommandAt = SteadyNow();
    client->OnTlsEstablished = [this](TCustomAsyncSocket *sender, quint16) {
        ClientTlsEstablished(static_cast<TFtpCtrlSocket *>(sender));
    };

    TriggerClientConnect(client, 0);
    // The connect handler may have disconnected this client; nothing is sent to it then.
    if (!IsClient(client) || client->State() != wsConnected)
        return true;
    // The new client is already counted: with MaxClients 10 the eleventh makes 11 and is turned
    // away. Zero means no limit.
    if (MaxClients > 0 && ClientCount() > MaxClients) {
        // The refusal takes the place of the banner, so it goes out as the greeting before the
        // close.
        client->Banner = "421 Too many users connected.";
        client->StartConnection();
        client->Close();
        return true;
    }
    client->StartConnection();
    ScheduleTimeouts(client);
    return true;
}

// Gives up a descriptor held in reserve so that one waiting connection can be accepted, told why
// and closed. Without it such connections would stay in the queue unanswered.
void TFtpServer::TurnAwayForLackOfDescriptors(TCustomAsyncSocket *listener)
{
    // Bounded, so a flood of connections cannot hold the one thread; the listener's retry takes
    // the rest.
    for (int round = 0; round < 1024 && FSpareDescriptor.Release(); ++round) {
        const TSocketHandle handle = listener->Accept();
        if (handle != INVALID_SOCKET) {
            SendToHandle(handle, "421 Too many connections; try again later.\r\n");
            TCustomAsyncSocket::CloseHandle(handle);
        }
        // Taken back after the handle is closed and before the loop can end, so the reserve is
        // there for the next round or the next shortage.
        FSpareDescriptor.Reserve();
        if (handle == INVALID_SOCKET)
            break;
    }
}

namespace {

// Telnet IAC: 255 255 stands for one 255; 255 and any other byte stand for nothing.
void AppendWithoutTelnetCodes(QByteArray &line, const char *cmdBuf, int cmdLen)
{
    // For example, A 255 255 B gives A 255 B, and A 255 244 B gives A B. A single 255 at the very
    // end is dropped.
    for (int i = 0; i < cmdLen; ++i) {
        const auto byte = static_cast<unsigned char>(cmdBuf[i]);
        if (byte != 255) {
            line.append(char(byte));
            continue;
        }
        if (i + 1 < cmdLen && static_cast<unsigned char>(cmdBuf[i + 1]) == 255)
            line.append(char(255));
        ++i;
    }
}

} // namespace

// Takes one received line to its reply. Exceptions from the dispatch stop here and become a 501
// answer, so a failing command does not end the connection.
void TFtpServer::ClientCommand(TFtpCtrlSocket *client, const char *cmdBuf, int cmdLen)
{
    QByteArray line;
    line.reserve(cmdLen);
    // Most lines hold no 255 byte, and those are copied in one go.
    if (!std::memchr(cmdBuf, 255, size_t(cmdLen)))
        line.append(cmdBuf, cmdLen);
    else
        AppendWithoutTelnetCodes(line, cmdBuf, cmdLen);
    try {
        // SECURITY: an overlong line is refused whole rather than cut, so a cut never turns it
        // into a different command.
        if (line.size() > TFtpString::MaxLength) {
            SendAnswer(client, "500 Command line too long.");
            return;
        }
        client->LastCommandAt = SteadyNow();
        DispatchCommand(client, line);
        // The command may have led to a disconnect; a client outside the live set gets no new
        // deadline.
        if (IsClient(client))
            ScheduleTimeouts(client);
    } catch (const std::exception &error) {
        SendAnswer(client, TFtpString(QByteArray("501 ") + error.what()));
    }
}

// Splits "  retr  my file.txt" into RETR and "my file.txt": blanks before the keyword and the
// parameters are skipped, those inside or after the parameters stay. The host's event comes first,
// then the data protection check, then the table.
void TFtpServer::DispatchCommand(TFtpCtrlSocket *client, const QByteArray &line)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    const auto isKeywordChar = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    qsizetype at = 0;
    while (at < line.size() && isBlank(line[at]))
        ++at;
    const qsizetype keywordStart = at;
    while (at < line.size() && isKeywordChar(line[at]))
        ++at;
    TFtpString keyword = line.mid(keywordStart, at - keywordStart);
    for (char &c : keyword)
        c = AsciiUpper(c);
    while (at < line.size() && isBlank(line[at]))
        ++at;

    TFtpString params = line.mid(at);
    TFtpString answer;
    // The handler gets the keyword and parameters by reference and may rewrite them for the steps
    // below. An answer from it settles the command, and no table handler runs.
    TriggerClientCommand(client, keyword, params, answer);
    if (!answer.isEmpty()) {
        SendAnswer(client, answer);
        return;
    }
    // A line such as "/x" starts with no keyword character, so the keyword is empty and the reply
    // quotes the rest.
    if (keyword.isEmpty()) {
        SendAnswer(client, FormatReply("500 '%s': command not understood.", params));
        return;
    }
    // Checked before the handler runs, so a refused command has had no effect.
    if (!CheckDataProtection(client, keyword, answer)) {
        SendAnswer(client, answer);
        return;
    }
    for (int i = 0; i < CommandTableCount; ++i) {
        if (CommandTable[i].Keyword == keyword) {
            (this->*CommandTable[i].Handler)(client, keyword, params, answer);
            // A handler that holds the connection without an answer replies later itself.
            if (!answer.isEmpty() || !client->IsHeld())
                SendAnswer(client, answer);
            return;
        }
    }
    SendAnswer(client, FormatReply("500 '%s': command not understood.", keyword));
}

// Lets no standard exception out, which matters because ClientCommand also calls it from its own
// catch block.
void TFtpServer::SendAnswer(TFtpCtrlSocket *client, const TFtpString &answer)
{
    // A reply that cannot be sent is dropped; the engine carries on.
    try {
        // The events list sees the reply as made, its client bytes escaped; the control socket
        // turns any line break inside it into a blank, so a client can never forge a reply.
        TFtpString text = answer;
        // Works on a copy that the event may change, so what is sent is the text as the handler
        // left it.
        TriggerSendAnswer(client, text);
        client->SendAnswer(text);
    } catch (const std::exception &) {
    }
}

// Handling the close deletes the client, and this call comes from that client's own socket code,
// so the work is posted.
void TFtpServer::ClientSessionClosed(TCustomAsyncSocket *sender, quint16)
{
    PostMessage(FtpSrvClientClosed, static_cast<TFtpCtrlSocket *>(sender));
}

void TFtpServer::ClientDataSent(TCustomAsyncSocket *sender, quint16)
{
    auto *client = static_cast<TFtpCtrlSocket *>(sender);
    // WMFtpSrvCloseRequest sets the flag when output was still waiting. The request is posted
    // again and tests once more whether everything has gone out.
    if (client->ClosePending) {
        client->ClosePending = false;
        PostMessage(FtpSrvCloseRequest, client);
    }
}

void TFtpServer::PostMessage(TFtpSrvMessage message, TFtpCtrlSocket *client)
{
    // The number is stored beside the pointer, because the client may be freed before the message
    // is handled.
    FPostedMessages.push_back({message, client, client->ClientNumber});
    // The first message schedules a run; later ones join the queue and are carried out by that
    // same run.
    if (std::exchange(FPostedMessagesDue, true))
        return;
    // Posted from a socket notification, the messages are carried out once this turn's
    // notifications are over, without waking the loop for another turn; otherwise on the next.
    const bool deferred = TSocketWatch::DeferToEndOfDispatch([server = QPointer(this)] {
        if (server)
            server->HandlePostedMessages();
    });
    if (!deferred)
        QCoreApplication::postEvent(MessageWindow, new QEvent(FtpSrvEventType));
}

void TFtpServer::HandlePostedMessages()
{
    // Cleared before the loop, so a message posted by a handler schedules a run of its own. If
    // this loop has already taken it, that run finds the queue empty.
    FPostedMessagesDue = false;
    while (!FPostedMessages.empty()) {
        // Copied and removed before it is handled, since the handler may add to the queue and a
        // failing message must not come up again.
        const TPostedMessage posted = FPostedMessages.front();
        FPostedMessages.pop_front();
        // Each message has its own try, so a failure is logged and the ones behind it are still
        // carried out.
        try {
            HandleMessage(posted.Message, posted.Client, posted.ClientNumber);
        } catch (const std::exception &error) {
            qWarning("FTP engine: deferred action failed: %s", error.what());
        }
    }
}

void TFtpServer::HandleMessage(TFtpSrvMessage message, TFtpCtrlSocket *client, int clientNumber)
{
    const bool live = LiveClient(client, clientNumber) != nullptr;
    if (!live) {
        // A client taken out by Disconnect is freed when its close comes in, without events.
        const qsizetype detached = FDetached.indexOf(client);
        // The list is searched by address, then the number confirms that the entry is the one
        // meant. Other messages for a client that is no longer live are dropped.
        if (message == FtpSrvClientClosed && detached >= 0 &&
            FDetached[detached]->ClientNumber == clientNumber) {
            FDetached.removeAt(detached);
            delete client;
        }
        return;
    }
    switch (message) {
    case FtpSrvCloseRequest:
        WMFtpSrvCloseRequest(client);
        break;
    case FtpSrvClientClosed:
        WMFtpSrvClientClosed(client);
        break;
    case FtpSrvAbortTransfer:
        WMFtpSrvAbortTransfer(client);
        break;
    case FtpSrvCloseData:
        WMFtpSrvCloseData(client);
        break;
    case FtpSrvStartTransfer:
        WMFtpSrvStartTransfer(client);
        break;
    }
}

// Closes at once when the output is empty; otherwise ClientDataSent brings the request back later,
// so a final reply is not cut off.
void TFtpServer::WMFtpSrvCloseRequest(TFtpCtrlSocket *client)
{
    if (client->AllSent())
        client->Close();
    else
        client->ClosePending = true;
}

void TFtpServer::WMFtpSrvClientClosed(TFtpCtrlSocket *client)
{
    // Deletes the client at the end of the scope, after OnClientDisconnect has run, so its handler
    // still gets a whole object.
    struct TFreeAtEnd
    {
        TFtpCtrlSocket *Client;
        ~TFreeAtEnd() { delete Client; }
    } freeAtEnd{client};

    // A transfer still pending ends its own way first: files closed, final reply, events.
    if (TAsyncSocket *data = client->DataWSocket) {
        // The handler is called through a copy, as the slot may be cleared or its socket replaced
        // while it runs.
        if (const TSocketEvent closeHandling = data->OnSessionClosed)
            closeHandling(data, WSAENOTCONN);
    }
    // Taken out before the event, so a handler that reads the client count no longer finds this
    // one in it.
    Clients.removeOne(client);
    FClientSet.remove(client);
    TriggerClientDisconnect(client, 0);
}

// Both act only while the transfer that asked is still the current one: a new transfer clears
// the flag, so a late message never ends it.
void TFtpServer::WMFtpSrvAbortTransfer(TFtpCtrlSocket *client)
{
    if (!client->AbortingTransfer || !client->DataWSocket)
        return;
    client->DataWSocket->Shutdown(wsShutdownBoth);
    // Tested again because the shutdown can run handlers that take the data socket away.
    if (client->DataWSocket)
        client->DataWSocket->Close();
}

void TFtpServer::WMFtpSrvCloseData(TFtpCtrlSocket *client)
{
    if (client->EndOfData && client->DataWSocket)
        client->DataWSocket->Close();
}

void TFtpServer::WMFtpSrvStartTransfer(TFtpCtrlSocket *client)
{
    // Whatever came in meanwhile (ABOR, another transfer, the data connection's close) has
    // ended the transfer with its own reply; only one still waiting starts.
    if (client->PassiveWaiting && client->PassiveAccepted && !client->DataSessionOpen &&
        client->DataWSocket && client->DataWSocket->State() == wsConnected)
        TransferSessionConnected(client);
}

// On false the reply is already filled in, so a command handler can return at once and
// DispatchCommand sends it.
bool TFtpServer::CheckLoggedIn(TFtpCtrlSocket *client, TFtpString &answer)
{
    if (client->FtpState == ftpcReady)
        return true;
    answer = "530 Please login with USER and PASS.";
    return false;
}

// Each trigger raises its event when the slot is filled and does nothing else.

void TFtpServer::TriggerServerStart()
{
    if (OnStart)
        OnStart(this);
}

void TFtpServer::TriggerServerStop()
{
    if (OnStop)
        OnStop(this);
}

// Without a handler, authenticated keeps the value the caller gave it, so that value decides. The
// same holds for the allowed and served flags of the triggers below.
void TFtpServer::TriggerAuthenticate(TFtpCtrlSocket *client, const TFtpString &userName,
                                     const TFtpString &password, bool &authenticated)
{
    if (OnAuthenticate)
        OnAuthenticate(this, client, userName, password, authenticated);
}

void TFtpServer::TriggerChangeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                        bool &allowed)
{
    if (OnChangeDirectory)
        OnChangeDirectory(this, client, directory, allowed);
}

void TFtpServer::TriggerMakeDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                      bool &allowed)
{
    if (OnMakeDirectory)
        OnMakeDirectory(this, client, directory, allowed);
}

void TFtpServer::TriggerSendAnswer(TFtpCtrlSocket *client, TFtpString &answer)
{
    if (OnAnswerToClient)
        OnAnswerToClient(this, client, answer);
}

// Raised before the connection is started, so a handler can still replace the client's banner or
// disconnect it.
void TFtpServer::TriggerClientConnect(TFtpCtrlSocket *client, quint16 error)
{
    if (OnClientConnect)
        OnClientConnect(this, client, error);
}

void TFtpServer::TriggerClientDisconnect(TFtpCtrlSocket *client, quint16 error)
{
    if (OnClientDisconnect)
        OnClientDisconnect(this, client, error);
}

void TFtpServer::TriggerClientCommand(TFtpCtrlSocket *client, TFtpString &keyword,
                                      TFtpString &params, TFtpString &answer)
{
    if (OnClientCommand)
        OnClientCommand(this, client, keyword, params, answer);
}

void TFtpServer::TriggerStorSessionConnected(TFtpCtrlSocket *client, TAsyncSocket *data,
                                             quint16 error)
{
    if (OnStorSessionConnected)
        OnStorSessionConnected(this, client, data, error);
}

void TFtpServer::TriggerStorSessionClosed(TFtpCtrlSocket *client, TAsyncSocket *data, quint16 error)
{
    if (OnStorSessionClosed)
        OnStorSessionClosed(this, client, data, error);
}

// The path is passed by reference, as in the other Validate triggers, so a handler can redirect
// the command as well as refuse it.
void TFtpServer::TriggerValidatePut(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidatePut)
        OnValidatePut(this, client, filePath, allowed);
}

void TFtpServer::TriggerValidateDele(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateDele)
        OnValidateDele(this, client, filePath, allowed);
}

void TFtpServer::TriggerValidateRmd(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateRmd)
        OnValidateRmd(this, client, filePath, allowed);
}

void TFtpServer::TriggerValidateRnFr(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateRnFr)
        OnValidateRnFr(this, client, filePath, allowed);
}

void TFtpServer::TriggerValidateRnTo(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateRnTo)
        OnValidateRnTo(this, client, filePath, allowed);
}

void TFtpServer::TriggerRetrSessionConnected(TFtpCtrlSocket *client, TAsyncSocket *data,
                                             quint16 error)
{
    if (OnRetrSessionConnected)
        OnRetrSessionConnected(this, client, data, error);
}

void TFtpServer::TriggerRetrSessionClosed(TFtpCtrlSocket *client, TAsyncSocket *data, quint16 error)
{
    if (OnRetrSessionClosed)
        OnRetrSessionClosed(this, client, data, error);
}

void TFtpServer::TriggerValidateGet(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateGet)
        OnValidateGet(this, client, filePath, allowed);
}

void TFtpServer::TriggerHostFile(TFtpCtrlSocket *client, const TFtpString &filePath, bool &served)
{
    if (OnHostFile)
        OnHostFile(this, client, filePath, served);
}

void TFtpServer::TriggerValidateSize(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateSize)
        OnValidateSize(this, client, filePath, allowed);
}

void TFtpServer::TriggerValidateMdtm(TFtpCtrlSocket *client, TFtpString &filePath, bool &allowed)
{
    if (OnValidateMdtm)
        OnValidateMdtm(this, client, filePath, allowed);
}

// Takes the directory by reference, as TriggerAlterDirectory does, so a handler's changes reach
// the caller; with an empty slot the text stays as it was.
void TFtpServer::TriggerBuildDirectory(TFtpCtrlSocket *client, TFtpString &directory, bool detailed)
{
    if (OnBuildDirectory)
        OnBuildDirectory(this, client, directory, detailed);
}

void TFtpServer::TriggerAlterDirectory(TFtpCtrlSocket *client, TFtpString &directory, bool detailed)
{
    if (OnAlterDirectory)
        OnAlterDirectory(this, client, directory, detailed);
}

// The received block is passed as a pointer and a length, so a handler must go by len, as the data
// may contain zero bytes.
void TFtpServer::TriggerStorDataAvailable(TFtpCtrlSocket *client, TAsyncSocket *data,
                                          const char *buf, int len, quint16 error)
{
    if (OnStorDataAvailable)
        OnStorDataAvailable(this, client, data, buf, len, error);
}

void TFtpServer::TriggerRetrDataSent(TFtpCtrlSocket *client, TAsyncSocket *data, quint16 error)
{
    if (OnRetrDataSent)
        OnRetrDataSent(this, client, data, error);
}

// With an empty slot the caller's file name comes back unchanged.
void TFtpServer::TriggerGetUniqueFileName(TFtpCtrlSocket *client, TFtpString &fileName)
{
    if (OnGetUniqueFileName)
        OnGetUniqueFileName(this, client, fileName);
}
