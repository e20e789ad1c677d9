#pragma once

#include <QTcpSocket>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

// A control-connection client in the test's own event loop: sends raw bytes, reads reply lines.
class TFtpTestClient
{
public:
    static constexpr int TimeoutMs = 5000;

    bool Connect(quint16 port)
    {
        Socket.connectToHost("127.0.0.1", port);
        return Socket.waitForConnected(TimeoutMs);
    }

    void Send(const QByteArray &bytes)
    {
        Socket.write(bytes);
        Socket.flush();
    }

    // The next reply line without its CR LF; "<timeout>" or "<closed>" when none comes.
    QByteArray ReadLine()
    {
        const bool got = QTest::qWaitFor(
            [&] {
                return Socket.canReadLine() || Socket.state() != QAbstractSocket::ConnectedState;
            },
            TimeoutMs);
        if (!Socket.canReadLine())
            return got ? "<closed>" : "<timeout>";
        QByteArray line = Socket.readLine();
        if (line.endsWith("\r\n"))
            line.chop(2);
        else
            line = "<no CR LF>" + line;
        return line;
    }

    QByteArray Command(const QByteArray &line)
    {
        Send(line + "\r\n");
        return ReadLine();
    }

    bool WaitClosed()
    {
        return QTest::qWaitFor([&] { return Socket.state() == QAbstractSocket::UnconnectedState; },
                               TimeoutMs);
    }

    // Everything that arrives until the server closes the connection.
    QByteArray ReadUntilClosed()
    {
        QByteArray all;
        (void)QTest::qWaitFor(
            [&] {
                all += Socket.readAll();
                return Socket.state() == QAbstractSocket::UnconnectedState;
            },
            TimeoutMs);
        return all + Socket.readAll();
    }

    QTcpSocket Socket;
};
