#include "EpollEventDispatcher.h"

#include <QCoreApplication>
#include <QHash>
#include <QList>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

qint64 SteadyNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr qint64 NanosecondsPerMs = 1000000;

struct TTimer
{
    qint64 IntervalMs;
    Qt::TimerType Type;
    QObject *Object;
    qint64 DueAt;
    // Set while its event runs, so a loop run inside the handler does not fire it again.
    bool Firing = false;
};

// The notifiers of one descriptor, one of each kind at most, as Qt allows.
struct TWatched
{
    QSocketNotifier *Read = nullptr;
    QSocketNotifier *Write = nullptr;
    QSocketNotifier *Exception = nullptr;

    QSocketNotifier *&Slot(QSocketNotifier::Type type)
    {
        return type == QSocketNotifier::Read ? Read
                                             : (type == QSocketNotifier::Write ? Write : Exception);
    }
    quint32 Events() const
    {
        return (Read ? quint32(EPOLLIN) : 0) | (Write ? quint32(EPOLLOUT) : 0) |
               (Exception ? quint32(EPOLLPRI) : 0);
    }
    bool IsEmpty() const { return !Read && !Write && !Exception; }
};

} // namespace

struct TEpollEventDispatcher::TState
{
    int Epoll = -1;
    int WakeUp = -1;
    QHash<int, TWatched> Sockets;
    // Descriptors epoll refuses (regular files), always ready as poll would have them.
    QHash<int, TWatched> AlwaysReady;
    TDirectHandler Direct;
    QHash<int, TTimer> Timers;
    // The timers by when they are due, for the wait's time-out and the firing.
    std::map<std::pair<qint64, int>, int> Due;

    void Reschedule(int id, TTimer &timer, qint64 dueAt)
    {
        Due.erase({timer.DueAt, id});
        timer.DueAt = dueAt;
        Due.emplace(std::make_pair(dueAt, id), id);
    }
    void Apply(int fd, const TWatched &watched, quint32 before);
    bool DispatchSocket(int fd, quint32 ready, bool alwaysReady);
    bool FireDueTimers(qint64 now);
};

void TEpollEventDispatcher::TState::Apply(int fd, const TWatched &watched, quint32 before)
{
    epoll_event event = {};
    event.events = watched.Events();
    event.data.u64 = quint64(fd);
    const int operation =
        before == 0 ? EPOLL_CTL_ADD : (event.events == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD);
    if (::epoll_ctl(Epoll, operation, fd, &event) == 0 || operation == EPOLL_CTL_DEL)
        return;
    // A descriptor closed while watched leaves the set on its own, and its number may come
    // back: the kernel's view then differs from ours, and the other operation brings it in line.
    if ((errno == ENOENT || errno == EEXIST) &&
        ::epoll_ctl(Epoll, errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0)
        return;
    if (errno == EPERM) {
        AlwaysReady.insert(fd, watched);
        Sockets.remove(fd);
        return;
    }
    qWarning("Event loop: cannot watch descriptor %d: %s", fd, strerror(errno));
}

bool TEpollEventDispatcher::TState::DispatchSocket(int fd, quint32 ready, bool alwaysReady)
{
    // Each notifier is looked up again before its turn: the one before may have taken it away.
    const auto current = [this, fd, alwaysReady](QSocketNotifier::Type type) -> QSocketNotifier * {
        QHash<int, TWatched> &set = alwaysReady ? AlwaysReady : Sockets;
        const auto found = set.find(fd);
        return found == set.end() ? nullptr : found->Slot(type);
    };
    bool handled = false;
    const auto activate = [&handled](QSocketNotifier *notifier) {
        if (!notifier)
            return;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(notifier, &event);
        handled = true;
    };
    if (ready & (EPOLLIN | EPOLLHUP | EPOLLERR))
        activate(current(QSocketNotifier::Read));
    if (ready & (EPOLLOUT | EPOLLERR))
        activate(current(QSocketNotifier::Write));
    if (ready & EPOLLPRI)
        activate(current(QSocketNotifier::Exception));
    return handled;
}

bool TEpollEventDispatcher::TState::FireDueTimers(qint64 now)
{
    // The timers due now, taken before any fires: one that comes due again while they run (an
    // interval of 0) waits for the next turn, so a turn always ends.
    QList<int> due;
    for (auto it = Due.begin(); it != Due.end() && it->first.first <= now; ++it)
        due.append(it->second);
    bool fired = false;
    for (const int id : due) {
        const auto found = Timers.find(id);
        if (found == Timers.end() || found->Firing)
            continue;
        TTimer &timer = *found;
        const qint64 interval = timer.IntervalMs * NanosecondsPerMs;
        qint64 next = timer.DueAt + interval;
        if (next <= now)
            next = now + interval;
        Reschedule(id, timer, next);
        timer.Firing = true;
        QObject *object = timer.Object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
        fired = true;
        // The handler may have stopped the timer, or started another under the same number.
        const auto after = Timers.find(id);
        if (after != Timers.end())
            after->Firing = false;
    }
    return fired;
}

TEpollEventDispatcher::TEpollEventDispatcher(QObject *parent)
    : QAbstractEventDispatcher(parent)
    , FState(std::make_unique<TState>())
{
    FState->Epoll = ::epoll_create1(EPOLL_CLOEXEC);
    FState->WakeUp = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FState->Epoll < 0 || FState->WakeUp < 0)
        qFatal("Event loop: cannot make its epoll set: %s", strerror(errno));
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = FState->WakeUp;
    if (::epoll_ctl(FState->Epoll, EPOLL_CTL_ADD, FState->WakeUp, &event) != 0)
        qFatal("Event loop: cannot watch its wake-up: %s", strerror(errno));
}

