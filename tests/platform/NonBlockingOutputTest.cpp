#include "NonBlockingOutput.h"
#include "AsyncSocketWatch.h"
#include "SignalWatcher.h"

#include <QCoreApplication>
#include <QTemporaryFile>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Distinct lines whose lengths vary past the pipe's atomic size, so writes are also cut
// mid-line and a lost, doubled or reordered piece shows.
QByteArray Line(int number, int length)
{
    QByteArray line = "line " + QByteArray::number(number) + " ";
    while (line.size() < length)
        line += char('a' + (line.size() * 7 + number) % 26);
    return line + '\n';
}

enum class TChannel { Pipe, Socket };

// The reading end of a small pipe or socket pair; the writing end goes to the output under test.
class NonBlockingOutputTest : public ::testing::TestWithParam<TChannel>
{
protected:
    void SetUp() override
    {
        // A reader that has gone must cost a write error, not the test program.
        IgnoreFileSizeAndPipeSignals();
        if (GetParam() == TChannel::Pipe) {
            ASSERT_EQ(::pipe2(FFds, O_CLOEXEC), 0);
            // The smallest pipe the system allows, so a few lines fill it.
            ASSERT_GT(::fcntl(FFds[1], F_SETPIPE_SZ, 4096), 0);
        } else {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, FFds), 0);
            const int size = 4096;
            ::setsockopt(FFds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(FFds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    void TearDown() override
    {
        CloseReader();
        CloseWriter();
    }
    int Writer() const { return FFds[1]; }
    void CloseReader() { CloseFd(FFds[0]); }
    void CloseWriter() { CloseFd(FFds[1]); }
    static void CloseFd(int &fd)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Everything the reader can take now, without waiting.
    QByteArray ReadAvailable()
    {
        QByteArray got;
        char buffer[65536];
        pollfd ready = {FFds[0], POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
            const ssize_t count = ::read(FFds[0], buffer, sizeof buffer);
            if (count <= 0)
                break;
            got.append(buffer, count);
        }
        return got;
    }
    // Reads while the event loop runs until the bytes so far end with `last`.
    [[nodiscard]] bool ReadUntilEnd(QByteArray &got, const QByteArray &last)
    {
        return QTest::qWaitFor(
            [&] {
                got += ReadAvailable();
                return got.endsWith(last);
            },
            10000);
    }
    // A reader on its own thread that takes everything until the writing ends close.
    std::thread ReadToEndInBackground(QByteArray &got)
    {
        return std::thread([fd = FFds[0], &got] {
            char buffer[65536];
            ssize_t count = 0;
            while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
                got.append(buffer, count);
        });
    }

    int FFds[2] = {-1, -1};
};

TEST_P(NonBlockingOutputTest, FullQueueDropsWholeLinesAndSaysHowManyOnceDrained)
{
    TNonBlockingOutput output(Writer(), 16 * 1024);
    // SECURITY: the non-blocking flag stays off the shared descriptor, so the terminal the
    // daemon shares with a shell never turns non-blocking under that shell.
    EXPECT_EQ(::fcntl(Writer(), F_GETFL) & O_NONBLOCK, 0);
    const int written = 1000;
    QByteArray sent;
    for (int i = 0; i < written; ++i) {
        // Nobody reads yet: every call must return at once.
        output.WriteLine(Line(i, 100));
        sent += Line(i, 100);
    }
    EXPECT_LE(output.QueuedBytes(), 16 * 1024);

    // Part of the queue moves on; a line now would find room, but must not land after a gap
    // that the notice has not marked yet.
    QByteArray got = ReadAvailable();
    QCoreApplication::processEvents();
    ASSERT_GT(output.QueuedBytes(), 0);
    output.WriteLine("while draining\n");
    const QByteArray noticeEnd = " dropped: standard output was not read\n";
    ASSERT_TRUE(ReadUntilEnd(got, noticeEnd)) << got.right(200).data();
    output.WriteLine("after the gap\n");
    ASSERT_TRUE(ReadUntilEnd(got, "after the gap\n")) << got.right(200).data();

    const qsizetype gap = got.indexOf("! ");
    ASSERT_GT(gap, 0);
    const QByteArray kept = got.left(gap);
    ASSERT_TRUE(sent.startsWith(kept)) << "the lines before the gap are not the first ones sent";
    ASSERT_TRUE(kept.endsWith('\n')) << "a line was cut at the gap";
    const int keptLines = int(kept.count('\n'));
    EXPECT_LT(keptLines, written);
    // The line written while draining is among the dropped.
    EXPECT_EQ(got.mid(gap).toStdString(),
              (TNonBlockingOutput::DropNotice(written + 1 - keptLines) + "after the gap\n")
                  .toStdString());
}

TEST_P(NonBlockingOutputTest, ReaderThatKeepsUpGetsEveryLineInOrder)
{
    QByteArray got;
    QByteArray sent;
    std::thread reader = ReadToEndInBackground(got);
    {
        const qsizetype bound = 64 * 1024;
        TNonBlockingOutput output(Writer(), bound);
        for (int i = 0; i < 1000; ++i) {
            const QByteArray line = Line(i, 1 + (i * 7919) % 9000);
            output.WriteLine(line);
            sent += line;
            // A reader that keeps up: the queue never nears its bound.
            const bool keptUp =
                output.QueuedBytes() <= bound / 2 ||
                QTest::qWaitFor([&] { return output.QueuedBytes() <= bound / 4; }, 10000);
            if (!keptUp) {
                ADD_FAILURE() << "the queue did not drain to a reader that reads";
                break;
            }
        }
        EXPECT_TRUE(output.Flush(10000));
    }
    CloseWriter();
    reader.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), sent.begin()).first -
                                    got.begin();
}

