#pragma once

#include "EngineFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <ostream>

// Failure messages show short byte strings as text and long ones by their size.
inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    if (bytes.size() > 300)
        *os << "<" << bytes.size() << " bytes>";
    else
        *os << '"' << bytes.toStdString() << '"';
}

enum class TDataMode { Passive, Active };

inline const char *ModeName(TDataMode mode)
{
    return mode == TDataMode::Passive ? "passive" : "active";
}

// A server whose drive C is a folder of a temporary directory and one client logged in at its
// root, plus both ways of opening a data connection: a second socket to the port PASV announces,
// or a listener of the test's own that PORT announces and the server connects to.
class TransferFixture : public EngineFixture
{
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        ASSERT_TRUE(Temp.isValid());
        Root = Temp.filePath("drive");
        ASSERT_TRUE(QDir().mkpath(Root));
        const QString settings = Temp.filePath("MyServerSettings.ini");
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[FtpServer]\r\nDriveC=" + Root.toUtf8() + "\r\n");
        file.close();
        Server->FileSystem = TFileSystem(settings);
        Server->OnAuthenticate = [](TFtpServer *, TFtpCtrlSocket *client, TFtpString, TFtpString,
                                    bool &) { client->HomeDir = "C:\\"; };
        Control = &LoggedInClient();
        ASSERT_EQ(Control->Command("PWD"), "257 \"C:/\" is current directory.");
        ASSERT_EQ(Server->ClientCount(), 1);
    }

    void TearDown() override
    {
        Data.reset();
        Active.reset();
        EngineFixture::TearDown();
    }

    // Logs another client of the fixture's server in.
    void LogIn(TFtpTestClient &client)
    {
        ASSERT_TRUE(client.Connect(ListenPort));
        ASSERT_EQ(client.ReadLine(), "220 Test server ready");
        ASSERT_EQ(client.Command("USER bob"), "331 Password required for bob.");
        ASSERT_EQ(client.Command("PASS x"), "230 User bob logged in.");
    }

    // The server's side of the fixture's client.
    TFtpCtrlSocket *ServerClient() const { return Server->Client(0); }

    QString LocalPath(const QString &name) const { return Root + '/' + name; }

    void WriteFile(const QString &name, const QByteArray &bytes) const
    {
        QFile file(LocalPath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << name.toStdString();
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray ReadFile(const QString &name) const
    {
        QFile file(LocalPath(name));
        if (!file.open(QIODevice::ReadOnly))
            return "<missing>";
        return file.readAll();
    }

    // Random bytes, the same for the same seed, so an offset error shows as a mismatch.
    static QByteArray Bytes(qsizetype count, quint32 seed = 1)
    {
        QRandomGenerator generator(seed);
        QByteArray bytes(count, Qt::Uninitialized);
        for (char &byte : bytes)
            byte = char(generator.bounded(256));
        return bytes;
    }

    // Sends PASV and returns the port its reply announces; 0 when the reply is not a 227.
    quint16 Pasv(TFtpTestClient &client)
    {
        const QByteArray reply = client.Command("PASV");
        static const QRegularExpression pattern(
            R"(^227 Entering Passive Mode \((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)\.$)");
        const auto match = pattern.match(QString::fromLatin1(reply));
        EXPECT_TRUE(match.hasMatch()) << reply.toStdString();
        if (!match.hasMatch())
            return 0;
        return quint16(match.captured(5).toUInt() * 256 + match.captured(6).toUInt());
    }

    // A socket connected, as far as the kernel is concerned, to a loopback port.
    static std::unique_ptr<QTcpSocket> ConnectTo(quint16 port, const char *from = "127.0.0.1")
    {
        auto socket = std::make_unique<QTcpSocket>();
        EXPECT_TRUE(socket->bind(QHostAddress(QString::fromLatin1(from)), 0));
        socket->connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return socket->state() != QAbstractSocket::ConnectingState; },
                            TFtpTestClient::TimeoutMs));
        return socket;
    }

    // PASV and a data connection the server has accepted.
    void OpenPassive()
    {
        const quint16 port = Pasv(*Control);
        ASSERT_NE(port, 0);
        Data = ConnectTo(port);
        ASSERT_EQ(Data->state(), QAbstractSocket::ConnectedState);
        ASSERT_TRUE(QTest::qWaitFor([&] { return ServerClient()->PassiveAccepted; },
                                    TFtpTestClient::TimeoutMs));
    }

    static QByteArray PortCommand(quint16 port)
    {
        return "PORT 127,0,0,1," + QByteArray::number(port >> 8) + ',' +
               QByteArray::number(port & 0xFF);
    }

    // A listener of ours, announced with PORT; the server connects to it for the next transfer.
    void OpenActive()
    {
        Active = std::make_unique<QTcpServer>();
        ASSERT_TRUE(Active->listen(QHostAddress::LocalHost, 0));
        ASSERT_EQ(Control->Command(PortCommand(Active->serverPort())),
                  "200 Port command successful.");
    }

    void OpenData(TDataMode mode)
    {
        Data.reset();
        if (mode == TDataMode::Passive)
            OpenPassive();
        else
            OpenActive();
    }

    // The connection the server made to our active listener, or null when none came.
    QTcpSocket *AcceptActive()
    {
        if (!QTest::qWaitFor([&] { return Active->hasPendingConnections(); },
                             TFtpTestClient::TimeoutMs))
            return nullptr;
        Data.reset(Active->nextPendingConnection());
        Data->setParent(nullptr);
        return Data.get();
    }

    // The data connection of the transfer just started, in either mode.
    QTcpSocket *DataSocket()
    {
        if (!Data && Active)
            return AcceptActive();
        return Data.get();
    }

    // Everything the data connection brings until the server closes it.
    static QByteArray ReadUntilClosed(QTcpSocket &socket)
    {
        QByteArray all;
        (void)QTest::qWaitFor(
            [&] {
                all += socket.readAll();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            TFtpTestClient::TimeoutMs);
        return all + socket.readAll();
    }

    // Sends the bytes, then closes our end, the normal end of an upload.
    static void SendAndClose(QTcpSocket &socket, const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.disconnectFromHost();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; },
                            TFtpTestClient::TimeoutMs));
    }

    struct TDownload
    {
        QByteArray First;
        QByteArray Bytes;
        QByteArray Final;
    };

    // A download command over a fresh data connection: its reply, the bytes, the final reply.
    TDownload Download(const QByteArray &command, TDataMode mode = TDataMode::Passive)
    {
        TDownload result;
        OpenData(mode);
        result.First = Control->Command(command);
        if (QTcpSocket *socket = DataSocket())
            result.Bytes = ReadUntilClosed(*socket);
        result.Final = Control->ReadLine();
        return result;
    }

    // The replies of an upload command whose bytes are sent over a fresh data connection.
    std::pair<QByteArray, QByteArray> Upload(const QByteArray &command, const QByteArray &bytes,
                                             TDataMode mode = TDataMode::Passive)
    {
        OpenData(mode);
        const QByteArray first = Control->Command(command);
        if (QTcpSocket *socket = DataSocket())
            SendAndClose(*socket, bytes);
        return {first, Control->ReadLine()};
    }

    // The files and sockets the process has open, so a leak or a file left open shows. Event
    // descriptors are left out: Qt creates those lazily for threads of its own.
    static QStringList OpenDescriptors()
    {
        QStringList targets;
        const QDir::Filters filter = QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;
        for (const QFileInfo &entry : QDir("/proc/self/fd").entryInfoList(filter)) {
            const QString target = entry.symLinkTarget();
            if (!target.contains("anon_inode:"))
                targets.append(target);
        }
        return targets;
    }

    QTemporaryDir Temp;
    QString Root;
    TFtpTestClient *Control = nullptr;
    std::unique_ptr<QTcpServer> Active;
    std::unique_ptr<QTcpSocket> Data;
};
