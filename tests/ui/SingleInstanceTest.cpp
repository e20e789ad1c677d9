/*
 * Checks the name rule by a direct call, and the meeting of two starts with real processes of a
 * helper program. The processes talk to the test through their standard output, so the order of
 * starts and waits is what makes the result certain.
 */
#include "SingleInstance.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace {

TEST(SingleInstance, TheNameIsTheProgramFileInUpperCase)
{
    EXPECT_EQ(TSingleInstance::NameForProgram("/usr/local/bin/orvel-ftpserver"), "ORVEL-FTPSERVER");
}

TEST(SingleInstance, ASecondStartAsksTheFirstToShowAndEnds)
{
    QProcess first;
    first.start(ORVEL_SINGLE_INSTANCE_HELPER, QStringList());
    // The first line must have arrived before the second process starts, or the two could race for
    // being first.
    ASSERT_TRUE(first.waitForReadyRead(10000));
    EXPECT_EQ(first.readLine().trimmed(), "first");

    QProcess second;
    second.start(ORVEL_SINGLE_INSTANCE_HELPER, QStringList());
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(second.readAllStandardOutput().trimmed(), "second");

    // The line "first" was already consumed by readLine(), so only what was printed after the
    // second start is left.
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(first.readAllStandardOutput().trimmed(), "shown");

    // With the first gone, the next start is a first one again.
    QProcess third;
    third.start(ORVEL_SINGLE_INSTANCE_HELPER, QStringList());
    ASSERT_TRUE(third.waitForReadyRead(10000));
    EXPECT_EQ(third.readLine().trimmed(), "first");
    // No further start comes to this one, so it is ended by force.
    third.kill();
    third.waitForFinished(5000);
}

} // namespace
