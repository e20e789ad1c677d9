#pragma once

#include "FileSizeLimit.h"
#include "FtpHost.h"
#include "FtpTestClient.h"
#include "IPv6Loopback.h"
#include "IniFile.h"
#include "RecordingOutputs.h"
#include "UserStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtCore/qtestsupport_core.h>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <sys/resource.h>
#include <vector>

// Readable failure messages for the byte and text types of the host.
inline void PrintTo(const QByteArray &bytes, std::ostream *os)
{
    *os << '"' << bytes.toStdString() << '"';
}

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

// A settings folder in a temporary directory whose drive C is a folder of that directory, a host
// over it with recording outputs, and clients on loopback. The server listens on a port of the
// system's choosing; the stored port stays "21".
class HostFixture : public ::testing::Test
{
protected:
    static constexpr const char *Peer = "127.0.0.1";

    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        OldCurrent = QDir::currentPath();
        DriveC = Dir.filePath("c");
        ASSERT_TRUE(QDir().mkpath(DriveC));
        Host = std::make_unique<TFtpHost>(Outputs, Flags);
        Host->FtpServer1->Addr = Peer;
        Host->FtpServer1->Addr6 = TestIPv6ListenAddress();
    }

    void TearDown() override
    {
        Clients.clear();
        Host.reset();
        QDir::setCurrent(OldCurrent);
    }

    QString SettingsPath() const { return Dir.filePath("MyServerSettings.ini"); }

    // The "FtpServer" section with the stored port and drive C, then the given text.
    QByteArray BaseSettings(const QByteArray &serverKeys = {}, const QByteArray &rest = {}) const
    {
        return "[FtpServer]\nPort=21\nDriveC=" + QFile::encodeName(DriveC) + "\n" + serverKeys +
               rest;
    }

    void WriteSettings(const QByteArray &bytes) const
    {
        QFile file(SettingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    void SetSetting(const QByteArray &section, const QByteArray &key, const QByteArray &value) const
    {
        TIniFile(SettingsPath()).WriteString(section, key, value);
    }

    QByteArray StoredSetting(const QByteArray &key) const
    {
        return TIniFile(SettingsPath()).ReadString("FtpServer", key, "<missing>");
    }

    // Folders below drive C, given in drive form without the drive ("home\\anna").
    void MakeFolders(std::initializer_list<const char *> folders) const
    {
        for (const char *folder : folders)
            ASSERT_TRUE(QDir().mkpath(DriveC + "/" + QString(folder).replace('\\', '/')));
    }

    // Writes the settings, runs the start-up steps and starts listening on loopback.
    void StartHost(const QByteArray &settings)
    {
        ASSERT_NO_FATAL_FAILURE(WriteSettings(settings));
        StartWrittenHost();
    }

    // The same over the settings file as it stands.
    void StartWrittenHost()
    {
        Host->Startup(Dir.path());
        Host->FtpServer1->Port = "0";
        Host->StartServer();
        ASSERT_TRUE(Host->FtpServer1->Active());
        ListenPort = Host->FtpServer1->ServerWSocket->GetXPort();
        ASSERT_NE(ListenPort, 0);
    }

    // A connected client whose greeting has been read.
    TFtpTestClient &NewClient()
    {
        Clients.push_back(std::make_unique<TFtpTestClient>());
        TFtpTestClient &client = *Clients.back();
        EXPECT_TRUE(client.Connect(ListenPort));
        EXPECT_EQ(client.ReadLine(), "220 Orvel FTP Server ready");
        return client;
    }

    TFtpTestClient &LoggedInClient(const QByteArray &user, const QByteArray &password)
    {
        TFtpTestClient &client = NewClient();
        EXPECT_EQ(client.Command("USER " + user), "331 Password required for " + user + ".");
        EXPECT_EQ(client.Command("PASS " + password), "230 User " + user + " logged in.");
        return client;
    }

    // The engine's object for the client that connected last.
    TFtpCtrlSocket *LastServerClient() const
    {
        const int count = Host->FtpServer1->ClientCount();
        return count > 0 ? Host->FtpServer1->Client(count - 1) : nullptr;
    }

    const QList<QByteArray> &Lines() const { return Host->EventsList.Lines(); }

    // Each start writes the TLS certificate's notices right after its start line (each fixture's
    // folder gets a new self-signed certificate); these are the lines with those left out.
    static bool IsTlsStartNotice(const QByteArray &line)
    {
        return line.startsWith("! Made a new self-signed TLS certificate ") ||
               (line.startsWith("! TLS certificate ") && line.contains(", SHA-256 fingerprint "));
    }
    QList<QByteArray> LinesBesideTlsNotices() const
    {
        QList<QByteArray> lines;
        for (const QByteArray &line : Lines()) {
            if (!IsTlsStartNotice(line))
                lines.append(line);
        }
        return lines;
    }

    bool HasLine(const QByteArray &line) const { return Lines().contains(line); }

    [[nodiscard]] bool WaitForLine(const QByteArray &line) const
    {
        return QTest::qWaitFor([&] { return HasLine(line); }, TFtpTestClient::TimeoutMs);
    }

    QTemporaryDir Dir;
    QString OldCurrent;
    QString DriveC;
    TRecordingOutputs Outputs;
    TPlainOptionFlags Flags;
    std::unique_ptr<TFtpHost> Host;
    std::vector<std::unique_ptr<TFtpTestClient>> Clients;
    quint16 ListenPort = 0;
};
