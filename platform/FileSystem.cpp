#include "FileSystem.h"

#include "FileStream.h"

#include "SocketErrors.h"

#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

EFileSystemException::EFileSystemException(const QByteArray &message)
    : std::runtime_error(message.toStdString())
{
}

namespace {

// Attributes that keep an entry out of a search unless the mask names them; read-only and
// archive never do.
constexpr quint32 ExclusiveAttributes = faHidden | faSysFile | faVolumeID | faDirectory;
constexpr int HighestTempNumber = 0xFFFF;

// How a path that ends in a separator is taken: a search or a file names nothing there, while a
// directory operation takes the directory itself.
enum class TClosingSeparator { csNamesNothing, csNamesDirectory };

struct TLocalPath
{
    QByteArray Folder; // POSIX, the parent of Full
    QByteArray Name;   // the last segment
    QByteArray Full;
};

bool IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

bool HasWildcard(const QByteArray &text)
{
    return text.contains('*') || text.contains('?');
}

QByteArray LastSegment(const QByteArray &path)
{
    auto const separator = std::max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
    return path.mid(separator + 1);
}

std::optional<TLocalPath> Resolve(const TDriveMap &map, QByteArray path, TClosingSeparator rule)
{
    if (rule == TClosingSeparator::csNamesDirectory) {
        while (!path.isEmpty() && IsSeparator(path.back()))
            path.chop(1);
    }
    auto const name = LastSegment(path);
    if (name.isEmpty() || name == "." || name == ".." || path.size() < 2)
        return std::nullopt;
    auto const mapped = map.Map(path);
    // The drive's folder is no entry of the drive.
    if (!mapped || mapped->Local == mapped->DriveFolder)
        return std::nullopt;
    auto const *local = &mapped->Local;
    if (local->size() >= PATH_MAX || name.size() > NAME_MAX)
        return std::nullopt;
    auto const slash = local->lastIndexOf('/');
    return TLocalPath{slash == 0 ? QByteArray("/") : local->left(slash), local->mid(slash + 1),
                      *local};
}

// One file named without wildcards, so that no file called "*" is made or touched by accident.
std::optional<TLocalPath> ResolveOne(const TDriveMap &map, const QByteArray &path,
                                     TClosingSeparator rule)
{
    auto local = Resolve(map, path, rule);
    if (!local || HasWildcard(local->Name))
        return std::nullopt;
    return local;
}

// "*" matches any run of bytes, "?" exactly one; the rest compares exactly.
bool MatchGlob(const char *mask, const char *maskEnd, const char *name, const char *nameEnd)
{
    const char *starMask = nullptr;
    const char *starName = nullptr;
    while (name != nameEnd) {
        if (mask != maskEnd && *mask == '*') {
            starMask = ++mask;
            starName = name;
        } else if (mask != maskEnd && (*mask == '?' || *mask == *name)) {
            ++mask;
            ++name;
        } else if (starMask) {
            mask = starMask;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (mask != maskEnd && *mask == '*')
        ++mask;
    return mask == maskEnd;
}

bool MatchesMask(const QByteArray &name, const QByteArray &mask)
{
    auto const matches = [&name](const QByteArray &m) {
        return MatchGlob(m.constBegin(), m.constEnd(), name.constBegin(), name.constEnd());
    };
    // As in Windows, a closing ".*" also matches a name without extension, so "*.*" matches every
    // name and "readme.*" matches "readme".
    return matches(mask) || (mask.endsWith(".*") && matches(mask.chopped(2)));
}

TSearchRec MakeRecord(const QByteArray &name, const struct stat &status)
{
    TSearchRec record;
    record.Name = name;
    if (S_ISDIR(status.st_mode)) {
        record.Attr |= faDirectory;
    } else if (S_ISREG(status.st_mode)) {
        record.Attr |= faArchive;
        record.Size = status.st_size;
    }
    if (!(status.st_mode & S_IWUSR))
        record.Attr |= faReadOnly;
    if (name.startsWith('.'))
        record.Attr |= faHidden;
    auto const msecs = qint64(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    record.LastWrite = QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
    return record;
}

bool Admitted(const TSearchRec &record, quint32 attrMask)
{
    return (record.Attr & ~attrMask & ExclusiveAttributes) == 0;
}

// Calls visit for each matching entry, in directory order, until it returns false.
void VisitMatches(const TDriveMap &map, const QByteArray &mask, quint32 attrMask,
                  const std::function<bool(const TSearchRec &)> &visit)
{
    TDirectorySearch search(map, mask, attrMask);
    while (auto const record = search.Next()) {
        if (!visit(*record))
            return;
    }
}

bool IsWritableRegular(const struct stat &status)
{
    return S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR);
}

enum class TAccess { acRead, acWrite };

// Hands an open descriptor to a stream that closes it, positioned at offset.
std::unique_ptr<QIODevice> WrapDescriptor(int fd, int flags, qint64 offset,
                                          const QByteArray &message)
{
    const QIODevice::OpenMode mode = (flags & O_ACCMODE) == O_RDONLY   ? QIODevice::ReadOnly
                                     : (flags & O_ACCMODE) == O_WRONLY ? QIODevice::WriteOnly
                                                                       : QIODevice::ReadWrite;
    auto file = std::make_unique<TFileStream>(fd, mode);
    if (!file->seek(offset))
        throw EFileSystemException(message);
    return file;
}

// Opens a regular file. The status is checked before the open, because
// opening a device or a FIFO can block or act, and after it, on what was really opened.
std::unique_ptr<QIODevice> OpenRegular(const QByteArray &localPath, int flags, TAccess access,
                                       qint64 offset, const QByteArray &message)
{
    struct stat status;
    bool const exists = ::stat(localPath.constData(), &status) == 0;
    // SECURITY: a FIFO or device placed under a drive would hang the one engine thread or feed
    // endless bytes, so only regular files are opened.
    if (exists && !S_ISREG(status.st_mode))
        throw EFileSystemException(message);
    // The owner write bit is the read-only attribute, which holds for root as it does on Windows.
    if (exists && access == TAccess::acWrite && !IsWritableRegular(status))
        throw EFileSystemException(message);
    // O_NONBLOCK makes a FIFO swapped in since the check fail or open at once; it has no effect
    // on a regular file.
    int const fd = ::open(localPath.constData(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        throw EFileSystemException(message);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw EFileSystemException(message);
    }
    return WrapDescriptor(fd, flags, offset, message);
}

QByteArray JoinPosix(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

bool Exists(const QByteArray &localPath)
{
    struct stat status;
    return ::lstat(localPath.constData(), &status) == 0;
}

bool RenameNoReplace(const QByteArray &from, const QByteArray &to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Some file systems lack the flag; the target was checked to be absent just before.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return ::rename(from.constData(), to.constData()) == 0;
}

} // namespace

struct TDirectorySearch::TState
{
    quint32 AttrMask = 0;
    QByteArray Pattern;
    DIR *Dir = nullptr;
    // A name without wildcards is one entry, looked up by its path instead of a directory read.
    std::optional<TSearchRec> Single;

    ~TState()
    {
        if (Dir)
            ::closedir(Dir);
    }
};

TDirectorySearch::TDirectorySearch(const TDriveMap &map, const QByteArray &mask, quint32 attrMask)
    : FState(std::make_unique<TState>())
{
    auto const local = Resolve(map, mask, TClosingSeparator::csNamesNothing);
    if (!local)
        return;
    FState->AttrMask = attrMask;
    if (!HasWildcard(local->Name)) {
        struct stat status;
        if (::stat(local->Full.constData(), &status) == 0) {
            auto record = MakeRecord(local->Name, status);
            if (Admitted(record, attrMask))
                FState->Single = std::move(record);
        }
        return;
    }
    FState->Pattern = local->Name;
    FState->Dir = ::opendir(local->Folder.constData());
}

TDirectorySearch::TDirectorySearch(TDirectorySearch &&) noexcept = default;
TDirectorySearch &TDirectorySearch::operator=(TDirectorySearch &&) noexcept = default;
TDirectorySearch::~TDirectorySearch() = default;

std::optional<TSearchRec> TDirectorySearch::Next()
{
    if (!FState)
        return std::nullopt;
    if (FState->Single)
        return std::exchange(FState->Single, std::nullopt);
    if (!FState->Dir)
        return std::nullopt;
    struct stat status;
    while (const dirent *entry = ::readdir(FState->Dir)) {
        QByteArray const name(entry->d_name);
        if (name == "." || name == ".." || !MatchesMask(name, FState->Pattern))
            continue;
        // An entry whose status cannot be read (a dangling link) is left out.
        if (::fstatat(::dirfd(FState->Dir), entry->d_name, &status, 0) != 0)
            continue;
        auto record = MakeRecord(name, status);
        if (Admitted(record, FState->AttrMask))
            return record;
    }
    // The directory is closed as soon as it is read to its end, not when the search goes.
    ::closedir(std::exchange(FState->Dir, nullptr));
    return std::nullopt;
}

TDirectorySearch TFileSystem::Search(const QByteArray &mask, quint32 attrMask) const
{
    return TDirectorySearch(FDriveMap, mask, attrMask);
}

namespace {

std::optional<int> FileHandleOf(QIODevice &stream, QIODevice::OpenModeFlag access)
{
    auto *file = dynamic_cast<TFileStream *>(&stream);
    if (!file || file->Handle() < 0 || !file->openMode().testFlag(access))
        return std::nullopt;
    return file->Handle();
}

} // namespace

std::optional<int> ReadableFileHandle(QIODevice &stream)
{
    return FileHandleOf(stream, QIODevice::ReadOnly);
}

std::optional<int> WritableFileHandle(QIODevice &stream)
{
    return FileHandleOf(stream, QIODevice::WriteOnly);
}

// QFile warns at every read of an empty file name; /dev/null reads as an empty settings file.
TFileSystem::TFileSystem(const QString &settingsFilePath)
    : FDriveMap(settingsFilePath.isEmpty() ? QStringLiteral("/dev/null") : settingsFilePath)
{
}

QList<TSearchRec> TFileSystem::FindFiles(const QByteArray &mask, quint32 attrMask) const
{
    QList<TSearchRec> records;
    VisitMatches(FDriveMap, mask, attrMask, [&records](const TSearchRec &record) {
        records.append(record);
        return true;
    });
    return records;
}

std::optional<TSearchRec> TFileSystem::FindFirst(const QByteArray &mask, quint32 attrMask) const
{
    std::optional<TSearchRec> first;
    VisitMatches(FDriveMap, mask, attrMask, [&first](const TSearchRec &record) {
        first = record;
        return false;
    });
    return first;
}

qint64 TFileSystem::FindFileSize(const QByteArray &path) const
{
    qint64 size = -1;
    VisitMatches(FDriveMap, path, faAnyFile & ~faDirectory, [&size](const TSearchRec &record) {
        if (!(record.Attr & faArchive))
            return true;
        size = record.Size;
        return false;
    });
    return size;
}

bool TFileSystem::FileExists(const QByteArray &path) const
{
    auto const first = FindFirst(path, faAnyFile);
    return first && !(first->Attr & faDirectory) && first->LastWrite.isValid();
}

bool TFileSystem::DirectoryExists(const QByteArray &path) const
{
    return FindFirst(path, faDirectory).has_value();
}

bool TFileSystem::IsDirectory(const QByteArray &path) const
{
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesDirectory);
    struct stat status;
    return local && ::stat(local->Full.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<QDateTime> TFileSystem::LastWriteTime(const QByteArray &path) const
{
    auto const first = FindFirst(path, faAnyFile);
    if (!first || !(first->Attr & faArchive))
        return std::nullopt;
    return first->LastWrite;
}

std::optional<TSearchRec> TFileSystem::FindEntry(const QByteArray &path) const
{
    QByteArray local;
    QByteArray name = path;
    if (auto const resolved = Resolve(FDriveMap, path, TClosingSeparator::csNamesDirectory)) {
        local = resolved->Full;
        name = resolved->Name;
    } else if (path.size() >= 2 && path.size() <= 3 && path[1] == ':' &&
               (path.size() == 2 || IsSeparator(path[2]))) {
        auto const root = FDriveMap.DriveFolder(path[0]);
        if (!root)
            return std::nullopt;
        local = *root;
    } else {
        return std::nullopt;
    }
    struct stat status;
    if (::stat(local.constData(), &status) != 0)
        return std::nullopt;
    return MakeRecord(name, status);
}

std::unique_ptr<QIODevice> TFileSystem::OpenRead(const QByteArray &path) const
{
    auto const message = "Cannot open file " + path;
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesNothing);
    if (!local)
        throw EFileSystemException(message);
    return OpenRegular(local->Full, O_RDONLY, TAccess::acRead, 0, message);
}

std::unique_ptr<QIODevice> TFileSystem::OpenWriteAt(const QByteArray &path, qint64 offset) const
{
    auto const message = "Cannot open file " + path;
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesNothing);
    if (!local || offset < 0)
        throw EFileSystemException(message);
    return OpenRegular(local->Full, O_WRONLY, TAccess::acWrite, offset, message);
}

std::unique_ptr<QIODevice> TFileSystem::OpenReadWriteAt(const QByteArray &path, qint64 offset) const
{
    auto const message = "Cannot open file " + path;
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesNothing);
    if (!local || offset < 0)
        throw EFileSystemException(message);
    return OpenRegular(local->Full, O_RDWR, TAccess::acWrite, offset, message);
}

std::unique_ptr<QIODevice> TFileSystem::Create(const QByteArray &path) const
{
    auto const message = "Cannot create file " + path;
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesNothing);
    if (!local)
        throw EFileSystemException(message);
    return OpenRegular(local->Full, O_WRONLY | O_CREAT | O_TRUNC, TAccess::acWrite, 0, message);
}

bool TFileSystem::DeleteFile(const QByteArray &path) const
{
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesNothing);
    struct stat status;
    if (!local || ::stat(local->Full.constData(), &status) != 0 || !IsWritableRegular(status))
        return false;
    return ::unlink(local->Full.constData()) == 0;
}

