/*
 * Runs the built daemon and its account commands as real processes on one settings file and checks
 * what they leave in it. The first test lets six chains of commands and a restarting daemon change
 * the file together, the second kills commands part-way, and the last two compare exit codes,
 * error texts and file modes. The chains move on through queued calls, so they advance while the
 * test spins the event loop in qWaitFor; single runs block in their helper instead. Results are
 * read back in the test process from the same path.
 */
#include "IniFile.h"
#include "RootTempGuard.h"
#include "SettingsFileFixture.h"
#include "UserStore.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Several processes changing one settings file at once: the built daemon restarting, and its
// account commands. Every process takes the file's lock, so no change undoes another, and each
// change is one atomic replace, so a process killed at any moment leaves a whole file.
class SettingsWritersTest : public TSettingsFileFixture
{
protected:
    // Limits one wait, not a whole test: the concurrent test spends it once on all its chains
    // together, the kill test anew on each start and each end.
    static constexpr int TimeoutMs = 60000;

    struct TRun
    {
        QStringList Arguments;
        QByteArray Input;
    };

    // One chain of runs, each started when the one before has ended.
    class TLane
    {
    public:
        TLane(QString folder, std::vector<TRun> runs)
            : FFolder(std::move(folder))
            , FRuns(std::move(runs))
        {
        }

        // Starts the run at FNext, or marks the lane done when none is left. With 12 runs it is
        // called 13 times: twelve calls start a process and the last sets FDone.
        void StartNext()
        {
            if (FNext >= FRuns.size()) {
                FDone = true;
                return;
            }
            const TRun &run = FRuns[FNext++];
            FProcess = std::make_unique<QProcess>();
            // A process that cannot be started emits no finished signal, so its lane would never
            // be done and the test's wait would time out.
            QObject::connect(FProcess.get(), &QProcess::finished, [this](int code) {
                // A failed run is noted and the chain goes on, so the lane still reaches its end
                // and the test can print all its errors together.
                if (code != 0)
                    Failures << FProcess->arguments().join(' ') + ": " +
                                    QString::fromLocal8Bit(FProcess->readAllStandardError());
                // Queued, because StartNext replaces FProcess and so destroys the very object
                // whose signal is being handled here.
                QMetaObject::invokeMethod(
                    FProcess.get(), [this] { StartNext(); }, Qt::QueuedConnection);
            });
            // start returns before the child runs; the input is buffered, and the channel closes
            // once it is written, so a command reading a password meets the end of its input
            // instead of waiting for more.
            FProcess->start(ORVEL_FTPD, QStringList{"--settings-folder", FFolder} + run.Arguments);
            FProcess->write(run.Input);
            FProcess->closeWriteChannel();
        }

        bool Done() const { return FDone; }
        QStringList Failures;

    private:
        QString FFolder;
        std::vector<TRun> FRuns;
        // Index of the next run to start; it equals FRuns.size() once the last one has been
        // started.
        size_t FNext = 0;
        bool FDone = false;
        std::unique_ptr<QProcess> FProcess;
    };

    struct TOutcome
    {
        // Stays -1 for a run that did not end in time, which matches neither the 0 nor the 1 the
        // tests expect.
        int Code = -1;
        QByteArray Errors;
    };

    // One run of the daemon's account commands over the fixture's folder.
    TOutcome RunUser(const QStringList &arguments, const QByteArray &input = {}) const
    {
        QProcess process;
        process.start(ORVEL_FTPD,
                      QStringList{"--settings-folder", FDir.path(), "user"} + arguments);
        process.write(input);
        process.closeWriteChannel();
        // On a timeout the default outcome goes back, and the QProcess destructor kills the child
        // on the way out.
        if (!process.waitForFinished(TimeoutMs))
            return {};
        return {process.exitCode(), process.readAllStandardError()};
    }

