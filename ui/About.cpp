/*
 * Builds two windows: a small dialog laid out by Qt layouts, and a larger window with controls at
 * fixed pixel positions. The dialog does not create the larger window itself; its extra button
 * calls OnCustomClick, and the owner decides what follows. In the larger window both Readme
 * controls end in Image2Click(), which asks HelpFile for a path and hands it to LMDStarter1.
 * Placing differs too: the dialog computes its own target in Execute(), while the larger window
 * leaves it to a TWindowPlacer.
 */
#include "About.h"

#include "Controls.h"
#include "Pictures.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

const char *const AboutText =
    "Orvel FtpServer v1.0\n"
    "for Win9x, Me, NT, 2000, 2003, XP\n"
    "\n"
    "Orvel FtpServer turns this computer into an FTP server in a few clicks. Define your "
    "accounts, press Start, and FTP clients on your network can log in, browse, download and "
    "upload.\n"
    "\n"
    "Main features:\n"
    "- accounts with a password, a home directory and upload, delete and make-directory rights\n"
    "- passwords kept only as salted digests, never in clear\n"
    "- clients kept inside their home directories\n"
    "- active and passive data connections, resumed transfers\n"
    "- an events list with every connection, command and reply\n"
    "- a tray icon with balloons, and a start at log-on\n"
    "\n"
    "Terms of use:\n"
    "You may use and copy this program freely, at home and at work. You may not sell it.\n"
    "\n"
    "Disclaimer:\n"
    "This program is provided as is, without warranty of any kind, express or implied. In no "
    "event shall the authors be liable for any damage arising from its use.";

QString TitleFamily()
{
    // The order is the order of preference. Callers take just the family and choose their own
    // size, so the 10 passed here has no effect on them.
    return NearestFont({"Arial", "Liberation Sans", "Arimo", "DejaVu Sans"}, 10).family();
}

} // namespace

