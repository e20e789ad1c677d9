// orvel-ftpd: the host without windows. It serves at once, writes every events-list line to
// standard output, and runs the close step on SIGINT or SIGTERM.

#include "FtpHost.h"
#include "SettingsFolder.h"
#include "SignalWatcher.h"
#include "UserCommands.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

struct TDaemonArguments
{
    QString SettingsFolder;
    std::optional<QString> Port;
    QStringList UserCommand;
    bool Valid = true;
};

TDaemonArguments ParseArguments(const QStringList &args)
{
    TDaemonArguments parsed;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--settings-folder" && i + 1 < args.size()) {
            parsed.SettingsFolder = args[++i];
        } else if (a == "--port" && i + 1 < args.size()) {
            parsed.Port = args[++i];
        } else if (a == "user") {
            parsed.UserCommand = args.mid(i + 1);
            if (parsed.UserCommand.isEmpty())
                parsed.Valid = false;
            break;
        } else {
            parsed.Valid = false;
            break;
        }
    }
    return parsed;
}

int Usage()
{
    std::fprintf(stderr, "usage: orvel-ftpd [--settings-folder DIR] [--port N]\n"
                         "       orvel-ftpd [--settings-folder DIR] user ...   "
                         "(orvel-ftpd user help for the account commands)\n");
    return 2;
}

int Serve(TFtpHost &host, const TDaemonArguments &args)
{
    host.EventsList.OnLineAdded = [](const QByteArray &line) {
        // Client bytes reach the terminal escaped, so a command line cannot drive the terminal.
        const QByteArray shown = TEventsList::ShownLine(line).toUtf8() + '\n';
        std::fwrite(shown.constData(), 1, size_t(shown.size()), stdout);
        std::fflush(stdout);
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
    std::fprintf(stderr, "orvel-ftpd: listening on port %u, settings in %s\n",
                 unsigned(host.FtpServer1->ServerWSocket->GetXPort()),
                 qPrintable(host.SettingsFilePath));
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("orvel-ftpd");
    IgnoreFileSizeAndPipeSignals();
    const TDaemonArguments args = ParseArguments(QCoreApplication::arguments());
    if (!args.Valid)
        return Usage();
    if (!args.UserCommand.isEmpty()) {
        const QString folder = FindSettingsFolder(args.SettingsFolder);
        return RunUserCommand(SettingsFilePathFor(folder), args.UserCommand);
    }
    TNullStatusOutputs outputs;
    TPlainOptionFlags flags;
    TFtpHost host(outputs, flags);
    return Serve(host, args);
}
