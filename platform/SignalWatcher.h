#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Delivers SIGINT and SIGTERM to the event loop, so that a stop request runs as an ordinary
// notification on the one thread instead of inside a signal handler.
class TSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TSignalWatcher(std::function<void(int signal)> onSignal, QObject *owner = nullptr);
    ~TSignalWatcher() override;

private:
    void Drain();

    std::function<void(int)> FOnSignal;
    QSocketNotifier *FNotifier = nullptr;
};

// A write past the file-size limit or to a vanished peer must fail that write with an error,
// not end the whole server.
void IgnoreFileSizeAndPipeSignals();
