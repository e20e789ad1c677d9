/*
 * Turns SIGINT and SIGTERM into callback calls made from the event loop. The handler writes the
 * signal number as one byte into a socket pair, the notifier wakes on the other end, and Drain
 * hands each byte to the callback. The pair is global because a plain handler gets no context
 * pointer, so only one watcher may live at a time.
 */
#include "SignalWatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void WriteSignal(int signal)
{
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Only async-signal-safe calls here; a full pipe already holds a pending stop.
    [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
}

} // namespace

TSignalWatcher::TSignalWatcher(std::function<void(int)> onSignal, QObject *owner)
    : QObject(owner)
    , FOnSignal(std::move(onSignal))
{
    // Non-blocking at both ends: the handler cannot stall on a full buffer, and Drain's loop ends
    // once the pair is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, SignalPipe) != 0)
        return;
    FNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TSignalWatcher::Drain);
    struct sigaction action = {};
    action.sa_handler = WriteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

TSignalWatcher::~TSignalWatcher()
{
    // The default actions return before the descriptors close, so no later signal writes to a
    // closed one.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    delete FNotifier;
    for (int &fd : SignalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void TSignalWatcher::Drain()
{
    unsigned char byte = 0;
    while (::read(SignalPipe[0], &byte, 1) == 1) {
        if (FOnSignal)
            FOnSignal(byte);
    }
}

void IgnoreFileSizeAndPipeSignals()
{
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}
