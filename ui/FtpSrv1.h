#pragma once

#include "FtpHost.h"
#include "Starter.h"
#include "Tray.h"
#include "UserEditor.h"

#include <QWidget>

#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class TAboutDialog;
class TAboutForm;
class TAnimate;
class TBrowseEdit;
class TCheckBoxFlags;
class TForm1;
class TFormStatusOutputs;
class TLight;
class TPictureLabel;
class TScrollText;

// The main window: the server group, the events list, the user editor, the option boxes and the
// tray icon with its menu. It owns the host, and through it the engine, and holds no logic of
// its own: every control shows a host value and forwards its action to the host or the editor.
class TFtpServerForm : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ClientWidth = 295;
    static constexpr int ClientHeight = 494;

    // Without a tray given, the desktop's notification area is used.
    explicit TFtpServerForm(std::unique_ptr<TTrayIcon> tray = nullptr, QWidget *parent = nullptr);
    ~TFtpServerForm() override;

    // The start-up steps; an error stops the remaining ones and goes on to the caller, which
    // shows it and ends the program.
    void FormCreate(const QString &settingsFolderArgument);

    void LMDButton1Click();
    void LMDButton2Click();
    void LMDButton5Click();
    void Image1Click();
    void LMDButton6Click();
    void LMDButton7Click();
    void LMDButton8Click();
    void LMDButton14Click();
    void LMDAboutDlg1CustomClick();
    void ShowOrvelFtpServer1Click();
    void HideOrvelFtpServer1Click();
    void Quit1Click();

    // The application's other windows, created after this one.
    TForm1 *Form1 = nullptr;
    TAboutForm *AboutForm = nullptr;

    TFtpHost &Host() const { return *FHost; }
    TUserEditor &Editor() const { return *FEditor; }
    TTrayIcon &CoolTrayIcon1() const { return *FTray; }

    QFrame *Panel1 = nullptr;
    TPictureLabel *Image1 = nullptr;
    TAnimate *Animate1 = nullptr;
    QPushButton *LMDButton6 = nullptr;
    QPushButton *LMDButton14 = nullptr;
    QPushButton *LMDButton7 = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    TLight *LightCheck1 = nullptr;
    QPushButton *LMDButton1 = nullptr;
    QPushButton *LMDButton2 = nullptr;
    QPushButton *LMDButton5 = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *Edit3 = nullptr;
    QLabel *Label7 = nullptr;
    QLineEdit *Edit4 = nullptr;
    QLabel *users = nullptr;
    QPlainTextEdit *InfoMemo = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    QPushButton *LMDButton3 = nullptr;
    QPushButton *LMDButton4 = nullptr;
    QLabel *Label1 = nullptr;
    QComboBox *ComboBox1 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QLabel *Label4 = nullptr;
    TBrowseEdit *LMDBrowseEdit1 = nullptr;
    QGroupBox *GroupBox3 = nullptr;
    QCheckBox *CheckBox4 = nullptr;
    QCheckBox *CheckBox1 = nullptr;
    QCheckBox *CheckBox2 = nullptr;
    QCheckBox *CheckBox3 = nullptr;
    QPushButton *Clear = nullptr;
    QCheckBox *CheckBox5 = nullptr;
    QCheckBox *CheckBox6 = nullptr;
    QCheckBox *CheckBox7 = nullptr;
    QCheckBox *CheckBox8 = nullptr;
    TScrollText *LMDScrollText1 = nullptr;
    QPushButton *LMDButton8 = nullptr;

    QMenu *PopupMenu1 = nullptr;
    QAction *ShowOrvelFtpServer1 = nullptr;
    QAction *HideOrvelFtpServer1 = nullptr;
    QAction *StartServer1 = nullptr;
    QAction *StopServer1 = nullptr;
    QAction *Quit1 = nullptr;

    TStarter LMDStarter1;
    TAboutDialog *LMDAboutDlg1 = nullptr;

    // How an error reaches the operator; a message box unless a test records it.
    std::function<void(const QString &message)> ShowError;
    // Where a picked home folder comes from; the folder dialog unless a test answers.
    std::function<QString(const QString &startFolder)> ChooseFolder;

signals:
    // The close step has run; the program ends.
    void Closed();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void CreateWindow();
    void CreateTopStrip();
    void CreateServerGroup();
    void CreateEventsList();
    void CreateUserGroup();
    void CreateUserEditor();
    void CreatePermissionBoxes();
    void CreateOptionBoxes();
    void CreateBottomStrip();
    void CreateTrayMenu();
    void CreateHost();
    void BindServerControls();
    void BindUserEditor();
    void ShowEditorFields();
    void FitSelectorList();
    void AppendEventLine(const QByteArray &line);
    void LMDBrowseEdit1Browse();
    // Runs an operator's action; an error it raises is shown and the program goes on.
    void Guarded(const std::function<void()> &action);

    std::unique_ptr<TTrayIcon> FTray;
    std::unique_ptr<TFormStatusOutputs> FOutputs;
    std::unique_ptr<TCheckBoxFlags> FFlags;
    std::unique_ptr<TFtpHost> FHost;
    std::unique_ptr<TUserEditor> FEditor;
};
