/*
 * Draws and runs the small widgets, and holds the window placing and font fitting that other
 * windows share. The widgets keep a little state, change it in a setter or a timer tick, and ask
 * for a repaint; the paint handlers only read it. Clicks leave through std::function members,
 * which may be unset and are tested before each call. TWindowPlacer works from outside its window
 * as an event filter, so the window's class needs no code for it.
 */
#include "Controls.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QWindow>

TLight::TLight(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void TLight::SetOn(bool on)
{
    FOn = on;
    update();
}

void TLight::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = FOn ? QColor(0, 200, 0) : QColor(230, 0, 0);
    painter.setPen(colour.darker(170));
    painter.setBrush(colour);
    // The half pixel inset keeps the one pixel outline inside the widget, where it would otherwise
    // be clipped at the edges.
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

TAnimate::TAnimate(QWidget *parent)
    : QWidget(parent)
{
    connect(&FTimer, &QTimer::timeout, this, &TAnimate::NextFrame);
}

void TAnimate::Load(const QString &path)
{
    // The timer must stop before the frames go, because NextFrame() divides by their number.
    // Playing does not resume by itself; Play() has to be called after a load.
    Stop();
    FFrames.clear();
    FCurrent = 0;
    const TAviClip clip = ReadAviFile(path);
    for (const TAviFrame &frame : clip.Frames) {
        // This image only borrows the pixel buffer of the clip, which dies at the end of this
        // method. The copy() below gives the stored frame its own memory. A row is Width * 4
        // bytes, as Format_RGB32 uses four per pixel.
        const QImage view(reinterpret_cast<const uchar *>(frame.Pixels.constData()), clip.Width,
                          clip.Height, clip.Width * 4, QImage::Format_RGB32);
        FFrames.append(view.copy());
    }
    // A rate of 25 gives 40 ms, and 200 gives 5, raised to 10. Without a positive rate the
    // previous interval stays, 100 ms at first.
    if (clip.FramesPerSecond > 0)
        FIntervalMs = qBound(10, int(1000 / clip.FramesPerSecond), 2000);
    update();
}

void TAnimate::Play()
{
    // Without frames the timer never starts, which keeps NextFrame() from a division by zero.
    if (FFrames.isEmpty())
        return;
    FCurrent = 0;
    update();
    FTimer.start(FIntervalMs);
}

void TAnimate::Stop()
{
    FTimer.stop();
}

void TAnimate::NextFrame()
{
    FCurrent = (FCurrent + 1) % int(FFrames.size());
    update();
}

void TAnimate::paintEvent(QPaintEvent *)
{
    if (FFrames.isEmpty())
        return;
    QPainter painter(this);
    const QImage &frame = FFrames[FCurrent];
    // A frame larger than the widget gets a negative offset and is cropped evenly on both sides.
    painter.drawImage((width() - frame.width()) / 2, (height() - frame.height()) / 2, frame);
}

void TPictureLabel::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt sends the release to the widget that was pressed even when the pointer has left it, so
    // the position test lets the user cancel by dragging away.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
        OnClick)
        OnClick();
}

TScrollText::TScrollText(QWidget *parent)
    : QFrame(parent)
{
    setCursor(Qt::PointingHandCursor);
    connect(&FTimer, &QTimer::timeout, this, [this] {
        FOffset += 1;
        // The full way is the text plus the banner. With a text of 500 and a width of 200 it is
        // 700, where x = 200 - 700 = -500 and the text has just left on the left side.
        const int length = fontMetrics().horizontalAdvance(FText) + width();
        if (length > 0 && FOffset > length)
            FOffset = 0;
        update();
    });
}

void TScrollText::SetLines(const QStringList &lines)
{
    FText = lines.join(QStringLiteral("   \u2022   "));
    FOffset = 0;
    update();
}

void TScrollText::Start()
{
    show();
    // One pixel every 30 ms is about 33 pixels a second.
    FTimer.start(30);
}

void TScrollText::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setClipRect(contentsRect());
    const int x = width() - FOffset;
    const int y = (height() + fontMetrics().ascent() - fontMetrics().descent()) / 2;
    // A light copy one pixel down and right under the text makes it look pressed in.
    painter.setPen(Qt::white);
    painter.drawText(x + 1, y + 1, FText);
    painter.setPen(QColor(0, 0, 128));
    painter.drawText(x, y, FText);
}

void TScrollText::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && OnClick)
        OnClick();
}

