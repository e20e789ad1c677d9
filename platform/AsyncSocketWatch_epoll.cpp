#include "AsyncSocketWatch.h"
#include "EpollEventDispatcher.h"

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class TEpollSet;

// The set of the current thread, made by its first watch and freed with its last.
thread_local TEpollSet *CurrentSet = nullptr;
thread_local quint64 CurrentDispatch = 0;
std::atomic<quint64> LastDispatch{0};

// One epoll set per thread, watched by the thread's event loop through a single notifier, so a
// turn of the loop polls one descriptor however many sockets wait. Only the ready handles are
// dispatched. Level-triggered like the per-socket notifiers it stands for: a handle whose bytes
// are left stays ready for the next turn.
class TEpollSet
{
public:
    TEpollSet()
    {
        // On the daemon's own loop the handles join the loop's set, so one wait serves them
        // and everything else; on Qt's, they have a set of their own behind one notifier.
        FLoop = dynamic_cast<TEpollEventDispatcher *>(QAbstractEventDispatcher::instance());
        if (FLoop) {
            FEpoll = FLoop->EpollDescriptor();
            FLoop->SetDirectHandler([this](const epoll_event *events, int count) {
                RunDispatch([&] { Notify(events, count); });
            });
            return;
        }
        FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (FEpoll < 0)
            qFatal("epoll_create1 failed: errno %d", errno);
        FNotifier = new QSocketNotifier(FEpoll, QSocketNotifier::Read);
        QObject::connect(FNotifier, &QSocketNotifier::activated, FNotifier, [this] { Dispatch(); });
    }
    ~TEpollSet()
    {
        if (FLoop) {
            FLoop->SetDirectHandler({});
            return;
        }
        delete FNotifier;
        ::close(FEpoll);
    }
    TEpollSet(const TEpollSet &) = delete;
    TEpollSet &operator=(const TEpollSet &) = delete;

    static TEpollSet *Join()
    {
        if (!CurrentSet)
            CurrentSet = new TEpollSet;
        ++CurrentSet->FUsers;
        return CurrentSet;
    }

    void Leave()
    {
        if (--FUsers > 0)
            return;
        // A watch may go from inside the dispatch; the set then goes once the dispatch is over.
        if (FDepth > 0)
            return;
        CurrentSet = nullptr;
        delete this;
    }

    // Registers handle under a fresh key, so a late event for a number reused meanwhile finds
    // nothing.
    quint64 Add(TSocketWatch *watch)
    {
        // Tagged, so the loop's set can tell the entries of the socket layer from its own.
        const quint64 key = ++FLastKey | TEpollEventDispatcher::DirectTag;
        FWatches.insert(key, watch);
        return key;
    }

    void Remove(quint64 key, TSocketHandle handle, bool inKernel)
    {
        FWatches.remove(key);
        if (inKernel)
            ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, handle, nullptr);
    }

    // Brings the kernel's entry in line with events; returns whether the handle is now in it.
    bool Update(quint64 key, TSocketHandle handle, quint32 events, bool inKernel)
    {
        if (events == 0) {
            // An entry with no events still reports errors and hang-ups, and would keep a held
            // socket whose peer is gone firing; it leaves the set instead.
            if (inKernel)
                ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, handle, nullptr);
            return false;
        }
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        int operation = inKernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (::epoll_ctl(FEpoll, operation, handle, &event) == 0)
            return true;
        // The kernel's view differs from ours only if a handle was closed behind our back.
        operation = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
        if (operation < 0 || ::epoll_ctl(FEpoll, operation, handle, &event) != 0) {
            qWarning("epoll_ctl failed for handle %d: errno %d", handle, errno);
            return false;
        }
        return true;
    }

    TSocketWatch *Find(quint64 key) const { return FWatches.value(key); }

    bool Dispatching() const { return FDepth > 0; }
    // Runs body as one dispatch: a serial of its own, then the work it deferred. The set may be
    // gone when it returns.
    void RunDispatch(const std::function<void()> &body);
    void AfterDispatch(std::function<void()> work) { FAfterDispatch.push_back(std::move(work)); }

private:
    void Dispatch();
    void Notify(const epoll_event *events, int count);

    int FEpoll = -1;
    QPointer<TEpollEventDispatcher> FLoop;
    QSocketNotifier *FNotifier = nullptr;
    QHash<quint64, TSocketWatch *> FWatches;
    quint64 FLastKey = 0;
    int FUsers = 0;
    int FDepth = 0;
    std::vector<std::function<void()>> FAfterDispatch;
};

} // namespace

struct TSocketWatch::TBackend
{
    TEpollSet *Set = nullptr;
    quint64 Key = 0;
    bool InKernel = false;
    quint32 Events = 0;
};

namespace {

constexpr quint32 ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr quint32 WriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr quint32 ReadInterest = EPOLLIN | EPOLLRDHUP;

} // namespace

