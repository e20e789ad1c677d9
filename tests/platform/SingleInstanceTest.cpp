#include "SingleInstance.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Starts copies of the helper program with a runtime folder of their own, so the test never
// meets the user's running instance nor leaves a socket behind.
class SingleInstanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Runtime.isValid());
        QFile::setPermissions(Runtime.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void Start(QProcess &process) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_RUNTIME_DIR", Runtime.path());
        process.setProcessEnvironment(environment);
        process.start(ORVEL_SINGLE_INSTANCE_HELPER, QStringList());
    }

    QTemporaryDir Runtime;
};

TEST(SingleInstance, TheNameIsTheProgramFileInUpperCase)
{
    EXPECT_EQ(TSingleInstance::NameForProgram("/usr/local/bin/orvel-ftpserver"), "ORVEL-FTPSERVER");
}

TEST_F(SingleInstanceTest, ASecondStartAsksTheFirstToShowAndEnds)
{
    QProcess first;
    Start(first);
    ASSERT_TRUE(first.waitForReadyRead(10000));
    EXPECT_EQ(first.readLine().trimmed(), "first");

    QProcess second;
    Start(second);
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");

    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "shown");

    // With the first gone, the next start is a first one again.
    QProcess third;
    Start(third);
    ASSERT_TRUE(third.waitForReadyRead(10000));
    EXPECT_EQ(third.readLine().trimmed(), "first");
    third.kill();
    third.waitForFinished(5000);
}

} // namespace
