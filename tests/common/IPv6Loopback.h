#pragma once

#include "FtpTestClient.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

// True when the machine has the IPv6 loopback address, so tests over ::1 can run.
inline bool HasIPv6Loopback()
{
    static const bool available = [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHostIPv6, 0);
    }();
    return available;
}

// A test that needs ::1 skips, saying why, on a machine without it.
#define REQUIRE_IPV6_LOOPBACK()                                                                    \
    do {                                                                                           \
        if (!HasIPv6Loopback())                                                                    \
            GTEST_SKIP() << "this machine has no IPv6 loopback address ::1";                       \
    } while (false)

// Where a test server's IPv6 listener goes: loopback, like its IPv4 one, or nowhere on a machine
// without IPv6, so the other tests read the same events there.
inline QByteArray TestIPv6ListenAddress()
{
    return HasIPv6Loopback() ? "::1" : "";
}

// Connects a test client to [::1]:port.
[[nodiscard]] inline bool ConnectOverIPv6(TFtpTestClient &client, quint16 port)
{
    client.Socket.connectToHost(QHostAddress::LocalHostIPv6, port);
    return client.Socket.waitForConnected(TFtpTestClient::TimeoutMs);
}
