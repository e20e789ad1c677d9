#include <QCoreApplication>
#include <gtest/gtest.h>

#ifdef ORVEL_SOCKET_EPOLL
#include "EpollEventDispatcher.h"
#endif

int main(int argc, char **argv)
{
#ifdef ORVEL_SOCKET_EPOLL
    // The loop the daemon runs on; the desktop program's tests keep Qt's own.
    QCoreApplication::setEventDispatcher(new TEpollEventDispatcher);
#endif
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
