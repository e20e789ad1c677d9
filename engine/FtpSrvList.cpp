// Directory listings: LIST sends one Unix-like line per entry, NLST the bare names, MLSD one line
// of facts per entry. All three take the same search, events and path rules; the listing is made
// from the directory as the data connection takes it, in the order the directory gives.

#include "FtpSrv.h"
#include "FtpSrvT.h"
#include "ListingStream.h"
#include "LocalTime.h"

#include <QDate>

namespace {

const char *const MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsProgramName(const QByteArray &name)
{
    if (name.size() < 4 || name[name.size() - 4] != '.')
        return false;
    const QByteArrayView extension = QByteArrayView(name).last(3);
    return extension.compare("EXE", Qt::CaseInsensitive) == 0 ||
           extension.compare("COM", Qt::CaseInsensitive) == 0 ||
           extension.compare("BAT", Qt::CaseInsensitive) == 0;
}

struct TListingRequest
{
    THiddenEntries Hidden = THiddenEntries::Omitted;
    QByteArray Path;
};

// The one rule for what LIST and NLST are asked: leading words that begin with "-" are option
// words, as clients send them ("-la"), and one holding "a" lists hidden entries too; the rest is
// the path. A name that begins with "-" is reached as "./-name".
TListingRequest ParseListingRequest(const QByteArray &params)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    TListingRequest request;
    qsizetype at = 0;
    while (true) {
        while (at < params.size() && isBlank(params[at]))
            ++at;
        if (at >= params.size() || params[at] != '-')
            break;
        const qsizetype start = at;
        while (at < params.size() && !isBlank(params[at]))
            ++at;
        if (params.mid(start, at - start).contains('a'))
            request.Hidden = THiddenEntries::Listed;
    }
    request.Path = params.mid(at);
    return request;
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
    static constexpr TFtpCommandKind Kinds[] = {fckLIST, fckNLST, fckMLSD};
    // The host is told of a detailed listing for MLSD too; the command kind tells the two apart.
    const bool detailed = listing != TListing::NamesOnly;
    try {
        PrepareTransfer(client);
        client->CurrentCommand = Kinds[int(listing)];
        // MLSD takes no option words (RFC 3659 section 7.1) and always shows hidden entries.
        TListingRequest request = listing == TListing::Machine
                                      ? TListingRequest{THiddenEntries::Listed, params}
                                      : ParseListingRequest(params);
        TFtpString path = ToLocalSeparators(request.Path);
        // The host and the listing itself work on local paths; a client that sees its home as
        // "/" has its name resolved first.
        if (client->HomeAsRoot && !path.isEmpty())
            path = BuildFilePath(client, path);
        TriggerBuildDirectory(client, path, detailed);
        if (!client->TransferStream) {
            if (listing == TListing::Machine && !CheckListedDirectory(client, path, params, answer))
                return;
            AdoptTransferStream(client, OpenListing(client, path, listing, request.Hidden));
            TriggerAlterDirectory(client, path, detailed);
        }
        client->TransferPath.clear();
        answer = "150 Opening data connection for directory list.";
        StartSendData(client);
    } catch (const EFtpPathSyntax &) {
        answer = "501 Syntax error in parameter.";
    } catch (const std::exception &error) {
        answer = FormatReply("451 Failed: %s.", error.what());
    }
}

bool TFtpServer::CheckListedDirectory(TFtpCtrlSocket *client, const QByteArray &path,
                                      const QByteArray &params, TFtpString &answer)
{
    // A mask lists what it matches, as LIST does; a plain name must be a directory.
    if (path.isEmpty() || path.contains('*') || path.contains('?'))
        return true;
    const std::optional<TSearchRec> entry =
        FileSystem.FindEntry(BuildFilePath(client->Directory(), path));
    if (entry && (entry->Attr & faDirectory))
        return true;
    answer = entry ? FormatReply("501 '%s' is not a directory.", params)
                   : FormatReply("550 '%s': no such file or directory.", params);
    client->CurrentCommand = fckNone;
    return false;
}

