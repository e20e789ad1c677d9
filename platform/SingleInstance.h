#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;
class QLockFile;

// Keeps a program to one running instance per user. The first instance holds a lock and listens
// on a local socket named after the program; a later start finds the lock taken, asks the first
// instance to show its window, and is told to end. It decides nothing about windows: the first
// instance learns of the request through OnShowRequested.
class TSingleInstance : public QObject
{
public:
    // name: the program file's name in upper case, as NameForProgram gives it.
    explicit TSingleInstance(const QString &name, QObject *owner = nullptr);
    ~TSingleInstance() override;

    static QString NameForProgram(const QString &programFilePath);

    // True when this process is the first instance and now serves requests; false when another
    // instance runs, which has then been asked to show itself.
    bool Claim();

    std::function<void()> OnShowRequested;

private:
    void ServeConnection();
    bool AskFirstToShow() const;

    QString FSocketPath;
    std::unique_ptr<QLockFile> FLock;
    QLocalServer *FServer = nullptr;
};
