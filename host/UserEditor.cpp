#include "UserEditor.h"

#include "DriveMap.h"
#include "UserStore.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Keeps the first bytes up to the limit, never ending inside a UTF-8 sequence.
QByteArray CutField(const QByteArray &text)
{
    if (text.size() <= TUserEditor::MaxFieldLength)
        return text;
    qsizetype end = TUserEditor::MaxFieldLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}

// Why a name cannot be an account of its own in the settings file, or empty when it can.
QByteArray NameProblem(const QByteArray &name)
{
    // Sections match without regard to case, so such a name would write into the server's own.
    if (name.toLower().contains("ftpserver"))
        return "it may not contain FtpServer";
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == '[' || c == ']' || c == '=')
            return "it may not contain [, ], = or control characters";
    }
    if (name.startsWith(';') || name.trimmed() != name)
        return "it may not start with ; or a blank, nor end with a blank";
    return {};
}

} // namespace

TUserEditor::TUserEditor(const QString &settingsFilePath, TEventsList &eventsList)
    : FSettingsFilePath(settingsFilePath)
    , FEventsList(eventsList)
{
}

QByteArray TUserEditor::AccountName() const
{
    const QByteArray problem = NameProblem(NameField);
    if (!problem.isEmpty())
        throw std::runtime_error(
            ("'" + NameField + "' cannot be a user name: " + problem).toStdString());
    return NameField;
}

void TUserEditor::FieldsChanged()
{
    if (OnFieldsChanged)
        OnFieldsChanged();
}

void TUserEditor::ClearClick()
{
    SelectorItems.clear();
    SelectedName.clear();
    FEventsList.Clear();
    // The name goes first, so that nothing after it can write to an account.
    NameField.clear();
    PasswordField.clear();
    HomeDirField.clear();
    WriteBox = false;
    DeleteBox = false;
    MkDirBox = false;
    PasswordEdited = false;
    FieldsChanged();
}

void TUserEditor::ComboBox1Enter()
{
    ClearClick();
    QList<QByteArray> names = TUserStore(FSettingsFilePath).ListUsers();
    std::stable_sort(names.begin(), names.end(), [](const QByteArray &a, const QByteArray &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    SelectorItems = names;
    FieldsChanged();
}

void TUserEditor::ComboBox1Change(const QByteArray &selectedName)
{
    SelectedName = selectedName;
    NameField = CutField(selectedName);
    LoadIntoFields();
    FieldsChanged();
}

void TUserEditor::LoadIntoFields()
{
    const auto account = TUserStore(FSettingsFilePath).LoadUser(NameField);
    if (!account)
        return;
    PasswordField.clear();
    HomeDirField = account->HomeDir;
    WriteBox = account->Write != 0;
    DeleteBox = account->Delete != 0;
    MkDirBox = account->MkDir != 0;
    PasswordEdited = false;
}

void TUserEditor::Edit1Change(const QByteArray &text)
{
    NameField = CutField(text);
}

void TUserEditor::Edit2Change(const QByteArray &text)
{
    PasswordField = CutField(text);
    PasswordEdited = true;
    // SECURITY: an empty password is never stored, so clearing the field cannot open the
    // account to anyone who sends an empty PASS.
    if (NameField.isEmpty() || PasswordField.isEmpty())
        return;
    TUserStore(FSettingsFilePath).SetPassword(AccountName(), PasswordField);
}

void TUserEditor::LMDBrowseEdit1Change(const QByteArray &text)
{
    HomeDirField = text;
    if (!NameField.isEmpty())
        TUserStore(FSettingsFilePath).SetHomeDir(AccountName(), HomeDirField);
}

void TUserEditor::PickHomeFolder(const QByteArray &localFolder)
{
    const auto driveForm = TDriveMap(FSettingsFilePath).ToDriveForm(localFolder);
    if (!driveForm)
        throw std::runtime_error(
            ("The folder " + localFolder +
             " lies under no drive folder; add a key such as DriveD=/folder to section "
             "[FtpServer] of the settings file")
                .toStdString());
    LMDBrowseEdit1Change(*driveForm);
    FieldsChanged();
}

void TUserEditor::StorePermission(const QByteArray &key, bool granted)
{
    if (!NameField.isEmpty())
        TUserStore(FSettingsFilePath).SetPermission(AccountName(), key, granted);
}

void TUserEditor::CheckBox1Click(bool checked)
{
    WriteBox = checked;
    StorePermission("Write", checked);
}

void TUserEditor::CheckBox2Click(bool checked)
{
    DeleteBox = checked;
    StorePermission("Delete", checked);
}

void TUserEditor::CheckBox3Click(bool checked)
{
    MkDirBox = checked;
    StorePermission("MkDir", checked);
}

void TUserEditor::LMDButton3Click()
{
    if (!NameField.isEmpty()) {
        const QByteArray name = AccountName();
        TUserStore store(FSettingsFilePath);
        const auto account = store.LoadUser(name);
        const bool hasPassword = account && account->HasPassword;
        std::optional<QByteArray> password;
        // SECURITY: an empty field stores no password; a new account then has none and cannot
        // log in until one is typed.
        if ((PasswordEdited || !hasPassword) && !PasswordField.isEmpty())
            password = PasswordField;
        store.SaveUser(name, HomeDirField, WriteBox, DeleteBox, MkDirBox, password);
    }
    ClearClick();
}

void TUserEditor::LMDButton4Click()
{
    if (NameField.isEmpty())
        return;
    if (!SelectedName.isEmpty())
        TUserStore(FSettingsFilePath).EraseUser(SelectedName);
    ClearClick();
}
