/*
 * Loads the icons from the resources built into the program and paints the logo with code, so that
 * it can take any size asked.
 */
#include "Pictures.h"

#include <QLinearGradient>
#include <QPainter>

QIcon ProgramIcon()
{
    // QIcon chooses between the two files by the size it is asked for.
    QIcon icon(":/icons/orvel-ftpserver.png");
    icon.addFile(":/icons/tray-listening.png");
    return icon;
}

QIcon TrayPicture(int index)
{
    static const char *const files[] = {":/icons/tray-listening.png", ":/icons/tray-clients.png",
                                        ":/icons/tray-stopped.png"};
    // Indexes outside the table are clamped: -1 gives the first picture, 5 the last.
    return QIcon(files[qBound(0, index, 2)]);
}

QIcon ButtonPicture(const char *name)
{
    return QIcon(QString(":/icons/%1.png").arg(name));
}

QPixmap ReadmePicture()
{
    return QPixmap(":/icons/readme.png");
}

QPixmap LogoPicture(const QSize &size)
{
    QPixmap logo(size);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0, QColor(30, 60, 150));
    sky.setColorAt(1, QColor(10, 25, 80));
    painter.fillRect(logo.rect(), sky);
    // Centres the 28-pixel icon: a height of 34 leaves 3 pixels above it.
    painter.drawPixmap(QRect(3, (size.height() - 28) / 2, 28, 28),
                       QPixmap(":/icons/orvel-ftpserver.png"));
    QFont name("DejaVu Sans", 1);
    // Replaces the constructor's point size; a height of 34 gives 13 pixels.
    name.setPixelSize(size.height() * 2 / 5);
    name.setBold(true);
    painter.setFont(name);
    painter.setPen(Qt::white);
    const QRect words(34, 1, size.width() - 36, size.height() * 11 / 20);
    painter.drawText(words, Qt::AlignLeft | Qt::AlignBottom, "Orvel");
    QFont kind = name;
    kind.setBold(false);
    kind.setPixelSize(size.height() * 3 / 10);
    painter.setFont(kind);
    painter.setPen(QColor(255, 210, 60));
    // Starts where the upper words end: at height 34 they end at 18, leaving 16 pixels.
    painter.drawText(QRect(34, words.bottom(), words.width(), size.height() - words.bottom()),
                     Qt::AlignLeft | Qt::AlignTop, "FtpServer");
    return logo;
}
