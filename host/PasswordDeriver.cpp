#include "PasswordDeriver.h"

#include "AsyncSocketWatch.h"

#include <QThread>

#include <openssl/crypto.h>

TPasswordDeriver::TPasswordDeriver(QObject *receiver)
    : FReceiver(receiver)
{
    FPool.setMaxThreadCount(qMax(1, QThread::idealThreadCount()));
    // Idle workers end after a while, so a quiet server keeps no threads.
    FPool.setExpiryTimeout(30000);
}

TPasswordDeriver::~TPasswordDeriver()
{
    FPool.clear();
    FPool.waitForDone();
}

void TPasswordDeriver::Check(const TPasswordCheck &check, const QByteArray &password, TDone done)
{
    QObject *receiver = FReceiver;
    FPool.start([receiver, check, password, done = std::move(done)]() mutable {
        bool matches = false;
        // A library failure is no match; an exception must never leave a worker thread.
        try {
            matches = check.Matches(password);
        } catch (const std::exception &) {
        }
        // OpenSSL keeps state per thread until the thread ends; a worker may outlive every
        // owner, so each task hands its state back.
        OPENSSL_thread_stop();
        // Served like a socket notification: its settings reads share one look at the file,
        // and its reply and events-list lines leave together.
        QMetaObject::invokeMethod(
            receiver,
            [matches, done = std::move(done)] {
                TSocketWatch::RunAsDispatch([&] { done(matches); });
            },
            Qt::QueuedConnection);
    });
}
