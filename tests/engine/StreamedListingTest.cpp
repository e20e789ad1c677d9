#include "ListingStream.h"
#include "TransferFixture.h"

#include <QDate>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using StreamedListingTest = TransferFixture;

// Many entries of every kind a listing shows differently: plain, read-only, program, hidden
// files, and directories, with names of varied length so that lines straddle chunk boundaries.
void MakeManyEntries(const QString &folder, int count)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int i = 0; i < count; ++i) {
        QByteArray name = QFile::encodeName(folder) + '/' + (i % 17 == 0 ? "." : "") + "entry-" +
                          QByteArray::number(i) + QByteArray(i % 40, 'n');
        if (i % 29 == 0) {
            ASSERT_EQ(::mkdir(name.constData(), 0777), 0) << name.constData();
            continue;
        }
        name += i % 13 == 0 ? ".exe" : ".dat";
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ASSERT_GE(fd, 0) << name.constData();
        const QByteArray bytes(i % 300, 'x');
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
        if (i % 7 == 0) {
            ASSERT_EQ(::chmod(name.constData(), 0444), 0);
        }
    }
}

// The listing as it was made before it was streamed: the whole search first, then each line.
QByteArray ReferenceListing(const TFtpServer &server, const TFtpCtrlSocket *client,
                            const QByteArray &mask, const QByteArray &command)
{
    const int currentYear = QDate::currentDate().year();
    QByteArray listing;
    for (const TSearchRec &entry : server.FileSystem.FindFiles(mask, faAnyFile)) {
        if (command == "LIST")
            listing += TFtpServer::FormatListingLine(entry, currentYear);
        else if (command == "LIST -a")
            listing += TFtpServer::FormatListingLine(entry, currentYear, THiddenEntries::Listed);
        else if (command == "MLSD")
            listing += TFtpServer::FormatFactsLine(client, entry);
        else
            listing += entry.Name + "\r\n";
    }
    return listing;
}

} // namespace

TEST_F(StreamedListingTest, AListingOfManyChunksHasTheBytesOfTheWholeSearch)
{
    ASSERT_NO_FATAL_FAILURE(MakeManyEntries(LocalPath("many"), 4000));
    WriteFile("many/notes.txt", "n");
    QByteArray added;
    Server->OnAlterDirectory = [&](TFtpServer *, TFtpCtrlSocket *client, TFtpString &, bool) {
        if (!added.isEmpty())
            client->TransferStream->write(added);
    };
    struct
    {
        QByteArray command;
        QByteArray path;
        QByteArray mask; // what the old search was asked
        QByteArray added;
    } const cases[] = {
        {"LIST", "many", "C:\\many\\*.*", ""},
        {"LIST -a", "many/", "C:\\many\\*.*", ""},
        {"NLST", "many", "C:\\many\\*.*", ""},
        {"MLSD", "many", "C:\\many\\*.*", ""},
        {"LIST", "many/*.exe", "C:\\many\\*.exe", ""},
        {"NLST", "many/entry-1?", "C:\\many\\entry-1?", ""},
        {"LIST", "many/notes.txt", "C:\\many\\notes.txt", ""},
        // What the host adds comes after the directory's last line, however long it is.
        {"LIST", "many", "C:\\many\\*.*", "host line one\r\nhost line two\r\n"},
        {"MLSD", "many", "C:\\many\\*.*", "type=dir; host\r\n"},
    };
    for (const auto &c : cases) {
        const QByteArray command = c.command + ' ' + c.path;
        SCOPED_TRACE(command.toStdString());
        added = c.added;
        const QByteArray expected =
            ReferenceListing(*Server, ServerClient(), c.mask, c.command) + c.added;
        const TDownload got = Download(command);
        EXPECT_EQ(got.First, "150 Opening data connection for directory list.");
        EXPECT_EQ(got.Bytes, expected);
        EXPECT_EQ(got.Final, "226 File sent ok");
        EXPECT_EQ(ServerClient()->TransferStream, nullptr);
    }
    // The whole directory's listing is many reads long, so the cases cross their boundaries.
    EXPECT_GT(ReferenceListing(*Server, ServerClient(), "C:\\many\\*.*", "LIST").size(),
              16 * TListingStream::MaxReadSize);
}