TAboutDialog::TAboutDialog(QWidget *owner)
    : QDialog(owner)
{
    setWindowTitle("About Orvel FtpServer");
    // Not modal: the about window it opens must take clicks while the dialog stays open.
    setModal(false);
    auto *icon = new QLabel(this);
    icon->setPixmap(ProgramIcon().pixmap(64, 64));
    auto *name = new QLabel("<b style='font-size:14pt'>Orvel FtpServer v1.0</b>", this);
    VersionLabel = new QLabel(VersionText(QCoreApplication::applicationVersion()), this);
    auto *description = new QLabel("for Win95, 98, Me, NT, 2000, 2003, XP\n"
                                   "A desktop FTP server with its own FTP engine.",
                                   this);
    auto *contact = new QLabel("Orvel Software\nwww.orvel.example\nsupport@orvel.example", this);
    CustomButton = new QPushButton("&More...", this);
    auto *ok = new QPushButton("&OK", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // The callback is tested at click time, so it can be set after construction, and a click
    // without one does nothing.
    connect(CustomButton, &QPushButton::clicked, this, [this] {
        if (OnCustomClick)
            OnCustomClick();
    });

    auto *words = new QVBoxLayout;
    // The casts give the list one element type; with QLabel and QWidget pointers mixed, the type
    // of the braces could not be deduced.
    for (QWidget *w : {static_cast<QWidget *>(name), static_cast<QWidget *>(VersionLabel),
                       static_cast<QWidget *>(description), static_cast<QWidget *>(contact)})
        words->addWidget(w);
    auto *top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(words);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(CustomButton);
    buttons->addWidget(ok);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
}

QString TAboutDialog::VersionText(const QString &fileVersion)
{
    // Only exactly four parts get the build form. "1.0" has two, so it reads "Version 1.0", and an
    // empty version leaves just the word and its space.
    const QStringList parts = fileVersion.split('.');
    if (parts.size() != 4)
        return "Version " + fileVersion;
    return QString("Version %1.%2.%3 (Build %4)").arg(parts[0], parts[1], parts[2], parts[3]);
}

void TAboutDialog::Execute()
{
    // The layout must settle the size first, because both the centring and the end of the
    // animation are computed from it.
    adjustSize();
    const QSize full = size();
    // The owner's screen is preferred, so the box opens on the monitor where the owner is. Without
    // any screen a fixed point serves as the centre.
    QScreen *place = parentWidget() ? parentWidget()->screen() : screen();
    const QPoint centre = place ? place->availableGeometry().center() : QPoint(400, 300);
    // For a centre of (960, 540) and a 300 by 200 box, the top left corner is (810, 440).
    const QRect target(centre - QPoint(full.width() / 2, full.height() / 2), full);
    show();
    raise();
    // The explode: the box grows from its centre to its full size.
    auto *explode = new QPropertyAnimation(this, "geometry", this);
    explode->setDuration(180);
    explode->setStartValue(QRect(target.center(), QSize(1, 1)));
    explode->setEndValue(target);
    // The animation frees itself when it ends. Being a child of the dialog, it also goes if the
    // dialog is destroyed while it runs.
    explode->start(QAbstractAnimation::DeleteWhenStopped);
}

TAboutForm::TAboutForm(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint)
{
    setWindowTitle("About Orvel FtpServer v1.0");
    setWindowIcon(ProgramIcon());
    // The children below have absolute positions, so the window must not be resizable.
    setFixedSize(ClientWidth, ClientHeight);
    // The placer makes itself a child of this window, which therefore deletes it; no pointer needs
    // keeping.
    new TWindowPlacer(*this, TWindowPlacer::wpEveryShow);
    // The sample is the caption of the 51 pixel wide Readme button, so 40 leaves 11 pixels for its
    // borders. The buttons created below inherit this font.
    setFont(FittedFont(QFont(TitleFamily(), 8), "Readme", 40));
    QPalette navy = palette();
    navy.setColor(QPalette::Window, QColor(0, 0, 128));
    setPalette(navy);
    setAutoFillBackground(true);

    RichEdit1 = new QTextEdit(this);
    // The text ends at y = 245, three pixels above the buttons at 248, and at x = 334, which
    // leaves the same two pixel margin on the right as on the left.
    RichEdit1->setGeometry(2, 109, 332, 136);
    RichEdit1->setReadOnly(true);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Set explicitly, since the text would otherwise take the window's smaller, possibly narrowed
    // font.
    RichEdit1->setFont(QFont(TitleFamily(), 9));
    QPalette aqua = RichEdit1->palette();
    aqua.setColor(QPalette::Base, QColor(0, 255, 255));
    aqua.setColor(QPalette::Text, Qt::black);
    RichEdit1->setPalette(aqua);
    RichEdit1->setPlainText(AboutText);

    const QString readmeHint = "View Readme on local Internet Explorer.";
    Image2 = new TPictureLabel(this);
    Image2->setGeometry(300, 44, 32, 32);
    Image2->setPixmap(ReadmePicture());
    Image2->setCursor(Qt::PointingHandCursor);
    Image2->setToolTip(readmeHint);
    Image2->OnClick = [this] { Image2Click(); };
    Button1 = new QPushButton("Rea&dme", this);
    Button1->setGeometry(235, 248, 51, 23);
    Button1->setToolTip(readmeHint);
    BitBtn1 = new QPushButton("&OK", this);
    BitBtn1->setGeometry(290, 248, 45, 23);
    BitBtn1->setCursor(Qt::PointingHandCursor);
    BitBtn1->setToolTip("Close");
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(BitBtn1, &QPushButton::clicked, this, [this] { BitBtn1Click(); });
}

void TAboutForm::Image2Click()
{
    // An unset HelpFile counts as an empty path. An empty path, a missing file or a folder ends
    // the click silently, before the starter is touched.
    const QString path = HelpFile ? HelpFile() : QString();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return;
    LMDStarter1.Command = "iexplore";
    LMDStarter1.Parameters = path;
    LMDStarter1.Execute();
}

void TAboutForm::Button1Click()
{
    Image2Click();
}

void TAboutForm::BitBtn1Click()
{
    close();
}

void TAboutForm::paintEvent(QPaintEvent *)
{
    // The title is painted straight on the window, above the text box, in two passes one pixel
    // apart. The gray pass comes second and covers most of the white one, leaving a white rim at
    // the upper left that makes the letters look raised. Swapping the passes would reverse the
    // effect.
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont title(TitleFamily());
    title.setBold(true);
    title.setPixelSize(24);
    // A stand-in wider than Arial is narrowed so the title stays inside the window.
    title = FittedFont(title, "Orvel FtpServer v1.0", ClientWidth - 49 - 4);
    painter.setFont(title);
    // drawText() takes the y of the baseline, not of the top. Adding the ascent puts the top of
    // the font's line at y = 2 for the white pass and at 3 for the gray one.
    const int baseline = QFontMetrics(title).ascent();
    painter.setPen(Qt::white);
    painter.drawText(49, 2 + baseline, "Orvel FtpServer v1.0");
    painter.setPen(Qt::gray);
    painter.drawText(50, 3 + baseline, "Orvel FtpServer v1.0");
}
