// A program guarded by TSingleInstance for the two-process test: the first copy prints "first"
// and waits to be asked to show itself, then prints "shown"; a later copy prints "second".

#include "SingleInstance.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    TSingleInstance guard(TSingleInstance::NameForProgram(QCoreApplication::applicationFilePath()));
    if (!guard.Claim()) {
        std::printf("second\n");
        return 0;
    }
    guard.OnShowRequested = [] {
        std::printf("shown\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    };
    std::printf("first\n");
    std::fflush(stdout);
    QTimer::singleShot(20000, [] { QCoreApplication::exit(3); });
    return QCoreApplication::exec();
}
