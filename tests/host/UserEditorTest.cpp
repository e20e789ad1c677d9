#include "UserEditor.h"
#include "HostFixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// An editor over a settings file in a temporary folder whose drive C is a folder of its own.
class UserEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        SettingsPath = Dir.filePath("MyServerSettings.ini");
        DriveC = Dir.filePath("c");
    }

    void WriteSettings(const QByteArray &bytes) const
    {
        QFile file(SettingsPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QByteArray SettingsBytes() const
    {
        QFile file(SettingsPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
    }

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
        Editor.SelectorItems = {"anna"};
        Editor.SelectedName = "anna";
    }

    void TypePassword(const QByteArray &password)
    {
        for (qsizetype i = 1; i <= password.size(); ++i)
            Editor.Edit2Change(password.left(i));
    }

    QTemporaryDir Dir;
    QString SettingsPath;
    QString DriveC;
    TEventsList Events;
    TUserEditor Editor{SettingsPath, Events};
};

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

TEST_F(UserEditorTest, DeleteWithEmptyNameDoesNothingNotEvenClearing)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\n");
    FillShownState();
    Editor.HomeDirField = "C:\\a";
    Editor.LMDButton4Click();
    EXPECT_EQ(Events.Count(), 2);
    EXPECT_EQ(Editor.SelectorItems, QList<QByteArray>{"anna"});
    EXPECT_EQ(Editor.HomeDirField, "C:\\a");
    EXPECT_TRUE(Store().UserExists("anna"));
}

TEST_F(UserEditorTest, DeleteErasesThePickedAccountNotTheTypedName)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\n[bert]\nHomeDir=C:\\b\n");
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("anna");
    Editor.Edit1Change("bert");
    Editor.LMDButton4Click();
    EXPECT_FALSE(Store().UserExists("anna"));
    EXPECT_TRUE(Store().UserExists("bert"));
    EXPECT_TRUE(Editor.NameField.isEmpty());
}

TEST_F(UserEditorTest, DeleteWithNothingSelectedErasesNothingButClears)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\n");
    Editor.Edit1Change("anna");
    Editor.LMDButton4Click();
    EXPECT_TRUE(Store().UserExists("anna"));
    EXPECT_TRUE(Editor.NameField.isEmpty());
}

TEST_F(UserEditorTest, EnteringTheSelectorEmptiesEventsAndListsAccountsIgnoringCase)
{
    WriteSettings("[FtpServer]\nPort=21\n[bob]\nWrite=1\n[Alice]\nWrite=0\n[carol]\n[alan]\n");
    FillShownState();
    Editor.NameField = "left over";
    Editor.PasswordField = "typed";
    Editor.ComboBox1Enter();
    EXPECT_EQ(Events.Count(), 0);
    EXPECT_EQ(Editor.SelectorItems, (QList<QByteArray>{"alan", "Alice", "bob", "carol"}));
    EXPECT_TRUE(Editor.SelectedName.isEmpty());
    EXPECT_TRUE(Editor.NameField.isEmpty());
    EXPECT_TRUE(Editor.PasswordField.isEmpty());
}

TEST_F(UserEditorTest, PickingLoadsFieldsWithoutWritingAndNeverShowsThePassword)
{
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
    EXPECT_EQ(SettingsBytes(), settings);

    // A header without keys is no account: only the name field changes.
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("empty");
    EXPECT_EQ(Editor.NameField, "empty");
    EXPECT_TRUE(Editor.HomeDirField.isEmpty());
    EXPECT_FALSE(Editor.WriteBox);
    EXPECT_EQ(SettingsBytes(), settings);
}

TEST_F(UserEditorTest, AddAfterLoadingKeepsThePasswordAndStoresPermissionsAsOneOrZero)
{
    WriteSettings("[anna]\nHomeDir=C:\\a\nWrite=2\nDelete=5\n");
    Store().SetPassword("anna", "secret");
    const QByteArray digest = Stored("anna", "PasswordDigest");
    Editor.ComboBox1Enter();
    Editor.ComboBox1Change("anna");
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
    EXPECT_EQ(SettingsBytes(), "<no file>");
    Editor.Edit1Change("anna");
    Editor.LMDBrowseEdit1Change("C:\\a");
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
    TypePassword("secret");
    EXPECT_TRUE(Store().CheckPassword("anna", "secret"));
    EXPECT_TRUE(Editor.PasswordEdited);
    EXPECT_EQ(Stored("anna", "Password"), "<missing>");
}

