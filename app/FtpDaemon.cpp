// orvel-ftpd: the host without windows. It serves at once, writes every events-list line to
// standard output, and runs the close step on SIGINT or SIGTERM.

#include "EpollEventDispatcher.h"
#include "FtpHost.h"
#include "NonBlockingOutput.h"
#include "OrvelVersion.h"
#include "ResourceLimits.h"
#include "SettingsFolder.h"
#include "SignalWatcher.h"
#include "UserCommands.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

namespace {

struct TDaemonArguments
{
    QString SettingsFolder;
    std::optional<QString> Port;
    QStringList UserCommand;
    bool Help = false;
    bool Version = false;
    // Empty when the command line is well formed.
    QString Problem;
};

const char *const HelpText =
    "Usage: orvel-ftpd [--settings-folder DIR] [--port N]\n"
    "       orvel-ftpd [--settings-folder DIR] user COMMAND ...\n"
    "       orvel-ftpd --help | --version\n"
    "\n"
    "Serves FTP at once, writes every events-list line to standard output and runs the\n"
    "close step on SIGINT or SIGTERM.\n"
    "\n"
    "Options:\n"
    "  --settings-folder DIR  the folder of MyServerSettings.ini (default: the system-wide\n"
    "                         \"Path\" setting, else the current directory)\n"
    "  --port N               listen on port N for this run only; the stored port stays\n"
    "                         (0: any free port)\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Account commands (passwords are read from standard input, never from the command line):\n"
    "  user list\n"
    "  user add NAME [--home DIR] [--write] [--delete] [--mkdir]\n"
    "  user set NAME [--home DIR] [--write|--no-write] [--delete|--no-delete]\n"
    "                [--mkdir|--no-mkdir]\n"
    "  user passwd NAME\n"
    "  user remove NAME\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when the server cannot start, 2 on a usage error.\n"
    "See orvel-ftpd(8).\n";

TDaemonArguments ParseArguments(const QStringList &args)
{
    TDaemonArguments parsed;
    for (qsizetype i = 1; i < args.size() && parsed.Problem.isEmpty(); ++i) {
        const QString &a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h") {
            parsed.Help = true;
        } else if (a == "--version") {
            parsed.Version = true;
        } else if ((a == "--settings-folder" || a == "--port") && !hasValue) {
            parsed.Problem = "option '" + a + "' needs a value";
        } else if (a == "--settings-folder") {
            parsed.SettingsFolder = args[++i];
        } else if (a == "--port") {
            parsed.Port = args[++i];
        } else if (a == "user") {
            parsed.UserCommand = args.mid(i + 1);
            if (parsed.UserCommand.isEmpty())
                parsed.Problem = "'user' needs a command";
            break;
        } else {
            parsed.Problem = "unknown argument '" + a + "'";
        }
    }
    return parsed;
}

int Usage(const QString &problem)
{
    std::fprintf(stderr, "orvel-ftpd: %s; try 'orvel-ftpd --help'\n", qPrintable(problem));
    return 2;
}

int Serve(TFtpHost &host, TNonBlockingOutput &eventsOutput, const TDaemonArguments &args)
{
    // A reader that stops costs events-list lines, never the service of the clients; client
    // bytes reach the terminal escaped, so a command line cannot drive the terminal.
    host.EventsList.SetKeepsLines(false);
    host.EventsList.OnLineAdded = [&eventsOutput](const QByteArray &line) {
        eventsOutput.WriteLine(TEventsList::ShownLineUtf8(line), "\n");
    };
    // Ready before anything listens, so a stop request can never come too early.
    TSignalWatcher stopWatcher([&host](int) {
        try {
            host.FormClose();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "orvel-ftpd: %s\n", error.what());
        }
        QCoreApplication::exit(0);
    });
    try {
        host.Startup(args.SettingsFolder);
        if (args.Port) {
            bool ok = false;
            const int port = args.Port->toInt(&ok);
            if (!ok || port < 0 || port > 65535) {
                std::fprintf(stderr, "orvel-ftpd: '%s' is not a port number\n",
                             qPrintable(*args.Port));
                return 2;
            }
            // This run only; the stored port stays.
            host.FtpServer1->Port = args.Port->toLatin1();
        }
        if (!host.FtpServer1->Active())
            host.StartServer();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "orvel-ftpd: cannot listen on port %s: %s\n",
                     host.FtpServer1->Port.constData(), error.what());
        return 1;
    }
    if (const std::optional<QString> refusal = host.TlsRefusal()) {
        std::fprintf(stderr, "orvel-ftpd: RequireTls is on but TLS is not available: %s\n",
                     qPrintable(*refusal));
        return 1;
    }
    std::fprintf(stderr, "orvel-ftpd: listening on port %u, settings in %s\n",
                 unsigned(host.FtpServer1->ServerWSocket->GetXPort()),
                 qPrintable(host.SettingsFilePath));
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
#ifdef ORVEL_SOCKET_EPOLL
    // A loop of its own: Qt's spends more on each turn than a small command costs.
    QCoreApplication::setEventDispatcher(new TEpollEventDispatcher);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("orvel-ftpd");
    IgnoreFileSizeAndPipeSignals();
    const TDaemonArguments args = ParseArguments(QCoreApplication::arguments());
    if (!args.Problem.isEmpty())
        return Usage(args.Problem);
    if (args.Help) {
        std::fputs(HelpText, stdout);
        return 0;
    }
    if (args.Version) {
        std::printf("orvel-ftpd (Orvel FtpServer) %s\n", ORVEL_VERSION);
        return 0;
    }
    if (!args.UserCommand.isEmpty()) {
        const QString folder = FindSettingsFolder(args.SettingsFolder);
        return RunUserCommand(SettingsFilePathFor(folder), args.UserCommand);
    }
    // A failure leaves the usual limit, which still serves.
    RaiseOpenFileLimit();
    // Made before the host and gone after it, so the lines of its shutdown are written too;
    // its end waits a bounded time for a stopped reader.
    TNonBlockingOutput eventsOutput(STDOUT_FILENO);
    TNullStatusOutputs outputs;
    TPlainOptionFlags flags;
    TFtpHost host(outputs, flags);
    return Serve(host, eventsOutput, args);
}
