#pragma once

#include "EventsList.h"
#include "UserStore.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The user editor without its widgets: the fields of the "User" group, the selector's items, and
// one operation per operator action. It writes through to the account store the moment a field
// changes while the user-name field holds a name, so the stored password and home always follow
// their fields: an emptied password field or an unusable home removes the stored one, and the
// account cannot log in until the field is filled again. It shows nothing itself: a refused name
// or a failed write throws, and the window reports it. Changes it makes to its own fields store
// nothing. Which names, passwords and homes are accepted is the store's rule, not the editor's.
class TUserEditor
{
public:
    // The name and password fields hold at most this many bytes, as a log-in accepts.
    static constexpr qsizetype MaxFieldLength = TUserStore::MaxNameLength;
    static_assert(TUserStore::MaxNameLength == TUserStore::MaxPasswordLength);

    // The path is read at each operation, so the editor follows the host's settings file once
    // start-up has found it.
    TUserEditor(const QString &settingsFilePath, TEventsList &eventsList);

    void ComboBox1Enter();
    void ComboBox1Change(const QByteArray &selectedName);
    // The operator types into the user-name field; nothing is stored by that alone.
    void Edit1Change(const QByteArray &text);
    void Edit2Change(const QByteArray &text);
    // The field's home is its text, or the store's default home while it is empty. A home the
    // store cannot use removes the stored one instead of being written.
    void LMDBrowseEdit1Change(const QByteArray &text);
    // A folder from the folder picker, in POSIX form; it enters the field in drive form.
    void PickHomeFolder(const QByteArray &localFolder);
    void CheckBox1Click(bool checked);
    void CheckBox2Click(bool checked);
    void CheckBox3Click(bool checked);
    // Refuses (throws, and clears nothing) a home the store cannot use.
    void LMDButton3Click();
    void LMDButton4Click();
    void ClearClick();

    QList<QByteArray> SelectorItems;
    QByteArray SelectedName;
    QByteArray NameField;
    QByteArray PasswordField;
    QByteArray HomeDirField;
    bool WriteBox = false;
    bool DeleteBox = false;
    bool MkDirBox = false;
    bool PasswordEdited = false;

    // True when the account in the fields cannot log in for want of a password: a name is there,
    // the password field is empty, and either it was emptied or the account holds none. The
    // window shows it in the empty password field.
    bool PasswordMissing() const;
    // Why the home-directory field's home cannot be used, or nothing when it can.
    std::optional<QByteArray> HomeProblem() const;

    // Runs after every operation that changed a field, so the widgets can show them again.
    std::function<void()> OnFieldsChanged;

private:
    void ClearFields();
    void LoadIntoFields();
    void StorePermission(const QByteArray &key, bool granted);
    void FieldsChanged();
    QByteArray FieldHome() const;
    TUserStore Store() const { return TUserStore(FSettingsFilePath); }

    const QString &FSettingsFilePath;
    TEventsList &FEventsList;
};
