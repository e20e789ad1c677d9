/*
 * Renders times as fixed-width UTC digits. FileUtcStr takes a file's last-write time, gets the
 * whole seconds from UtcTimeText and adds the milliseconds itself.
 */
#include "FtpSrvT.h"

#include <stdexcept>

QByteArray PaddedNumber(qint64 value, int width, char fill)
{
    return QByteArray::number(value).rightJustified(width, fill);
}

QByteArray UtcTimeText(const QDateTime &time)
{
    // Conversion comes before the split because the shift to UTC can also change the day, month or
    // year.
    const QDateTime utc = time.toUTC();
    const QDate date = utc.date();
    const QTime clock = utc.time();
    return PaddedNumber(date.year(), 4) + PaddedNumber(date.month(), 2) +
           PaddedNumber(date.day(), 2) + PaddedNumber(clock.hour(), 2) +
           PaddedNumber(clock.minute(), 2) + PaddedNumber(clock.second(), 2);
}

QByteArray FileUtcStr(const TFileSystem &fileSystem, const QByteArray &fileName)
{
    QByteArray name = fileName;
    // A closing separator names the directory itself, which has no file time.
    if (name.endsWith('/') || name.endsWith('\\'))
        name += '.';
    const std::optional<QDateTime> written = fileSystem.LastWriteTime(name);
    if (!written)
        throw std::runtime_error("Invalid argument to date encode");
    // Three digits keep 7 ms as .007; unpadded, .7 would read as 700 ms.
    return UtcTimeText(*written) + '.' + PaddedNumber(written->toUTC().time().msec(), 3);
}
