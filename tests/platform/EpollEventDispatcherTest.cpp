#include "EpollEventDispatcher.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs body on a thread of its own whose loop is the dispatcher under test, and waits for it.
// body gets that thread's event loop, ends it with exit(), and has a few seconds to do so.
void RunOnDispatcher(const std::function<void(QEventLoop &loop)> &body)
{
    bool timedOut = false;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QEventLoop loop;
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [&] {
            timedOut = true;
            loop.exit(1);
        });
        guard.start(5000);
        body(loop);
        loop.exec();
    }));
    thread->setEventDispatcher(new TEpollEventDispatcher);
    thread->start();
    ASSERT_TRUE(thread->wait(10000));
    EXPECT_FALSE(timedOut) << "the loop never ended";
}

TEST(EpollEventDispatcherTest, TimersFireInTheirOrderAndStopWhenTold)
{
    QStringList fired;
    int repeats = 0;
    int zeroRuns = 0;
    int remainingAtStart = -2;
    qint64 lateMs = 0;
    RunOnDispatcher([&](QEventLoop &loop) {
        auto *owner = new QObject(&loop);
        QTimer::singleShot(40, owner, [&] { fired << "40"; });
        QTimer::singleShot(10, owner, [&] { fired << "10"; });
        auto *repeating = new QTimer(owner);
        repeating->setInterval(5);
        QObject::connect(repeating, &QTimer::timeout, [&, repeating] {
            if (++repeats == 3)
                repeating->stop();
        });
        repeating->start();
        // An interval of 0 runs once a turn and never keeps a turn from ending.
        auto *zero = new QTimer(owner);
        zero->setInterval(0);
        QObject::connect(zero, &QTimer::timeout, [&, zero] {
            if (++zeroRuns == 50)
                zero->stop();
        });
        zero->start();
        auto *last = new QTimer(owner);
        last->setSingleShot(true);
        last->setInterval(80);
        QObject::connect(last, &QTimer::timeout, [&] {
            fired << "80";
            loop.exit(0);
        });
        auto *clock = new QElapsedTimer;
        clock->start();
        QObject::connect(last, &QTimer::timeout, [&, clock] {
            lateMs = clock->elapsed() - 80;
            delete clock;
        });
        last->start();
        remainingAtStart = last->remainingTime();
    });
    EXPECT_EQ(fired, QStringList({"10", "40", "80"}));
    EXPECT_EQ(repeats, 3);
    EXPECT_EQ(zeroRuns, 50);
    EXPECT_GT(remainingAtStart, 70);
    EXPECT_LE(remainingAtStart, 80);
    EXPECT_GE(lateMs, 0) << "a timer fired before it was due";
}

TEST(EpollEventDispatcherTest, NotifiersAreLevelTriggeredAndGoneOnesAreNotCalled)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    int readCalls = 0;
    int writeCalls = 0;
    QByteArray received;
    RunOnDispatcher([&](QEventLoop &loop) {
        auto *read = new QSocketNotifier(fds[0], QSocketNotifier::Read, &loop);
        QPointer<QSocketNotifier> write =
            new QSocketNotifier(fds[0], QSocketNotifier::Write, &loop);
        // Readable and writable in the same turn: the read handler takes the write notifier
        // away, which must then not be called with a dangling pointer.
        QObject::connect(write, &QSocketNotifier::activated, [&] { ++writeCalls; });
        QObject::connect(read, &QSocketNotifier::activated, [&, read, write] {
            ++readCalls;
            delete write.data();
            // Left unread twice, the bytes are reported again each turn.
            if (readCalls < 3)
                return;
            char buffer[16];
            const ssize_t count = ::read(fds[0], buffer, sizeof buffer);
            received.append(buffer, int(count));
            read->setEnabled(false);
            QTimer::singleShot(20, &loop, [&] { loop.exit(0); });
        });
        ASSERT_EQ(::write(fds[1], "ping", 4), 4);
    });
    EXPECT_EQ(readCalls, 3);
    EXPECT_EQ(writeCalls, 0) << "the write notifier ran after it was deleted";
    EXPECT_EQ(received, "ping");
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(EpollEventDispatcherTest, EventsPostedFromAnotherThreadWakeTheLoop)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    bool posted = false;
    bool deleted = false;
    int fileReady = 0;
    std::thread poster;
    RunOnDispatcher([&](QEventLoop &loop) {
        auto *target = new QObject(&loop);
        QObject::connect(target, &QObject::destroyed, [&] {
            deleted = true;
            loop.exit(0);
        });
        // A regular file cannot join an epoll set; it counts as always ready, as poll has it.
        auto *always = new QSocketNotifier(int(file.handle()), QSocketNotifier::Write, &loop);
        QObject::connect(always, &QSocketNotifier::activated, [&, always] {
            ++fileReady;
            always->setEnabled(false);
        });
        // The loop has nothing due for seconds, so only the wake-up can end its wait.
        poster = std::thread([target, &posted] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            QMetaObject::invokeMethod(
                target,
                [target, &posted] {
                    posted = true;
                    target->deleteLater();
                },
                Qt::QueuedConnection);
        });
    });
    poster.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(fileReady, 1);
}

TEST(EpollEventDispatcherTest, NoWakeUpIsLostUnderPostsFromSeveralThreads)
{
    // Wake-ups that race the loop's own reading of them, in bursts that let it fall asleep in
    // between: one lost leaves the loop asleep with posts waiting, and nothing else here would
    // wake it before the guard.
    constexpr int Threads = 8;
    constexpr int PostsEach = 20000;
    std::atomic<int> handled{0};
    std::vector<std::thread> posters;
    QObject *target = nullptr;
    RunOnDispatcher([&](QEventLoop &loop) {
        target = new QObject;
        for (int t = 0; t < Threads; ++t) {
            posters.emplace_back([&, target] {
                for (int i = 0; i < PostsEach; ++i) {
                    QMetaObject::invokeMethod(
                        target,
                        [&] {
                            if (++handled == Threads * PostsEach)
                                loop.exit(0);
                        },
                        Qt::QueuedConnection);
                    if (i % 16 == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            });
        }
    });
    for (std::thread &poster : posters)
        poster.join();
    delete target;
    EXPECT_EQ(handled.load(), Threads * PostsEach);
}

} // namespace
