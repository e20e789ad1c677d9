// orvel-ftpserver: the desktop program. One instance per user; the main window owns the host,
// the help and about windows come after it, and closing the main window ends the program.

#include "About.h"
#include "FtpSrv1.h"
#include "SettingsFolder.h"
#include "SignalWatcher.h"
#include "SingleInstance.h"
#include "Unit1.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>

namespace {

const char *const ApplicationTitle = "Orvel FtpServer v.1.0";
const char *const FileVersion = "1.0.2.8";

// --settings-folder DIR, the only option; anything else is refused.
std::optional<QString> SettingsFolderArgument(const QStringList &args)
{
    if (args.size() == 1)
        return QString();
    if (args.size() == 3 && args[1] == "--settings-folder")
        return args[2];
    return std::nullopt;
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
    QApplication app(argc, argv);
    IgnoreFileSizeAndPipeSignals();
    QCoreApplication::setApplicationName(ApplicationTitle);
    QCoreApplication::setApplicationVersion(FileVersion);
    QGuiApplication::setDesktopFileName("orvel-ftpserver");
    // The program lives on in the tray with every window hidden; only the close step ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    const auto settingsFolder = SettingsFolderArgument(QCoreApplication::arguments());
    if (!settingsFolder) {
        std::fprintf(stderr, "usage: orvel-ftpserver [--settings-folder DIR]\n");
        return 2;
    }
    TSingleInstance guard(TSingleInstance::NameForProgram(QCoreApplication::applicationFilePath()));
    if (!guard.Claim())
        return 0;
    try {
        // Started from a menu or at log-on the current folder is anyone's guess; without a
        // folder named on the command line or system-wide, the user's own data folder serves.
        RunWindows(guard, FindSettingsFolder(*settingsFolder, TSettingsFallback::sfUserDataFolder));
    } catch (const std::exception &error) {
        QMessageBox::critical(nullptr, ApplicationTitle, QString::fromLocal8Bit(error.what()));
    }
    return 0;
}
