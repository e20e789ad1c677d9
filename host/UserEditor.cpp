/*
 * Drives a form that edits one account at a time. Entering the selector lists the accounts and
 * picking one loads it; from then on each change of password, home directory or permission goes to
 * the store at once under NameField, and with an empty name it stays in the form. One button saves
 * the whole account, the other erases the picked one, and both then clear the form.
 * OnFieldsChanged announces changes the program makes to the fields.
 */
#include "UserEditor.h"

#include "DriveMap.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Keeps the first bytes up to the limit, never ending inside a UTF-8 sequence.
QByteArray CutField(const QByteArray &text)
{
    if (text.size() <= TUserEditor::MaxFieldLength)
        return text;
    qsizetype end = TUserEditor::MaxFieldLength;
    // Tests the first byte cut off: while it continues a character, the cut moves back. If the
    // limit falls between the C3 and A9 of a two-byte letter, end steps back once and the whole
    // letter goes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.left(end);
}

} // namespace

TUserEditor::TUserEditor(const QString &settingsFilePath, TEventsList &eventsList)
    : FSettingsFilePath(settingsFilePath)
    , FEventsList(eventsList)
{
}

void TUserEditor::FieldsChanged()
{
    if (OnFieldsChanged)
        OnFieldsChanged();
}

void TUserEditor::ClearClick()
{
    ClearFields();
    FieldsChanged();
}

void TUserEditor::ClearFields()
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
}

void TUserEditor::ComboBox1Enter()
{
    // ClearFields announces nothing, so the single FieldsChanged below covers both the clearing
    // and the new list.
    ClearFields();
    QList<QByteArray> names = Store().ListUsers();
    std::stable_sort(names.begin(), names.end(), [](const QByteArray &a, const QByteArray &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    SelectorItems = names;
    FieldsChanged();
}

void TUserEditor::ComboBox1Change(const QByteArray &selectedName)
{
    // Kept uncut, because the erase button works on this name; NameField must be set before
    // LoadIntoFields, which looks the account up by it.
    SelectedName = selectedName;
    NameField = CutField(selectedName);
    LoadIntoFields();
    FieldsChanged();
}

void TUserEditor::LoadIntoFields()
{
    const auto account = Store().LoadUser(NameField);
    if (!account)
        return;
    // The stored password is not shown. A blank field with PasswordEdited false means it was left
    // alone, not emptied.
    PasswordField.clear();
    HomeDirField = account->HomeDir;
    WriteBox = account->Write != 0;
    DeleteBox = account->Delete != 0;
    MkDirBox = account->MkDir != 0;
    PasswordEdited = false;
}

void TUserEditor::Edit1Change(const QByteArray &text)
{
    // Nothing is stored or renamed here, but later edits are written under the new name.
    NameField = CutField(text);
}

void TUserEditor::Edit2Change(const QByteArray &text)
{
    PasswordField = CutField(text);
    PasswordEdited = true;
    // SECURITY: an emptied field removes the stored password, so neither an erased keystroke
    // nor an empty PASS can open the account.
    if (!NameField.isEmpty())
        Store().SetPassword(NameField, PasswordField);
}

void TUserEditor::LMDBrowseEdit1Change(const QByteArray &text)
{
    HomeDirField = text;
    if (NameField.isEmpty())
        return;
    // Runs at each change, so a half-typed folder removes the stored home until the text passes
    // the check again.
    if (HomeProblem())
        Store().RemoveHomeDir(NameField);
    else
        Store().SetHomeDir(NameField, FieldHome());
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
    // Takes the same path as typed text, so the folder is stored too.
    LMDBrowseEdit1Change(*driveForm);
    FieldsChanged();
}

void TUserEditor::StorePermission(const QByteArray &key, bool granted)
{
    if (!NameField.isEmpty())
        Store().SetPermission(NameField, key, granted);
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
        TUserStore store = Store();
        // Thrown before anything is written or cleared, so the operator keeps the entries.
        if (const auto problem = HomeProblem())
            throw std::runtime_error(problem->toStdString());
        const auto account = store.LoadUser(NameField);
        std::optional<QByteArray> password;
        // An empty field stores no password: the account then has none and cannot log in.
        if (PasswordEdited || !account || !account->HasPassword)
            password = PasswordField;
        store.SaveUser(NameField, FieldHome(), WriteBox, DeleteBox, MkDirBox, password);
    }
    ClearClick();
}

void TUserEditor::LMDButton4Click()
{
    if (NameField.isEmpty())
        return;
    // Erases the picked account even if the name field was edited since; a name only typed erases
    // nothing.
    if (!SelectedName.isEmpty())
        Store().EraseUser(SelectedName);
    ClearClick();
}

bool TUserEditor::PasswordMissing() const
{
    if (NameField.isEmpty() || !PasswordField.isEmpty())
        return false;
    // An edited, empty field settles it; only an untouched one needs a look at the stored account.
    if (PasswordEdited)
        return true;
    const auto account = Store().LoadUser(NameField);
    return !account || !account->HasPassword;
}

QByteArray TUserEditor::FieldHome() const
{
    return HomeDirField.isEmpty() ? QByteArray(TUserStore::DefaultHomeDir) : HomeDirField;
}

std::optional<QByteArray> TUserEditor::HomeProblem() const
{
    return Store().HomeProblem(FieldHome());
}
