#pragma once

#include "DriveMap.h"

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>
#include <QList>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

// Attribute bits of a directory entry.
enum TFileAttr : quint32 {
    faReadOnly = 0x01, // the owner write bit is clear
    faHidden = 0x02,   // the name starts with "."
    faSysFile = 0x04,  // never set on POSIX
    faVolumeID = 0x08, // never set on POSIX
    faDirectory = 0x10,
    faArchive = 0x20, // a regular file
    faAnyFile = 0x3F,
};

struct TSearchRec
{
    QByteArray Name; // as stored
    qint64 Size = 0; // 0 for anything but a regular file
    quint32 Attr = 0;
    QDateTime LastWrite; // the modification time in UTC, with milliseconds
};

// A stream could not be opened or created; the message is "Cannot open file <path>" or
// "Cannot create file <path>" with the drive-form path as the caller gave it.
class EFileSystemException : public std::runtime_error
{
public:
    explicit EFileSystemException(const QByteArray &message);
};

// The outcome of MakeUniqueTempFile: the drive-form path without ".TMP", or the reason.
struct TUniqueFileName
{
    std::optional<QByteArray> Path;
    QByteArray Reason;
};

// The descriptor of a file stream that TFileSystem opened for reading, for sending it without a
// copy through the process; empty for any other stream, which is copied instead.
std::optional<int> ReadableFileHandle(QIODevice &stream);
// The same for a file stream opened for writing, for receiving into it without a copy.
std::optional<int> WritableFileHandle(QIODevice &stream);

class TDirectorySearch;

// The one file-system module the engine and the host use, over drive-form paths ("C:\dir\file")
// that the drive map of the settings file turns into POSIX paths; a path on a missing drive names
// nothing. Searches follow the Windows wildcard and attribute-mask rules; operations that name one
// file take no wildcards. It creates no links, but follows those it finds. It does not confine
// paths to a home: that is the access policy's job.
//
// Paths are taken as they come: "." and ".." resolve lexically within the drive. A search for a
// path ending in a separator, or for the drive root itself, finds nothing (append "*.*" to list a
// directory); directory operations accept a closing separator.
class TFileSystem
{
public:
    // An empty path means no settings file: drive C is "/", every other drive is missing.
    explicit TFileSystem(const QString &settingsFilePath);

    // Entries of the mask's directory whose names match its last segment, in the order the
    // directory lists them, "." and ".." left out. Regular and read-only files always qualify;
    // directories and hidden entries only when their bit is in attrMask. Never throws.
    QList<TSearchRec> FindFiles(const QByteArray &mask, quint32 attrMask) const;
    std::optional<TSearchRec> FindFirst(const QByteArray &mask, quint32 attrMask) const;
    // The same search, read from the directory one entry at a time as the caller asks; the
    // directory is opened here and stays open until the search ends or is destroyed.
    TDirectorySearch Search(const QByteArray &mask, quint32 attrMask) const;
    // The size of the first regular file that matches, hidden ones included; -1 when none.
    qint64 FindFileSize(const QByteArray &path) const;
    // The first entry that matches, hidden ones included, is not a directory.
    bool FileExists(const QByteArray &path) const;
    // Some directory or plain file matches; hidden entries are not seen.
    bool DirectoryExists(const QByteArray &path) const;
    // The path names one directory, hidden ones included; no wildcards, a closing separator
    // allowed, a drive's root is no entry.
    bool IsDirectory(const QByteArray &path) const;
    // The modification time (UTC) of the first entry that matches, when it is a regular file.
    std::optional<QDateTime> LastWriteTime(const QByteArray &path) const;

    // The entry a path names, taken literally: "*" and "?" are bytes of the name here. A closing
    // separator is allowed, and a drive's root is a directory entry named as given.
    std::optional<TSearchRec> FindEntry(const QByteArray &path) const;

    // Streams over regular files with 64-bit positions; each throws EFileSystemException. A file
    // whose owner write bit is clear is opened for writing by nobody, root included.
    std::unique_ptr<QIODevice> OpenRead(const QByteArray &path) const;
    // An existing file positioned at offset; bytes past what is written stay.
    std::unique_ptr<QIODevice> OpenWriteAt(const QByteArray &path, qint64 offset) const;
    std::unique_ptr<QIODevice> OpenReadWriteAt(const QByteArray &path, qint64 offset) const;
    // Creates the file, or truncates an existing one to 0 bytes.
    std::unique_ptr<QIODevice> Create(const QByteArray &path) const;

    // A regular file that is not read-only.
    bool DeleteFile(const QByteArray &path) const;
    // A file or directory, to a name that does not exist; it may change directory within one file
    // system, never copies, and never replaces the target.
    bool RenameFile(const QByteArray &from, const QByteArray &to) const;
    // One level: fails when the name exists or the parent is missing.
    bool CreateDirectory(const QByteArray &path) const;
    // An empty directory.
    bool RemoveDirectory(const QByteArray &path) const;

    // Sets the permission bits (at most 0777) of a file or directory; set-id and sticky bits are
    // never set, and a wildcard names nothing.
    bool ChangeMode(const QByteArray &path, unsigned mode) const;

    // Creates "FTP" + 1 to 4 hexadecimal digits + ".TMP", empty, in the directory, choosing a
    // number for which neither that file nor the name without ".TMP" exists.
    TUniqueFileName MakeUniqueTempFile(const QByteArray &directory) const;

private:
    TDriveMap FDriveMap;
};

// The entries FindFiles would give, in the same order and by the same rules, one per Next, so a
// large directory is never held whole. Entries made or removed while it is read may or may not
// be seen, as with readdir.
class TDirectorySearch
{
public:
    TDirectorySearch(const TDriveMap &map, const QByteArray &mask, quint32 attrMask);
    TDirectorySearch(TDirectorySearch &&) noexcept;
    TDirectorySearch &operator=(TDirectorySearch &&) noexcept;
    ~TDirectorySearch();

    // The next matching entry; empty once the search is done, and from then on.
    std::optional<TSearchRec> Next();

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