TEST_F(UserEditorTest, AnEmptyPasswordIsNeverStored)
{
    // A new account added with the field left empty has no password and cannot log in.
    Editor.Edit1Change("anna");
    Editor.LMDButton3Click();
    ASSERT_TRUE(Store().UserExists("anna"));
    EXPECT_FALSE(Store().LoadUser("anna")->HasPassword);
    EXPECT_FALSE(Store().CheckPassword("anna", ""));

    // Wiping the typed password keeps the one stored last.
    Editor.Edit1Change("anna");
    TypePassword("pw");
    Editor.Edit2Change("");
    Editor.LMDButton3Click();
    EXPECT_TRUE(Store().CheckPassword("anna", "pw"));
    EXPECT_FALSE(Store().CheckPassword("anna", ""));
}

TEST_F(UserEditorTest, WriteThroughChangesCreateTheAccountWithoutPassword)
{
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

TEST_F(UserEditorTest, ChangesWithEmptyNameStoreNothing)
{
    Editor.LMDBrowseEdit1Change("C:\\h");
    Editor.CheckBox1Click(true);
    TypePassword("pw");
    EXPECT_EQ(SettingsBytes(), "<no file>");
    EXPECT_EQ(Editor.HomeDirField, "C:\\h");
    EXPECT_TRUE(Editor.WriteBox);
}

TEST_F(UserEditorTest, FieldsHoldAtMostFortyBytes)
{
    Editor.Edit1Change(QByteArray(41, 'n'));
    EXPECT_EQ(Editor.NameField, QByteArray(40, 'n'));
    Editor.Edit2Change(QByteArray(45, 'p'));
    EXPECT_EQ(Editor.PasswordField, QByteArray(40, 'p'));
    // Thirty-nine bytes and a two-byte letter: the letter is dropped whole.
    Editor.Edit1Change(QByteArray(39, 'n') + "\xc3\xa9");
    EXPECT_EQ(Editor.NameField, QByteArray(39, 'n'));
}

TEST_F(UserEditorTest, NamesTheSettingsFileCannotHoldAreRefused)
{
    const QByteArray settings = "[FtpServer]\nPort=21\n";
    WriteSettings(settings);
    for (const char *name : {"ftpserver", "myFTPSERVER", "a]b", "a=b", ";x", " lead", "x[1"}) {
        Editor.Edit1Change(name);
        EXPECT_THROW(Editor.LMDBrowseEdit1Change("C:\\h"), std::runtime_error) << name;
        EXPECT_THROW(Editor.CheckBox1Click(true), std::runtime_error) << name;
        EXPECT_THROW(Editor.Edit2Change("pw"), std::runtime_error) << name;
        EXPECT_THROW(Editor.LMDButton3Click(), std::runtime_error) << name;
        EXPECT_EQ(Editor.NameField, name) << "a refused add does not clear";
    }
    EXPECT_EQ(SettingsBytes(), settings);
}

TEST_F(UserEditorTest, AFailedWriteSkipsTheRestOfTheAction)
{
    WriteSettings("[bert]\nHomeDir=C:\\b\n[anna]\nHomeDir=C:\\a\n");
    Editor.ComboBox1Enter();
    Events.Add("kept");
    Editor.ComboBox1Change("anna");
    {
        TFileSizeLimit limit(8);
        EXPECT_THROW(Editor.LMDButton3Click(), EIniFileException);
        EXPECT_THROW(Editor.LMDButton4Click(), EIniFileException);
    }
    EXPECT_EQ(Editor.NameField, "anna");
    EXPECT_EQ(Editor.SelectorItems, (QList<QByteArray>{"anna", "bert"}));
    EXPECT_EQ(Events.Count(), 1);
    EXPECT_TRUE(Store().UserExists("anna"));
}

TEST_F(UserEditorTest, APickedFolderEntersInDriveForm)
{
    WriteSettings("[FtpServer]\nDriveC=" + QFile::encodeName(DriveC) + "\n");
    Editor.Edit1Change("anna");
    Editor.PickHomeFolder(QFile::encodeName(DriveC) + "/home/anna");
    EXPECT_EQ(Editor.HomeDirField, "C:\\home\\anna");
    EXPECT_EQ(Stored("anna", "HomeDir"), "C:\\home\\anna");

    EXPECT_THROW(Editor.PickHomeFolder("/elsewhere"), std::runtime_error);
    EXPECT_EQ(Editor.HomeDirField, "C:\\home\\anna");
}

TEST_F(UserEditorTest, EveryOperationThatChangesFieldsReportsIt)
{
    int reports = 0;
    Editor.OnFieldsChanged = [&reports] { ++reports; };
    Editor.ClearClick();
    EXPECT_GE(reports, 1);
    reports = 0;
    Editor.ComboBox1Enter();
    EXPECT_GE(reports, 1);
    reports = 0;
    Editor.ComboBox1Change("x");
    EXPECT_GE(reports, 1);
}

} // namespace
