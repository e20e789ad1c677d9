// FEAT and OPTS: what the server announces to clients that ask before relying on an extension.

#include "FtpSrv.h"

namespace {

// Exactly what the server does; a client acts on each line it finds here.
const char *const Features[] = {"EPRT", "EPSV", "MDTM", "REST STREAM", "SIZE", "UTF8"};

} // namespace

void TFtpServer::CommandFEAT(TFtpCtrlSocket *Client, TFtpString &, TFtpString &, TFtpString &Answer)
{
    // Each line goes out as a reply line of its own, so none carries a line end inside it.
    SendAnswer(Client, "211-Features:");
    for (const char *feature : Features)
        SendAnswer(Client, QByteArray(" ") + feature);
    SendAnswer(Client, " " + MlstFeature(Client));
    if (TlsContext) {
        SendAnswer(Client, " AUTH TLS");
        SendAnswer(Client, " PBSZ");
        SendAnswer(Client, " PROT");
    }
    if (Client->HomeAsRoot)
        SendAnswer(Client, " TVFS");
    Answer = "211 End";
}

void TFtpServer::CommandOPTS(TFtpCtrlSocket *Client, TFtpString &, TFtpString &Params,
                             TFtpString &Answer)
{
    // File names are bytes either way: the POSIX names reach the client unchanged.
    const QByteArray option = AsciiUpper(TrimBlanks(Params)).simplified();
    if (option == "MLST" || option.startsWith("MLST "))
        Answer = "200 MLST OPTS " + SetMlstFacts(Client, option.mid(5));
    else if (option == "UTF8 ON")
        Answer = "200 UTF8 mode on.";
    else if (option == "UTF8 OFF")
        Answer = "200 UTF8 mode off.";
    else
        Answer = "501 Option not understood.";
}