TBrowseEdit::TBrowseEdit(QWidget *parent)
    : QLineEdit(parent)
    , FButton(new QToolButton(this))
{
    FButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    FButton->setCursor(Qt::PointingHandCursor);
    FButton->setAutoRaise(true);
    // Clicking the button leaves the keyboard focus in the edit.
    FButton->setFocusPolicy(Qt::NoFocus);
    connect(FButton, &QToolButton::clicked, this, [this] {
        if (OnBrowse)
            OnBrowse();
    });
}

void TBrowseEdit::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    // At a height of 24 the button is 20 square with a 16 pixel icon, and the right text margin is
    // 22, so typed text does not run under it.
    const int side = height() - 4;
    FButton->setGeometry(width() - side - 2, 2, side, side);
    FButton->setIconSize(QSize(side - 4, side - 4));
    setTextMargins(0, 0, side + 2, 0);
}

TWindowPlacer::TWindowPlacer(QWidget &window, TWhen when, QSize outerSize)
    : QObject(&window)
    , FWindow(window)
    , FWhen(when)
    , FOuterSize(outerSize)
{
    FWindow.installEventFilter(this);
}

bool TWindowPlacer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != &FWindow)
        return false;
    // wpFirstShow acts on the first showing only, so a position the user chose survives hiding and
    // showing again.
    if (event->type() == QEvent::Show && (FWhen == wpEveryShow || !FShownOnce)) {
        FShownOnce = true;
        FAwaitingFrame = true;
        // A window shown again already has its frame, which it can be placed by only once it
        // is on the screen: the next event does it.
        if (Frame().isNull())
            Place();
        else
            FPlacedWith.reset();
    } else if (FAwaitingFrame && Frame() != FPlacedWith) {
        // The window manager has framed the window, which no event of its own announces: the
        // outer size and the centre change.
        FAwaitingFrame = false;
        // The flag is already down here, since the resize and move inside Place() send events back
        // through this filter.
        Place();
    }
    // The filter only watches; the window still gets the event.
    return false;
}

QMargins TWindowPlacer::Frame() const
{
    // Before the native window exists there is no handle, which counts as no frame.
    const QWindow *handle = FWindow.windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

void TWindowPlacer::Place()
{
    const QMargins margins = Frame();
    // Noted before the resize and move, whose events reach eventFilter() while it may still be
    // waiting. Equal margins then stop a nested placement.
    FPlacedWith = margins;
    const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
    // A frame of 8 by 34 turns an outer size of 800 by 600 into a client size of 792 by 566. The
    // default QSize is invalid and leaves the window's own size.
    if (FOuterSize.isValid())
        FWindow.resize(FOuterSize - frame);
    const QScreen *screen = FWindow.screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QSize outer = FWindow.size() + frame;
    const QPoint frameTopLeft(area.left() + (area.width() - outer.width()) / 2,
                              area.top() + (area.height() - outer.height()) / 2);
    QWindow *handle = FWindow.windowHandle();
    if (!handle || margins.isNull())
        FWindow.move(frameTopLeft);
    else if (QGuiApplication::platformName() == "xcb")
        // Qt's X11 layer adds the known frame to a frame position before it hands it on, and
        // the window manager, which takes the position as the frame's, adds it again; a window
        // geometry goes over as it is and lands where the frame belongs.
        FWindow.setGeometry(QRect(frameTopLeft, FWindow.size()));
    else
        handle->setFramePosition(frameTopLeft);
}

QFont NearestFont(const QStringList &families, int pointSize)
{
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : families) {
        if (installed.contains(family, Qt::CaseInsensitive))
            return QFont(family, pointSize);
    }
    // With none installed, the first name is kept and the hint steers Qt to a sans serif
    // substitute. value(0) gives an empty name for an empty list instead of reading out of range.
    QFont font(families.value(0), pointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont FittedFont(QFont font, const QString &sample, int width)
{
    // Stretch is a percentage and replaces any the font came with. The first that fits wins, so
    // the font is narrowed no more than needed.
    for (const int stretch : {100, 94, 87, 81, 75}) {
        font.setStretch(stretch);
        if (QFontMetrics(font).horizontalAdvance(sample) <= width)
            return font;
    }
    // The stretch stays at 75 from here on while the size falls in half points, down to 6 at the
    // least.
    for (qreal size = font.pointSizeF() - 0.5; size >= 6; size -= 0.5) {
        font.setPointSizeF(size);
        if (QFontMetrics(font).horizontalAdvance(sample) <= width)
            return font;
    }
    // Nothing fitted, so the last font tried is returned and the sample may still be wider than
    // asked.
    return font;
}
