/*
 * Lowers the soft limit on open files to half the hard one, checks that RaiseOpenFileLimit lifts
 * it back without moving the hard limit, and then restores the limits found at the start.
 */
#include "ResourceLimits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

TEST(ResourceLimitsTest, SoftOpenFileLimitIsRaisedToTheHardOne)
{
    rlimit before = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = before.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_TRUE(RaiseOpenFileLimit());
    rlimit after = {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

} // namespace