    // Gives 0 when stat fails, so a missing file cannot pass for one with mode 0600 or 0640.
    uint FileMode() const
    {
        struct stat info
        {
        };
        return stat(QFile::encodeName(Path()).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // Runs an account command and kills it (SIGKILL) after a random delay, which it reports.
    void KillAtRandom(const QList<QByteArray> &arguments, const QByteArray &input,
                      int &delayMs) const
    {
        QStringList args{"--settings-folder", FDir.path(), "user"};
        for (const QByteArray &argument : arguments)
            args << QString::fromLatin1(argument);
        QProcess process;
        process.start(ORVEL_FTPD, args);
        // ASSERT_TRUE leaves just this function and needs it to return void, hence the delay
        // handed back by reference and the ASSERT_NO_FATAL_FAILURE around the calls.
        ASSERT_TRUE(process.waitForStarted(TimeoutMs));
        process.write(input);
        process.closeWriteChannel();
        // From 0 to 39 ms, so the kill can land before the change, during it, or after the command
        // has ended; the callers accept any of these.
        delayMs = int(QRandomGenerator::global()->bounded(40));
        // qWait keeps the event loop running, which is what passes the buffered input to the
        // child; a plain sleep would leave the command without its password.
        QTest::qWait(delayMs);
        process.kill();
        // waitForFinished returns false for a process that is already over, so a command that beat
        // the kill must not be waited for.
        if (process.state() != QProcess::NotRunning) {
            ASSERT_TRUE(process.waitForFinished(TimeoutMs));
        }
    }

    // Differs for each user and round, so the final check can tell the last password from an
    // earlier one: user 1 in round 12 gets "pw1-12".
    static QByteArray Password(int user, int round)
    {
        return "pw" + QByteArray::number(user) + "-" + QByteArray::number(round);
    }
};

TEST_F(SettingsWritersTest, ChangesFromSeveralProcessesAtOnceAllSurvive)
{
    constexpr int Users = 3;
    constexpr int Rounds = 12;
    constexpr int Restarts = 8;
    WriteFile("[FtpServer]\nPort=21\nDriveC=" + QFile::encodeName(FDir.path()) + "\n");
    TUserStore store(Path());
    // The accounts start with the password "start" and no rights; after round 12 both the password
    // and Delete must differ from this.
    for (int user = 0; user < Users; ++user)
        store.SaveUser("u" + QByteArray::number(user), "C:\\", false, false, false, "start");

    std::vector<std::unique_ptr<TLane>> lanes;
    for (int user = 0; user < Users; ++user) {
        const QString name = "u" + QString::number(user);
        std::vector<TRun> passwords;
        std::vector<TRun> rights;
        for (int round = 1; round <= Rounds; ++round) {
            passwords.push_back({{"user", "passwd", name}, Password(user, round) + "\n"});
            // Write is on in odd rounds and Delete in every third: round 3 turns both on, round 4
            // both off, and round 12 leaves Write off and Delete on.
            const bool write = round % 2 == 1;
            rights.push_back({{"user", "set", name, write ? "--write" : "--no-write",
                               round % 3 == 0 ? "--delete" : "--no-delete"},
                              {}});
        }
        // Two lanes per account, so its password and its rights change side by side within one
        // section; a writer working from a stale copy would undo the other's change.
        lanes.push_back(std::make_unique<TLane>(FDir.path(), passwords));
        lanes.push_back(std::make_unique<TLane>(FDir.path(), rights));
    }
    for (auto &lane : lanes)
        lane->StartNext();
    // The daemon is asked to stop as soon as it listens; each stop writes its options, and then
    // it starts again.
    bool daemonsDone = false;
    int stopped = 0;
    std::unique_ptr<QProcess> running;
    // The lambda queues itself again by reference, which a std::function variable allows and an
    // auto one would not.
    std::function<void()> startDaemon = [&] {
        if (stopped == Restarts) {
            daemonsDone = true;
            return;
        }
        running = std::make_unique<QProcess>();
        QObject::connect(running.get(), &QProcess::readyReadStandardError, [&] {
            if (running->readAllStandardError().contains("listening on port"))
                running->terminate();
        });
        QObject::connect(running.get(), &QProcess::finished, [&](int code) {
            EXPECT_EQ(code, 0) << "daemon run " << stopped;
            // Counted before the next start is queued: after the eighth end the queued call finds
            // stopped equal to Restarts and ends the series.
            ++stopped;
            QMetaObject::invokeMethod(running.get(), startDaemon, Qt::QueuedConnection);
        });
        // The port given here must not replace the stored Port=21, which the last check of this
        // test looks for.
        running->start(ORVEL_FTPD, {"--settings-folder", FDir.path(), "--port", "0"});
    };
    startDaemon();

    // This wait delivers the signals and queued starts that drive the lanes and the daemon; all of
    // them share one TimeoutMs.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (auto const &lane : lanes) {
                if (!lane->Done())
                    return false;
            }
            return daemonsDone;
        },
        TimeoutMs));
    for (auto const &lane : lanes)
        EXPECT_TRUE(lane->Failures.isEmpty()) << lane->Failures.join('\n').toStdString();

    // Every writer's last change stands.
    for (int user = 0; user < Users; ++user) {
        const QByteArray name = "u" + QByteArray::number(user);
        EXPECT_TRUE(store.CheckPassword(name, Password(user, Rounds))) << name.toStdString();
        EXPECT_EQ(store.ReadPermission(name, "Write"), Rounds % 2) << name.toStdString();
        EXPECT_EQ(store.ReadPermission(name, "Delete"), Rounds % 3 == 0 ? 1 : 0)
            << name.toStdString();
    }
    // StopAnimate was not in the file at first, so finding it shows that the daemon's own write
    // got through and no lane undid it.
    EXPECT_EQ(TIniFile(Path()).ReadString("FtpServer", "StopAnimate", "<missing>"), "0");
    EXPECT_EQ(TIniFile(Path()).ReadString("FtpServer", "Port", "<missing>"), "21");
}

