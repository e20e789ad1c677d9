/*
 * Drives the account editor as its window would: the tests type, pick and click through the
 * handlers of a TUserEditor, then look at its fields, the events list and the settings file.
 * Changes made under a name are written through at once, while those made without one stay in the
 * fields; the add handler, LMDButton3Click, stores the whole form. Results are read back through
 * fresh TIniFile and TUserStore objects, so what counts is what reached the disk. Refusals and
 * failed writes come out as exceptions, whose exact text the tests compare.
 */
#include "UserEditor.h"
#include "HostFixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The message of what an action throws, or "<no exception>".
std::string Thrown(const std::function<void()> &action)
{
    // An action that throws nothing yields a marker text, so a missing exception shows up as a
    // plain mismatch in the comparison.
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "<no exception>";
}

// An editor over a settings file in a temporary folder whose drive C is a folder of its own.
class UserEditorTest : public ::testing::Test
{
protected:
    // The paths are only named here; neither the settings file nor folder c is made, which is why
    // a test can expect "<no file>" after an action that must not write.
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        SettingsPath = Dir.filePath("MyServerSettings.ini");
        DriveC = Dir.filePath("c");
    }

    // Replaces the whole file, so a test can call it again to start over. The ASSERT macros need a
    // void function and leave just this helper.
    void WriteSettings(const QByteArray &bytes) const
    {
        QFile file(SettingsPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The marker tells a file that was never made from one that is empty.
    QByteArray SettingsBytes() const
    {
        QFile file(SettingsPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }

    // The marker tells an absent key from one stored with an empty value.
    QByteArray Stored(const QByteArray &name, const QByteArray &key) const
    {
        return TIniFile(SettingsPath).ReadString(name, key, "<missing>");
    }

    TUserStore Store() const { return TUserStore(SettingsPath); }

    // Some lines in the events list and some selector items, so clearing shows.
    void FillShownState()
    {
        Events.Add("! Server started");
        Events.Add("> 127.0.0.1 220 ready");
        // Set directly, not through the handlers, so nothing is written to the file.
        Editor.SelectorItems = {"anna"};
        Editor.SelectedName = "anna";
    }

    // Calls the handler once per keystroke with the text so far: "pw1" arrives as "p", "pw",
    // "pw1". An empty password makes no call.
    void TypePassword(const QByteArray &password)
    {
        for (qsizetype i = 1; i <= password.size(); ++i)
            Editor.Edit2Change(password.left(i));
    }

    // Shortens the field by one byte per call, down to empty: "pw" arrives as "p", then "". The
    // length is taken at the start, and an empty field makes no call.
    void ErasePassword()
    {
        for (qsizetype i = Editor.PasswordField.size() - 1; i >= 0; --i)
            Editor.Edit2Change(Editor.PasswordField.left(i));
    }

    QTemporaryDir Dir;
    // Still empty when Editor is built with it, as SetUp fills it in later; the editor therefore
    // has to work on this very member, not on its value at construction.
    QString SettingsPath;
    QString DriveC;
    // Must stay declared before Editor, which is built with it.
    TEventsList Events;
    TUserEditor Editor{SettingsPath, Events};
};

// An add without a name is no error: no file is made, yet the form, the selector and the events
// list are emptied.
TEST_F(UserEditorTest, AddWithEmptyNameStoresNothingAndStillClears)
{
    FillShownState();
    Editor.HomeDirField = "C:\\x";
    Editor.WriteBox = true;
    Editor.LMDButton3Click();
    EXPECT_EQ(SettingsBytes(), "<no file>");
    EXPECT_EQ(Events.Count(), 0);
    EXPECT_TRUE(Editor.SelectorItems.isEmpty());
    EXPECT_TRUE(Editor.SelectedName.isEmpty());
    EXPECT_TRUE(Editor.HomeDirField.isEmpty());
    EXPECT_FALSE(Editor.WriteBox);
}

TEST_F(UserEditorTest, DeleteErasesOnlyThePickedAccount)
{
    // The account erased is the one picked in the selector, not the one typed: with anna picked
    // and bert typed, anna goes. A name typed without picking erases nothing.
    struct
    {
        const char *what;
        const char *picked; // nullptr: nothing picked
        const char *typed;
        bool annaStays;
        bool bertStays;
        bool cleared;
    } const cases[] = {
        {"picked anna, typed bert", "anna", "bert", false, true, true},
        {"nothing picked, typed anna", nullptr, "anna", true, true, true},
        // With an empty name field nothing happens at all, not even clearing.
        {"picked anna, name emptied", "anna", "", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteSettings("[anna]\nHomeDir=C:\\a\n[bert]\nHomeDir=C:\\b\n");
        // Entering the selector empties what the row before left in the shared editor, and the
        // file has just been written anew, so the rows do not affect one another.
        Editor.ComboBox1Enter();
        if (c.picked)
            Editor.ComboBox1Change(c.picked);
        // Added after entering the selector, which would have emptied the list.
        Events.Add("kept");
        Editor.Edit1Change(c.typed);
        Editor.LMDButton4Click();
        EXPECT_EQ(Store().UserExists("anna"), c.annaStays);
        EXPECT_EQ(Store().UserExists("bert"), c.bertStays);
        EXPECT_EQ(Events.Count(), c.cleared ? 0 : 1);
        EXPECT_EQ(Editor.SelectorItems.isEmpty(), c.cleared);
    }
}

TEST_F(UserEditorTest, EnteringTheSelectorEmptiesEventsAndListsAccountsIgnoringCase)
{
    // The headers without keys, carol and alan, are listed too, and the server's own section is
    // not.
    WriteSettings("[FtpServer]\nPort=21\n[bob]\nWrite=1\n[Alice]\nWrite=0\n[carol]\n[alan]\n");
    FillShownState();
    Editor.NameField = "left over";
    Editor.PasswordField = "typed";
    Editor.ComboBox1Enter();
    EXPECT_EQ(Events.Count(), 0);
    // Sorting by byte value would put "Alice" before "alan"; ignoring case, "alan" comes first.
    EXPECT_EQ(Editor.SelectorItems, (QList<QByteArray>{"alan", "Alice", "bob", "carol"}));
    EXPECT_TRUE(Editor.SelectedName.isEmpty());
    EXPECT_TRUE(Editor.NameField.isEmpty());
    EXPECT_TRUE(Editor.PasswordField.isEmpty());
}

TEST_F(UserEditorTest, PickingLoadsFieldsWithoutWritingAndNeverShowsThePassword)
{
    // Write=2 must show as a ticked box, and the password in clear must count as present without
    // reaching the field.
    const QByteArray settings =
        "[anna]\nPassword=secret\nHomeDir=C:\\home\\anna\nWrite=2\nDelete=0\nMkDir=1\n[empty]\n";
    WriteSettings(settings);
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("anna");
    EXPECT_EQ(Editor.NameField, "anna");
    EXPECT_TRUE(Editor.PasswordField.isEmpty());
    EXPECT_EQ(Editor.HomeDirField, "C:\\home\\anna");
    EXPECT_TRUE(Editor.WriteBox);
    EXPECT_FALSE(Editor.DeleteBox);
    EXPECT_TRUE(Editor.MkDirBox);
    EXPECT_FALSE(Editor.PasswordEdited);
    EXPECT_FALSE(Editor.PasswordMissing());
    // Filling the fields must not run the write-through that typing causes; otherwise Write=2
    // would have become 1 here.
    EXPECT_EQ(SettingsBytes(), settings);

    // A header without keys is no account: only the name field changes.
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("empty");
    EXPECT_EQ(Editor.NameField, "empty");
    // Entering the selector has emptied what anna left in the fields, and this pick adds nothing
    // to them but the name.
    EXPECT_TRUE(Editor.HomeDirField.isEmpty());
    EXPECT_FALSE(Editor.WriteBox);
    EXPECT_EQ(SettingsBytes(), settings);
}

TEST_F(UserEditorTest, AddAfterLoadingKeepsThePasswordAndStoresPermissionsAsOneOrZero)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\nWrite=2\nDelete=5\n");
    Store().SetPassword("anna", "secret");
    // Kept for a byte-by-byte comparison: hashing the same password again would draw a new salt
    // and give another digest.
    const QByteArray digest = Stored("anna", "PasswordDigest");
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("anna");
    // Unticking stores Delete=0 at once. Write=2 turns into 1 when the add stores all three boxes,
    // and MkDir, missing so far, becomes 0.
    Editor.CheckBox2Click(false);
    Editor.LMDButton3Click();
    EXPECT_EQ(Stored("anna", "PasswordDigest"), digest);
    EXPECT_TRUE(Store().CheckPassword("anna", "secret"));
    EXPECT_EQ(Stored("anna", "Write"), "1");
    EXPECT_EQ(Stored("anna", "Delete"), "0");
    EXPECT_EQ(Stored("anna", "MkDir"), "0");
    EXPECT_TRUE(Editor.NameField.isEmpty());
}

TEST_F(UserEditorTest, PasswordTypedBeforeTheNameIsStoredOnlyByAdd)
{
    TypePassword("pw1");
    // Without a name the three keystrokes have no account to go to.
    EXPECT_EQ(SettingsBytes(), "<no file>");
    Editor.Edit1Change("anna");
    Editor.LMDBrowseEdit1Change("C:\\a");
    // The home change has created the account, but it does not bring along the password waiting in
    // the field.
    EXPECT_FALSE(Store().LoadUser("anna")->HasPassword);
    Editor.LMDButton3Click();
    EXPECT_TRUE(Store().CheckPassword("anna", "pw1"));
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\a");
}

TEST_F(UserEditorTest, EachKeystrokeStoresThePasswordSoFar)
{
    Editor.Edit1Change("anna");
    Editor.Edit2Change("s");
    EXPECT_TRUE(Store().CheckPassword("anna", "s"));
    // Types from the first letter again, so the stored password goes through "s", "se" and so on
    // up to "secret".
    TypePassword("secret");
    EXPECT_TRUE(Store().CheckPassword("anna", "secret"));
    EXPECT_TRUE(Editor.PasswordEdited);
    // Just the digest is stored; the password in clear is not written under its old key.
    EXPECT_EQ(Stored("anna", "Password"), "<missing>");
}

TEST_F(UserEditorTest, TheStoredPasswordFollowsTheFieldDownToNone)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\n");
    Store().SetPassword("anna", "old");
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("anna");

    // One keystroke typed and erased leaves no password behind, neither the old one nor "n".
    Editor.Edit2Change("n");
    EXPECT_TRUE(Store().CheckPassword("anna", "n"));
    EXPECT_FALSE(Editor.PasswordMissing());
    // One call with an empty text, since the field holds the single letter "n".
    ErasePassword();
    // The empty text is offered too: an account without a password must refuse it, not match it.
    for (const char *offered : {"", "n", "old"})
        EXPECT_FALSE(Store().CheckPassword("anna", offered)) << offered;
    EXPECT_EQ(Stored("anna", "PasswordDigest"), "<missing>");
    EXPECT_FALSE(Store().LoadUser("anna")->HasPassword);
    EXPECT_TRUE(Editor.PasswordMissing());

    // Add with the emptied field keeps the account without a password.
    Editor.LMDButton3Click();
    EXPECT_FALSE(Store().LoadUser("anna")->HasPassword);
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\a");
}

TEST_F(UserEditorTest, ANewAccountAddedWithAnEmptyFieldHasNoPasswordAndSaysSo)
{
    Editor.Edit1Change("anna");
    EXPECT_TRUE(Editor.PasswordMissing());
    Editor.LMDButton3Click();
    // Asserted, because the next line dereferences the loaded account.
    ASSERT_TRUE(Store().UserExists("anna"));
    EXPECT_FALSE(Store().LoadUser("anna")->HasPassword);
    EXPECT_FALSE(Store().CheckPassword("anna", ""));
    // The empty home field stores the default home.
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\Temp");

    Editor.ComboBox1Enter();
    EXPECT_FALSE(Editor.PasswordMissing()) << "no name, no account to speak of";
    Editor.ComboBox1Change("anna");
    EXPECT_TRUE(Editor.PasswordMissing());
    TypePassword("pw");
    EXPECT_FALSE(Editor.PasswordMissing());
}

TEST_F(UserEditorTest, WriteThroughChangesCreateTheAccountWithoutPassword)
{
    // Each row uses a name of its own, so a section of exactly one key shows that the change wrote
    // its own key and nothing else. Turning a right off creates the account as well, with the
    // value 0.
    struct
    {
        const char *name;
        std::function<void(TUserEditor &)> change;
        const char *key;
        const char *value;
    } const cases[] = {
        {"home", [](TUserEditor &e) { e.LMDBrowseEdit1Change("C:\\h"); }, "HomeDir", "C:\\h"},
        {"write", [](TUserEditor &e) { e.CheckBox1Click(true); }, "Write", "1"},
        {"delete", [](TUserEditor &e) { e.CheckBox2Click(true); }, "Delete", "1"},
        {"mkdir", [](TUserEditor &e) { e.CheckBox3Click(true); }, "MkDir", "1"},
        {"write off", [](TUserEditor &e) { e.CheckBox1Click(false); }, "Write", "0"},
    };
    for (const auto &c : cases) {
        Editor.Edit1Change(c.name);
        c.change(Editor);
        EXPECT_EQ(Stored(c.name, c.key), c.value) << "change: " << c.name;
        ASSERT_TRUE(Store().LoadUser(c.name)) << "change: " << c.name;
        EXPECT_FALSE(Store().LoadUser(c.name)->HasPassword) << "change: " << c.name;
        EXPECT_EQ(TIniFile(SettingsPath).ReadSection(c.name).size(), 1) << "change: " << c.name;
    }
}

// With no name the changes stay in the fields, and not even an empty file is made.
TEST_F(UserEditorTest, ChangesWithEmptyNameStoreNothing)
{
    Editor.LMDBrowseEdit1Change("C:\\h");
    Editor.CheckBox1Click(true);
    TypePassword("pw");
    ErasePassword();
    EXPECT_EQ(SettingsBytes(), "<no file>");
    EXPECT_EQ(Editor.HomeDirField, "C:\\h");
    EXPECT_TRUE(Editor.WriteBox);
}

TEST_F(UserEditorTest, FieldsHoldAtMostFortyBytes)
{
    // Longer text is cut, not refused. The store's rules for names and passwords draw the same
    // line: 40 bytes pass and 41 do not.
    Editor.Edit1Change(QByteArray(41, 'n'));
    EXPECT_EQ(Editor.NameField, QByteArray(40, 'n'));
    Editor.Edit2Change(QByteArray(45, 'p'));
    EXPECT_EQ(Editor.PasswordField, QByteArray(40, 'p'));
    // Thirty-nine bytes and a two-byte letter: the letter is dropped whole.
    Editor.Edit1Change(QByteArray(39, 'n') + "\xc3\xa9");
    EXPECT_EQ(Editor.NameField, QByteArray(39, 'n'));
}

TEST_F(UserEditorTest, NamesAreJudgedByTheStoreRule)
{
    const QByteArray settings = "[FtpServer]\nPort=21\n";
    for (const char *name :
         {"ftpserver", "FTPServer", "myFtpServer", "a]b", "a=b", ";x", " lead", "x[1", "trail "}) {
        SCOPED_TRACE(name);
        WriteSettings(settings);
        Editor.Edit1Change(name);
        // Built from the store's own reason, so the editor has to give the same verdict in the
        // same words.
        const std::string refusal = "'" + std::string(name) + "' cannot be a user name: " +
                                    TUserStore::NameProblem(name)->toStdString();
        EXPECT_EQ(Thrown([&] { Editor.LMDBrowseEdit1Change("C:\\h"); }), refusal);
        EXPECT_EQ(Thrown([&] { Editor.CheckBox1Click(true); }), refusal);
        EXPECT_EQ(Thrown([&] { Editor.Edit2Change("pw"); }), refusal);
        // Emptying the password is a write too, so it is refused for a bad name like the others.
        EXPECT_EQ(Thrown([&] { Editor.Edit2Change(""); }), refusal);
        EXPECT_EQ(Thrown([&] { Editor.LMDButton3Click(); }), refusal);
        EXPECT_EQ(Editor.NameField, name) << "a refused add does not clear";
        EXPECT_EQ(SettingsBytes(), settings);
    }
    // A name the account commands accept is an account here too.
    for (const char *name : {"myftpserver", "a b", "caf\xc3\xa9"}) {
        // "myftpserver" passes because the text "FtpServer" is looked for in exact case, and the
        // name as a whole is not that of the server's section.
        SCOPED_TRACE(name);
        Editor.Edit1Change(name);
        TypePassword("pw");
        Editor.LMDBrowseEdit1Change("C:\\h");
        Editor.LMDButton3Click();
        EXPECT_TRUE(Store().CheckPassword(name, "pw"));
        EXPECT_EQ(Stored(name, "HomeDir"), "C:\\h");
    }
}

TEST_F(UserEditorTest, TheStoredHomeFollowsTheFieldWhileItIsUsable)
{
    // Maps drive C alone, so the path on Q: further down has no folder behind it.
    WriteSettings("[FtpServer]\nDriveC=" + QFile::encodeName(DriveC) + "\n");
    Editor.Edit1Change("anna");
    Editor.LMDBrowseEdit1Change("C:\\home");
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\home");
    EXPECT_FALSE(Editor.HomeProblem());

    // Unusable on the way: the stored home goes, and the account cannot log in meanwhile.
    Editor.LMDBrowseEdit1Change("C:\\home\\..");
    EXPECT_EQ(Stored("anna", "HomeDir"), "<missing>");
    EXPECT_EQ(Editor.HomeProblem().value_or("<none>"),
              "'C:\\home\\..' cannot be a home directory: it holds \".\" or \"..\" or an empty "
              "name between separators");
    // The add reports the very text HomeProblem gives, so the form can show the reason before the
    // click.
    EXPECT_EQ(Thrown([&] { Editor.LMDButton3Click(); }), Editor.HomeProblem()->toStdString());
    EXPECT_EQ(Editor.NameField, "anna") << "a refused add does not clear";

    Editor.LMDBrowseEdit1Change("C:\\home\\anna");
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\home\\anna");
    Editor.LMDBrowseEdit1Change("Q:\\x");
    // A drive without a folder is treated like a path with "..": the key goes, and the earlier
    // home is not kept.
    EXPECT_EQ(Stored("anna", "HomeDir"), "<missing>");
}

TEST_F(UserEditorTest, AFailedWriteSkipsTheRestOfTheAction)
{
    // bert comes first in the file, while the selector shows the names sorted, with anna first.
    WriteSettings("[bert]\nHomeDir=C:\\b\n[anna]\nHomeDir=C:\\a\n");
    Editor.ComboBox1Enter();
    Events.Add("kept");
    Editor.ComboBox1Change("anna");
    const std::string failure = "Unable to write to " + SettingsPath.toStdString();
    {
        // Even the file without anna is longer than 8 bytes, so the delete fails like the add. The
        // block lifts the limit before the checks below.
        TFileSizeLimit limit(8);
        EXPECT_EQ(Thrown([&] { Editor.LMDButton3Click(); }), failure);
        EXPECT_EQ(Thrown([&] { Editor.LMDButton4Click(); }), failure);
    }
    // The write comes before any clearing, so after a failure the form, the selector and the
    // events list still show what they did, and the user can try again.
    EXPECT_EQ(Editor.NameField, "anna");
    EXPECT_EQ(Editor.SelectorItems, (QList<QByteArray>{"anna", "bert"}));
    EXPECT_EQ(Events.Count(), 1);
    EXPECT_TRUE(Store().UserExists("anna"));
}

TEST_F(UserEditorTest, APickedFolderEntersInDriveForm)
{
    WriteSettings("[FtpServer]\nDriveC=" + QFile::encodeName(DriveC) + "\n");
    Editor.Edit1Change("anna");
    // A host path below the folder of drive C turns into a path on C:. The folder itself was never
    // made, so it need not exist.
    Editor.PickHomeFolder(QFile::encodeName(DriveC) + "/home/anna");
    EXPECT_EQ(Editor.HomeDirField, "C:\\home\\anna");
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\home\\anna");

    EXPECT_EQ(Thrown([&] { Editor.PickHomeFolder("/elsewhere"); }),
              "The folder /elsewhere lies under no drive folder; add a key such as "
              "DriveD=/folder to section [FtpServer] of the settings file");
    // A refused folder leaves the field as the last accepted one set it.
    EXPECT_EQ(Editor.HomeDirField, "C:\\home\\anna");
}

TEST_F(UserEditorTest, EveryOperationThatChangesFieldsReportsItOnce)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\n");
    // The rows share one editor and build on each other: the pick gives the add its name, and the
    // add empties the form, so the delete that follows finds no name and reports nothing.
    struct
    {
        const char *what;
        std::function<void(TUserEditor &)> action;
        int reports;
    } const cases[] = {
        {"clear", [](TUserEditor &e) { e.ClearClick(); }, 1},
        {"enter the selector", [](TUserEditor &e) { e.ComboBox1Enter(); }, 1},
        {"pick", [](TUserEditor &e) { e.ComboBox1Change("anna"); }, 1},
        {"pick a folder", [](TUserEditor &e) { e.PickHomeFolder("/a"); }, 1},
        {"add", [](TUserEditor &e) { e.LMDButton3Click(); }, 1},
        {"delete without a name", [](TUserEditor &e) { e.LMDButton4Click(); }, 0},
        // Typing and clicking change only the field the widget already shows.
        {"type a name", [](TUserEditor &e) { e.Edit1Change("anna"); }, 0},
        {"type a password", [](TUserEditor &e) { e.Edit2Change("pw"); }, 0},
        {"tick a box", [](TUserEditor &e) { e.CheckBox1Click(true); }, 0},
    };
    for (const auto &c : cases) {
        int reports = 0;
        // Each row installs its own handler on a counter that starts at 0, so the reports of
        // earlier rows do not mix in.
        Editor.OnFieldsChanged = [&reports] { ++reports; };
        c.action(Editor);
        EXPECT_EQ(reports, c.reports) << c.what;
    }
}

} // namespace
