#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <functional>
#include <memory>

struct epoll_event;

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

    // The socket layer's own entries: added to the loop's set (EpollDescriptor) with DirectTag
    // in their data, and handed to the handler together, once a turn, before the notifiers;
    // one wait then serves them all.
    static constexpr quint64 DirectTag = quint64(1) << 63;
    using TDirectHandler = std::function<void(const epoll_event *events, int count)>;
    int EpollDescriptor() const;
    void SetDirectHandler(TDirectHandler handler);

private:
    struct TState;

    std::unique_ptr<TState> FState;
    std::atomic<bool> FWakeUpDue{false};
    std::atomic<bool> FInterrupted{false};
};
