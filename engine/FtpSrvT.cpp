#include "FtpSrvT.h"

#include <stdexcept>

namespace {

QByteArray Padded(int value, int width)
{
    return QByteArray::number(value).rightJustified(width, '0');
}

} // namespace

QByteArray FileUtcStr(const TFileSystem &fileSystem, const QByteArray &fileName)
{
    QByteArray name = fileName;
    // A closing separator names the directory itself, which has no file time.
    if (name.endsWith('/') || name.endsWith('\\'))
        name += '.';
    const std::optional<QDateTime> written = fileSystem.LastWriteTime(name);
    if (!written)
        throw std::runtime_error("Invalid argument to date encode");
    const QDateTime utc = written->toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    return Padded(date.year(), 4) + Padded(date.month(), 2) + Padded(date.day(), 2) +
           Padded(time.hour(), 2) + Padded(time.minute(), 2) + Padded(time.second(), 2) + '.' +
           Padded(time.msec(), 3);
}
