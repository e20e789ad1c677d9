#include "LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets the process's zone for one test and puts the earlier one back.
class ZoneScope
{
public:
    explicit ZoneScope(const char *zone)
    {
        if (const char *earlier = std::getenv("TZ"))
            FEarlier = earlier;
        ::setenv("TZ", zone, 1);
        RefreshLocalZone();
    }
    ~ZoneScope()
    {
        if (FEarlier)
            ::setenv("TZ", FEarlier->c_str(), 1);
        else
            ::unsetenv("TZ");
        RefreshLocalZone();
    }

private:
    std::optional<std::string> FEarlier;
};

} // namespace

TEST(LocalTimeTest, AgreesWithQtAcrossDaylightSavingChanges)
{
    // A rule written out, so no zone database is needed: the US Eastern rules since 2007.
    const ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    const QDateTime instants[] = {
        QDateTime(QDate(2021, 3, 14), QTime(6, 59), Qt::UTC), // 01:59 EST, just before
        QDateTime(QDate(2021, 3, 14), QTime(7, 0), Qt::UTC),  // 03:00 EDT, just after
        QDateTime(QDate(2021, 11, 7), QTime(5, 30), Qt::UTC), // 01:30 EDT, the first time
        QDateTime(QDate(2021, 11, 7), QTime(6, 30), Qt::UTC), // 01:30 EST, the second time
        QDateTime(QDate(2022, 1, 1), QTime(4, 59), Qt::UTC),  // still the old year locally
        QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC),
        QDateTime(QDate(2106, 2, 7), QTime(6, 28), Qt::UTC), // past 32-bit seconds
    };
    for (const QDateTime &utc : instants) {
        const QDateTime expected = utc.toLocalTime();
        const TLocalTime local = LocalTimeOf(utc);
        EXPECT_EQ(
            QDateTime(QDate(local.Year, local.Month, local.Day), QTime(local.Hour, local.Minute)),
            QDateTime(expected.date(), QTime(expected.time().hour(), expected.time().minute())))
            << utc.toString(Qt::ISODate).toStdString();
    }
}

TEST(LocalTimeTest, TakesUpAChangedZoneWhenRefreshed)
{
    const QDateTime noon(QDate(2021, 6, 1), QTime(12, 0), Qt::UTC);
    {
        const ZoneScope zone("UTC0");
        EXPECT_EQ(LocalTimeOf(noon).Hour, 12);
    }
    const ZoneScope zone("JST-9");
    EXPECT_EQ(LocalTimeOf(noon).Hour, 21);
}
