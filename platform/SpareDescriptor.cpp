/*
 * Keeps a descriptor open on /dev/null so that closing it frees a slot; after Release, Reserve has
 * to be called to hold one again.
 */
#include "SpareDescriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

TSpareDescriptor::TSpareDescriptor()
{
    Reserve();
}

TSpareDescriptor::~TSpareDescriptor()
{
    Release();
}

bool TSpareDescriptor::Release()
{
    if (FHandle < 0)
        return false;
    ::close(FHandle);
    FHandle = -1;
    return true;
}

void TSpareDescriptor::Reserve()
{
    if (FHandle < 0)
        FHandle = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void SendToHandle(TSocketHandle handle, const QByteArray &text)
{
    if (handle == INVALID_SOCKET)
        return;
    ssize_t result = 0;
    // Only a call interrupted by a signal is repeated; a full socket ends the loop.
    do
        result = ::send(handle, text.constData(), size_t(text.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    while (result < 0 && errno == EINTR);
}
