#pragma once

#include "EventsList.h"
#include "FtpSrv.h"

// A small tree beside the real files, made in memory: "C:\VIRTUAL\" lists three fixed entries,
// every file below it is a short generated text naming the request, "C:\VIRTUAL\FORBIDEN..." is
// refused, and the detailed listing of "C:\" gains a "VIRTUAL DIR" entry; machine listings show
// the same entries as facts. Uploads, deletions and directory changes under it are not virtual. The
// streams it attaches are its own: they are children of the client, so a client that goes away
// takes them along.
class TVirtualFiles
{
public:
    static const QByteArray DetailedListing;
    static const QByteArray ShortListing;
    static const QByteArray RootEntry;
    static QByteArray GeneratedFile(const QByteArray &transferPath);

    explicit TVirtualFiles(TEventsList &events);

    // The path lies in the virtual tree, whose files exist only as the streams made for them.
    static bool Serves(const QByteArray &transferPath);

    // Machine listings (MLSD, MLST) describe the same entries with the engine's facts.
    void FtpServer1BuildDirectory(TFtpCtrlSocket *client, const TFtpString &directory,
                                  bool detailed);
    void FtpServer1AlterDirectory(TFtpCtrlSocket *client, bool detailed);
    // Raises "Access prohibed !" for the forbidden entry, which ends that transfer.
    void FtpServer1RetrSessionConnected(TFtpCtrlSocket *client, quint16 error);
    void FtpServer1RetrSessionClosed(TFtpCtrlSocket *client, quint16 error);
    // The virtual directory is not renamed, even where a folder of that name exists on disk.
    void FtpServer1ValidateRnFr(const TFtpString &filePath, bool &allowed);

private:
    // MLST of the virtual directory or one of its fixed entries: a stream holding the facts.
    static void DescribeEntry(TFtpCtrlSocket *client, const QByteArray &path);
    static void AttachStream(TFtpCtrlSocket *client, const QByteArray &bytes);
    static void ReleaseStream(TFtpCtrlSocket *client);

    TEventsList &FEvents;
};
