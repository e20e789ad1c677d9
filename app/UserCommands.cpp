#include "UserCommands.h"

#include "DriveMap.h"
#include "FtpSrvC.h"
#include "PasswordPrompt.h"
#include "UserStore.h"

#include <cstdio>
#include <optional>

namespace {

constexpr qsizetype MaxNameLength = 40;
constexpr qsizetype MaxPasswordLength = 40;

int Fail(const QByteArray &message, int code = 1)
{
    std::fprintf(stderr, "orvel-ftpd: %s\n", message.constData());
    return code;
}

int Usage()
{
    return Fail("usage: orvel-ftpd [--settings-folder DIR] user list\n"
                "       orvel-ftpd [--settings-folder DIR] user add NAME [--home DIR] [--write] "
                "[--delete] [--mkdir]\n"
                "       orvel-ftpd [--settings-folder DIR] user set NAME [--home DIR] "
                "[--write|--no-write] [--delete|--no-delete] [--mkdir|--no-mkdir]\n"
                "       orvel-ftpd [--settings-folder DIR] user passwd NAME\n"
                "       orvel-ftpd [--settings-folder DIR] user remove NAME\n"
                "Passwords are read from standard input, never from the command line.",
                2);
}

// Names that the settings file cannot hold as a section of their own are refused.
std::optional<QByteArray> NameProblem(const QByteArray &name)
{
    if (name.isEmpty())
        return "the user name is empty";
    if (name.size() > MaxNameLength)
        return "the user name is longer than 40 characters";
    // Such a section would be taken for the server's own, or not listed.
    if (name.compare("FtpServer", Qt::CaseInsensitive) == 0 || name.contains("FtpServer"))
        return "the user name may not contain FtpServer";
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == '[' || c == ']' || c == '=')
            return "the user name may not contain [, ], = or control characters";
    }
    if (name.startsWith(';') || TrimBlanks(name) != name)
        return "the user name may not start with ; or blanks, nor end with blanks";
    return std::nullopt;
}

// A home given as a POSIX folder must lie under a drive folder, or no client could reach it.
std::optional<QByteArray> HomeProblem(const QString &settingsFilePath, const QByteArray &home)
{
    if (!home.startsWith('/'))
        return std::nullopt;
    if (!TDriveMap(settingsFilePath).ToDriveForm(home))
        return "the home folder " + home +
               " lies under no drive folder; add a key such as DriveD=/folder to section "
               "[FtpServer] of the settings file";
    return std::nullopt;
}

struct TAccountOptions
{
    std::optional<QByteArray> Home;
    std::optional<bool> Write;
    std::optional<bool> Delete;
    std::optional<bool> MkDir;
};

std::optional<TAccountOptions> ParseOptions(const QStringList &args, bool allowNegative)
{
    TAccountOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "--home" && i + 1 < args.size())
            options.Home = args[++i].toLocal8Bit();
        else if (a == "--write" || (allowNegative && a == "--no-write"))
            options.Write = a == "--write";
        else if (a == "--delete" || (allowNegative && a == "--no-delete"))
            options.Delete = a == "--delete";
        else if (a == "--mkdir" || (allowNegative && a == "--no-mkdir"))
            options.MkDir = a == "--mkdir";
        else
            return std::nullopt;
    }
    return options;
}

// A password read from standard input, or the reason it cannot serve for a log-in.
std::optional<QByteArray> ReadNewPassword(QByteArray &problem)
{
    const auto password = ReadPassword("Password: ", "Password again: ");
    if (!password)
        problem = "no password given (or the two entries differ); nothing changed";
    else if (password->isEmpty())
        problem = "the password is empty; nothing changed";
    else if (password->size() > MaxPasswordLength)
        problem = "the password is longer than 40 characters and could never log in";
    else if (TrimBlanks(*password) != *password)
        problem = "the password starts or ends with a blank, which a log-in never sends";
    else
        return password;
    return std::nullopt;
}

int SetPasswordFromInput(TUserStore &store, const QByteArray &name)
{
    QByteArray problem;
    const auto password = ReadNewPassword(problem);
    if (!password)
        return Fail(problem);
    store.SetPassword(name, *password);
    return 0;
}

int ListUsers(const TUserStore &store)
{
    for (const QByteArray &name : store.ListUsers()) {
        const auto account = store.LoadUser(name);
        if (!account) {
            std::printf("%s\t(no keys)\n", name.constData());
            continue;
        }
        QByteArray rights = "read";
        if (account->Write == 1)
            rights += ",write";
        if (account->Delete == 1)
            rights += ",delete";
        if (account->MkDir == 1)
            rights += ",mkdir";
        std::printf("%s\t%s\t%s%s\n", name.constData(), account->HomeDir.constData(),
                    rights.constData(), account->HasPassword ? "" : "\t(no password)");
    }
    return 0;
}

int AddUser(TUserStore &store, const QString &settingsFilePath, const QByteArray &name,
            const QStringList &rest)
{
    const auto options = ParseOptions(rest, false);
    if (!options)
        return Usage();
    if (const auto problem = HomeProblem(settingsFilePath, options->Home.value_or("")))
        return Fail(*problem);
    if (store.UserExists(name))
        return Fail("user '" + name + "' already exists; use 'user set' or 'user passwd'");
    QByteArray problem;
    const auto password = ReadNewPassword(problem);
    if (!password)
        return Fail(problem);
    store.SaveUser(name, options->Home.value_or("C:\\Temp"), options->Write.value_or(false),
                   options->Delete.value_or(false), options->MkDir.value_or(false), *password);
    std::printf("user '%s' added\n", name.constData());
    return 0;
}

int SetUser(TUserStore &store, const QString &settingsFilePath, const QByteArray &name,
            const QStringList &rest)
{
    const auto options = ParseOptions(rest, true);
    if (!options)
        return Usage();
    if (const auto problem = HomeProblem(settingsFilePath, options->Home.value_or("")))
        return Fail(*problem);
    if (options->Home)
        store.SetHomeDir(name, *options->Home);
    if (options->Write)
        store.SetPermission(name, "Write", *options->Write);
    if (options->Delete)
        store.SetPermission(name, "Delete", *options->Delete);
    if (options->MkDir)
        store.SetPermission(name, "MkDir", *options->MkDir);
    return 0;
}

} // namespace

int RunUserCommand(const QString &settingsFilePath, const QStringList &arguments)
{
    if (arguments.isEmpty())
        return Usage();
    const QString verb = arguments[0];
    TUserStore store(settingsFilePath);
    try {
        if (verb == "list" && arguments.size() == 1)
            return ListUsers(store);
        if (arguments.size() < 2)
            return Usage();
        const QByteArray name = arguments[1].toLocal8Bit();
        const QStringList rest = arguments.mid(2);
        if (verb == "add") {
            if (const auto problem = NameProblem(name))
                return Fail(*problem);
            return AddUser(store, settingsFilePath, name, rest);
        }
        if (verb != "set" && verb != "passwd" && verb != "remove")
            return Usage();
        if (!store.UserExists(name))
            return Fail("unknown user '" + name + "'");
        if (verb == "set")
            return SetUser(store, settingsFilePath, name, rest);
        if (!rest.isEmpty())
            return Usage();
        if (verb == "passwd")
            return SetPasswordFromInput(store, name);
        store.EraseUser(name);
        return 0;
    } catch (const std::exception &error) {
        return Fail(error.what());
    }
}
