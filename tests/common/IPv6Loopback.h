#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>

// True when the machine has the IPv6 loopback address, so tests over ::1 can run.
inline bool HasIPv6Loopback()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Where a test server's IPv6 listener goes: loopback, like its IPv4 one, or nowhere on a machine
// without IPv6, so the other tests read the same events there.
inline QByteArray TestIPv6ListenAddress()
{
    static const bool available = HasIPv6Loopback();
    return available ? "::1" : "";
}
