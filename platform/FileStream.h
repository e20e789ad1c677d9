#pragma once

#include <QIODevice>

// A stream over one open file descriptor of a regular file, which it owns. Reads and writes
// go to the file at the stream's position with pread/pwrite and nothing is buffered, so a
// write that fails (a full disk) fails the call that made it, and neither opening nor seeking
// costs a system call.
class TFileStream : public QIODevice
{
public:
    // fd: open with flags whose access mode matches mode (ReadOnly, WriteOnly or ReadWrite).
    TFileStream(int fd, OpenMode mode);
    ~TFileStream() override;

    int Handle() const { return FFd; }

    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;
    qint64 size() const override;
    bool atEnd() const override;
    void close() override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    int FFd = -1;
    qint64 FOffset = 0;
};
