/*
 * Asks Linux for the size of a socket's send queue; failures and other systems give 0.
 */
#include "SocketQueue.h"

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

qint64 UnsentSocketBytes(int socketHandle)
{
#ifdef __linux__
    int count = 0;
    if (socketHandle >= 0 && ::ioctl(socketHandle, SIOCOUTQ, &count) == 0)
        return count;
#else
    Q_UNUSED(socketHandle);
#endif
    return 0;
}
