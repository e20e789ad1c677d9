/*
 * Checks how TIniFile reads, edits and replaces a settings file by putting exact bytes on disk,
 * calling the class and comparing the values or bytes that come back. The fixture supplies a
 * folder, the path of the settings file and helpers that read or write the whole file, so a test
 * can also change the file behind a living TIniFile. Reading rules come first, then edits, then
 * failures, where the old bytes must survive and nothing extra may stay in the folder. Many tests
 * build each step on the file the step before left, so their statements cannot be reordered
 * freely.
 */
#include "IniFile.h"
#include "FileSizeLimit.h"
#include "SettingsFileFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

class IniFileTest : public TSettingsFileFixture
{
protected:
    // Hidden entries are listed too, so a leftover temporary or lock file shows even if its name
    // starts with a dot.
    QStringList FolderEntries() const
    {
        return QDir(FDir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(IniFileTest, MissingFileReadsDefaultsAndIsNotCreatedByReads)
{
    TIniFile const ini(Path());
    EXPECT_EQ(ini.ReadString("FtpServer", "Port", "0"), "0");
    EXPECT_EQ(ini.ReadInteger("FtpServer", "Port", 21), 21);
    EXPECT_FALSE(ini.SectionExists("FtpServer"));
    EXPECT_FALSE(ini.ValueExists("FtpServer", "Port"));
    EXPECT_TRUE(ini.ReadSection("FtpServer").isEmpty());
    EXPECT_TRUE(ini.ReadSections().isEmpty());
    EXPECT_FALSE(QFile::exists(Path()));
}

TEST_F(IniFileTest, MissingSectionOrKeyReadsDefault)
{
    WriteFile("[FtpServer]\nPort=2121\n");
    TIniFile const ini(Path());
    EXPECT_EQ(ini.ReadString("Other", "Port", "d"), "d");
    EXPECT_EQ(ini.ReadString("FtpServer", "Autostart", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("FtpServer", "Autostart", 7), 7);
}

TEST_F(IniFileTest, NamesMatchWithoutRegardToAsciiCase)
{
    // The hex escape stops at the r, which is no hex digit, so the section name is the single byte
    // C4 followed by "rger".
    WriteFile("[FtpServer]\nPort=2121\n[\xc4rger]\nK=1\n");
    TIniFile const ini(Path());
    EXPECT_EQ(ini.ReadString("ftpserver", "PORT", ""), "2121");
    EXPECT_TRUE(ini.SectionExists("FTPSERVER"));
    EXPECT_TRUE(ini.ValueExists("FtPsErVeR", "port"));
    // Byte C4 matches itself and the ASCII letters after it fold, so this spelling is found.
    EXPECT_TRUE(ini.SectionExists("\xc4RGER"));
    // Only ASCII letters fold: Latin-1 a-umlaut is not the same byte as A-umlaut.
    EXPECT_FALSE(ini.SectionExists("\xe4rger"));
}

TEST_F(IniFileTest, IntegerTexts)
{
    // Decimal may carry a sign, and a leading zero does not make it octal: "021" is 21, not 17.
    // Hex takes 0x or $ but no sign. A text that is not a number from end to end, or lies outside
    // 32 bits, gives the default; 0x80000000 is one past 2147483647 and is refused, not wrapped to
    // a negative number.
    struct
    {
        const char *text;
        // The lowest value is written as -2147483647 - 1 because 2147483648 alone does not fit an
        // int and the minus sign is applied only afterwards.
        qint32 expected;
    } const cases[] = {
        {"12", 12},
        {"-5", -5},
        {"+7", 7},
        {"021", 21},
        {"0x1", 1},
        {"0X1F", 31},
        {"$ff", 255},
        {"$FF", 255},
        {"0x7FFFFFFF", 2147483647},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {" 7", 7},
        {"7 ", 7},
        {"abc", -99},
        {"", -99},
        {"12abc", -99},
        {"1.5", -99},
        {"1 2", -99},
        {"-", -99},
        {"0x", -99},
        {"$", -99},
        {"0xg", -99},
        {"-0x1", -99},
        {"2147483648", -99},
        {"-2147483649", -99},
        {"0x80000000", -99},
        {"99999999999999999999", -99},
    };
    for (auto const &c : cases) {
        WriteFile(QByteArray("[S]\nKey=") + c.text + "\n");
        // No accepted text in the table means -99, so that result can only be the default.
        EXPECT_EQ(TIniFile(Path()).ReadInteger("S", "Key", -99), c.expected)
            << "text: \"" << c.text << "\"";
    }
}

TEST_F(IniFileTest, ValueIsReadUpTo2047CharactersAndLongLinesSurviveRewrites)
{
    // 5000 characters lie well past the 2047 a read returns, so a rewrite built from the shortened
    // value would lose 2953 of them.
    QByteArray const longValue(5000, 'v');
    WriteFile("[S]\nLong=" + longValue + "\nOther=1\n");
    TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString("S", "Long", ""), longValue.left(2047));

    // Writing a different key forces a rewrite in which the long line must be carried over whole.
    ini.WriteString("S", "Other", "2");
    EXPECT_EQ(ReadFile(), "[S]\nLong=" + longValue + "\nOther=2\n");
}

TEST_F(IniFileTest, HandEditedFileReadsSensibly)
{
    // Each line tests one parsing rule: blanks around headers, keys and values are dropped, the
    // first equals sign splits a line, and text after the closing bracket of a header is ignored.
    WriteFile("Stray=before any section\n"
              "; a comment=with equals\n"
              "\n"
              "  [Alpha]  \n"
              "  Key  =  spaced value  \n"
              "Eq=a=b\n"
              "Bracket=x]\n"
              "NoEquals line\n"
              "=nameless\n"
              "[alpha]\n"
              "Key=second copy\n"
              "Extra=only in second\n"
              "[Beta]trailing text\n"
              "K=1\n");
    TIniFile const ini(Path());
    // An empty section name does not reach the keys that stand before the first header.
    EXPECT_EQ(ini.ReadString("", "Stray", "none"), "none");
    EXPECT_EQ(ini.ReadString("Alpha", "Key", ""), "spaced value");
    EXPECT_EQ(ini.ReadString("Alpha", "Eq", ""), "a=b");
    // A closing bracket inside a value does not make the line a header.
    EXPECT_EQ(ini.ReadString("Alpha", "Bracket", ""), "x]");
    // The comment line holds an equals sign, yet must not be taken for a key named "; a comment".
    EXPECT_EQ(ini.ReadString("Alpha", "; a comment", "none"), "none");
    // The first copy of a duplicated section is the one read.
    EXPECT_EQ(ini.ReadString("Alpha", "Extra", "none"), "none");
    EXPECT_EQ(ini.ReadString("Beta", "K", ""), "1");
    // The line without an equals sign and the one without a name are not keys, and Extra is left
    // out because it stands only in the second copy.
    EXPECT_EQ(ini.ReadSection("Alpha"), (QList<QByteArray>{"Key", "Eq", "Bracket"}));
    EXPECT_EQ(ini.ReadSections(), (QList<QByteArray>{"Alpha", "Beta"}));
}

TEST_F(IniFileTest, ReadSectionListsEachKeyOnceInFileOrder)
{
    // B and b are the same key, so the list shows the first spelling and a read gives the first
    // value, 1.
    WriteFile("[S]\nB=1\na=2\nb=3\nC=4\n");
    EXPECT_EQ(TIniFile(Path()).ReadSection("s"), (QList<QByteArray>{"B", "a", "C"}));
    EXPECT_EQ(TIniFile(Path()).ReadString("S", "b", ""), "1");
}

TEST_F(IniFileTest, WritesReplaceInPlaceOrAppendAndKeepEverythingElse)
{
    // An edit touches as little as it can. In " kEy = old " the text up to the equals sign stays
    // and all after it is replaced, giving " kEy =new". A last line without a line end gets one
    // before anything is appended, and a new section is set off by exactly one blank line.
    struct
    {
        const char *name;
        // A null pointer means that no file exists beforehand, while an empty string means an
        // empty file.
        const char *before;
        const char *section;
        const char *key;
        const char *value;
        const char *after;
    } const cases[] = {
        {"missing file is created", nullptr, "S", "K", "v", "[S]\nK=v\n"},
        {"empty file", "", "S", "K", "v", "[S]\nK=v\n"},
        {"value replaced where it stands, key keeps its spelling", "[S]\nA=1\n kEy = old \nB=2\n",
         "s", "KEY", "new", "[S]\nA=1\n kEy =new\nB=2\n"},
        {"key appended after the last key, before blank lines and the next section",
         "[S]\nA=1\n\n[T]\nB=2\n", "S", "K", "v", "[S]\nA=1\nK=v\n\n[T]\nB=2\n"},
        {"key appended before a comment that leads into the next section",
         "[S]\nA=1\n; about T\n[T]\n", "S", "K", "v", "[S]\nA=1\nK=v\n; about T\n[T]\n"},
        {"key appended under a bare header", "[S]\n[T]\n", "S", "K", "v", "[S]\nK=v\n[T]\n"},
        {"section appended at the end after a blank line", "; top\nStray=1\n[S]\nA=1", "New", "K",
         "v", "; top\nStray=1\n[S]\nA=1\n\n[New]\nK=v\n"},
        {"no second blank line before an appended section", "[S]\nA=1\n\n", "New", "K", "v",
         "[S]\nA=1\n\n[New]\nK=v\n"},
        {"duplicate section: the first copy is written", "[S]\nA=1\n[T]\n[s]\nK=old\n", "S", "K",
         "v", "[S]\nA=1\nK=v\n[T]\n[s]\nK=old\n"},
        {"value holding = and ]", "[S]\n", "S", "K", "a=b]c", "[S]\nK=a=b]c\n"},
        {"keys before any section are not a section's", "K=stray\n", "S", "K", "v",
         "K=stray\n\n[S]\nK=v\n"},
    };
    for (auto const &c : cases) {
        // The file of the previous case has to go, or a case with a null start would find it.
        QFile::remove(Path());
        if (c.before)
            WriteFile(c.before);
        TIniFile ini(Path());
        ini.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(ReadFile(), c.after) << c.name;
        // No value in the table equals "<default>", so a key that was not found cannot pass. The
        // read also has to pick the same copy of a duplicated section as the write did.
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.value) << c.name;
    }
}

TEST_F(IniFileTest, WriteIntegerWritesDecimal)
{
    TIniFile ini(Path());
    ini.WriteInteger("FtpServer", "Autostart", 1);
    ini.WriteInteger("FtpServer", "Other", -12);
    EXPECT_EQ(ReadFile(), "[FtpServer]\nAutostart=1\nOther=-12\n");
}

TEST_F(IniFileTest, CrLfFileIsRewrittenWithCrLf)
{
    WriteFile("; note\r\n[S]\r\nA=1\r\n\r\n[T]\r\nB=2\r\n");
    TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
    ini.WriteString("S", "C", "3");
    // The new lines take the line ends already in use, and so does the blank line put before the
    // new section.
    ini.WriteString("U", "D", "4");
    EXPECT_EQ(ReadFile(), "; note\r\n[S]\r\nA=1\r\nC=3\r\n\r\n[T]\r\nB=2\r\n\r\n[U]\r\nD=4\r\n");
}

TEST_F(IniFileTest, DeleteKeyRemovesEveryCopyInTheSectionReadFrom)
{
    WriteFile("[S]\nA=1\nPassword=x\n; keep\npassword=y\n[T]\nPassword=z\n");
    TIniFile ini(Path());
    // Both spellings of the key go, the comment between them stays, and the key of the same name
    // in [T] is not touched.
    ini.DeleteKey("s", "PASSWORD");
    EXPECT_EQ(ReadFile(), "[S]\nA=1\n; keep\n[T]\nPassword=z\n");
    EXPECT_FALSE(ini.ValueExists("S", "Password"));
}

TEST_F(IniFileTest, EraseSectionRemovesEveryCopyAndKeepsTheRest)
{
    WriteFile("[A]\nK=1\n\n[Gone]\nK=2\n\n; about B\n[B]\nK=3\n\n[gone]\nK=4\n");
    TIniFile ini(Path());
    // Both copies go, but the comment leading into [B] stays although it stands below the erased
    // keys. One blank line remains between [A] and that comment, and the one before the last
    // [gone] goes with it, so the file does not end in a blank line.
    ini.EraseSection("GONE");
    EXPECT_EQ(ReadFile(), "[A]\nK=1\n\n; about B\n[B]\nK=3\n");
    EXPECT_FALSE(ini.SectionExists("Gone"));
}

TEST_F(IniFileTest, RemovingWhatIsNotThereLeavesTheFileUntouched)
{
    // The first lines end in CR LF or LF unevenly, so a rewrite that made them uniform would
    // change the bytes and show up here.
    QByteArray const original = "[S]\r\nA=1\n;odd line ends kept as they are\n";
    WriteFile(original);
    TIniFile ini(Path());
    ini.DeleteKey("S", "Missing");
    ini.DeleteKey("Missing", "A");
    ini.EraseSection("Missing");
    EXPECT_EQ(ReadFile(), original);

    // With the file gone, a removal has nothing to do and must not create an empty file.
    QFile::remove(Path());
    ini.DeleteKey("S", "A");
    ini.EraseSection("S");
    EXPECT_FALSE(QFile::exists(Path()));
}

TEST_F(IniFileTest, EachCallSeesTheFileAsItIsNow)
{
    TIniFile ini(Path());
    ini.WriteString("S", "K", "1");
    WriteFile("[S]\nK=edited by hand\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "edited by hand");
    // The write has to start from the file as it is now; starting from what this object wrote
    // earlier would undo the edit made by hand.
    ini.WriteString("S", "L", "2");
    EXPECT_EQ(ReadFile(), "[S]\nK=edited by hand\nL=2\n");
}

// Reads reuse what they parsed while the file stays as it was; an edit in place that keeps the
// size is seen at once, whether the file had been left alone for a while or was written just now.
TEST_F(IniFileTest, EditsInPlaceOfTheSameSizeAreSeenAtOnce)
{
    TIniFile ini(Path());
    // Every version of the file in this test is 8 bytes long, so its size can never give a change
    // away.
    WriteFile("[S]\nK=1\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "1");
    WriteFile("[S]\nK=2\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "2");

    // Past the tick of the file system's clock, the parse is kept and must still give way.
    QThread::sleep(3);
    EXPECT_EQ(ini.ReadString("S", "K", ""), "2");
    // The second of two reads with no edit between them can be answered from the kept parse, which
    // the next edit must then make invalid.
    EXPECT_EQ(ini.ReadString("S", "K", ""), "2");
    WriteFile("[S]\nK=3\n");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "3");
    ini.WriteString("S", "K", "4");
    EXPECT_EQ(ini.ReadString("S", "K", ""), "4");
}

TEST_F(IniFileTest, WriteReplacesTheFileByRenameAndLeavesNoTemporaryFile)
{
    WriteFile("[S]\nK=1\n");
    // The struct keyword is needed because stat is also the name of the function called below.
    struct stat before
    {
    };
    ASSERT_EQ(stat(QFile::encodeName(Path()).constData(), &before), 0);

    TIniFile(Path()).WriteString("S", "K", "2");

    struct stat after
    {
    };
    ASSERT_EQ(stat(QFile::encodeName(Path()).constData(), &after), 0);
    // The old file still exists while the new one is being written, so the new one cannot be given
    // the old inode number. Equal numbers would therefore mean writing in place.
    EXPECT_NE(before.st_ino, after.st_ino) << "the file was rewritten in place, not replaced";
    EXPECT_EQ(FolderEntries(), QStringList{"MyServerSettings.ini"});
}

TEST_F(IniFileTest, FailedWritesThrowWithTheFullPath)
{
    // Passes only if an EIniFileException comes with exactly the expected message; a write that
    // returns normally is reported as a failure as well.
    auto const expectFailure = [](const QString &path, const char *what) {
        try {
            TIniFile(path).WriteString("S", "K", "v");
            ADD_FAILURE() << what << ": no exception";
        } catch (const EIniFileException &e) {
            EXPECT_EQ(std::string(e.what()), "Unable to write to " + path.toStdString()) << what;
        }
    };
    expectFailure(FDir.filePath("missing/MyServerSettings.ini"), "folder missing");

    ASSERT_TRUE(QDir(FDir.path()).mkdir("dir.ini"));
    expectFailure(FDir.filePath("dir.ini"), "target is a directory");
    // The first failure must not have created the missing folder, and the second must have cleared
    // away whatever it wrote next to the target.
    EXPECT_EQ(FolderEntries(), QStringList{"dir.ini"});
}

TEST_F(IniFileTest, RelativePathIsReportedInFull)
{
    auto const previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(FDir.path()));
    std::string message;
    try {
        TIniFile("missing/x.ini").WriteString("S", "K", "v");
    } catch (const EIniFileException &e) {
        message = e.what();
    }
    // The working directory belongs to the whole process, so it is put back before the comparison.
    // If nothing was thrown, the message is still empty and the comparison fails.
    QDir::setCurrent(previous);
    EXPECT_EQ(message,
              "Unable to write to " + QDir(FDir.path()).filePath("missing/x.ini").toStdString());
}

TEST_F(IniFileTest, FullDiskLeavesTheOldFileWholeAndNoTemporaryFile)
{
    QByteArray const original = "; settings\n[FtpServer]\nPort=21\n\n[alice]\nHomeDir=C:\\a\n";
    WriteFile(original);
    // Nothing may be printed while the limit holds: the test's own output may be a file.
    bool thrown = false;
    {
        // Changing 21 to 2121 makes the file two bytes longer than the limit, so the new content
        // cannot be written in full. The block ends the limit before the checks below, which may
        // print.
        TFileSizeLimit const limit(original.size());
        try {
            // A change in the middle, so a truncated new file would differ from the old one.
            TIniFile(Path()).WriteString("FtpServer", "Port", "2121");
        } catch (const EIniFileException &) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(ReadFile(), original);
    EXPECT_EQ(FolderEntries(), QStringList{"MyServerSettings.ini"});
}

TEST_F(IniFileTest, LineBreaksInWrittenTextAreRefused)
{
    QByteArray const original = "[alice]\nHomeDir=C:\\a\n";
    WriteFile(original);
    TIniFile ini(Path());
    // Written as it stands, this value would end its line and open a section [bob] with a password
    // of its own.
    EXPECT_THROW(ini.WriteString("alice", "HomeDir", "C:\\b\n[bob]\nPassword=x"),
                 EIniFileException);
    EXPECT_THROW(ini.WriteString("alice", "Home\rDir", "x"), EIniFileException);
    EXPECT_THROW(ini.WriteString("al\nice", "HomeDir", "x"), EIniFileException);
    // One comparison covers all three refusals, in value, key and section name, since none of them
    // may change the file.
    EXPECT_EQ(ReadFile(), original);
}

TEST_F(IniFileTest, OneReadGivesAnOptionalValueOrAWholeSection)
{
    WriteFile("[S]\nA=1\nEmpty=\nA=second copy\n[T]\n");
    TIniFile const ini(Path());
    EXPECT_EQ(ini.ReadValue("s", "a"), QByteArray("1"));
    // An empty value is still a value: the result holds an empty array, whereas a missing key or
    // section gives nullopt.
    EXPECT_EQ(ini.ReadValue("S", "Empty"), QByteArray(""));
    EXPECT_EQ(ini.ReadValue("S", "Missing"), std::nullopt);
    EXPECT_EQ(ini.ReadValue("Missing", "A"), std::nullopt);

    auto const section = ini.ReadSectionValues("S");
    ASSERT_TRUE(section);
    EXPECT_EQ(section->Value("A"), QByteArray("1"));
    EXPECT_EQ(section->Value("EMPTY"), QByteArray(""));
    EXPECT_EQ(section->Value("B"), std::nullopt);
    // A section without keys is present but empty, which differs from [U], which has no header and
    // gives no result at all.
    ASSERT_TRUE(ini.ReadSectionValues("T"));
    EXPECT_TRUE(ini.ReadSectionValues("T")->IsEmpty());
    EXPECT_FALSE(ini.ReadSectionValues("U"));
}

TEST_F(IniFileTest, SectionHeadersComeInFileOrderWithTheirWholeLine)
{
    // Unlike ReadSections, the header list keeps repeated names and the empty name. Line is the
    // header without its outer blanks but with any text after the bracket, so "[bob]x" stays
    // whole.
    WriteFile("k=v\n  [alice]  \n[bob]x\n; [comment]\n[ALICE]\n[]\n");
    QList<QByteArray> names;
    QList<QByteArray> lines;
    for (auto const &header : TIniFile(Path()).ReadSectionHeaders()) {
        names << header.Name;
        lines << header.Line;
    }
    EXPECT_EQ(names, (QList<QByteArray>{"alice", "bob", "ALICE", ""}));
    EXPECT_EQ(lines, (QList<QByteArray>{"[alice]", "[bob]x", "[ALICE]", "[]"}));
}

TEST_F(IniFileTest, AnUpdateIsOneReplaceOfTheWholeChangeOrNothing)
{
    WriteFile("[S]\nA=1\nB=2\n");
    TIniFile ini(Path());
    // The edits build up in a copy that the callback can read back, and reach the disk together
    // once it returns.
    ini.Update([](TIniEdit &edit) {
        edit.WriteString("S", "A", "10");
        EXPECT_EQ(edit.ReadValue("S", "A"), QByteArray("10")) << "reads see the edits so far";
        edit.DeleteKey("S", "B");
        edit.WriteInteger("T", "C", 3);
        EXPECT_TRUE(edit.SectionExists("T"));
        EXPECT_EQ(edit.ReadSection("S"), QList<QByteArray>{"A"});
    });
    EXPECT_EQ(ReadFile(), "[S]\nA=10\n\n[T]\nC=3\n");

    // A change that throws half-way writes nothing.
    EXPECT_THROW(ini.Update([](TIniEdit &edit) {
        // This edit succeeds before the next one throws, so finding [T] still in the file shows
        // that the earlier edit was dropped too.
        edit.EraseSection("T");
        edit.WriteString("S", "A", "line\nbreak");
    }),
                 EIniFileException);
    EXPECT_EQ(ReadFile(), "[S]\nA=10\n\n[T]\nC=3\n");
    EXPECT_EQ(FolderEntries(), QStringList{"MyServerSettings.ini"}) << "no lock file stays";
}

TEST_F(IniFileTest, ANewFileIsForItsOwnerOnlyAndARewriteKeepsTheMode)
{
    // The mask keeps the permission, set-id and sticky bits and drops the file type, which st_mode
    // also holds.
    auto const mode = [this] {
        struct stat info
        {
        };
        EXPECT_EQ(stat(QFile::encodeName(Path()).constData(), &info), 0);
        return info.st_mode & 07777;
    };
    // With a mask of 0 the process takes no permission bits away, so 0600 can only come from the
    // write itself.
    auto const oldMask = umask(0);
    TIniFile ini(Path());
    ini.WriteString("S", "K", "1");
    umask(oldMask);
    EXPECT_EQ(mode(), 0600u);

    // 0640 differs from the 0600 of a new file, so it survives only if each replacement takes over
    // the mode of the file it replaces. Both a write and a removal are tried.
    ASSERT_EQ(chmod(QFile::encodeName(Path()).constData(), 0640), 0);
    ini.WriteString("S", "K", "2");
    ini.DeleteKey("S", "K");
    EXPECT_EQ(mode(), 0640u);
}

TEST_F(IniFileTest, ALockFileLeftByACrashedWriterIsTakenOver)
{
    WriteFile("[S]\nK=1\n");
    {
        // The inner block closes the file again, so only an empty lock file that nobody holds open
        // is left.
        QFile stale(Path() + ".lock");
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    TIniFile(Path()).WriteString("S", "K", "2");
    EXPECT_EQ(ReadFile(), "[S]\nK=2\n");
    // The lock that was taken over must be removed like any other.
    EXPECT_EQ(FolderEntries(), QStringList{"MyServerSettings.ini"});
}

} // namespace