bool TFileSystem::RenameFile(const QByteArray &from, const QByteArray &to) const
{
    auto const source = ResolveOne(FDriveMap, from, TClosingSeparator::csNamesNothing);
    auto const target = ResolveOne(FDriveMap, to, TClosingSeparator::csNamesNothing);
    // A dangling link counts as an existing target too: lstat, not stat.
    if (!source || !target || !Exists(source->Full) || Exists(target->Full))
        return false;
    return RenameNoReplace(source->Full, target->Full);
}

bool TFileSystem::CreateDirectory(const QByteArray &path) const
{
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesDirectory);
    return local && ::mkdir(local->Full.constData(), 0777) == 0;
}

bool TFileSystem::RemoveDirectory(const QByteArray &path) const
{
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesDirectory);
    return local && ::rmdir(local->Full.constData()) == 0;
}

bool TFileSystem::ChangeMode(const QByteArray &path, unsigned mode) const
{
    // SECURITY: only the permission bits, so no client can make a set-id program or a sticky
    // folder.
    if (mode > 0777)
        return false;
    auto const local = ResolveOne(FDriveMap, path, TClosingSeparator::csNamesDirectory);
    return local && ::chmod(local->Full.constData(), mode_t(mode)) == 0;
}

TUniqueFileName TFileSystem::MakeUniqueTempFile(const QByteArray &directory) const
{
    // The directory may be a drive's root, which is no entry of the drive, so it is mapped whole.
    auto const local = FDriveMap.ToLocal(directory);
    struct stat status;
    if (!local || local->size() >= PATH_MAX || ::stat(local->constData(), &status) != 0 ||
        !S_ISDIR(status.st_mode))
        return {std::nullopt, "'" + directory + "': no such directory"};
    auto const prefix = IsSeparator(directory.back()) ? directory : directory + '\\';

    // A random start spreads the names, so that each call does not walk the same taken ones.
    int const start = int(QRandomGenerator::global()->bounded(HighestTempNumber));
    for (int i = 0; i < HighestTempNumber; ++i) {
        auto const number = (start + i) % HighestTempNumber + 1;
        auto const name = "FTP" + QByteArray::number(number, 16).toUpper();
        auto const plain = JoinPosix(*local, name);
        if (Exists(plain))
            continue;
        // O_EXCL: an existing file of that name, or a link, is never opened.
        int const fd =
            ::open((plain + ".TMP").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return {prefix + name, {}};
        }
        int const error = errno;
        if (error != EEXIST)
            return {std::nullopt, "'" + directory + "': cannot create a temporary file (" +
                                      QByteArray(std::strerror(error)) + ")"};
    }
    return {std::nullopt, "'" + directory + "': no unique file name left"};
}
