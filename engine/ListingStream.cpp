/*
 * Streams a directory listing without building it whole. A read that finds too few unread bytes in
 * FMade has Produce format more entries; bytes written meanwhile wait in FAppended until the
 * search runs out.
 */
#include "ListingStream.h"

#include <algorithm>
#include <cstring>
#include <utility>

TListingStream::TListingStream(TDirectorySearch search, TFormatter format)
    : FSearch(std::move(search))
    , FFormat(std::move(format))
{
    // Unbuffered: QIODevice would otherwise copy each chunk once more through its own buffer.
    open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

bool TListingStream::atEnd() const
{
    // The search counts as done only after Next returns nothing, so this can be false and the
    // following read still give 0 bytes.
    return FSearchDone && FMadeAt == FMade.size() && FAppended.isEmpty();
}

qint64 TListingStream::bytesAvailable() const
{
    return FMade.size() - FMadeAt + QIODevice::bytesAvailable();
}

void TListingStream::Produce(qint64 wanted)
{
    // Dropping the read bytes first makes FMade.size() the unread count that the loop compares
    // with wanted.
    if (FMadeAt > 0) {
        FMade.remove(0, FMadeAt);
        FMadeAt = 0;
    }
    while (!FSearchDone && FMade.size() < wanted) {
        if (const std::optional<TSearchRec> entry = FSearch.Next()) {
            FFormat(*entry, FMade);
            continue;
        }
        FSearchDone = true;
        FMade += FAppended;
        FAppended = QByteArray();
    }
}

qint64 TListingStream::readData(char *data, qint64 maxSize)
{
    maxSize = std::min(maxSize, MaxReadSize);
    if (FMade.size() - FMadeAt < maxSize)
        Produce(maxSize);
    const qint64 count = std::min<qint64>(maxSize, FMade.size() - FMadeAt);
    if (count > 0)
        std::memcpy(data, FMade.constData() + FMadeAt, size_t(count));
    FMadeAt += count;
    return count;
}

// FAppended is not drained again after the search ends, so later bytes go straight to FMade.
qint64 TListingStream::writeData(const char *data, qint64 size)
{
    (FSearchDone ? FMade : FAppended).append(data, size);
    return size;
}
