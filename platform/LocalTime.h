#pragma once

#include <QDateTime>

// The wall-clock reading of an instant in the system's time zone.
struct TLocalTime
{
    int Year = 0;
    int Month = 0; // 1 to 12
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
};

// Takes up a change of the system's time zone. Qt's own conversion does this for every time it
// converts, at the cost of a look at the zone file each; a listing converts one time per entry,
// so it takes up the zone once and converts every entry with the zone it took.
void RefreshLocalZone();

// UTC to local time in the zone last taken up. Times outside what the system's calendar
// functions cover go through Qt.
TLocalTime LocalTimeOf(const QDateTime &utc);
