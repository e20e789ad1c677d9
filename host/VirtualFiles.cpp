#include "VirtualFiles.h"

#include <QBuffer>

namespace {

// The host's streams are the client's children by this name.
const char *const StreamName = "TVirtualFiles stream";

struct TVirtualEntry
{
    const char *Name;
    quint32 Attr;
};

// What the fixed listings show, for the machine listings to describe alike.
constexpr TVirtualEntry VirtualEntries[] = {
    {"FORBIDEN", faArchive}, {"TEST", faArchive}, {"SOME DIR", faDirectory}};
constexpr TVirtualEntry RootVirtualEntry = {"VIRTUAL DIR", faDirectory | faReadOnly};
constexpr TVirtualEntry VirtualDirectory = {"VIRTUAL", faDirectory};

// The entry as the engine's search would give it: the listings' size 0 and their time, April 30
// 19:00 of this year, local time.
TSearchRec Record(const TVirtualEntry &entry)
{
    TSearchRec record;
    record.Name = entry.Name;
    record.Attr = entry.Attr;
    record.LastWrite = QDateTime(QDate(QDate::currentDate().year(), 4, 30), QTime(19, 0)).toUTC();
    return record;
}

QByteArray MachineListing(const TFtpCtrlSocket *client)
{
    QByteArray listing;
    for (const TVirtualEntry &entry : VirtualEntries)
        listing += TFtpServer::FormatFactsLine(client, Record(entry));
    return listing;
}

// The virtual entry a local path names, the virtual directory itself included.
std::optional<TVirtualEntry> NamedEntry(const QByteArray &path)
{
    QByteArray name = AsciiUpper(path);
    while (name.endsWith('\\'))
        name.chop(1);
    if (name == "C:\\VIRTUAL")
        return VirtualDirectory;
    for (const TVirtualEntry &entry : VirtualEntries) {
        if (name == "C:\\VIRTUAL\\" + QByteArray(entry.Name))
            return entry;
    }
    return std::nullopt;
}

} // namespace

const QByteArray TVirtualFiles::DetailedListing =
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 FORBIDEN\r\n"
    "-rwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 TEST\r\n"
    "drwxrwxrwx   1 ftp      ftp            0 Apr 30 19:00 SOME DIR\r\n";

const QByteArray TVirtualFiles::ShortListing = "FORBIDEN\r\nTEST\r\n";

const QByteArray TVirtualFiles::RootEntry =
    "dr--r--r--   1 ftp      ftp            0 Apr 30 19:00 VIRTUAL DIR\r\n";

QByteArray TVirtualFiles::GeneratedFile(const QByteArray &transferPath)
{
    return "This is a file created on the fly by the FTP server\r\n"
           "It could result of a query to a database or anything else.\r\n"
           "The request was: \"" +
           transferPath + "\"\r\n";
}

TVirtualFiles::TVirtualFiles(TEventsList &events)
    : FEvents(events)
{
}

void TVirtualFiles::ReleaseStream(TFtpCtrlSocket *client)
{
    // Only streams of ours are freed here; one of the engine's is the engine's to release. The
    // engine lets go of ours without freeing it when a transfer that never got its data
    // connection is replaced by the next, so every one of ours goes, attached or not.
    if (!client->StreamOwned)
        client->TransferStream = nullptr;
    qDeleteAll(client->findChildren<QBuffer *>(StreamName, Qt::FindDirectChildrenOnly));
}

void TVirtualFiles::AttachStream(TFtpCtrlSocket *client, const QByteArray &bytes)
{
    client->UserData = 1;
    ReleaseStream(client);
    auto *stream = new QBuffer(client);
    stream->setObjectName(StreamName);
    stream->setData(bytes);
    stream->open(QIODevice::ReadOnly);
    client->TransferStream = stream;
}

bool TVirtualFiles::Serves(const QByteArray &transferPath)
{
    return AsciiUpper(transferPath).startsWith("C:\\VIRTUAL\\");
}

void TVirtualFiles::FtpServer1BuildDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                             bool detailed)
{
    if (client->CurrentCommand == fckMLST) {
        DescribeEntry(client, directory);
        return;
    }
    // The client's current directory decides, not the listing's parameter.
    if (AsciiUpper(client->Directory()) != "C:\\VIRTUAL\\")
        return;
    FEvents.Add("! VIRTUAL DIR");
    if (client->CurrentCommand == fckMLSD)
        AttachStream(client, MachineListing(client));
    else
        AttachStream(client, detailed ? DetailedListing : ShortListing);
}

void TVirtualFiles::FtpServer1AlterDirectory(TFtpCtrlSocket *client, bool detailed)
{
    if (!detailed || AsciiUpper(client->Directory()) != "C:\\" || !client->TransferStream)
        return;
    if (client->CurrentCommand == fckMLSD)
        client->TransferStream->write(
            TFtpServer::FormatFactsLine(client, Record(RootVirtualEntry)));
    else
        client->TransferStream->write(RootEntry);
}

void TVirtualFiles::DescribeEntry(TFtpCtrlSocket *client, const QByteArray &path)
{
    const std::optional<TVirtualEntry> entry = NamedEntry(path);
    if (!entry)
        return;
    // The engine reads the facts and frees the stream at once; no transfer ever sends it.
    auto *stream = new QBuffer;
    stream->setData(TFtpServer::FormatFacts(client, Record(*entry)));
    stream->open(QIODevice::ReadOnly);
    client->TransferStream = stream;
    client->StreamOwned = true;
}

void TVirtualFiles::FtpServer1RetrSessionConnected(TFtpCtrlSocket *client, quint16 error)
{
    if (error != 0)
        return;
    const QByteArray path = AsciiUpper(client->TransferPath);
    if (path.startsWith("C:\\VIRTUAL\\FORBIDEN"))
        throw std::runtime_error("Access prohibed !");
    if (!Serves(path))
        return;
    FEvents.Add("! VIRTUAL FILE");
    AttachStream(client, GeneratedFile(client->TransferPath));
}

void TVirtualFiles::FtpServer1RetrSessionClosed(TFtpCtrlSocket *client, quint16)
{
    if (client->UserData != 1)
        return;
    ReleaseStream(client);
    client->UserData = 0;
}

void TVirtualFiles::FtpServer1ValidateRnFr(const TFtpString &filePath, bool &allowed)
{
    const QByteArray path = AsciiUpper(filePath);
    if (path == "C:\\VIRTUAL" || path == "C:\\VIRTUAL\\")
        allowed = false;
}
