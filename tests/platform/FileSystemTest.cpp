#include "FileSystem.h"

#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Directory order is arbitrary, so names are sorted before they are compared. The order is by byte
// value: Notes.TXT comes before a, and .hidden before both.
std::string Joined(QList<QByteArray> names)
{
    std::sort(names.begin(), names.end());
    return names.join(',').toStdString();
}

std::string Names(const QList<TSearchRec> &records)
{
    QList<QByteArray> names;
    for (auto const &record : records)
        names.append(record.Name);
    return Joined(names);
}

// Drive C is a temporary folder; the settings file lives in another one so it never shows up in
// a search.
class FileSystemTest : public ::testing::Test
{
protected:
    // FS already exists when this runs, since members are built before SetUp. The tests therefore
    // rely on DriveC being looked up after construction.
    void SetUp() override
    {
        ASSERT_TRUE(FDrive.isValid());
        ASSERT_TRUE(FSettings.isValid());
        TIniFile(SettingsPath()).WriteString("FtpServer", "DriveC", FDrive.path().toLocal8Bit());
    }

    QString SettingsPath() const { return FSettings.filePath("MyServerSettings.ini"); }
    QByteArray Local(const QByteArray &relative) const
    {
        return FDrive.path().toLocal8Bit() + '/' + relative;
    }
    // A failed assertion in this helper ends only the helper, not the test that called it. An
    // existing file is emptied first.
    void MakeFile(const QByteArray &relative, const QByteArray &bytes = {}) const
    {
        QFile file(QString::fromLocal8Bit(Local(relative)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << relative.constData();
        ASSERT_EQ(file.write(bytes), bytes.size());
    }
    // Makes one level only, so a parent must be made before its child.
    void MakeDir(const QByteArray &relative) const
    {
        ASSERT_EQ(::mkdir(Local(relative).constData(), 0777), 0) << relative.constData();
    }
    void MakeReadOnly(const QByteArray &relative) const
    {
        ASSERT_EQ(::chmod(Local(relative).constData(), 0444), 0) << relative.constData();
    }
    // Looks at the entry itself and not through a symbolic link, so a dangling link counts as
    // existing.
    bool Exists(const QByteArray &relative) const
    {
        struct stat status;
        return ::lstat(Local(relative).constData(), &status) == 0;
    }
    // The marker keeps a file that can't be opened apart from an empty one, which gives an empty
    // array.
    QByteArray Contents(const QByteArray &relative) const
    {
        QFile file(QString::fromLocal8Bit(Local(relative)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
    // Sets the modification time and returns it.
    QDateTime Touch(const QByteArray &relative, qint64 msecsSinceEpoch) const
    {
        // The access time stays as it is. Milliseconds are split into seconds and nanoseconds:
        // 983801242123 becomes 983801242 s and 123000000 ns.
        timespec const times[2] = {{0, UTIME_OMIT},
                                   {msecsSinceEpoch / 1000, (msecsSinceEpoch % 1000) * 1000000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, Local(relative).constData(), times, 0), 0);
        return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC);
    }
    // Returns the text of the exception, or a marker that no error message equals when the call
    // succeeds. Another kind of exception passes through and fails the test.
    static std::string OpenError(const std::function<void()> &open)
    {
        try {
            open();
        } catch (const EFileSystemException &e) {
            return e.what();
        }
        return "<opened>";
    }

    QTemporaryDir FDrive;
    QTemporaryDir FSettings;
    // Must stay below FSettings, because members are built in the order of declaration and
    // SettingsPath() reads that folder.
    TFileSystem FS{SettingsPath()};
};

TEST_F(FileSystemTest, WildcardsMatchAsOnWindows)
{
    // The two spellings of notes.txt are separate files, so the temporary folder must be on a
    // case-sensitive file system.
    for (auto const *name : {"readme", "notes.txt", "Notes.TXT", "data.tar.gz", "a", "ab", "abc"})
        MakeFile(name);
    // A mask ending in .* also takes names without a dot, so *.* lists readme and readme.* finds
    // it. Otherwise the mask must cover the whole name: *.tar does not find data.tar.gz. Letter
    // case counts, and a? finds ab but neither a nor abc.
    struct
    {
        const char *mask;
        const char *names;
    } const cases[] = {
        {"*.*", "Notes.TXT,a,ab,abc,data.tar.gz,notes.txt,readme"},
        {"*", "Notes.TXT,a,ab,abc,data.tar.gz,notes.txt,readme"},
        {"*.txt", "notes.txt"},
        {"*.TXT", "Notes.TXT"},
        {"*.gz", "data.tar.gz"},
        {"*.tar", ""},
        {"data.*", "data.tar.gz"},
        {"readme.*", "readme"},
        {"?", "a"},
        {"a?", "ab"},
        {"a??", "abc"},
        {"?b?", "abc"},
        {"a*", "a,ab,abc"},
        {"*e*", "Notes.TXT,notes.txt,readme"},
        {"n*s.t?t", "notes.txt"},
        {"notes.txt", "notes.txt"},
        {"NOTES.TXT", ""},
        {"note", ""},
        {"x*", ""},
    };
    for (auto const &c : cases) {
        auto const mask = QByteArray("C:\\") + c.mask;
        EXPECT_EQ(Names(FS.FindFiles(mask, faAnyFile)), c.names) << "mask: " << c.mask;
    }
}

TEST_F(FileSystemTest, AttributeMaskAdmitsDirectoriesAndHiddenEntriesOnlyWhenAsked)
{
    MakeFile("plain.txt", "12345");
    MakeFile("ro.txt");
    MakeReadOnly("ro.txt");
    MakeFile(".hidden");
    MakeDir("sub");
    MakeDir(".hdir");
    ASSERT_EQ(::symlink("sub", Local("link").constData()), 0);
    ASSERT_EQ(::symlink("nowhere", Local("dangling").constData()), 0);
    // Plain and read-only files come back whatever the mask says; the directory and hidden bits
    // only add entries. An entry with both traits needs both bits, so .hdir is missing for
    // faDirectory alone. The link to sub counts as a directory, and the dangling link is left out
    // even for faAnyFile.
    struct
    {
        quint32 attrMask;
        const char *names;
    } const cases[] = {
        {0, "plain.txt,ro.txt"},
        {faReadOnly | faArchive, "plain.txt,ro.txt"},
        {faDirectory, "link,plain.txt,ro.txt,sub"},
        {faHidden, ".hidden,plain.txt,ro.txt"},
        {faDirectory | faHidden, ".hdir,.hidden,link,plain.txt,ro.txt,sub"},
        {faAnyFile, ".hdir,.hidden,link,plain.txt,ro.txt,sub"},
    };
    for (auto const &c : cases)
        EXPECT_EQ(Names(FS.FindFiles("C:\\*.*", c.attrMask)), c.names) << "mask: " << c.attrMask;

    // Here the attributes must match exactly. A leading dot makes an entry hidden, a missing write
    // permission makes it read-only, and directories report size 0.
    struct
    {
        const char *name;
        quint32 attr;
        qint64 size;
    } const entries[] = {
        {"plain.txt", faArchive, 5},          {"ro.txt", faArchive | faReadOnly, 0},
        {".hidden", faArchive | faHidden, 0}, {"sub", faDirectory, 0},
        {".hdir", faDirectory | faHidden, 0}, {"link", faDirectory, 0},
    };
    for (auto const &e : entries) {
        auto const record = FS.FindFirst(QByteArray("C:\\") + e.name, faAnyFile);
        ASSERT_TRUE(record) << e.name;
        EXPECT_EQ(record->Name, e.name);
        EXPECT_EQ(record->Attr, e.attr) << e.name;
        EXPECT_EQ(record->Size, e.size) << e.name;
    }
}

TEST_F(FileSystemTest, RecordCarriesTheModificationTimeWithMilliseconds)
{
    MakeFile("a.txt", "abc");
    MakeDir("sub");
    // The time is set after the content is written, because a write would move it to the present.
    auto const fileTime = Touch("a.txt", 983801242123); // 2001-03-05 14:07:22.123 UTC
    auto const dirTime = Touch("sub", 946684799000);
    auto const file = FS.FindFirst("C:\\a.txt", faAnyFile);
    auto const dir = FS.FindFirst("C:\\s*", faAnyFile);
    ASSERT_TRUE(file && dir);
    EXPECT_EQ(file->LastWrite, fileTime);
    // Comparing two QDateTime values compares moments, so a local time would pass the check above;
    // the time zone needs its own.
    EXPECT_EQ(file->LastWrite.timeSpec(), Qt::UTC);
    EXPECT_EQ(dir->LastWrite, dirTime);

    // Wildcards are accepted here, but a directory gives no time even though a search reports one
    // for it.
    EXPECT_EQ(FS.LastWriteTime("C:\\a.txt"), fileTime);
    EXPECT_EQ(FS.LastWriteTime("C:\\*.txt"), fileTime);
    EXPECT_FALSE(FS.LastWriteTime("C:\\sub"));
    EXPECT_FALSE(FS.LastWriteTime("C:\\sub\\"));
    EXPECT_FALSE(FS.LastWriteTime("C:\\missing"));
}

TEST_F(FileSystemTest, PathsThatNameNoEntryFindNothing)
{
    MakeDir("sub");
    MakeFile("sub/file.txt");
    // Wildcards count only in the last segment, and that segment must not be empty, "." or "..".
    // The array with a NUL needs its length of 17, as it would otherwise end at file.txt and find
    // the file. A name of 300 bytes is over the Linux limit of 255.
    QByteArray const cases[] = {
        "C:\\missing\\*.*",
        "C:\\s*\\file.txt",
        "C:\\su?\\*.*",
        "C:\\sub\\",
        "C:\\sub\\file.txt\\",
        "C:\\sub\\.",
        "C:\\sub\\..",
        "C:\\",
        "C:",
        "D:\\*.*",
        "sub\\file.txt",
        "",
        QByteArray("C:\\sub\\file.txt\0*", 17),
        "C:\\" + QByteArray(300, 'a'),
        "C:\\sub\\" + QByteArray(5000, '*'),
    };
    for (auto const &mask : cases) {
        EXPECT_EQ(Names(FS.FindFiles(mask, faAnyFile)), "")
            << "mask: " << mask.left(40).constData();
        EXPECT_FALSE(FS.FindFirst(mask, faAnyFile));
    }
    // The same folder does answer a proper mask, so the empty results above are not due to a
    // missing file. Dots are fine in the directory part.
    EXPECT_EQ(Names(FS.FindFiles("C:\\sub\\*.*", faAnyFile)), "file.txt");
    EXPECT_EQ(Names(FS.FindFiles("C:\\sub\\..\\sub\\.\\f*", faAnyFile)), "file.txt");
}

TEST_F(FileSystemTest, NulAndOverlongPathsAreRefusedCleanly)
{
    MakeFile("a.txt", "keep");
    MakeDir("sub");
    // Passed on as C strings, the first two would shrink to C:\a.txt and C:\sub, which both exist.
    // The last has only short segments but is 6 + 3000 * 4 + 2 = 12008 bytes long, over the Linux
    // path limit of 4096.
    QByteArray const paths[] = {
        QByteArray("C:\\a.txt\0.bak", 13),
        QByteArray("C:\\sub\0\\x", 9),
        "C:\\" + QByteArray(300, 'a'),
        "C:\\sub" + QByteArray(3000, '\\').replace("\\", "\\sub") + "\\x",
    };
    for (auto const &path : paths) {
        auto const shown = path.left(20).replace('\0', "\\0").toStdString();
        EXPECT_EQ(FS.FindFileSize(path), -1) << shown;
        EXPECT_FALSE(FS.FileExists(path)) << shown;
        EXPECT_FALSE(FS.DeleteFile(path)) << shown;
        EXPECT_FALSE(FS.CreateDirectory(path)) << shown;
        EXPECT_FALSE(FS.RemoveDirectory(path)) << shown;
        EXPECT_FALSE(FS.RenameFile("C:\\a.txt", path)) << shown;
        EXPECT_FALSE(FS.MakeUniqueTempFile(path).Path) << shown;
        // The message is a C string, so it stops at a NUL.
        EXPECT_EQ(OpenError([&] { FS.OpenRead(path); }), ("Cannot open file " + path).constData());
        EXPECT_EQ(OpenError([&] { FS.Create(path); }), ("Cannot create file " + path).constData());
    }
    // A path cut at its NUL would have deleted, emptied or renamed a.txt, or removed sub.
    EXPECT_EQ(Contents("a.txt"), "keep");
    EXPECT_EQ(Names(FS.FindFiles("C:\\*", faAnyFile)), "a.txt,sub");
}

TEST_F(FileSystemTest, DirectorySegmentsAreTakenLiterally)
{
    // The folder is really named "*". If that segment were a pattern, other would match too and
    // inside.txt would be listed twice.
    MakeDir("*");
    MakeFile("*/inside.txt");
    MakeDir("other");
    MakeFile("other/inside.txt");
    EXPECT_EQ(Names(FS.FindFiles("C:\\*\\*.*", faAnyFile)), "inside.txt");
    EXPECT_TRUE(FS.FileExists("C:\\*\\inside.txt"));
}

TEST_F(FileSystemTest, FindFileSizeTakesTheFirstRegularFile)
{
    // For *.dat the candidates are a pipe, a directory and one regular file. Only y.dat may
    // answer, so the result is 7 in whatever order the folder is read.
    MakeFile("a.txt", "12345");
    MakeFile(".hidden", "123");
    MakeDir("sub");
    MakeDir("x.dat");
    MakeFile("y.dat", "1234567");
    ASSERT_EQ(::mkfifo(Local("pipe.dat").constData(), 0666), 0);
    struct
    {
        const char *path;
        qint64 size;
    } const cases[] = {
        {"C:\\a.txt", 5},    {"C:\\.hidden", 3},   {"C:\\*.txt", 5},
        {"C:\\*.dat", 7},    {"C:\\sub", -1},      {"C:\\sub\\", -1},
        {"C:\\missing", -1}, {"C:\\pipe.dat", -1}, {"D:\\a.txt", -1},
    };
    for (auto const &c : cases)
        EXPECT_EQ(FS.FindFileSize(c.path), c.size) << "path: " << c.path;
}

TEST_F(FileSystemTest, FiveGibSparseFileKeepsItsSizeAndPositions)
{
    // This is 5 * 2^30, beyond 32 bits: a size cut to 32 bits would come out as 1073741824. The
    // file is extended without writing data, so it needs hardly any disk space where sparse files
    // are supported.
    constexpr qint64 fiveGib = 5368709120;
    MakeFile("big.bin");
    ASSERT_TRUE(QFile::resize(QString::fromLocal8Bit(Local("big.bin")), fiveGib));
    EXPECT_EQ(FS.FindFileSize("C:\\big.bin"), fiveGib);
    EXPECT_EQ(FS.FindFiles("C:\\*.bin", faAnyFile).value(0).Size, fiveGib);

    auto const writer = FS.OpenReadWriteAt("C:\\big.bin", fiveGib);
    EXPECT_EQ(writer->pos(), fiveGib);
    ASSERT_EQ(writer->write("tail"), 4);
    // Closing comes before the size is taken, so no written byte can still be waiting in a buffer.
    writer->close();
    EXPECT_EQ(FS.FindFileSize("C:\\big.bin"), fiveGib + 4);

    auto const reader = FS.OpenRead("C:\\big.bin");
    // One byte past the old end skips the "t" of "tail".
    ASSERT_TRUE(reader->seek(fiveGib + 1));
    EXPECT_EQ(reader->readAll(), "ail");
}

TEST_F(FileSystemTest, FileTestsSeeWhatTheCommandsNeed)
{
    MakeFile("a.txt");
    MakeFile(".hidden");
    MakeDir("sub");
    MakeDir(".hdir");
    // A file test finds hidden files and takes wildcards but never reports a directory. The
    // directory test gives the same answers as a search with faDirectory: plain files pass and
    // hidden entries do not.
    struct
    {
        const char *path;
        bool fileExists;
        bool directoryExists;
    } const cases[] = {
        {"C:\\a.txt", true, true}, // the directory test sees plain files too
        {"C:\\*.txt", true, true},   {"C:\\.hidden", true, false}, {"C:\\sub", false, true},
        {"C:\\.hdir", false, false}, {"C:\\sub\\", false, false},  {"C:\\missing", false, false},
        {"C:\\", false, false},      {"D:\\a.txt", false, false},
    };
    for (auto const &c : cases) {
        EXPECT_EQ(FS.FileExists(c.path), c.fileExists) << "path: " << c.path;
        EXPECT_EQ(FS.DirectoryExists(c.path), c.directoryExists) << "path: " << c.path;
    }
}

TEST_F(FileSystemTest, OpenReadGivesTheBytesAndRefusesWhatIsNoReadableFile)
{
    MakeFile("a.txt", "hello");
    MakeDir("sub");
    // This file exists under exactly the name asked for below, and opening it is still refused
    // because the path holds a wildcard.
    MakeFile("star*");
    // Opening a pipe for reading normally blocks until a writer appears, so the refusal must come
    // without such a wait or the test would hang.
    ASSERT_EQ(::mkfifo(Local("pipe").constData(), 0666), 0);
    auto const reader = FS.OpenRead("C:\\a.txt");
    EXPECT_TRUE(reader->isReadable());
    EXPECT_FALSE(reader->isWritable());
    EXPECT_EQ(reader->readAll(), "hello");

    for (auto const *path : {"C:\\missing", "C:\\sub", "C:\\sub\\", "C:\\a.txt\\", "C:\\*.txt",
                             "C:\\star*", "C:\\pipe", "D:\\a.txt", "C:\\"}) {
        EXPECT_EQ(OpenError([&] { FS.OpenRead(path); }), std::string("Cannot open file ") + path);
    }
}

TEST_F(FileSystemTest, WritingAtAnOffsetOverwritesAndNeverShortens)
{
    // Writing 50 bytes at offset 100 must leave 100 old bytes before them and 150 after. The inner
    // block destroys the writer, and so closes the file, before the content is read back.
    MakeFile("a.bin", QByteArray(300, 'o'));
    {
        auto const writer = FS.OpenWriteAt("C:\\a.bin", 100);
        EXPECT_FALSE(writer->isReadable());
        ASSERT_EQ(writer->write(QByteArray(50, 'n')), 50);
    }
    EXPECT_EQ(Contents("a.bin"), QByteArray(100, 'o') + QByteArray(50, 'n') + QByteArray(150, 'o'));

    {
        // Offset 300 is the current size, so the write appends and the file grows to 303 bytes.
        auto const appender = FS.OpenReadWriteAt("C:\\a.bin", 300);
        EXPECT_TRUE(appender->isReadable());
        ASSERT_EQ(appender->write("end"), 3);
    }
    EXPECT_EQ(Contents("a.bin").size(), 303);
    EXPECT_TRUE(Contents("a.bin").endsWith("oooend"));

    // Opening without writing leaves the file as it was.
    FS.OpenWriteAt("C:\\a.bin", 0);
    EXPECT_EQ(Contents("a.bin").size(), 303);
}

TEST_F(FileSystemTest, OpeningAnExistingFileForWritingRefuses)
{
    MakeFile("ro.bin", "keep");
    MakeReadOnly("ro.bin");
    MakeFile("a.bin", "keep");
    MakeDir("sub");
    // These calls work on existing files only, with a plain name and an offset of at least 0. The
    // message names the path but not the reason, so it is the same in each case.
    struct
    {
        const char *path;
        qint64 offset;
    } const cases[] = {
        {"C:\\missing.bin", 100}, {"C:\\missing.bin", 0}, {"C:\\ro.bin", 2},
        {"C:\\sub", 0},           {"C:\\a.bin", -1},      {"C:\\a*.bin", 0},
    };
    for (auto const &c : cases) {
        auto const expected = std::string("Cannot open file ") + c.path;
        EXPECT_EQ(OpenError([&] { FS.OpenWriteAt(c.path, c.offset); }), expected);
        EXPECT_EQ(OpenError([&] { FS.OpenReadWriteAt(c.path, c.offset); }), expected);
    }
    // Neither call may leave a new file behind, not even at offset 0, where an upload would start
    // from nothing.
    EXPECT_FALSE(Exists("missing.bin"));
    EXPECT_EQ(Contents("ro.bin"), "keep");
}

TEST_F(FileSystemTest, CreateMakesOrTruncatesTheFileEvenWithoutAWrite)
{
    MakeFile("old.bin", QByteArray(1000, 'x'));
    // The returned file is dropped at the end of the statement, so it is Create itself that
    // empties or makes the file.
    FS.Create("C:\\old.bin");
    EXPECT_EQ(Contents("old.bin"), "");
    FS.Create("C:\\new.bin");
    EXPECT_EQ(Contents("new.bin"), "");

    auto const writer = FS.Create("C:\\new.bin");
    ASSERT_EQ(writer->write("data"), 4);
    // The writer is still open here, so the bytes must have reached the file without waiting for
    // it to close.
    EXPECT_EQ(Contents("new.bin"), "data");
}

TEST_F(FileSystemTest, CreateRefusesWhatCannotBecomeAFile)
{
    MakeFile("ro.bin", "keep");
    MakeReadOnly("ro.bin");
    MakeDir("sub");
    for (auto const *path : {"C:\\ro.bin", "C:\\sub", "C:\\sub\\", "C:\\missing\\a.bin",
                             "C:\\a*.bin", "C:\\a?.bin", "C:\\", "D:\\a.bin"}) {
        EXPECT_EQ(OpenError([&] { FS.Create(path); }), std::string("Cannot create file ") + path);
    }
    EXPECT_EQ(Contents("ro.bin"), "keep");
    // No refused path may leave an entry behind, such as a file literally named a*.bin.
    EXPECT_EQ(Names(FS.FindFiles("C:\\*", faAnyFile)), "ro.bin,sub");
}

TEST_F(FileSystemTest, UniqueTempFileIsCreatedEmptyAndNamedWithoutExtension)
{
    // The directory may come with or without its final backslash; the returned path has exactly
    // one either way.
    MakeDir("sub");
    struct
    {
        const char *directory;
        const char *prefix;
        const char *folder;
    } const cases[] = {
        {"C:\\sub\\", "C:\\sub\\", "sub/"},
        {"C:\\sub", "C:\\sub\\", "sub/"},
        {"C:\\", "C:\\", ""},
    };
    // The number is one to four upper-case hex digits without a leading zero, so it is never 0.
    QRegularExpression const form("^FTP[1-9A-F][0-9A-F]{0,3}$");
    QSet<QByteArray> made;
    for (auto const &c : cases) {
        for (int i = 0; i < 3; ++i) {
            auto const unique = FS.MakeUniqueTempFile(c.directory);
            ASSERT_TRUE(unique.Path) << unique.Reason.constData();
            ASSERT_TRUE(unique.Path->startsWith(c.prefix)) << unique.Path->constData();
            auto const name = unique.Path->mid(qstrlen(c.prefix));
            EXPECT_TRUE(form.match(QString::fromLatin1(name)).hasMatch()) << name.constData();
            // The file on disk carries .TMP while the returned path does not. A caller that wants
            // the temporary file itself has to add the extension.
            EXPECT_EQ(Contents(c.folder + name + ".TMP"), "");
            EXPECT_FALSE(Exists(c.folder + name));
            EXPECT_FALSE(made.contains(*unique.Path)) << unique.Path->constData();
            made.insert(*unique.Path);
        }
    }
}

TEST_F(FileSystemTest, UniqueTempFileNeverTakesAnExistingName)
{
    MakeDir("full");
    // Every number but 0xBEEF is taken, the odd ones by the name alone, the even ones by the
    // name with ".TMP".
    for (int n = 1; n <= 0xFFFF; ++n) {
        if (n == 0xBEEF)
            continue;
        auto name = "full/FTP" + QByteArray::number(n, 16).toUpper();
        if (n % 2 == 0)
            name += ".TMP";
        // O_EXCL makes a repeated name fail, so the loop is sure to make one new file for each
        // number.
        int const fd = ::open(Local(name).constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0) << name.constData();
        ::close(fd);
    }
    // A number is free only if neither form of its name exists. With one gap left, the result is
    // FTPBEEF wherever the search starts.
    auto const unique = FS.MakeUniqueTempFile("C:\\full\\");
    EXPECT_EQ(unique.Path.value_or("<none>"), "C:\\full\\FTPBEEF") << unique.Reason.constData();
    EXPECT_EQ(Contents("full/FTPBEEF.TMP"), "");

    auto const none = FS.MakeUniqueTempFile("C:\\full\\");
    EXPECT_FALSE(none.Path);
    EXPECT_EQ(none.Reason, "'C:\\full\\': no unique file name left");
    // The loop made 65534 files and the first call added one, which gives 65535; the failed call
    // added none.
    EXPECT_EQ(FS.FindFiles("C:\\full\\*.*", faAnyFile).size(), 0xFFFF);
}

TEST_F(FileSystemTest, UniqueTempFileReportsWhyNoNameCanBeMade)
{
    MakeFile("file.txt");
    // A missing folder, a plain file, an unmapped drive and a wildcard all give the same reason,
    // with the path quoted as it was passed.
    for (auto const *directory : {"C:\\missing\\", "C:\\file.txt", "D:\\x\\", "C:\\*\\"}) {
        auto const unique = FS.MakeUniqueTempFile(directory);
        EXPECT_FALSE(unique.Path) << directory;
        EXPECT_EQ(unique.Reason, "'" + QByteArray(directory) + "': no such directory");
    }
    EXPECT_EQ(Names(FS.FindFiles("C:\\*", faAnyFile)), "file.txt");
}

TEST_F(FileSystemTest, DeleteRemovesOnlyANamedWritableFile)
{
    MakeFile("a.txt");
    MakeFile("b.txt", "B");
    MakeFile("ro.txt");
    MakeReadOnly("ro.txt");
    MakeFile(".hidden");
    MakeDir("sub");
    ASSERT_EQ(::symlink("b.txt", Local("link.txt").constData()), 0);
    // The rows run in order on one folder, so the second a.txt fails because the first is gone.
    // Linux lets a read-only file be unlinked if its folder is writable, so the refusal for ro.txt
    // must come from the class. Deleting the link leaves its target b.txt in place.
    struct
    {
        const char *path;
        bool deleted;
    } const cases[] = {
        {"C:\\a.txt", true},    {"C:\\a.txt", false}, {"C:\\*.txt", false},  {"C:\\b?txt", false},
        {"C:\\sub", false},     {"C:\\sub\\", false}, {"C:\\ro.txt", false}, {"C:\\.hidden", true},
        {"C:\\link.txt", true}, {"D:\\b.txt", false}, {"C:\\", false},
    };
    for (auto const &c : cases)
        EXPECT_EQ(FS.DeleteFile(c.path), c.deleted) << "path: " << c.path;
    EXPECT_EQ(Names(FS.FindFiles("C:\\*", faAnyFile)), "b.txt,ro.txt,sub");
    EXPECT_EQ(Contents("b.txt"), "B");
}

TEST_F(FileSystemTest, RenameMovesWithinTheDriveAndNeverReplaces)
{
    MakeFile("a.txt", "A");
    MakeFile("b.txt", "B");
    MakeDir("sub");
    MakeDir("other");
    ASSERT_EQ(::symlink("nowhere", Local("dangling").constData()), 0);
    // The first ten rows must leave a.txt where it is, since the moves after them start from it. A
    // plain rename call would silently replace b.txt. The dangling link also counts as taken,
    // though a test that follows links would call the name free.
    struct
    {
        const char *from;
        const char *to;
        bool renamed;
    } const cases[] = {
        {"C:\\a.txt", "C:\\b.txt", false},
        {"C:\\a.txt", "C:\\sub", false},
        {"C:\\a.txt", "C:\\dangling", false},
        {"C:\\a.txt", "C:\\a.txt", false},
        {"C:\\missing", "C:\\c.txt", false},
        {"C:\\*.txt", "C:\\c.txt", false},
        {"C:\\a.txt", "C:\\c*.txt", false},
        {"C:\\a.txt", "C:\\nowhere\\a.txt", false},
        {"C:\\a.txt", "D:\\a.txt", false},
        {"C:\\a.txt", "C:\\sub\\", false},
        {"C:\\a.txt", "C:\\sub\\moved.txt", true},
        {"C:\\sub\\moved.txt", "C:\\sub\\..\\back.txt", true},
        {"C:\\other", "C:\\sub\\other", true},
    };
    for (auto const &c : cases)
        EXPECT_EQ(FS.RenameFile(c.from, c.to), c.renamed) << c.from << " -> " << c.to;
    // The dangling link is still on disk but is not listed, as its target is missing.
    EXPECT_EQ(Names(FS.FindFiles("C:\\*", faAnyFile)), "b.txt,back.txt,sub");
    EXPECT_EQ(Contents("back.txt"), "A");
    EXPECT_EQ(Contents("b.txt"), "B");
    EXPECT_TRUE(FS.DirectoryExists("C:\\sub\\other"));
}

TEST_F(FileSystemTest, DirectoriesAreMadeAndRemovedOneLevelAtATime)
{
    MakeFile("file");
    MakeDir("full");
    MakeFile("full/inside");
    MakeDir("empty");
    enum TOperation { opCreate, opRemove };
    // Each step builds on the ones before it. C:\new can't be removed while deeper is inside it,
    // and goes only after deeper has gone. The mask e* is refused even though it matches just the
    // folder named empty.
    struct
    {
        TOperation operation;
        const char *path;
        bool done;
    } const steps[] = {
        {opCreate, "C:\\new", true},
        {opCreate, "C:\\new", false},
        {opCreate, "C:\\file", false},
        {opCreate, "C:\\missing\\new", false},
        {opCreate, "C:\\n*w", false},
        {opCreate, "C:\\", false},
        {opCreate, "C:\\new\\deeper\\", true},
        {opRemove, "C:\\full", false},
        {opRemove, "C:\\file", false},
        {opRemove, "C:\\new", false},
        {opRemove, "C:\\e*", false},
        {opRemove, "C:\\missing", false},
        {opRemove, "C:\\", false},
        {opRemove, "C:\\new\\deeper\\", true},
        {opRemove, "C:\\new", true},
    };
    for (auto const &s : steps) {
        bool const done =
            s.operation == opCreate ? FS.CreateDirectory(s.path) : FS.RemoveDirectory(s.path);
        EXPECT_EQ(done, s.done) << (s.operation == opCreate ? "create " : "remove ") << s.path;
    }
    EXPECT_EQ(Names(FS.FindFiles("C:\\*", faAnyFile)), "empty,file,full");
    EXPECT_EQ(Contents("full/inside"), "");
}

TEST(FileSystemWithoutSettings, DriveCIsTheRootAndOtherDrivesAreMissing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Turns a local path such as /tmp/x into C:\tmp\x, which names the same folder when drive C is
    // the root.
    auto const drivePath =
        "C:" + QDir::toNativeSeparators(dir.path()).toLocal8Bit().replace('/', '\\');
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));
    TFileSystem const fs{QString()};
    EXPECT_EQ(Names(fs.FindFiles(drivePath + "\\*.*", faAnyFile)), "sub");
    EXPECT_TRUE(fs.DirectoryExists(drivePath + "\\sub"));
    // mid(2) drops the "C:", so the same existing folder is asked for on a drive that has no
    // mapping.
    EXPECT_FALSE(fs.DirectoryExists("D:" + drivePath.mid(2) + "\\sub"));
}

} // namespace