TEST_F(SettingsWritersTest, AKillAtAnyMomentLeavesTheOldAccountOrTheNewOneWhole)
{
    constexpr int Rounds = 25;
    WriteFile("[FtpServer]\nPort=21\n");
    TUserStore store(Path());
    // "p-1" is what before holds in round 0, where round - 1 is -1.
    store.SaveUser("base", "C:\\", false, false, false, "p-1");
    for (int round = 0; round < Rounds; ++round) {
        const QByteArray name = "k" + QByteArray::number(round);
        int delayMs = 0;
        ASSERT_NO_FATAL_FAILURE(
            KillAtRandom({"add", name, "--write", "--mkdir"}, "secret\n", delayMs));
        SCOPED_TRACE("round " + std::to_string(round) + ", add killed after " +
                     std::to_string(delayMs) + " ms");
        // A missing section is fine too: the kill came before the new file took the old one's
        // place.
        if (const auto section = TIniFile(Path()).ReadSectionValues(name)) {
            // Whole: every key, and the password works.
            EXPECT_EQ(TIniFile(Path()).ReadSection(name),
                      (QList<QByteArray>{"PasswordDigest", "HomeDir", "Write", "Delete", "MkDir"}));
            EXPECT_TRUE(store.CheckPassword(name, "secret"));
            EXPECT_EQ(section->Value("Write").value_or(""), "1");
            EXPECT_EQ(section->Value("MkDir").value_or(""), "1");
        }

        // A password change is the old password or the new one, never none.
        const QByteArray before = "p" + QByteArray::number(round - 1);
        const QByteArray after = "p" + QByteArray::number(round);
        // A passwd killed early leaves the older password, so the account is first brought up to
        // before. If round 4 ends with "p3" still stored, round 5 sets "p4" here and then tries
        // "p5".
        if (!store.CheckPassword("base", before)) {
            store.SetPassword("base", before);
        }
        // The trace text above was built with the delay of the add, so the delay of this second
        // kill is printed with the check itself.
        ASSERT_NO_FATAL_FAILURE(KillAtRandom({"passwd", "base"}, after + "\n", delayMs));
        EXPECT_TRUE(store.CheckPassword("base", before) || store.CheckPassword("base", after))
            << "passwd killed after " << delayMs << " ms";

        // Earlier accounts are untouched, whatever this round did.
        for (int earlier = 0; earlier < round; ++earlier) {
            // An earlier add may have been killed before it stored anything, so the account is
            // checked only if it exists.
            const QByteArray other = "k" + QByteArray::number(earlier);
            if (store.UserExists(other)) {
                EXPECT_TRUE(store.CheckPassword(other, "secret")) << other.toStdString();
            }
        }
    }
    EXPECT_EQ(TIniFile(Path()).ReadString("FtpServer", "Port", "<missing>"), "21");
}

