// Directory changes and file names through the engine's path rules and the host's confinement:
// whatever the stored home and the client's names, a path the access policy lets through maps to
// a folder or file inside the home's own folder on disk.
//
// Input: the stored "HomeDir" on the first line ("$C" there stands for the folder of drive C, so a
// home can be given as a folder on disk), then one command per line ("CWD sub", "DELE ../x",
// ...); a line with another keyword is a file name for a download.

#include "AccessPolicy.h"
#include "DriveMap.h"
#include "EventsList.h"
#include "FuzzAccount.h"
#include "FuzzSupport.h"
#include "OptionFlags.h"
#include "StatusOutputs.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <memory>
#include <optional>
#include <variant>

namespace {

constexpr int MaxCommands = 24;

// The engine with its command handlers in reach, run without any connection.
class TPathServer : public TFtpServer
{
public:
    using TFtpServer::CommandCDUP;
    using TFtpServer::CommandCWD;
    using TFtpServer::CommandDELE;
    using TFtpServer::CommandMDTM;
    using TFtpServer::CommandMKD;
    using TFtpServer::CommandPASS;
    using TFtpServer::CommandRMD;
    using TFtpServer::CommandRNFR;
    using TFtpServer::CommandRNTO;
    using TFtpServer::CommandSIZE;
    using TFtpServer::CommandUSER;
};

struct TCommand
{
    const char *Keyword;
    TFtpSrvCommandProc Handler;
};

const TCommand Commands[] = {
    {"USER", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandUSER)},
    {"PASS", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandPASS)},
    {"CWD", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandCWD)},
    {"CDUP", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandCDUP)},
    {"SIZE", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandSIZE)},
    {"MDTM", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandMDTM)},
    {"DELE", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandDELE)},
    {"MKD", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandMKD)},
    {"RMD", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandRMD)},
    {"RNFR", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandRNFR)},
    {"RNTO", static_cast<TFtpSrvCommandProc>(&TPathServer::CommandRNTO)},
};

class TPathTarget
{
public:
    TPathTarget()
    {
        for (const char *folder : {"c/home/fuzz/sub/deeper", "c/home/fuzz2", "c/etc", "d/data"})
            if (!QDir().mkpath(ScratchPath(folder)))
                Fail("cannot make the scratch folders");
        Server.FileSystem = TFileSystem(SettingsPath());
        Server.OnAuthenticate = [this](TFtpServer *, TFtpCtrlSocket *c, TFtpString user,
                                       TFtpString password,
                                       bool &ok) { ok = LogIn(c, user, password); };
        Server.OnChangeDirectory = [this](TFtpServer *, TFtpCtrlSocket *c, TFtpString d, bool &ok) {
            Policy.FtpServer1ChangeDirectory(c, d, ok);
            Check(c, c->Directory(), ok, false);
        };
        // Every rule of the policy's table (MKD among them), each answer checked.
        for (const TRightRule &rule : RightRules) {
            std::visit(
                [&](auto slot) {
                    Server.*
                        slot = [this, &rule](TFtpServer *, TFtpCtrlSocket *c, auto path, bool &ok) {
                        ok = Policy.Allows(rule, c, path);
                        Check(c, path, ok, true);
                    };
                },
                rule.Slot);
        }
    }

    void Run(const QByteArray &input)
    {
        // Nothing kept from one run to the next, which also keeps the leak check quiet.
        const auto clearEvents = qScopeGuard([this] { Events.Clear(); });
        QList<QByteArray> lines = input.split('\n');
        WriteSettings(lines.takeFirst().replace("$C", QFile::encodeName(ScratchPath("c"))));
        TFtpCtrlSocket client;
        // The policy answers a log-in only for a client the server holds.
        Server.Clients.append(&client);
        const auto leave = qScopeGuard([this, &client] { Server.Clients.removeAll(&client); });
        if (!Call(client, "USER", FuzzUser) || !Call(client, "PASS", FuzzPassword) ||
            client.FtpState != ftpcReady)
            return;
        for (qsizetype i = 0; i < lines.size() && i < MaxCommands; ++i) {
            const QByteArray &line = lines[i];
            const qsizetype space = line.indexOf(' ');
            const QByteArray keyword = line.left(space < 0 ? line.size() : space);
            const QByteArray params = space < 0 ? QByteArray() : line.mid(space + 1);
            if (!Call(client, keyword, params))
                Download(client, line);
        }
    }

private:
    // The password check runs on a worker; its answer comes back through the event loop.
    bool LogIn(TFtpCtrlSocket *client, const QByteArray &user, const QByteArray &password)
    {
        std::optional<bool> answer;
        Policy.FtpServer1Authenticate(client, user, password,
                                      [&answer](TFtpCtrlSocket *, bool ok) { answer = ok; });
        QDeadlineTimer deadline(10000);
        while (!answer && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return answer.value_or(false);
    }

    static QString SettingsPath() { return ScratchPath("MyServerSettings.ini"); }

    void WriteSettings(const QByteArray &homeDir) const
    {
        QFile file(SettingsPath());
        const QByteArray text = "[FtpServer]\nDriveC=" + QFile::encodeName(ScratchPath("c")) +
                                "\nDriveD=" + QFile::encodeName(ScratchPath("d")) +
                                "\nConfineToHome=1\n" + FuzzAccountSection(homeDir);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) <= 0)
            Fail("cannot write the settings file");
    }

    bool Call(TFtpCtrlSocket &client, const QByteArray &keyword, const QByteArray &params)
    {
        for (const TCommand &command : Commands) {
            if (keyword != command.Keyword)
                continue;
            TFtpString k = keyword;
            TFtpString p = params;
            TFtpString answer;
            try {
                (Server.*command.Handler)(&client, k, p, answer);
            } catch (const std::exception &) {
                // The engine answers such a failure with its message, as after a refused home.
            }
            return true;
        }
        return false;
    }

    // The path a download of the name would read, as RETR builds and checks it.
    void Download(TFtpCtrlSocket &client, const QByteArray &name)
    {
        try {
            TFtpString path = TFtpServer::BuildFilePath(client.Directory(), name);
            bool allowed = true;
            Server.OnValidateGet(&Server, &client, path, allowed);
        } catch (const std::exception &) {
        }
    }

    // An allowed path must name nothing outside the home's folder. Changes to the disk are then
    // vetoed, so every run starts from the same tree.
    void Check(const TFtpCtrlSocket *client, const QByteArray &path, bool &allowed, bool veto)
    {
        if (!allowed)
            return;
        const TDriveMap map(SettingsPath());
        const auto home = map.ToLocal(client->HomeDir);
        const auto local = map.ToLocal(path);
        const bool inside =
            !local || (home && (*home == "/" || *local == *home || local->startsWith(*home + "/")));
        if (!inside)
            Fail("an allowed path leaves the home", "home " + client->HomeDir + " -> " +
                                                        home.value_or("<none>") + "\npath " + path +
                                                        " -> " + *local);
        if (veto)
            allowed = false;
    }

    TEventsList Events;
    TNullStatusOutputs Outputs;
    TPlainOptionFlags Flags;
    QString FSettingsPath = SettingsPath();
    TServerSettings Settings{FSettingsPath, [](const QByteArray &) {}};
    TPathServer Server;
    QObject FReceiver;
    TPasswordDeriver Deriver{&FReceiver};
    TAccessPolicy Policy{Events, Outputs, Flags, Settings, FSettingsPath, Server, Deriver};
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static TPathTarget target;
    target.Run(BytesOf(data, size));
    return 0;
}
