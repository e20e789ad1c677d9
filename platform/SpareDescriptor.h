#pragma once

#include "AsyncSocket.h"

#include <QByteArray>

// One descriptor held in reserve. When the process has no other left, letting it go makes room
// to take one waiting connection and tell it why it is turned away, instead of leaving it in
// silence.
class TSpareDescriptor
{
public:
    TSpareDescriptor();
    ~TSpareDescriptor();
    TSpareDescriptor(const TSpareDescriptor &) = delete;
    TSpareDescriptor &operator=(const TSpareDescriptor &) = delete;

    // Lets the descriptor go; false when none was held.
    bool Release();
    // Takes one again, when the process can.
    void Reserve();

private:
    int FHandle = -1;
};

// Writes a short text to a handle no socket object has adopted, without waiting; what the
// socket cannot take at once is dropped.
void SendToHandle(TSocketHandle handle, const QByteArray &text);
