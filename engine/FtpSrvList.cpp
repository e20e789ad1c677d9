// Directory listings: LIST sends one Unix-like line per entry, NLST the bare names. The listing
// is built whole into memory, then sent like a file.

#include "FtpSrv.h"
#include "FtpSrvT.h"

#include <QBuffer>
#include <QDate>

namespace {

const char *const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsProgramName(const QByteArray &name)
{
    const qsizetype dot = name.lastIndexOf('.');
    if (dot < 0)
        return false;
    const QByteArray extension = AsciiUpper(name.mid(dot));
    return extension == ".EXE" || extension == ".COM" || extension == ".BAT";
}

} // namespace

void TFtpServer::CommandLIST(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    CommandDirectory(Client, Params, Answer, TListing::Detailed);
}

void TFtpServer::CommandNLST(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    CommandDirectory(Client, Params, Answer, TListing::NamesOnly);
}

void TFtpServer::CommandDirectory(TFtpCtrlSocket *client, TFtpString &params, TFtpString &answer,
                                  TListing listing)
{
    const bool detailed = listing == TListing::Detailed;
    try {
        PrepareTransfer(client);
        client->CurrentCommand = detailed ? fckLIST : fckNLST;
        params = ToLocalSeparators(params);
        TriggerBuildDirectory(client, params, detailed);
        if (!client->TransferStream) {
            auto owned = std::make_unique<QBuffer>();
            owned->open(QIODevice::ReadWrite);
            QBuffer *stream = owned.get();
            AdoptTransferStream(client, std::move(owned));
            BuildDirectory(client, params, *stream, listing);
            TriggerAlterDirectory(client, params, detailed);
            stream->seek(0);
        }
        client->TransferPath.clear();
        answer = "150 Opening data connection for directory list.";
        StartSendData(client);
    } catch (const std::exception &error) {
        answer = FormatReply("451 Failed: %s.", error.what());
    }
}

void TFtpServer::BuildDirectory(TFtpCtrlSocket *client, const QByteArray &path, QIODevice &stream,
                                TListing listing)
{
    const int currentYear = QDate::currentDate().year();
    QByteArray mask = path.isEmpty() ? client->Directory() + "*.*"
                                     : QByteArray(BuildFilePath(client->Directory(), path));
    if (mask.endsWith('\\'))
        mask += "*.*";
    const qint64 start = stream.pos();
    for (const TSearchRec &entry : FileSystem.FindFiles(mask, faAnyFile)) {
        const QByteArray line = listing == TListing::Detailed
                                    ? FormatListingLine(entry, currentYear)
                                    : entry.Name + "\r\n";
        if (!line.isEmpty())
            stream.write(line);
    }
    if (stream.pos() == start)
        stream.write(mask + " not found\r\n");
}

QByteArray TFtpServer::FormatListingLine(const TSearchRec &entry, int currentYear)
{
    if (entry.Attr & (faHidden | faVolumeID))
        return {};
    QByteArray permissions = "-rw-rw-rw-";
    if (entry.Attr & faDirectory)
        permissions[0] = 'd';
    if (entry.Attr & faReadOnly)
        permissions[2] = permissions[5] = permissions[8] = '-';
    if (IsProgramName(entry.Name))
        permissions[3] = permissions[6] = permissions[9] = 'x';

    const QDateTime written = entry.LastWrite.toLocalTime();
    const QDate date = written.date();
    const QTime time = written.time();
    QByteArray line = permissions + "   1 ftp      ftp  " + PaddedNumber(entry.Size, 11, ' ') +
                      ' ' + MonthNames[date.month() - 1] + ' ' + PaddedNumber(date.day(), 2, '0') +
                      ' ';
    if (date.year() == currentYear)
        line += PaddedNumber(time.hour(), 2, '0') + ':' + PaddedNumber(time.minute(), 2, '0') + ' ';
    else
        line += PaddedNumber(date.year(), 5, ' ') + ' ';
    return line + entry.Name + "\r\n";
}
