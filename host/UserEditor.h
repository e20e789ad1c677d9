#pragma once

#include "EventsList.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// The user editor without its widgets: the fields of the "User" group, the selector's items, and
// one operation per operator action. It writes through to the account store the moment a field
// changes while the user-name field holds a name, and shows nothing itself: a failed write
// throws, and the window reports it. Changes it makes to its own fields store nothing.
class TUserEditor
{
public:
    // The name and password fields hold at most this many bytes, as a log-in accepts.
    static constexpr qsizetype MaxFieldLength = 40;

    // The path is read at each operation, so the editor follows the host's settings file once
    // start-up has found it.
    TUserEditor(const QString &settingsFilePath, TEventsList &eventsList);

    void ComboBox1Enter();
    void ComboBox1Change(const QByteArray &selectedName);
    // The operator types into the user-name field; nothing is stored by that alone.
    void Edit1Change(const QByteArray &text);
    void Edit2Change(const QByteArray &text);
    void LMDBrowseEdit1Change(const QByteArray &text);
    // A folder from the folder picker, in POSIX form; it enters the field in drive form.
    void PickHomeFolder(const QByteArray &localFolder);
    void CheckBox1Click(bool checked);
    void CheckBox2Click(bool checked);
    void CheckBox3Click(bool checked);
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

    // Runs after every operation that changed a field, so the widgets can show them again.
    std::function<void()> OnFieldsChanged;

private:
    void LoadIntoFields();
    void StorePermission(const QByteArray &key, bool granted);
    // The name of the field, checked to be one the settings file can hold as an account.
    QByteArray AccountName() const;
    void FieldsChanged();

    const QString &FSettingsFilePath;
    TEventsList &FEventsList;
};
