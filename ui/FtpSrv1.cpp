/*
 * Builds the fixed-size main window of an FTP server and joins its controls to a host, which runs
 * the server, and an editor, which holds the user fields. The constructor makes the widgets, then
 * the host that draws on them, then the connections; FormCreate starts the host afterwards, when
 * its callbacks are in place. An operator's change goes through Guarded to the host or the editor,
 * and what they hold comes back through callbacks that rewrite the widgets. Qt signals raised by
 * typing or clicking, not by such rewriting, are used for input, so the two directions do not feed
 * each other.
 */
#include "FtpSrv1.h"

#include "About.h"
#include "Controls.h"
#include "DriveMap.h"
#include "FormOutputs.h"
#include "LogonEntry.h"
#include "Pictures.h"
#include "Tray.h"
#include "Unit1.h"
#include "UserStore.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>

namespace {

const char *const PublisherAddress = "http://www.orvel.example/";

const QStringList BannerLines = {
    "Orvel FtpServer v1.0: your own FTP server in one small window",
    "Accounts, home folders and rights set up in seconds",
    "News and more Orvel tools at www.orvel.example",
};

const QColor WindowColour(215, 232, 255);
const QColor GroupColour(235, 235, 235);
const QColor MemoColour(255, 255, 225);
const QColor Silver(192, 192, 192);

QFont WindowFont()
{
    QFont font = NearestFont({"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arimo",
                              "Arial", "DejaVu Sans"},
                             8);
    // The widest caption for its place: a label of 89 pixels.
    font = FittedFont(font, "IP Server address: ", 87);
    // Plain weight is the base here: the group titles and the banner make their own bold copies of
    // this font.
    font.setBold(false);
    return font;
}

QFont MemoFont()
{
    QFont font = NearestFont({"Courier New", "Liberation Mono", "Cousine", "DejaVu Sans Mono"}, 8);
    font.setBold(false);
    return font;
}

// Returns the control with its own type, so that making, placing and storing it fit in one
// expression. Positions count from the parent: the Start button at 28, 16 inside a group at 1, 43
// appears at 29, 59 in the window.
template<class TControl>
TControl *Place(TControl *control, int left, int top, int width, int height)
{
    control->setGeometry(left, top, width, height);
    return control;
}

void SetColour(QWidget *widget, QPalette::ColorRole role, const QColor &colour)
{
    // Works on a copy of the current palette and changes one role, so repeated calls on the same
    // widget add up, as they do for ComboBox1.
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

void FillBackground(QWidget *widget, const QColor &colour)
{
    SetColour(widget, QPalette::Window, colour);
    // Qt leaves a child's background to its parent unless auto-fill is on, so the palette colour
    // alone would not show.
    widget->setAutoFillBackground(true);
}

QPushButton *PictureButton(QWidget *parent, const char *picture, const QString &caption,
                           const QString &hint, int iconSide)
{
    auto *button = new QPushButton(ButtonPicture(picture), caption, parent);
    button->setIconSize(QSize(iconSide, iconSide));
    button->setToolTip(hint);
    button->setCursor(Qt::PointingHandCursor);
    // A mouse click on such a button does not take the keyboard focus from the field being edited;
    // the Tab key still reaches it.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

QPushButton *PlainButton(QWidget *parent, const QString &caption, const QString &hint)
{
    auto *button = new QPushButton(caption, parent);
    button->setToolTip(hint);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QCheckBox *CheckBox(QWidget *parent, const QString &caption, const QColor &textColour)
{
    auto *box = new QCheckBox(caption, parent);
    box->setCursor(Qt::PointingHandCursor);
    SetColour(box, QPalette::WindowText, textColour);
    return box;
}

QGroupBox *GroupBox(QWidget *parent, const QString &caption)
{
    auto *group = new QGroupBox(caption, parent);
    FillBackground(group, GroupColour);
    QFont bold = group->font();
    bold.setBold(true);
    // Children inherit this bold font, so the functions that fill a group must put the plain font
    // back on them afterwards.
    group->setFont(bold);
    return group;
}

// What an empty password field means for the account named in the user-name field: an account
// whose password was erased, or that never had one, cannot log in; one just loaded keeps its
// stored password, which is never shown.
QString PasswordHint(const TUserEditor &editor)
{
    // This test must come first: an account without a password has an empty password field too,
    // and the next test would promise it a stored one.
    if (editor.PasswordMissing())
        return "no password: cannot log in";
    if (!editor.NameField.isEmpty() && editor.PasswordField.isEmpty())
        return "stored password unchanged";
    return QString();
}

// Writes only a differing text, because setText moves the cursor to the end and drops the
// selection and undo history. While someone types in the middle of a name the editor accepts
// unchanged, the cursor therefore stays where it is.
void ShowCut(QLineEdit *edit, const QByteArray &value)
{
    const QString text = QString::fromUtf8(value);
    if (edit->text() != text)
        edit->setText(text);
}

} // namespace

TFtpServerForm::TFtpServerForm(std::unique_ptr<TTrayIcon> tray, QWidget *parent)
    : QWidget(parent)
    , FTray(tray ? std::move(tray) : std::make_unique<TCoolTrayIcon>())
{
    // The order of these calls matters. CreateHost dereferences the light, the user label, the
    // animation and the option boxes, so they must exist by then, and the two Bind steps set
    // callbacks on the host and the editor that CreateHost makes.
    CreateWindow();
    CreateTopStrip();
    CreateServerGroup();
    CreateEventsList();
    CreateUserGroup();
    CreateBottomStrip();
    CreateTrayMenu();
    CreateHost();
    BindServerControls();
    BindUserEditor();
    LMDAboutDlg1 = new TAboutDialog(this);
    LMDAboutDlg1->OnCustomClick = [this] { LMDAboutDlg1CustomClick(); };
    // While the window is hidden in the tray the box gets no parent, so it does not depend on a
    // window the operator cannot see.
    ShowError = [this](const QString &message) {
        QMessageBox::critical(isVisible() ? this : nullptr, "Orvel FtpServer v.1.0", message);
    };
    // The dialog returns an empty string when it is cancelled; LMDBrowseEdit1Browse relies on that
    // to leave the field alone.
    ChooseFolder = [this](const QString &startFolder) {
        return QFileDialog::getExistingDirectory(this, "Home Directory", startFolder);
    };
}

TFtpServerForm::~TFtpServerForm()
{
    // The host and its engine go before the widgets its events would draw on.
    FEditor.reset();
    // The editor was built on the host's EventsList and so is gone by now. FOutputs and FFlags, on
    // which the host was built, are members and outlive it.
    FHost.reset();
}

void TFtpServerForm::CreateWindow()
{
    setWindowTitle("Orvel FtpServer v1.0");
    setWindowIcon(ProgramIcon());
    // CustomizeWindowHint switches off the default decorations, leaving those listed. A maximize
    // button is left out, in keeping with the fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(ClientWidth, ClientHeight);
    new TWindowPlacer(*this, TWindowPlacer::wpFirstShow);
    // Set before any child exists; children inherit it, and later steps take font() as the plain
    // font.
    setFont(WindowFont());
    FillBackground(this, WindowColour);
}

void TFtpServerForm::CreateTopStrip()
{
    Panel1 = Place(new QFrame(this), 1, 1, 125, 39);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    FillBackground(Panel1, Silver);
    Image1 = Place(new TPictureLabel(Panel1), 2, 2, 120, 34);
    Image1->setPixmap(LogoPicture(QSize(120, 34)));
    Image1->setCursor(Qt::PointingHandCursor);
    Image1->setToolTip("Visit Orvel on the web: www.orvel.example");
    Image1->OnClick = [this] { Image1Click(); };
    Animate1 = Place(new TAnimate(this), 129, 2, 86, 39);

    LMDButton6 =
        Place(PictureButton(this, "about", "A&bout", "About Orvel FtpServer", 12), 218, 1, 55, 20);
    LMDButton14 =
        Place(PictureButton(this, "tray", QString(), "Minimize in TrayBar", 14), 274, 1, 19, 20);
    // Takes back the hand cursor that PictureButton gave, so this button shows the cursor of its
    // parent.
    LMDButton14->unsetCursor();
    LMDButton7 = Place(PictureButton(this, "help", "&Help", "Show Orvel FtpServer Help", 12), 218,
                       22, 75, 20);
    connect(LMDButton6, &QPushButton::clicked, this, [this] { LMDButton6Click(); });
    connect(LMDButton14, &QPushButton::clicked, this, [this] { LMDButton14Click(); });
    connect(LMDButton7, &QPushButton::clicked, this, [this] { LMDButton7Click(); });
}

void TFtpServerForm::CreateServerGroup()
{
    GroupBox1 = Place(GroupBox(this, "Server"), 1, 43, 293, 73);
    const QFont plain = font();
    LightCheck1 = Place(new TLight(GroupBox1), 12, 26, 7, 7);
    LMDButton1 =
        Place(PictureButton(GroupBox1, "start", "&Start", "Start server", 16), 28, 16, 69, 28);
    LMDButton2 =
        Place(PictureButton(GroupBox1, "stop", "S&top", "Stop server", 16), 106, 16, 69, 28);
    LMDButton5 = Place(PictureButton(GroupBox1, "browser", "Try it &using IE",
                                     "Try FtpServer by using IE ftp client", 14),
                       184, 16, 97, 28);
    Label5 = Place(new QLabel("IP Server address: ", GroupBox1), 10, 52, 89, 15);
    Edit3 = Place(new QLineEdit("localhost", GroupBox1), 100, 48, 99, 21);
    Label7 = Place(new QLabel("Port: ", GroupBox1), 202, 52, 25, 13);
    Edit4 = Place(new QLineEdit("21", GroupBox1), 226, 48, 55, 21);
    Edit4->setToolTip("FTP Port (default = 21)");
    for (QLineEdit *edit : {Edit3, Edit4})
        SetColour(edit, QPalette::Text, Qt::red);
    // The search covers children made so far, at any depth, so it has to follow the last widget of
    // the group. It undoes the bold inherited from the group while the group's own title keeps it.
    for (QWidget *child : GroupBox1->findChildren<QWidget *>())
        child->setFont(plain);
    // Stays hidden in the layout; CreateHost passes it to the status outputs.
    users = Place(new QLabel(this), 243, 0, 25, 13);
    users->hide();
}

void TFtpServerForm::CreateEventsList()
{
    InfoMemo = Place(new QPlainTextEdit(this), 1, 116, 292, 127);
    InfoMemo->setReadOnly(true);
    // Each event keeps to one line. Long lines run off to the right, and AppendEventLine scrolls
    // back to their start.
    InfoMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    InfoMemo->setFont(MemoFont());
    InfoMemo->setToolTip("Events List");
    SetColour(InfoMemo, QPalette::Base, MemoColour);
}

void TFtpServerForm::CreateUserGroup()
{
    GroupBox2 = Place(GroupBox(this, "User"), 1, 244, 293, 222);
    CreateUserEditor();
    CreatePermissionBoxes();
    CreateOptionBoxes();
    // The search is recursive, so it also reaches the boxes inside GroupBox3. GroupBox3 itself is
    // skipped to keep its title bold, and its boxes must be set one by one because they would
    // otherwise inherit that bold.
    for (QWidget *child : GroupBox2->findChildren<QWidget *>()) {
        if (child != GroupBox3)
            child->setFont(font());
    }
}

void TFtpServerForm::CreateUserEditor()
{
    const QColor blue(0, 0, 255);
    LMDButton3 = Place(PlainButton(GroupBox2, "Add / &Edit", "Add new user"), 8, 16, 77, 28);
    LMDButton4 = Place(PlainButton(GroupBox2, "&Delete", "Delete selected user"), 93, 16, 61, 28);
    Label1 = Place(new QLabel("Select: ", GroupBox2), 162, 8, 35, 15);
    ComboBox1 = Place(new QComboBox(GroupBox2), 162, 21, 125, 21);
    ComboBox1->setToolTip("Select user");
    SetColour(ComboBox1, QPalette::Text, blue);
    SetColour(ComboBox1, QPalette::ButtonText, blue);
    SetColour(ComboBox1, QPalette::Base, QColor(255, 255, 225));
    SetColour(ComboBox1, QPalette::Button, QColor(255, 255, 225));
    // The open list too: blue names on light yellow.
    SetColour(ComboBox1->view(), QPalette::Text, blue);
    SetColour(ComboBox1->view(), QPalette::Base, QColor(255, 255, 225));

    // Captions are right-aligned in a strip from 10 to 71, so they end next to the fields, which
    // begin at 70.
    const auto label = [this](const char *caption, int top) {
        auto *l = Place(new QLabel(caption, GroupBox2), 10, top, 61, 15);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    Label2 = label("User name: ", 53);
    Edit1 = Place(new QLineEdit(GroupBox2), 70, 50, 215, 21);
    Edit1->setToolTip("Edit user name (max. 40 chars)");
    Label3 = label("Password: ", 80);
    Edit2 = Place(new QLineEdit(GroupBox2), 70, 76, 215, 21);
    Edit2->setToolTip("Edit user password (max. 40 chars)");
    Edit2->setEchoMode(QLineEdit::Password);
    // The style property takes a character code; 42 is the asterisk.
    Edit2->setStyleSheet("lineedit-password-character: 42");
    Label4 = label("Home dir.: ", 106);
    LMDBrowseEdit1 = Place(new TBrowseEdit(GroupBox2), 70, 102, 216, 21);
    // The cast to the base class gives the braced list a single element type, without which the
    // loop could not deduce it.
    for (QLineEdit *edit :
         {static_cast<QLineEdit *>(Edit1), Edit2, static_cast<QLineEdit *>(LMDBrowseEdit1)}) {
        SetColour(edit, QPalette::Text, blue);
        // Name and password stop at the editor's own limit. The folder keeps 32767, the default of
        // QLineEdit, so that a long path is not cut while typing.
        edit->setMaxLength(edit == LMDBrowseEdit1 ? 32767 : int(TUserEditor::MaxFieldLength));
    }
    Clear = Place(PlainButton(GroupBox2, "&Clear", QString()), 234, 171, 55, 25);
}

void TFtpServerForm::CreatePermissionBoxes()
{
    GroupBox3 = Place(new QGroupBox("Permissions", GroupBox2), 3, 126, 287, 41);
    CheckBox4 = Place(CheckBox(GroupBox3, "&Read", Qt::black), 6, 17, 47, 15);
    CheckBox4->setToolTip("READ permission");
    // Reading is shown as granted and cannot be changed: the box is disabled, no handler is bound
    // to it, and ShowEditorFields leaves it alone.
    CheckBox4->setChecked(true);
    CheckBox4->setEnabled(false);
    CheckBox1 = Place(CheckBox(GroupBox3, "&Write", Qt::black), 62, 17, 49, 15);
    CheckBox1->setToolTip("WRITE permission");
    CheckBox2 = Place(CheckBox(GroupBox3, "D&elete", Qt::black), 120, 17, 53, 15);
    CheckBox2->setToolTip("DELETE permission");
    CheckBox3 = Place(CheckBox(GroupBox3, "&Make Directory", Qt::black), 184, 17, 99, 15);
    CheckBox3->setToolTip("MAKE DIRECTORY. permission");
}

void TFtpServerForm::CreateOptionBoxes()
{
    const QColor blue(0, 0, 255);
    // These four boxes get no connection in this class; CreateHost hands them to TCheckBoxFlags,
    // through which the host deals with them.
    CheckBox5 =
        Place(CheckBox(GroupBox2, "&Launch server when Windows startup", blue), 8, 168, 219, 17);
    CheckBox6 = Place(CheckBox(GroupBox2, "&Autostart Orvel FtpServer", blue), 8, 185, 160, 17);
    CheckBox7 =
        Place(CheckBox(GroupBox2, "Show \"&Balloon Info\" in TrayBar", blue), 8, 202, 175, 17);
    CheckBox8 = Place(CheckBox(GroupBox2, "Stop Animate", blue), 206, 202, 83, 17);
}

void TFtpServerForm::CreateBottomStrip()
{
    LMDScrollText1 = Place(new TScrollText(this), 1, 467, 293, 26);
    LMDScrollText1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    FillBackground(LMDScrollText1, Silver);
    QFont bold = font();
    bold.setBold(true);
    LMDScrollText1->setFont(bold);
    LMDScrollText1->SetLines(BannerLines);
    LMDScrollText1->setToolTip("Visit Orvel on the web: www.orvel.example");
    LMDScrollText1->OnClick = [this] { Image1Click(); };
    LMDScrollText1->hide();
    LMDButton8 = Place(PictureButton(this, "quit", "&Quit", "Close Orvel FtpServer and exit", 12),
                       234, 468, 57, 25);
    // The button spans 234 to 291 and the banner 1 to 294, so the button must stay above it in the
    // stacking order to be seen and clicked.
    LMDButton8->raise();
    connect(LMDButton8, &QPushButton::clicked, this, [this] { LMDButton8Click(); });
}

// Start and Stop in the menu call the same handlers as the buttons, so both ways share one set of
// checks. The handlers use FHost when triggered, which is why the menu can be built before the
// host.
void TFtpServerForm::CreateTrayMenu()
{
    PopupMenu1 = new QMenu(this);
    ShowOrvelFtpServer1 = PopupMenu1->addAction("Show Orvel FtpServer");
    HideOrvelFtpServer1 = PopupMenu1->addAction("Hide Orvel FtpServer");
    StartServer1 = PopupMenu1->addAction("Start Server");
    StopServer1 = PopupMenu1->addAction("Stop Server");
    Quit1 = PopupMenu1->addAction("Quit");
    // The default entry matches what a double click on the tray icon does.
    PopupMenu1->setDefaultAction(ShowOrvelFtpServer1);
    connect(ShowOrvelFtpServer1, &QAction::triggered, this, [this] { ShowOrvelFtpServer1Click(); });
    connect(HideOrvelFtpServer1, &QAction::triggered, this, [this] { HideOrvelFtpServer1Click(); });
    connect(StartServer1, &QAction::triggered, this, [this] { LMDButton1Click(); });
    connect(StopServer1, &QAction::triggered, this, [this] { LMDButton2Click(); });
    connect(Quit1, &QAction::triggered, this, [this] { Quit1Click(); });
    FTray->SetMenu(PopupMenu1);
    FTray->OnDoubleClick = [this] { ShowOrvelFtpServer1Click(); };
    // What the tray shows at launch, whether or not the server listens.
    FTray->SetIconIndex(0);
    FTray->SetHint("No user(s) logged");
}

void TFtpServerForm::CreateHost()
{
    // The outputs and flags come first because the host is built on them. They are also declared
    // before it in the class, so automatic destruction would run in the reverse, correct order.
    FOutputs = std::make_unique<TFormStatusOutputs>(*this, *LightCheck1, *users, *Animate1, *FTray);
    // Position alone tells the boxes apart in this array, so reordering it would change which box
    // stands for which flag.
    FFlags = std::make_unique<TCheckBoxFlags>(
        std::array<QCheckBox *, 4>{CheckBox5, CheckBox6, CheckBox7, CheckBox8});
    FHost = std::make_unique<TFtpHost>(*FOutputs, *FFlags);
    // Needs the finished host, since it takes the host's settings path and shares its events list.
    FEditor = std::make_unique<TUserEditor>(FHost->SettingsFilePath, FHost->EventsList);
    // The host decides on or off and the form adds the program's path. The settings folder is read
    // at the moment of the call, so a value set after construction counts.
    FHost->SetLogonEntry = [this](bool on) {
        SetLogonEntry(on, QCoreApplication::applicationFilePath(), FHost->SettingsFolder);
    };
}

void TFtpServerForm::BindServerControls()
{
    connect(LMDButton1, &QPushButton::clicked, this, [this] { LMDButton1Click(); });
    connect(LMDButton2, &QPushButton::clicked, this, [this] { LMDButton2Click(); });
    connect(LMDButton5, &QPushButton::clicked, this, [this] { LMDButton5Click(); });
    // Only typing runs the check here; the host's own changes arrive through OnPortTextChanged,
    // which has checked them already.
    connect(Edit4, &QLineEdit::textEdited, this,
            [this](const QString &text) { Guarded([&] { FHost->Edit4Change(text); }); });
    // The comparison keeps the cursor in place when the host reports back the text just typed.
    // Setting the text does not emit textEdited, so the check above is not run again.
    FHost->OnPortTextChanged = [this](const QString &text) {
        if (Edit4->text() != text)
            Edit4->setText(text);
    };
    // Both callbacks must be set before FormCreate calls Startup, or lines added during start-up
    // would not reach the memo.
    FHost->EventsList.OnLineAdded = [this](const QByteArray &line) { AppendEventLine(line); };
    FHost->EventsList.OnCleared = [this] { InfoMemo->clear(); };
}

void TFtpServerForm::BindUserEditor()
{
    TUserEditor &editor = *FEditor;
    editor.OnFieldsChanged = [this] { ShowEditorFields(); };
    ComboBox1->installEventFilter(this);
    // The activated signal comes from a choice by the operator, not from setCurrentIndex, so
    // refilling the list does not load an account. The name is taken from the item's data, which
    // holds the exact bytes, rather than from the decoded caption.
    connect(ComboBox1, &QComboBox::activated, this, [this](int index) {
        Guarded([&] { FEditor->ComboBox1Change(ComboBox1->itemData(index).toByteArray()); });
    });
    const auto bindText = [this](QLineEdit *edit, void (TUserEditor::*change)(const QByteArray &)) {
        connect(edit, &QLineEdit::textEdited, this, [this, edit, change](const QString &text) {
            // The get() is needed because unique_ptr has no operator for member pointers.
            Guarded([&] { (FEditor.get()->*change)(text.toUtf8()); });
            // Runs even after an error, so the boxes fall back to what the editor really holds
            // instead of keeping a refused text.
            ShowEditorFields();
        });
    };
    bindText(Edit1, &TUserEditor::Edit1Change);
    bindText(Edit2, &TUserEditor::Edit2Change);
    bindText(LMDBrowseEdit1, &TUserEditor::LMDBrowseEdit1Change);
    LMDBrowseEdit1->OnBrowse = [this] { LMDBrowseEdit1Browse(); };
    // The clicked signal is not emitted by setChecked, so the ticks set in ShowEditorFields do not
    // come back as operator changes.
    const auto bindBox = [this](QCheckBox *box, void (TUserEditor::*click)(bool)) {
        connect(box, &QCheckBox::clicked, this, [this, click](bool checked) {
            Guarded([&] { (FEditor.get()->*click)(checked); });
        });
    };
    bindBox(CheckBox1, &TUserEditor::CheckBox1Click);
    bindBox(CheckBox2, &TUserEditor::CheckBox2Click);
    bindBox(CheckBox3, &TUserEditor::CheckBox3Click);
    const auto bindButton = [this](QPushButton *button, void (TUserEditor::*click)()) {
        connect(button, &QPushButton::clicked, this,
                [this, click] { Guarded([&] { (FEditor.get()->*click)(); }); });
    };
    bindButton(LMDButton3, &TUserEditor::LMDButton3Click);
    bindButton(LMDButton4, &TUserEditor::LMDButton4Click);
    bindButton(Clear, &TUserEditor::ClearClick);
}

void TFtpServerForm::ShowEditorFields()
{
    const TUserEditor &editor = *FEditor;
    {
        // Emptying and refilling the list changes its current index several times; the blocker
        // keeps these steps from being reported as choices.
        const QSignalBlocker blocker(ComboBox1);
        ComboBox1->clear();
        for (const QByteArray &name : editor.SelectorItems)
            ComboBox1->addItem(QString::fromUtf8(name), name);
        // Qt selects the first item added to an empty box, so the index has to be set even when
        // nobody is selected. With items "anna" and "bob", the name "bob" gives 1; an empty name,
        // or one not in the list, gives -1 and a blank box.
        ComboBox1->setCurrentIndex(
            editor.SelectedName.isEmpty() ? -1 : ComboBox1->findData(editor.SelectedName));
        FitSelectorList();
    }
    ShowCut(Edit1, editor.NameField);
    ShowCut(Edit2, editor.PasswordField);
    // Qt draws a placeholder while the field is empty, so the hint gives way as soon as a password
    // is typed.
    Edit2->setPlaceholderText(PasswordHint(editor));
    ShowCut(LMDBrowseEdit1, editor.HomeDirField);
    CheckBox1->setChecked(editor.WriteBox);
    CheckBox2->setChecked(editor.DeleteBox);
    CheckBox3->setChecked(editor.MkDirBox);
}

void TFtpServerForm::FitSelectorList()
{
    // The list opens wider than its box when a name needs it: names run to 40 characters.
    QAbstractItemView *list = ComboBox1->view();
    // Adds both frame edges, room for a scroll bar whether or not one appears, and 4 spare pixels
    // to the widest name. A name of 200 with a frame of 1 and a bar of 16 needs 222, wider than
    // the box of 125; a name of 60 needs 82, so the box width wins.
    const int names = list->sizeHintForColumn(0) + 2 * list->frameWidth() +
                      list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    list->setMinimumWidth(std::max(ComboBox1->width(), names));
}

void TFtpServerForm::AppendEventLine(const QByteArray &line)
{
    InfoMemo->appendPlainText(TEventsList::ShownLine(line));
    // Jumps to the newest line even if the operator had scrolled up, then back to the left edge.
    InfoMemo->verticalScrollBar()->setValue(InfoMemo->verticalScrollBar()->maximum());
    InfoMemo->horizontalScrollBar()->setValue(0);
}

void TFtpServerForm::Guarded(const std::function<void()> &action)
{
    // Exceptions must not travel out of a slot into Qt's event loop. Those derived from
    // std::exception end here; if ShowError has been emptied, the error is dropped without a
    // message.
    try {
        action();
    } catch (const std::exception &error) {
        if (ShowError)
            ShowError(QString::fromLocal8Bit(error.what()));
    }
}

void TFtpServerForm::FormCreate(const QString &settingsFolderArgument)
{
    Clear->setToolTip("Clear Events List, User name, \nPassword and Home dir.");
    LMDBrowseEdit1->setToolTip("Edit or choose Home Directory for user. \nDefault it is C:\\Temp.");
    LMDScrollText1->Start();
    // Not run through Guarded: an error here must reach the caller, as the program cannot go on
    // without its host.
    FHost->Startup(settingsFolderArgument);
    // The address is read after Startup and replaces the initial "localhost".
    Edit3->setText(QString::fromLatin1(FHost->OwnAddress));
}

void TFtpServerForm::LMDButton1Click()
{
    Guarded([this] { FHost->StartServer(); });
}

void TFtpServerForm::LMDButton2Click()
{
    // Stopping an idle server, from the button or the tray menu, does nothing.
    if (FHost->FtpServer1->Active())
        Guarded([this] { FHost->StopServer(); });
}

void TFtpServerForm::LMDButton5Click()
{
    LMDStarter1.Command = "iexplore.exe";
    LMDStarter1.Parameters = "ftp://" + Edit3->text() + ":" + Edit4->text();
    LMDStarter1.Execute();
}

void TFtpServerForm::Image1Click()
{
    // Serves both the logo and the banner, by the same browser route as LMDButton5Click.
    LMDStarter1.Command = "iexplore.exe";
    LMDStarter1.Parameters = PublisherAddress;
    LMDStarter1.Execute();
}

void TFtpServerForm::LMDButton6Click()
{
    LMDAboutDlg1->Execute();
}

void TFtpServerForm::LMDButton7Click()
{
    // The application sets this pointer after construction; until then the button does nothing.
    if (Form1)
        Form1->ShowHelpFile(HelpFilePath(FHost->SettingsFolder));
}

void TFtpServerForm::LMDButton8Click()
{
    // Goes through closeEvent, as the title bar's close button does, so the host's closing step is
    // not bypassed.
    close();
}

void TFtpServerForm::LMDButton14Click()
{
    HideOrvelFtpServer1Click();
}

void TFtpServerForm::LMDAboutDlg1CustomClick()
{
    if (!AboutForm)
        return;
    AboutForm->show();
    AboutForm->raise();
    AboutForm->activateWindow();
}

void TFtpServerForm::ShowOrvelFtpServer1Click()
{
    // Works from both hidden and minimized: show brings back a hidden window, then only the
    // minimized bit is cleared, leaving other state bits as they are. Raising and activating come
    // last, once there is a window to bring forward.
    show();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

void TFtpServerForm::HideOrvelFtpServer1Click()
{
    // Without a notification area a hidden window could not be found again.
    if (FTray->IsAvailable())
        hide();
    else
        showMinimized();
}

void TFtpServerForm::Quit1Click()
{
    // Qt delivers a close event to a hidden window as well, so quitting from the tray ends the
    // same way.
    close();
}

void TFtpServerForm::LMDBrowseEdit1Browse()
{
    const TDriveMap drives(FHost->SettingsFilePath);
    const auto current = drives.ToLocal(FEditor->HomeDirField);
    const auto driveC = drives.DriveFolder('C');
    // The dialog starts in the field's folder if the drive map can translate it, otherwise in the
    // folder of drive C, and in "/" when that is not mapped either.
    const QByteArray start = current ? *current : driveC.value_or("/");
    const QString folder = ChooseFolder(QString::fromLocal8Bit(start));
    // An empty result means the choice was cancelled. A picked folder is passed in the file
    // system's own byte encoding, and the editor puts it into its field.
    if (!folder.isEmpty())
        Guarded([&] { FEditor->PickHomeFolder(QFile::encodeName(folder)); });
}

bool TFtpServerForm::eventFilter(QObject *watched, QEvent *event)
{
    // Entering the selector refills it; coming back to it from its own list or from another
    // window is no entering.
    if (watched == ComboBox1 && event->type() == QEvent::FocusIn) {
        // The cast relies on the event type tested above. Tab or a mouse click counts as entering
        // and refills the list.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason)
            Guarded([this] { FEditor->ComboBox1Enter(); });
    }
    // The event is passed on rather than consumed, so the selector still handles its own focus.
    return QWidget::eventFilter(watched, event);
}

void TFtpServerForm::closeEvent(QCloseEvent *event)
{
    // An error in the closing step is shown but does not keep the window open: the event is
    // accepted and Closed is emitted in either case.
    Guarded([this] { FHost->FormClose(); });
    event->accept();
    emit Closed();
}