TEST_P(NonBlockingOutputTest, FlushGivesUpWithoutAReaderAndDeliversEverythingWithOne)
{
    QByteArray got;
    QByteArray sent;
    std::thread reader;
    {
        TNonBlockingOutput output(Writer(), 16 * 1024);
        for (int i = 0; i < 500; ++i) {
            output.WriteLine(Line(i, 100));
            sent += Line(i, 100);
        }
        ASSERT_GT(output.QueuedBytes(), 0);
        EXPECT_FALSE(output.Flush(50));

        reader = ReadToEndInBackground(got);
        EXPECT_TRUE(output.Flush(10000));
        EXPECT_EQ(output.QueuedBytes(), 0);
    }
    CloseWriter();
    reader.join();
    // The notice is part of what a flush delivers.
    const qsizetype gap = got.indexOf("! ");
    ASSERT_GT(gap, 0);
    ASSERT_TRUE(sent.startsWith(got.left(gap)));
    EXPECT_EQ(got.mid(gap).toStdString(),
              TNonBlockingOutput::DropNotice(500 - got.left(gap).count('\n')).toStdString());
}

TEST_P(NonBlockingOutputTest, ReaderThatHasGoneCostsNothing)
{
    TNonBlockingOutput output(Writer());
    output.WriteLine("seen\n");
    QByteArray got;
    ASSERT_TRUE(ReadUntilEnd(got, "seen\n"));
    CloseReader();
    for (int i = 0; i < 100; ++i)
        output.WriteLine(Line(i, 1000));
    EXPECT_EQ(output.QueuedBytes(), 0);
    EXPECT_FALSE(output.Flush(1000));
}

// Lines leave together a moment after they were made, in order, and never while the socket
// notifications that made them are still being handled.
TEST_P(NonBlockingOutputTest, LinesLeaveTogetherOnceTheirMomentIsOver)
{
    TNonBlockingOutput output(Writer());
    output.WriteLine("one\n");
    output.WriteLine("two\n");
    EXPECT_EQ(ReadAvailable().toStdString(), "");
    QByteArray first;
    EXPECT_TRUE(ReadUntilEnd(first, "two\n"));
    EXPECT_EQ(first.toStdString(), "one\ntwo\n");

    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    QByteArray sent;
    QByteArray seenDuring = "not called";
    int notifications = 0;
    TSocketWatch watch(
        nullptr,
        [&] {
            char byte = 0;
            while (::read(pair[0], &byte, 1) == 1) {
                for (int i = 0; i < 3; ++i) {
                    const QByteArray line = Line(notifications * 3 + i, 40);
                    output.WriteLine(line);
                    sent += line;
                }
                ++notifications;
            }
            seenDuring = ReadAvailable();
        },
        [] {});
    watch.SetHandle(pair[0]);
    watch.SetRead(true);
    ASSERT_EQ(::write(pair[1], "abcd", 4), 4);
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifications == 4; }, 10000));
    QByteArray got;
    EXPECT_TRUE(ReadUntilEnd(got, sent.right(10)));
    EXPECT_TRUE(seenDuring.isEmpty()) << seenDuring.toStdString();
    EXPECT_EQ(got.toStdString(), sent.toStdString());
    watch.SetHandle(INVALID_SOCKET);
    ::close(pair[0]);
    ::close(pair[1]);
}

INSTANTIATE_TEST_SUITE_P(Channels, NonBlockingOutputTest,
                         ::testing::Values(TChannel::Pipe, TChannel::Socket), [](const auto &info) {
                             return info.param == TChannel::Pipe ? "Pipe" : "Socket";
                         });

TEST(NonBlockingOutputFileTest, FileOutputWritesAtTheSharedOffset)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const int fd = ::open(file.fileName().toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "first\n", 6), 6);
    {
        TNonBlockingOutput output(fd);
        output.WriteLine("second\n");
        ASSERT_EQ(::write(fd, "third\n", 6), 6);
        output.WriteLine("fourth\n");
    }
    ::close(fd);
    EXPECT_EQ(file.readAll().toStdString(), "first\nsecond\nthird\nfourth\n");
}

} // namespace