void TEpollSet::Dispatch()
{
    // At most this many handles per turn; the rest stay ready, and the kernel hands them out
    // first on the next turn, so no handle waits behind a crowd for long.
    epoll_event events[256];
    const int count = ::epoll_wait(FEpoll, events, 256, 0);
    RunDispatch([&] { Notify(events, count); });
}

void TEpollSet::RunDispatch(const std::function<void()> &body)
{
    ++FDepth;
    const quint64 outerDispatch = std::exchange(CurrentDispatch, ++LastDispatch);
    body();
    // Work may add work; it runs while the set still stands, in the order it came.
    for (std::size_t i = 0; i < FAfterDispatch.size(); ++i) {
        const std::function<void()> work = std::move(FAfterDispatch[i]);
        work();
    }
    FAfterDispatch.clear();
    CurrentDispatch = outerDispatch;
    if (--FDepth == 0 && FUsers == 0) {
        CurrentSet = nullptr;
        delete this;
    }
}

void TEpollSet::Notify(const epoll_event *events, int count)
{
    for (int i = 0; i < count; ++i) {
        const quint64 key = events[i].data.u64;
        // Write first: queued bytes leave, or their failure is met, before the peer's end is
        // read, so a peer that closes under a transfer shows as the reset it causes rather than
        // as a plain end. Looked up again before each direction: a handler may end its own
        // socket or another.
        TSocketWatch *watch = Find(key);
        if (watch && watch->WatchesWrite() && (events[i].events & WriteEvents))
            watch->NotifyWrite();
        watch = Find(key);
        if (!watch || !(events[i].events & ReadEvents))
            continue;
        if (watch->WatchesRead()) {
            const quint32 read = events[i].events & ReadEvents;
            watch->NotifyRead(read == EPOLLIN, (read & ~quint32(EPOLLIN)) == EPOLLRDHUP);
        } else
            watch->DropUnwanted();
    }
}

TSocketWatch::TSocketWatch(QObject *owner, TReady onRead, TReady onWrite)
    : QObject(owner)
    , FOnRead(std::move(onRead))
    , FOnWrite(std::move(onWrite))
    , FBackend(new TBackend)
{
    FBackend->Set = TEpollSet::Join();
}

TSocketWatch::~TSocketWatch()
{
    SetHandle(INVALID_SOCKET);
    FBackend->Set->Leave();
    delete FBackend;
}

bool TSocketWatch::DeferToEndOfDispatch(std::function<void()> work)
{
    if (!CurrentSet || !CurrentSet->Dispatching())
        return false;
    CurrentSet->AfterDispatch(std::move(work));
    return true;
}

quint64 TSocketWatch::DispatchSerial()
{
    return CurrentDispatch;
}

void TSocketWatch::RunAsDispatch(const std::function<void()> &work)
{
    if (CurrentSet && !CurrentSet->Dispatching())
        CurrentSet->RunDispatch(work);
    else
        work();
}

void TSocketWatch::SetHandle(TSocketHandle handle)
{
    if (FHandle != INVALID_SOCKET)
        FBackend->Set->Remove(FBackend->Key, FHandle, FBackend->InKernel);
    FRead = FWrite = false;
    FBackend->InKernel = false;
    FBackend->Events = 0;
    FHandle = handle;
    FBackend->Key = handle == INVALID_SOCKET ? 0 : FBackend->Set->Add(this);
}

void TSocketWatch::Apply()
{
    if (FHandle == INVALID_SOCKET)
        return;
    // The peer's end is asked for too, so a notification without it is known to bring bytes.
    const quint32 wanted = (FRead ? ReadInterest : 0u) | (FWrite ? quint32(EPOLLOUT) : 0u);
    const quint32 kernel = FBackend->InKernel ? FBackend->Events : 0u;
    // Reading switched off stays in the kernel until the handle next reports: a reader pauses
    // while it answers (a log-in's derivation, a full reply queue) and its peer mostly waits
    // for that answer, so it resumes before anything comes and neither switch costs a call.
    if (wanted == kernel || ((wanted & ~kernel) == 0 && (kernel & ~wanted) == ReadInterest))
        return;
    Sync(wanted);
}

void TSocketWatch::DropUnwanted()
{
    const quint32 wanted = (FRead ? ReadInterest : 0u) | (FWrite ? quint32(EPOLLOUT) : 0u);
    if (wanted != (FBackend->InKernel ? FBackend->Events : 0u))
        Sync(wanted);
}

void TSocketWatch::Sync(quint32 wanted)
{
    if (FHandle == INVALID_SOCKET)
        return;
    FBackend->InKernel = FBackend->Set->Update(FBackend->Key, FHandle, wanted, FBackend->InKernel);
    FBackend->Events = FBackend->InKernel ? wanted : 0u;
}
