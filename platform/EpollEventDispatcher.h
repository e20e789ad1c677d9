#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <memory>

// The event loop of a thread with no windows, over one epoll set: a turn is one wait for every
// descriptor and timer at once, then the ready notifiers and the due timers, then the posted
// events. It does the work of Qt's own loop for a server that spends most of its turns on one
// ready socket, without its sources, locks and poll list rebuilt at every turn. Notifiers are
// level-triggered and timers fire to the millisecond, as with Qt's own.
class TEpollEventDispatcher : public QAbstractEventDispatcher
{
public:
    explicit TEpollEventDispatcher(QObject *parent = nullptr);
    ~TEpollEventDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                       QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct TState;

    std::unique_ptr<TState> FState;
    std::atomic<bool> FWakeUpDue{false};
    std::atomic<bool> FInterrupted{false};
};
