// File management commands: not served yet, answered as unknown commands.

#include "FtpSrv.h"

void TFtpServer::CommandDELE(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandSIZE(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandRNFR(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandRNTO(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandMKD(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &, TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandRMD(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &, TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}

void TFtpServer::CommandMDTM(TFtpCtrlSocket *, TFtpString &Keyword, TFtpString &,
                             TFtpString &Answer)
{
    Answer = FormatReply("500 '%s': command not understood.", Keyword);
}
