// A listing mask and the names of a folder: the search finds exactly the names that a plain
// model of the Windows wildcard rules picks, and never one outside the folder.
//
// Input: the mask, then the names, each ended by a zero byte.

#include "FileSystem.h"
#include "FuzzSupport.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int MaxNames = 8;

// "*" is any run of bytes, "?" one byte, anything else itself; a table over both lengths.
bool Model(const QByteArray &mask, const QByteArray &name)
{
    const qsizetype m = mask.size();
    const qsizetype n = name.size();
    // matches[j]: mask[0, i) matches name[0, j), for the row i being filled.
    std::vector<char> matches(size_t(n + 1), 0);
    matches[0] = 1;
    for (qsizetype i = 1; i <= m; ++i) {
        std::vector<char> next(size_t(n + 1), 0);
        const char c = mask[i - 1];
        next[0] = c == '*' && matches[0];
        for (qsizetype j = 1; j <= n; ++j) {
            if (c == '*')
                next[j] = matches[j] || next[j - 1];
            else
                next[j] = matches[j - 1] && (c == '?' || c == name[j - 1]);
        }
        matches.swap(next);
    }
    return matches[n];
}

bool ModelPicks(const QByteArray &mask, const QByteArray &name)
{
    if (mask.isEmpty() || mask == "." || mask == ".." || mask.size() > NAME_MAX)
        return false;
    // A closing ".*" also stands for no extension at all.
    return Model(mask, name) || (mask.endsWith(".*") && Model(mask.chopped(2), name));
}

bool UsableName(const QByteArray &name)
{
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') &&
           name.size() <= NAME_MAX;
}

QString Folder()
{
    return ScratchPath("c");
}

TFileSystem &FileSystem()
{
    static TFileSystem fileSystem = [] {
        const QString settings = ScratchPath("MyServerSettings.ini");
        QFile file(settings);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write("[FtpServer]\nDriveC=" + QFile::encodeName(Folder()) + "\n") <= 0)
            Fail("cannot write the settings file");
        return TFileSystem(settings);
    }();
    return fileSystem;
}

void EmptyFolder()
{
    RemoveTree(QFile::encodeName(Folder()));
    if (!QDir().mkpath(Folder()))
        Fail("cannot make the listed folder");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    StartApplication();
    EmptyFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<QByteArray> parts = BytesOf(data, size).split('\0');
    const QByteArray mask = parts.takeFirst();
    std::set<QByteArray> names;
    for (const QByteArray &name : parts) {
        if (UsableName(name) && names.size() < MaxNames)
            names.insert(name);
    }

    EmptyFolder();
    const QByteArray folder = QFile::encodeName(Folder());
    for (const QByteArray &name : names) {
        const int fd = ::open((folder + "/" + name).constData(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0)
            Fail("cannot make a listed file", name);
        ::close(fd);
    }

    const QList<TSearchRec> found = FileSystem().FindFiles("C:\\" + mask, faAnyFile);
    std::set<QByteArray> foundNames;
    for (const TSearchRec &record : found) {
        if (!names.count(record.Name))
            Fail("the search found a name that is not in the folder", record.Name);
        if (!foundNames.insert(record.Name).second)
            Fail("the search found a name twice", record.Name);
    }
    // A mask holding separators names another folder; only the one folder is modelled.
    if (mask.contains('\\') || mask.contains('/'))
        return 0;
    for (const QByteArray &name : names) {
        if (ModelPicks(mask, name) != bool(foundNames.count(name)))
            Fail(foundNames.count(name) ? "the search found a name the mask does not pick"
                                        : "the search missed a name the mask picks",
                 "mask " + mask + " name " + name);
    }
    return 0;
}
