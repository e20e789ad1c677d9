#include "AsyncSocketWatch.h"

#include <QSocketNotifier>

#include <utility>

// One pair of notifiers per watch, for systems without a readiness set of their own here.
struct TSocketWatch::TBackend
{
    QSocketNotifier Read{QSocketNotifier::Read};
    QSocketNotifier Write{QSocketNotifier::Write};
};

TSocketWatch::TSocketWatch(QObject *owner, TReady onRead, TReady onWrite)
    : QObject(owner)
    , FOnRead(std::move(onRead))
    , FOnWrite(std::move(onWrite))
    , FBackend(new TBackend)
{
    FBackend->Read.setEnabled(false);
    FBackend->Write.setEnabled(false);
    connect(&FBackend->Read, &QSocketNotifier::activated, this, [this] { NotifyRead(); });
    connect(&FBackend->Write, &QSocketNotifier::activated, this, [this] { NotifyWrite(); });
}

TSocketWatch::~TSocketWatch()
{
    delete FBackend;
}

// Each notifier is its own dispatch here, so there is nothing to gather.
bool TSocketWatch::DeferToEndOfDispatch(std::function<void()> /*work*/)
{
    return false;
}

quint64 TSocketWatch::DispatchSerial()
{
    return 0;
}

void TSocketWatch::RunAsDispatch(const std::function<void()> &work)
{
    work();
}

void TSocketWatch::SetHandle(TSocketHandle handle)
{
    // The notifiers let go of the old handle before it is closed, so a number the system hands
    // out again never reaches them.
    FRead = FWrite = false;
    Apply();
    FHandle = handle;
    FBackend->Read.setSocket(handle);
    FBackend->Write.setSocket(handle);
}

void TSocketWatch::Apply()
{
    if (FBackend->Read.isEnabled() != FRead)
        FBackend->Read.setEnabled(FRead);
    if (FBackend->Write.isEnabled() != FWrite)
        FBackend->Write.setEnabled(FWrite);
}

// Notifiers follow every switch at once, so nothing unwanted is ever left to drop.
void TSocketWatch::DropUnwanted()
{
    Apply();
}
