/*
 * Shows the tray icon and one balloon beside it, holding a balloon back until the icon has its
 * place. ShowBalloon stores the request in FPending and calls ShowPendingBalloon, which either
 * shows it or starts a 100 ms poll that calls it again. The first balloon to find the icon placed,
 * or the waiting time over, sets FPlacementSettled, and later ones skip the wait. Timeout, click
 * and RemoveBalloon all take the balloon down through TBalloonTip::Remove.
 */
#include "Tray.h"

#include "Pictures.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

TBalloonTip::TBalloonTip()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , FTitle(new QLabel(this))
    , FText(new QLabel(this))
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(
        "TBalloonTip { background: rgb(255, 255, 225); border: 1px solid rgb(90, 90, 90); }");
    auto *icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    QFont bold = FTitle->font();
    bold.setBold(true);
    FTitle->setFont(bold);
    FText->setWordWrap(true);
    FText->setMinimumWidth(230);
    FText->setMaximumWidth(300);
    auto *words = new QVBoxLayout;
    words->addWidget(FTitle);
    words->addWidget(FText);
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addLayout(words);
    FTimer.setSingleShot(true);
    connect(&FTimer, &QTimer::timeout, this, &TBalloonTip::Remove);
}

void TBalloonTip::ShowAt(const QRect &trayGeometry, const QString &title, const QString &text,
                         int timeoutSeconds)
{
    Remove();
    // The title names the window too, for whoever looks for it on the screen.
    setWindowTitle(title);
    FTitle->setText(title);
    FText->setText(text);
    // The size must be settled before placing, since the position is worked out from width() and
    // height().
    adjustSize();
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    QPoint place(area.right() - width() - 8, area.bottom() - height() - 8);
    if (trayGeometry.isValid()) {
        // Beside the icon, on the side of the screen where there is room.
        const int x =
            qBound(area.left(), trayGeometry.center().x() - width() / 2, area.right() - width());
        // An icon in the upper half gets its balloon below, otherwise above. With the area's
        // bottom at 1039, an icon top of 1045 and a height of 80, y is 961, which the bound pulls
        // up to 959.
        const bool below = trayGeometry.center().y() < area.center().y();
        const int y = below ? trayGeometry.bottom() + 4 : trayGeometry.top() - height() - 4;
        place = QPoint(x, qBound(area.top(), y, area.bottom() - height()));
    }
    move(place);
    show();
    FTimer.start(timeoutSeconds * 1000);
}

void TBalloonTip::Remove()
{
    FTimer.stop();
    hide();
}

void TBalloonTip::mousePressEvent(QMouseEvent *)
{
    Remove();
}

TCoolTrayIcon::TCoolTrayIcon()
    : FPictures{TrayPicture(0), TrayPicture(1), TrayPicture(2)}
{
    FIcon.setIcon(FPictures[0]);
    // This class is no QObject, so the connection has no receiver; it ends when the member FIcon
    // is destroyed.
    QObject::connect(&FIcon, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::DoubleClick && OnDoubleClick)
                             OnDoubleClick();
                     });
    FPlacementPoll.setInterval(100);
    QObject::connect(&FPlacementPoll, &QTimer::timeout, [this] { ShowPendingBalloon(); });
    // Shown even before a notification area exists: the icon appears when one does.
    FIcon.show();
    // The wait counts from here, not from the request: a balloon first asked for after 12 seconds
    // is not held back.
    FSinceShown.start();
}

TCoolTrayIcon::~TCoolTrayIcon()
{
    FIcon.hide();
}

void TCoolTrayIcon::SetIconIndex(int index)
{
    if (index >= 0 && index < FPictures.size())
        FIcon.setIcon(FPictures[index]);
}

void TCoolTrayIcon::SetHint(const QString &hint)
{
    FIcon.setToolTip(hint);
}

void TCoolTrayIcon::ShowBalloon(const QString &title, const QString &text, int timeoutSeconds)
{
    // A second request during the wait overwrites the first, so only the latest is shown.
    FPending = TBalloon{title, text, timeoutSeconds};
    ShowPendingBalloon();
}

void TCoolTrayIcon::ShowPendingBalloon()
{
    if (!FPending)
        return;
    const bool ready = IsAvailable() && IconPlaced();
    if (!FPlacementSettled && !ready && FSinceShown.elapsed() < PlacementWaitMs) {
        FPlacementPoll.start();
        return;
    }
    FPlacementSettled = true;
    FPlacementPoll.stop();
    // Where there is still no notification area, the balloon has nothing to stand beside.
    if (IsAvailable())
        FBalloon.ShowAt(FIcon.geometry(), FPending->Title, FPending->Text,
                        FPending->TimeoutSeconds);
    // Dropped even when nothing was shown, so an old message cannot turn up once a notification
    // area appears.
    FPending.reset();
}

bool TCoolTrayIcon::IconPlaced() const
{
    // An icon the notification area has not taken in yet stands at the screen's origin.
    const QRect icon = FIcon.geometry();
    return icon.isValid() && icon.topLeft() != QPoint(0, 0);
}

void TCoolTrayIcon::RemoveBalloon()
{
    // A balloon still waiting must be cancelled too; hiding the window alone would let the next
    // poll show it.
    FPending.reset();
    FPlacementPoll.stop();
    FBalloon.Remove();
}

void TCoolTrayIcon::SetMenu(QMenu *menu)
{
    // The icon does not take ownership, so the caller keeps the menu alive.
    FIcon.setContextMenu(menu);
}

bool TCoolTrayIcon::IsAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}
