// SITE CHMOD, HELP, STAT and ALLO: the small commands clients send around transfers.

#include "FtpSrv.h"

#include <optional>

namespace {

constexpr int KeywordsPerHelpLine = 8;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The first blank-separated word of text and what follows it, blanks around both removed.
std::pair<QByteArray, QByteArray> SplitWord(const QByteArray &text)
{
    const QByteArray trimmed = TrimBlanks(text);
    qsizetype end = 0;
    while (end < trimmed.size() && !IsBlank(trimmed[end]))
        ++end;
    return {trimmed.left(end), TrimBlanks(trimmed.mid(end))};
}

// An octal mode of permission bits only: "644", "0755"; nothing above 0777.
std::optional<unsigned> ParseMode(const QByteArray &text)
{
    if (text.isEmpty())
        return std::nullopt;
    unsigned mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7')
            return std::nullopt;
        mode = mode * 8 + unsigned(c - '0');
        // SECURITY: set-id and sticky bits are refused, not masked, so a client sees its mode
        // was not taken.
        if (mode > 0777)
            return std::nullopt;
    }
    return mode;
}

} // namespace

void TFtpServer::CommandSITE(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    const auto [word, rest] = SplitWord(Params);
    if (AsciiUpper(word) == "CHMOD")
        SiteChmod(Client, rest, Answer);
    else
        Answer = FormatReply("500 'SITE %s': command not understood.", word);
}

void TFtpServer::SiteChmod(TFtpCtrlSocket *client, const QByteArray &params, TFtpString &answer)
{
    const auto [modeText, name] = SplitWord(params);
    const std::optional<unsigned> mode = ParseMode(modeText);
    if (!mode || name.isEmpty()) {
        answer = "501 Invalid SITE CHMOD mode.";
        return;
    }
    try {
        TFtpString path = BuildFilePath(client, ToLocalSeparators(name));
        // A change of mode is a change of the file: it asks as uploads do, so Write and the
        // home's bounds decide.
        bool allowed = true;
        TriggerValidatePut(client, path, allowed);
        if (!allowed) {
            answer = "501 Permission Denied";
            return;
        }
        if (!FileSystem.FindEntry(path)) {
            answer = FormatReply("550 '%s': no such file or directory.", name);
            return;
        }
        answer = FileSystem.ChangeMode(path, *mode) ? "200 SITE CHMOD command successful."
                                                    : "550 Cannot SITE CHMOD.";
    } catch (const EFtpPathSyntax &) {
        answer = "501 Syntax error in parameter.";
    } catch (const std::exception &error) {
        answer = FormatReply("501 Cannot SITE CHMOD. %s", error.what());
    }
}

void TFtpServer::CommandHELP(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    // Any parameter gets the same list; each line goes out as a reply line of its own. The
    // stand-in for an overlong line is no command a client sends.
    QList<QByteArray> keywords;
    for (int i = 0; i < CommandTableCount; ++i) {
        if (CommandTable[i].Handler != &TFtpServer::CommandOverflow)
            keywords.append(CommandTable[i].Keyword);
    }
    SendAnswer(Client, "214-The following commands are recognized:");
    for (qsizetype first = 0; first < keywords.size(); first += KeywordsPerHelpLine)
        SendAnswer(Client, " " + keywords.mid(first, KeywordsPerHelpLine).join(' '));
    Answer = "214 Help OK.";
}

void TFtpServer::CommandSTAT(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    // The status of a path would be a listing on the control connection; MLST and LIST do that.
    if (!TrimBlanks(Params).isEmpty()) {
        Answer = "504 Command not implemented for that parameter.";
        return;
    }
    SendAnswer(Client, "211-Orvel FTP Server status:");
    SendAnswer(Client, " Connected from " + Client->PeerAddr);
    SendAnswer(Client, " Logged in as " + Client->UserName);
    SendAnswer(Client, " TYPE: I, every type transfers the bytes unchanged");
    SendAnswer(Client,
               Client->Passive ? " Data connections: passive" : " Data connections: active");
    Answer = "211 End of status.";
}

void TFtpServer::CommandALLO(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    if (!CheckLoggedIn(Client, Answer))
        return;
    Answer = "202 ALLO command ignored.";
}
