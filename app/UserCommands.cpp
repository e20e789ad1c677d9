/*
 * Carries out one account command against the user store and turns its outcome into an exit code:
 * 0 for done, 1 for a refusal or failure, 2 for a wrong command line. RunUserCommand takes the
 * verb and the name from the arguments and hands the remaining ones to the routine for that verb.
 * Adding and changing an account share one option parser, and a new password is asked for after
 * the other checks have passed.
 */
#include "UserCommands.h"

#include "PasswordPrompt.h"
#include "UserStore.h"

#include <cstdio>
#include <optional>

namespace {

int Fail(const QByteArray &message, int code = 1)
{
    // The message is an argument and not the format, so a percent sign in a user name or path
    // prints as it is.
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

std::optional<QByteArray> NameProblem(const QByteArray &name)
{
    if (const auto problem = TUserStore::NameProblem(name))
        return "'" + name + "' cannot be a user name: " + *problem;
    return std::nullopt;
}

// An empty field means the option was not given: AddUser fills the gap with a default, SetUser
// passes the gap on to the store.
struct TAccountOptions
{
    std::optional<QByteArray> Home;
    std::optional<bool> Write;
    std::optional<bool> Delete;
    std::optional<bool> MkDir;
};

// Gives nothing for an unknown option or a --home without a value. A later option overrides an
// earlier one: "--write --no-write" leaves Write false.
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
    else if (const auto refused = TUserStore::PasswordProblem(*password))
        problem = *refused + "; nothing changed";
    else
        return password;
    // Reached with problem filled in, which the callers print through Fail.
    return std::nullopt;
}

int UnknownUser(const QByteArray &name)
{
    return Fail("unknown user '" + name + "'");
}

int SetPasswordFromInput(TUserStore &store, const QByteArray &name)
{
    QByteArray problem;
    const auto password = ReadNewPassword(problem);
    if (!password)
        return Fail(problem);
    TAccountChange change;
    change.Password = *password;
    // The account may have gone while the password was being typed; maRefuse makes that an unknown
    // user.
    return store.ChangeUser(name, change, TMissingAccount::maRefuse) ? 0 : UnknownUser(name);
}

// Prints one tab-separated line per account, such as guest, /srv/ftp, read,write; a fourth column
// appears when the account has no password.
int ListUsers(const TUserStore &store)
{
    for (const QByteArray &name : store.ListUsers()) {
        const auto account = store.LoadUser(name);
        if (!account) {
            std::printf("%s\t(no keys)\n", name.constData());
            continue;
        }
        QByteArray rights = "read";
        // A right counts as granted at exactly 1; with another value it is left out of the list.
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

int AddUser(TUserStore &store, const QByteArray &name, const QStringList &rest)
{
    const auto options = ParseOptions(rest, false);
    if (!options)
        return Usage();
    const QByteArray home = options->Home.value_or(TUserStore::DefaultHomeDir);
    if (const auto problem = store.HomeProblem(home))
        return Fail(*problem);
    const auto exists = [&name] {
        return Fail("user '" + name + "' already exists; use 'user set' or 'user passwd'");
    };
    // Asked before the prompt, so nobody types a password for a name that is taken.
    if (store.UserExists(name))
        return exists();
    QByteArray problem;
    const auto password = ReadNewPassword(problem);
    if (!password)
        return Fail(problem);
    // The name can be taken by another process during the prompt, so a refusal here gives the same
    // message as the earlier test.
    if (!store.AddUser(name, home, options->Write.value_or(false), options->Delete.value_or(false),
                       options->MkDir.value_or(false), *password))
        return exists();
    std::printf("user '%s' added\n", name.constData());
    return 0;
}

int SetUser(TUserStore &store, const QByteArray &name, const QStringList &rest)
{
    const auto options = ParseOptions(rest, true);
    if (!options)
        return Usage();
    if (options->Home) {
        if (const auto problem = store.HomeProblem(*options->Home))
            return Fail(*problem);
    }
    TAccountChange change;
    change.HomeDir = options->Home;
    change.Write = options->Write;
    change.Delete = options->Delete;
    change.MkDir = options->MkDir;
    return store.ChangeUser(name, change, TMissingAccount::maRefuse) ? 0 : UnknownUser(name);
}

} // namespace

// For "user set guest --write" the arguments are set, guest and --write: the verb is set, the name
// guest, and rest holds --write.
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
            return AddUser(store, name, rest);
        }
        // The verb is tested before the name is looked up, so a mistyped verb shows the usage and
        // not an unknown user.
        if (verb != "set" && verb != "passwd" && verb != "remove")
            return Usage();
        if (!store.UserExists(name))
            return UnknownUser(name);
        if (verb == "set")
            return SetUser(store, name, rest);
        if (!rest.isEmpty())
            return Usage();
        if (verb == "passwd")
            return SetPasswordFromInput(store, name);
        // The tests above leave remove as the one verb that gets here.
        store.EraseUser(name);
        return 0;
    } catch (const std::exception &error) {
        return Fail(error.what());
    }
}
