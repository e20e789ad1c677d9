/*
 * Converts through the C library, whose localtime_r uses the zone tzset last loaded, and leaves to
 * Qt what that cannot convert.
 */
#include "LocalTime.h"

#include <ctime>

void RefreshLocalZone()
{
    ::tzset();
}

TLocalTime LocalTimeOf(const QDateTime &utc)
{
    const qint64 seconds = utc.toSecsSinceEpoch();
    const time_t when = time_t(seconds);
    tm parts{};
    // A time_t too narrow for the seconds changes the value, fails this comparison and falls
    // through to Qt.
    if (qint64(when) == seconds && ::localtime_r(&when, &parts))
        return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min};
    const QDateTime local = utc.toLocalTime();
    return {local.date().year(), local.date().month(), local.date().day(), local.time().hour(),
            local.time().minute()};
}