TEpollEventDispatcher::~TEpollEventDispatcher()
{
    ::close(FState->WakeUp);
    ::close(FState->Epoll);
}

bool TEpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    TState &state = *FState;
    FInterrupted.store(false);
    // No awake() or aboutToBlock(): nothing of this program listens to them.
    QCoreApplication::sendPostedEvents();

    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !FInterrupted.load() &&
                         state.AlwaysReady.isEmpty();
    int timeoutMs = 0;
    if (canWait) {
        timeoutMs = -1;
        if (!state.Due.empty()) {
            const qint64 left = state.Due.begin()->first.first - SteadyNanoseconds();
            // Rounded up, so the wait never ends before the timer is due.
            timeoutMs = left <= 0 ? 0
                                  : int(std::min<qint64>(
                                        (left + NanosecondsPerMs - 1) / NanosecondsPerMs, INT_MAX));
        }
    }
    // At most this many handles a turn; the rest stay ready, and the kernel hands them out
    // first on the next turn, so no handle waits behind a crowd for long.
    epoll_event ready[256];
    int count = ::epoll_wait(state.Epoll, ready, 256, timeoutMs);
    if (count < 0)
        count = 0; // EINTR: the turn goes on to the timers.

    bool handled = false;
    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    // The socket layer's entries go first and together, as one dispatch of its own.
    epoll_event direct[256];
    int directCount = 0;
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 & DirectTag)
            direct[directCount++] = ready[i];
    }
    if (directCount > 0 && sockets && state.Direct) {
        const TDirectHandler handler = state.Direct;
        handler(direct, directCount);
        handled = true;
    }
    for (int i = 0; i < count; ++i) {
        if (ready[i].data.u64 & DirectTag)
            continue;
        const int fd = ready[i].data.fd;
        if (fd == state.WakeUp) {
            // Read first, then cleared: a call before the clear finds it set and writes nothing,
            // but what it woke for was posted before it and goes in the next turn's posted
            // events; a call after the clear writes again. Cleared first, a write in between
            // would be read here and leave the flag set with nothing to read, and no later call
            // would ever wake the loop again.
            quint64 value = 0;
            [[maybe_unused]] const ssize_t read = ::read(state.WakeUp, &value, sizeof value);
            FWakeUpDue.store(false);
            continue;
        }
        if (sockets)
            handled |= state.DispatchSocket(fd, ready[i].events, false);
    }
    if (sockets && !state.AlwaysReady.isEmpty()) {
        for (const int fd : state.AlwaysReady.keys())
            handled |= state.DispatchSocket(fd, EPOLLIN | EPOLLOUT, true);
    }
    if (!(flags & QEventLoop::X11ExcludeTimers))
        handled |= state.FireDueTimers(SteadyNanoseconds());
    return handled;
}

void TEpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    TState &state = *FState;
    const int fd = int(notifier->socket());
    if (state.AlwaysReady.contains(fd)) {
        state.AlwaysReady[fd].Slot(notifier->type()) = notifier;
        return;
    }
    TWatched &watched = state.Sockets[fd];
    const quint32 before = watched.Events();
    watched.Slot(notifier->type()) = notifier;
    state.Apply(fd, watched, before);
}

void TEpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    TState &state = *FState;
    const int fd = int(notifier->socket());
    if (const auto always = state.AlwaysReady.find(fd); always != state.AlwaysReady.end()) {
        if (always->Slot(notifier->type()) == notifier)
            always->Slot(notifier->type()) = nullptr;
        if (always->IsEmpty())
            state.AlwaysReady.erase(always);
        return;
    }
    const auto found = state.Sockets.find(fd);
    if (found == state.Sockets.end() || found->Slot(notifier->type()) != notifier)
        return;
    const quint32 before = found->Events();
    found->Slot(notifier->type()) = nullptr;
    const TWatched watched = *found;
    if (watched.IsEmpty())
        state.Sockets.erase(found);
    state.Apply(fd, watched, before);
}

void TEpollEventDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                          QObject *object)
{
    TState &state = *FState;
    unregisterTimer(timerId);
    const qint64 dueAt = SteadyNanoseconds() + interval * NanosecondsPerMs;
    state.Timers.insert(timerId, {interval, timerType, object, dueAt});
    state.Due.emplace(std::make_pair(dueAt, timerId), timerId);
}

bool TEpollEventDispatcher::unregisterTimer(int timerId)
{
    TState &state = *FState;
    const auto found = state.Timers.find(timerId);
    if (found == state.Timers.end())
        return false;
    state.Due.erase({found->DueAt, timerId});
    state.Timers.erase(found);
    return true;
}

bool TEpollEventDispatcher::unregisterTimers(QObject *object)
{
    TState &state = *FState;
    bool any = false;
    for (auto it = state.Timers.begin(); it != state.Timers.end();) {
        if (it->Object != object) {
            ++it;
            continue;
        }
        state.Due.erase({it->DueAt, it.key()});
        it = state.Timers.erase(it);
        any = true;
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
TEpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (auto it = FState->Timers.cbegin(); it != FState->Timers.cend(); ++it) {
        if (it->Object == object)
            timers.append(TimerInfo(it.key(), int(it->IntervalMs), it->Type));
    }
    return timers;
}

int TEpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = FState->Timers.constFind(timerId);
    if (found == FState->Timers.cend())
        return -1;
    const qint64 left = found->DueAt - SteadyNanoseconds();
    return left <= 0 ? 0 : int((left + NanosecondsPerMs - 1) / NanosecondsPerMs);
}

int TEpollEventDispatcher::EpollDescriptor() const
{
    return FState->Epoll;
}

void TEpollEventDispatcher::SetDirectHandler(TDirectHandler handler)
{
    FState->Direct = std::move(handler);
}

void TEpollEventDispatcher::wakeUp()
{
    // One write stands for any number of calls until the loop has read it.
    if (FWakeUpDue.exchange(true))
        return;
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FState->WakeUp, &one, sizeof one);
}

void TEpollEventDispatcher::interrupt()
{
    FInterrupted.store(true);
    wakeUp();
}
