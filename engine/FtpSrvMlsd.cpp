// Machine listings (RFC 3659): MLSD lists a directory over the data connection with LIST's search
// and events, MLST describes one entry on the control connection. Both give facts a program reads
// instead of LIST's columns for people.

#include "FtpSrv.h"
#include "FtpSrvT.h"

#include <QScopeGuard>

#include <utility>

namespace {

struct TFactName
{
    TMlstFact Fact;
    const char *Name;
};

// In the order FEAT announces them and every listing line shows them.
constexpr TFactName FactNames[] = {
    {mfType, "type"}, {mfSize, "size"}, {mfModify, "modify"}, {mfPerm, "perm"}};

QByteArray Permissions(const TFtpRights &rights, const TSearchRec &entry)
{
    if (entry.Attr & faDirectory) {
        QByteArray perm = "el";
        if (rights.Write)
            perm += "cf";
        if (rights.MkDir)
            perm += 'm';
        if (rights.Delete)
            perm += "dp";
        return perm;
    }
    // A read-only file is written and deleted by nobody, whatever the account may do.
    const bool writable = !(entry.Attr & faReadOnly);
    QByteArray perm = "r";
    if (rights.Write)
        perm += writable ? "waf" : "f";
    if (rights.Delete && writable)
        perm += 'd';
    return perm;
}

} // namespace

QByteArray TFtpServer::FormatFacts(const TFtpCtrlSocket *client, const TSearchRec &entry)
{
    return FormatFacts(client->MlstFacts, client->Rights, entry);
}

QByteArray TFtpServer::FormatFacts(unsigned facts, const TFtpRights &rights,
                                   const TSearchRec &entry)
{
    const bool directory = entry.Attr & faDirectory;
    QByteArray text;
    if (facts & mfType)
        text += directory ? "type=dir;" : "type=file;";
    if ((facts & mfSize) && !directory)
        text += "size=" + QByteArray::number(entry.Size) + ';';
    if ((facts & mfModify) && entry.LastWrite.isValid())
        text += "modify=" + UtcTimeText(entry.LastWrite) + ';';
    if (facts & mfPerm)
        text += "perm=" + Permissions(rights, entry) + ';';
    return text;
}

QByteArray TFtpServer::FormatFactsLine(const TFtpCtrlSocket *client, const TSearchRec &entry)
{
    return FormatFactsLine(client->MlstFacts, client->Rights, entry);
}

QByteArray TFtpServer::FormatFactsLine(unsigned facts, const TFtpRights &rights,
                                       const TSearchRec &entry)
{
    if (entry.Attr & faVolumeID)
        return {};
    // With no fact selected the line is a blank and the name (RFC 3659 section 7.2).
    return FormatFacts(facts, rights, entry) + ' ' + entry.Name + "\r\n";
}

void TFtpServer::CommandMLSD(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    CommandDirectory(Client, Params, Answer, TListing::Machine);
}

void TFtpServer::CommandMLST(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    try {
        // The name is taken literally: MLST names one entry, never a mask.
        TFtpString path = Params.isEmpty() ? Client->Directory()
                                           : BuildFilePath(Client, ToLocalSeparators(Params));
        const std::optional<QByteArray> facts = MlstEntryFacts(Client, path);
        if (!facts) {
            Answer = FormatReply("550 '%s': no such file or directory.", Params);
            return;
        }
        const QByteArray shown = ToClientSeparators(Client->ClientView(path));
        SendAnswer(Client, "250-Listing " + (Params.isEmpty() ? shown : QByteArray(Params)));
        SendAnswer(Client, " " + *facts + " " + shown);
        Answer = "250 End";
    } catch (const EFtpPathSyntax &) {
        Answer = "501 Syntax error in parameter.";
    } catch (const std::exception &error) {
        Answer = FormatReply("451 Failed: %s.", error.what());
    }
}

std::optional<QByteArray> TFtpServer::MlstEntryFacts(TFtpCtrlSocket *client, TFtpString &path)
{
    // The host is asked as for a listing, so its confinement applies; for an entry of its own it
    // answers with a stream holding the facts. A transfer still running keeps its stream.
    QIODevice *const runningStream = std::exchange(client->TransferStream, nullptr);
    const bool runningOwned = std::exchange(client->StreamOwned, false);
    const TFtpCommandKind runningCommand = std::exchange(client->CurrentCommand, fckMLST);
    const auto restore = qScopeGuard([&] {
        ReleaseTransferStream(client, THostStream::Detach);
        client->TransferStream = runningStream;
        client->StreamOwned = runningOwned;
        client->CurrentCommand = runningCommand;
    });
    TriggerBuildDirectory(client, path, true);
    if (client->TransferStream)
        return client->TransferStream->readAll().trimmed();
    const std::optional<TSearchRec> entry = FileSystem.FindEntry(path);
    if (!entry)
        return std::nullopt;
    return FormatFacts(client, *entry);
}

QByteArray TFtpServer::SetMlstFacts(TFtpCtrlSocket *client, const QByteArray &facts)
{
    // Unknown names are left out (RFC 3659 section 7.9); an empty list selects no fact.
    unsigned selected = 0;
    for (const QByteArray &name : AsciiUpper(facts).split(';')) {
        for (const TFactName &fact : FactNames) {
            if (name.trimmed() == AsciiUpper(fact.Name))
                selected |= fact.Fact;
        }
    }
    client->MlstFacts = selected;
    QByteArray accepted;
    for (const TFactName &fact : FactNames) {
        if (selected & fact.Fact)
            accepted += QByteArray(fact.Name) + ';';
    }
    return accepted;
}

QByteArray TFtpServer::MlstFeature(const TFtpCtrlSocket *client)
{
    QByteArray feature = "MLST ";
    for (const TFactName &fact : FactNames)
        feature += QByteArray(fact.Name) + ((client->MlstFacts & fact.Fact) ? "*;" : ";");
    return feature;
}