std::unique_ptr<QIODevice> TFtpServer::OpenListing(TFtpCtrlSocket *client, const QByteArray &path,
                                                   TListing listing, THiddenEntries hidden)
{
    QByteArray mask = path.isEmpty() ? client->Directory() + "*.*"
                                     : QByteArray(BuildFilePath(client->Directory(), path));
    // A directory named without its closing separator lists what it holds, as clients expect.
    if (!mask.endsWith('\\') && FileSystem.IsDirectory(mask))
        mask += '\\';
    if (mask.endsWith('\\'))
        mask += "*.*";
    // What shapes the lines is taken now, so a later OPTS or a new year does not change a
    // listing halfway. Nothing found is an empty listing: a line saying so would be taken for an
    // entry.
    TListingStream::TFormatter format;
    if (listing == TListing::Detailed) {
        RefreshLocalZone();
        format = [currentYear = LocalTimeOf(QDateTime::currentDateTimeUtc()).Year,
                  hidden](const TSearchRec &entry, QByteArray &lines) {
            AppendListingLine(lines, entry, currentYear, hidden);
        };
    } else if (listing == TListing::Machine) {
        format = [facts = client->MlstFacts, rights = client->Rights](const TSearchRec &entry,
                                                                      QByteArray &lines) {
            lines += FormatFactsLine(facts, rights, entry);
        };
    } else {
        format = [](const TSearchRec &entry, QByteArray &lines) {
            lines.append(entry.Name).append("\r\n");
        };
    }
    return std::make_unique<TListingStream>(FileSystem.Search(mask, faAnyFile), std::move(format));
}

QByteArray TFtpServer::FormatListingLine(const TSearchRec &entry, int currentYear,
                                         THiddenEntries hidden)
{
    QByteArray line;
    AppendListingLine(line, entry, currentYear, hidden);
    return line;
}

void TFtpServer::AppendListingLine(QByteArray &lines, const TSearchRec &entry, int currentYear,
                                   THiddenEntries hidden)
{
    if ((entry.Attr & faVolumeID) || ((entry.Attr & faHidden) && hidden == THiddenEntries::Omitted))
        return;
    char permissions[] = "-rw-rw-rw-";
    if (entry.Attr & faReadOnly)
        permissions[2] = permissions[5] = permissions[8] = '-';
    // Directories show their search bits, so a client that copies modes can enter its copies.
    if (entry.Attr & faDirectory) {
        permissions[0] = 'd';
        permissions[3] = permissions[6] = permissions[9] = 'x';
    }
    if (IsProgramName(entry.Name))
        permissions[3] = permissions[6] = permissions[9] = 'x';

    // One line per entry of what may be a very long listing: laid out in place, not pieced
    // together from temporary strings or by printf, which cost several times the rest.
    const TLocalTime written = LocalTimeOf(entry.LastWrite);
    char head[80];
    char *at = head;
    const auto text = [&at](const char *from) {
        while (*from)
            *at++ = *from++;
    };
    // Right-aligned in WIDTH columns, never cut.
    const auto number = [&at](qint64 value, int width, char fill) {
        char digits[24];
        int count = 0;
        quint64 rest = value < 0 ? quint64(0) - quint64(value) : quint64(value);
        do
            digits[count++] = char('0' + rest % 10);
        while ((rest /= 10) != 0);
        if (value < 0)
            digits[count++] = '-';
        for (int pad = width - count; pad > 0; --pad)
            *at++ = fill;
        while (count > 0)
            *at++ = digits[--count];
    };
    text(permissions);
    text("   1 ftp      ftp  ");
    number(entry.Size, 11, ' ');
    *at++ = ' ';
    text(MonthNames[written.Month - 1]);
    *at++ = ' ';
    number(written.Day, 2, '0');
    *at++ = ' ';
    if (written.Year == currentYear) {
        number(written.Hour, 2, '0');
        *at++ = ':';
        number(written.Minute, 2, '0');
    } else {
        number(written.Year, 5, ' ');
    }
    *at++ = ' ';
    lines.append(head, qsizetype(at - head)).append(entry.Name).append("\r\n");
}
