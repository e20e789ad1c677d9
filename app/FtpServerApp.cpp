// orvel-ftpserver: the desktop program. One instance per user; the main window owns the host,
// the help and about windows come after it, and closing the main window ends the program.

#include "About.h"
#include "FtpSrv1.h"
#include "OrvelVersion.h"
#include "ResourceLimits.h"
#include "SettingsFolder.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace {

const char *const ApplicationTitle = "Orvel FtpServer v.1.0";

const char *const HelpText =
    "Usage: orvel-ftpserver [--settings-folder DIR]\n"
    "       orvel-ftpserver --help | --version\n"
    "\n"
    "The desktop FTP server: a window with the server's controls, the events list and the\n"
    "user editor, and an icon in the notification area. A second start brings the running\n"
    "window forward.\n"
    "\n"
    "Options:\n"
    "  --settings-folder DIR  the folder of MyServerSettings.ini, the help page and the\n"
    "                         animation (default: see orvel-ftpserver(1))\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n"
    "\n"
    "Exit status: 0 when the program ends, 2 on a usage error. See orvel-ftpserver(1).\n";

struct TProgramArguments
{
    QString SettingsFolder;
    bool Help = false;
    bool Version = false;
    // Empty when the command line is well formed.
    QString Problem;
};

// Read before the application object exists, so --help, --version and a usage error need no
// display.
TProgramArguments ParseArguments(int argc, char **argv)
{
    TProgramArguments parsed;
    for (int i = 1; i < argc && parsed.Problem.isEmpty(); ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == "--help" || a == "-h")
            parsed.Help = true;
        else if (a == "--version")
            parsed.Version = true;
        else if (a == "--settings-folder" && i + 1 < argc)
            parsed.SettingsFolder = QString::fromLocal8Bit(argv[++i]);
        else if (a == "--settings-folder")
            parsed.Problem = "option '--settings-folder' needs a value";
        else
            parsed.Problem = "unknown argument '" + a + "'";
    }
    return parsed;
}

int RunWindows(TSingleInstance &guard, const QString &settingsFolder)
{
    TFtpServerForm form;
    guard.OnShowRequested = [&form] { form.ShowOrvelFtpServer1Click(); };
    QObject::connect(&form, &TFtpServerForm::Closed, qApp, &QCoreApplication::quit);
    form.FormCreate(settingsFolder);
    TForm1 help;
    TAboutForm about;
    form.Form1 = &help;
    form.AboutForm = &about;
    about.HelpFile = [&form] { return HelpFilePath(form.Host().SettingsFolder); };
    form.show();
    const int result = QApplication::exec();
    guard.OnShowRequested = nullptr;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    RaiseOpenFileLimit(); // a failure leaves the usual limit, which still serves
    const TProgramArguments args = ParseArguments(argc, argv);
    if (!args.Problem.isEmpty()) {
        std::fprintf(stderr, "orvel-ftpserver: %s; try 'orvel-ftpserver --help'\n",
                     qPrintable(args.Problem));
        return 2;
    }
    if (args.Help) {
        std::fputs(HelpText, stdout);
        return 0;
    }
    if (args.Version) {
        std::printf("orvel-ftpserver (Orvel FtpServer) %s\n", ORVEL_VERSION);
        return 0;
    }
    QApplication app(argc, argv);
    IgnoreFileSizeAndPipeSignals();
    QCoreApplication::setApplicationName(ApplicationTitle);
    // The about window shows this version.
    QCoreApplication::setApplicationVersion(ORVEL_VERSION);
    QGuiApplication::setDesktopFileName("orvel-ftpserver");
    // The program lives on in the tray with every window hidden; only the close step ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    TSingleInstance guard(TSingleInstance::NameForProgram(QCoreApplication::applicationFilePath()));
    if (!guard.Claim())
        return 0;
    try {
        // Started from a menu or at log-on the current folder is anyone's guess; without a
        // folder named on the command line or system-wide, the user's own data folder serves.
        RunWindows(guard,
                   FindSettingsFolder(args.SettingsFolder, TSettingsFallback::sfUserDataFolder));
    } catch (const std::exception &error) {
        QMessageBox::critical(nullptr, ApplicationTitle, QString::fromLocal8Bit(error.what()));
        return 1;
    }
    return 0;
}