TEST_F(StreamedListingTest, ASlowReaderOfALongListingHoldsNeitherTheServerNorItsWholeText)
{
    ASSERT_NO_FATAL_FAILURE(MakeManyEntries(LocalPath("big"), 20000));
    const QByteArray expected = ReferenceListing(*Server, ServerClient(), "C:\\big\\*.*", "LIST");
    // Far more than the socket's buffers and one read of the listing hold.
    ASSERT_GT(expected.size(), 64 * TListingStream::MaxReadSize);

    // The reader takes nothing yet and the kernel's buffers of the connection are small, so the
    // listing stops once they are full.
    TSocketHandle serverData = INVALID_SOCKET;
    const auto sendBuffer = [&serverData](int size) {
        ::setsockopt(serverData, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    };
    Server->OnRetrSessionConnected = [&](TFtpServer *, TFtpCtrlSocket *, TAsyncSocket *data,
                                         quint16) {
        serverData = data->HSocket();
        sendBuffer(16 * 1024);
    };
    ASSERT_NO_FATAL_FAILURE(OpenPassive());
    Data->setReadBufferSize(16 * 1024);
    Data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 16 * 1024);
    EXPECT_EQ(Control->Command("LIST big"), "150 Opening data connection for directory list.");
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Data->bytesAvailable() > 0; }, TFtpTestClient::TimeoutMs));

    TFtpTestClient other;
    ASSERT_NO_FATAL_FAILURE(LogIn(other));
    EXPECT_EQ(other.Command("NOOP"), "200 Ok. Parameter was ''.");

    // Beyond what the socket holds, the server keeps less than a line of the listing made.
    QIODevice *const stream = ServerClient()->TransferStream;
    ASSERT_NE(stream, nullptr);
    EXPECT_LT(stream->bytesAvailable(), 512);
    EXPECT_TRUE(Control->Socket.bytesAvailable() == 0) << "the listing ended before it was read";

    sendBuffer(1024 * 1024);
    Data->setReadBufferSize(0);
    Data->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1024 * 1024);
    EXPECT_EQ(ReadUntilClosed(*Data), expected);
    EXPECT_EQ(Control->ReadLine(), "226 File sent ok");
    EXPECT_EQ(other.Command("NOOP"), "200 Ok. Parameter was ''.");
}

TEST_F(StreamedListingTest, ReadsOfAnySizeSplitLinesAnywhereAndWrittenTextComesLast)
{
    ASSERT_NO_FATAL_FAILURE(MakeManyEntries(LocalPath("many"), 600));
    const QByteArray expected =
        ReferenceListing(*Server, ServerClient(), "C:\\many\\*.*", "NLST") + "tail\r\n";
    for (const qint64 readSize : {qint64(1), qint64(7), qint64(333), qint64(1) << 20}) {
        SCOPED_TRACE(readSize);
        TListingStream stream(
            Server->FileSystem.Search("C:\\many\\*.*", faAnyFile),
            [](const TSearchRec &entry, QByteArray &lines) { lines += entry.Name + "\r\n"; });
        ASSERT_EQ(stream.write("tail\r\n"), 6);
        EXPECT_FALSE(stream.atEnd());
        QByteArray got;
        QByteArray piece(readSize, Qt::Uninitialized);
        qint64 count = 0;
        while ((count = stream.read(piece.data(), readSize)) > 0) {
            EXPECT_LE(count, TListingStream::MaxReadSize);
            got.append(piece.constData(), count);
        }
        EXPECT_EQ(count, 0);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(stream.atEnd());
    }
}