TEST_F(SettingsWritersTest, AccountCommandsRefuseWhatTheStoreRefuses)
{
    WriteFile("[FtpServer]\nPort=21\nDriveC=" + QFile::encodeName(FDir.path()) + "\n");
    // The set and passwd rows need bob. The rows run in order on one file, so the checks after the
    // loop see the last accepted values.
    ASSERT_EQ(RunUser({"add", "bob"}, "pw\n").Code, 0);
    struct
    {
        QStringList arguments;
        QByteArray input;
        const char *error; // nullptr: accepted
    } const cases[] = {
        {{"add", "myftpserver"}, "pw\n", nullptr},
        {{"add", "FTPSERVER"},
         "pw\n",
         "orvel-ftpd: 'FTPSERVER' cannot be a user name: it is the name of the server's own "
         "section\n"},
        {{"add", "eve", "--home", ".."},
         "pw\n",
         "orvel-ftpd: '..' cannot be a home directory: it holds \".\" or \"..\" or an empty "
         "name between separators\n"},
        {{"add", "eve", "--home", "/nowhere/x"}, "pw\n", "no drive folder"},
        {{"add", "eve", "--home", "Q:\\x"}, "pw\n", "drive Q: lies under no drive folder"},
        {{"set", "bob", "--home", "C:\\a\\..\\b"}, {}, "cannot be a home directory"},
        {{"set", "bob", "--home", "C:\\srv\\bob"}, {}, nullptr},
        {{"passwd", "bob"}, "\n", "orvel-ftpd: the password is empty; nothing changed\n"},
        {{"passwd", "bob"}, " pw\n", "starts or ends with a blank"},
        {{"passwd", "bob"}, "new\n", nullptr},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        auto const outcome = RunUser(c.arguments, c.input);
        // A run that timed out has code -1 and fails here whether the row expects acceptance or
        // refusal.
        EXPECT_EQ(outcome.Code, c.error ? 1 : 0);
        if (c.error) {
            EXPECT_TRUE(outcome.Errors.contains(c.error)) << outcome.Errors.toStdString();
        }
    }
    TUserStore store(Path());
    EXPECT_TRUE(store.CheckPassword("bob", "new"));
    EXPECT_EQ(store.LoadUser("bob")->HomeDir, "C:\\srv\\bob");
    EXPECT_FALSE(store.UserExists("eve"));
}

TEST_F(SettingsWritersTest, TheSettingsFileIsMadeForItsOwnerOnlyAndKeepsItsMode)
{
    // The account commands create it.
    ASSERT_EQ(RunUser({"add", "bob"}, "pw\n").Code, 0);
    EXPECT_EQ(FileMode(), 0600u);
    // A change replaces the file by a new one, so its mode survives only if it is carried over;
    // 0640 differs from the 0600 a newly made file gets.
    ASSERT_EQ(chmod(QFile::encodeName(Path()).constData(), 0640), 0);
    ASSERT_EQ(RunUser({"passwd", "bob"}, "new\n").Code, 0);
    EXPECT_EQ(FileMode(), 0640u);

    // The daemon creates it at start-up, when it stores the port; with no drive map it makes
    // "/Temp" too.
    const TRootTempGuard rootTemp;
    ASSERT_TRUE(QFile::remove(Path()));
    QProcess daemon;
    daemon.start(ORVEL_FTPD, {"--settings-folder", FDir.path(), "--port", "0"});
    // Collected over several reads, because the message may arrive in pieces.
    QByteArray said;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            said += daemon.readAllStandardError();
            return said.contains("listening");
        },
        TimeoutMs));
    daemon.terminate();
    // Waiting for the end makes the mode check cover what the daemon writes while stopping as
    // well.
    ASSERT_TRUE(daemon.waitForFinished(TimeoutMs));
    EXPECT_EQ(FileMode(), 0600u);
}

} // namespace
