// Data connections, transfers and listings: not served yet, answered as unknown commands.

#include "FtpSrv.h"

void TFtpServer::CommandPORT(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandPASV(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandABOR(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandRETR(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandREST(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandSTOR(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandAPPE(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandSTOU(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandLIST(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandNLST(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}
