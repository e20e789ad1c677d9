#include "SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

namespace {

const QByteArray ShowRequest = "SHOW\n";
// How long a second start keeps trying to reach a first instance that is still starting.
constexpr int ReachFirstMs = 5000;

// The user's runtime folder keeps one user's instance apart from another's on a shared machine.
QString SocketFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

} // namespace

TSingleInstance::TSingleInstance(const QString &name, QObject *owner)
    : QObject(owner)
    , FSocketPath(SocketFolder() + "/" + name)
{
}

TSingleInstance::~TSingleInstance()
{
    if (FServer)
        FServer->close();
}

QString TSingleInstance::NameForProgram(const QString &programFilePath)
{
    return QFileInfo(programFilePath).fileName().toUpper();
}

bool TSingleInstance::Claim()
{
    FLock = std::make_unique<QLockFile>(FSocketPath + ".lock");
    // Stale only when its process is gone, never by age: an instance may run for months.
    FLock->setStaleLockTime(0);
    if (!FLock->tryLock(0)) {
        if (FLock->error() == QLockFile::LockFailedError) {
            AskFirstToShow();
            return false;
        }
        // No lock can be made here at all: run unguarded rather than not at all.
        return true;
    }
    // The lock is ours, so a socket file left behind belongs to an instance that is gone.
    QLocalServer::removeServer(FSocketPath);
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TSingleInstance::ServeConnection);
    FServer->listen(FSocketPath);
    return true;
}

void TSingleInstance::ServeConnection()
{
    while (QLocalSocket *socket = FServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the one request is known; anything else is read and dropped.
            const QByteArray request = socket->readAll();
            if (request.startsWith(ShowRequest.trimmed()) && OnShowRequested)
                OnShowRequested();
            socket->disconnectFromServer();
        });
    }
}

bool TSingleInstance::AskFirstToShow() const
{
    QDeadlineTimer deadline(ReachFirstMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(FSocketPath);
        if (socket.waitForConnected(500)) {
            socket.write(ShowRequest);
            const bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return sent;
        }
        // The first instance holds the lock but may not listen yet.
        QThread::msleep(100);
    }
    return false;
}
