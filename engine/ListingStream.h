#pragma once

#include "FileSystem.h"

#include <QByteArray>
#include <QIODevice>

#include <functional>

// A directory listing made as it is read: a read takes entries from the search only until it has
// the bytes it asked for, so a listing of any size holds about one read's worth of lines. Bytes
// written to it, such as entries a host adds, follow the directory's lines.
class TListingStream : public QIODevice
{
public:
    // Appends the line of one entry to the lines made so far, or nothing to leave it out.
    using TFormatter = std::function<void(const TSearchRec &, QByteArray &lines)>;

    TListingStream(TDirectorySearch search, TFormatter format);

    // The most one read gives. Each line costs a look at the directory entry, so a listing's
    // chunk is made smaller than a file's: the socket hands over several chunks in one turn of
    // the event loop, and with this size those turns stay short for every other client.
    static constexpr qint64 MaxReadSize = 16 * 1024;

    bool isSequential() const override { return true; }
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    // Makes lines until at least wanted bytes wait or the search is done.
    void Produce(qint64 wanted);

    TDirectorySearch FSearch;
    TFormatter FFormat;
    bool FSearchDone = false;
    QByteArray FMade; // lines made and not yet read, from FMadeAt on
    qsizetype FMadeAt = 0;
    QByteArray FAppended; // written while the directory is still being read
};
