/*
 * Checks the step-by-step directory search against FindFiles, which returns its matches as one
 * list, and checks how long the search keeps its directory open. The fixture builds a small tree
 * in a temporary folder and maps drive C to it through a settings file. Drain then reads a search
 * to its end, and OpenDescriptorCount shows whether a descriptor is still held.
 */
#include "FileSystem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class DirectorySearchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Temp.isValid());
        Root = Temp.filePath("drive");
        ASSERT_TRUE(QDir().mkpath(Root + "/sub"));
        for (const char *name : {"a.txt", "b.txt", ".hidden", "c.bin"}) {
            QFile file(Root + '/' + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // The settings file lies beside the drive folder, not in it, so it can't turn up among the
        // search results.
        const QString settings = Temp.filePath("settings.ini");
        QFile file(settings);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[FtpServer]\r\nDriveC=" + Root.toUtf8() + "\r\n");
        // Closing flushes the text to disk before the file system object is given the path.
        file.close();
        FS = std::make_unique<TFileSystem>(settings);
    }

    static QList<QByteArray> Drain(TDirectorySearch &search)
    {
        QList<QByteArray> names;
        while (const std::optional<TSearchRec> entry = search.Next())
            names.append(entry->Name);
        return names;
    }

    // Listing the folder needs a descriptor of its own, which may be counted too, so only the
    // difference between two calls means anything. The System flag keeps entries that point to
    // sockets or pipes, whose link targets are not real paths.
    static int OpenDescriptorCount()
    {
        return int(QDir("/proc/self/fd")
                       .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                       .size());
    }

    QTemporaryDir Temp;
    QString Root;
    std::unique_ptr<TFileSystem> FS;
};

} // namespace

TEST_F(DirectorySearchTest, GivesWhatFindFilesGivesInTheSameOrder)
{
    struct
    {
        const char *mask;
        quint32 attrMask;
    } const cases[] = {
        {"C:\\*.*", faAnyFile},    {"C:\\*.*", faArchive},       {"C:\\*.txt", faAnyFile},
        {"C:\\?.bin", faAnyFile},  {"C:\\a.txt", faAnyFile},     {"C:\\.hidden", faArchive},
        {"C:\\nosuch", faAnyFile}, {"C:\\nosuch\\*", faAnyFile}, {"C:\\sub\\", faAnyFile},
        {"Q:\\*.*", faAnyFile},
    };
    for (const auto &c : cases) {
        QList<QByteArray> expected;
        for (const TSearchRec &entry : FS->FindFiles(c.mask, c.attrMask))
            expected.append(entry.Name);
        TDirectorySearch search = FS->Search(c.mask, c.attrMask);
        // The lists are compared unsorted, so a difference in order fails as well. The further
        // call to Next checks that a finished search stays finished.
        EXPECT_EQ(Drain(search), expected) << c.mask << " " << c.attrMask;
        EXPECT_FALSE(search.Next().has_value()) << c.mask;
    }
}

TEST_F(DirectorySearchTest, HoldsTheDirectoryOpenOnlyUntilItIsReadOrDropped)
{
    const int before = OpenDescriptorCount();
    {
        TDirectorySearch search = FS->Search("C:\\*.*", faAnyFile);
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
        ASSERT_TRUE(search.Next().has_value());
        // Moving must hand over the one open directory, neither opening a second nor closing the
        // first. At the end of the block both objects are destroyed with the search only partly
        // read, and the count has to return to its start.
        TDirectorySearch moved = std::move(search);
        EXPECT_EQ(OpenDescriptorCount(), before + 1);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);

    TDirectorySearch search = FS->Search("C:\\*.*", faAnyFile);
    // Five stands for the four files and the sub folder. The search object is still alive at the
    // next check, so it is reaching the end that must release the directory.
    EXPECT_EQ(Drain(search).size(), 5);
    EXPECT_EQ(OpenDescriptorCount(), before);
}
