#pragma once

#include "AviReader.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <optional>

// The small controls of the main window that Qt has no ready-made widget for. Each only draws
// and reports clicks; what a click does is the window's business.

// The round server light: green when on, red when off.
class TLight : public QWidget
{
    Q_OBJECT

public:
    explicit TLight(QWidget *parent = nullptr);
    void SetOn(bool on);
    bool IsOn() const { return FOn; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool FOn = false;
};

// Plays the frames of an AVI clip on a timer at the clip's rate, from the first frame to the
// last and round again. A clip that cannot be read leaves it empty and still.
class TAnimate : public QWidget
{
    Q_OBJECT

public:
    explicit TAnimate(QWidget *parent = nullptr);
    void Load(const QString &path);
    void Play();
    void Stop();
    bool IsPlaying() const { return FTimer.isActive(); }
    int FrameCount() const { return int(FFrames.size()); }
    int CurrentFrame() const { return FCurrent; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void NextFrame();

    QList<QImage> FFrames;
    int FCurrent = 0;
    int FIntervalMs = 100;
    QTimer FTimer;
};

// A picture that reports a click.
class TPictureLabel : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;
    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};

// A banner that scrolls its lines from right to left for as long as it exists, once started.
class TScrollText : public QFrame
{
    Q_OBJECT

public:
    explicit TScrollText(QWidget *parent = nullptr);
    void SetLines(const QStringList &lines);
    // Starts scrolling and shows the banner.
    void Start();
    bool IsScrolling() const { return FTimer.isActive(); }
    std::function<void()> OnClick;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString FText;
    int FOffset = 0;
    QTimer FTimer;
};

// A one-line edit with a folder button at its right end.
class TBrowseEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit TBrowseEdit(QWidget *parent = nullptr);
    QToolButton *BrowseButton() const { return FButton; }
    std::function<void()> OnBrowse;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QToolButton *FButton;
};

// Centres a window on its screen by its outer size, frame included, and gives it an outer size
// when one is asked for. The window manager's frame is known only after the window is shown, so
// the placement is made at the show and made again once the frame arrives; moves after that are
// the user's own.
class TWindowPlacer : public QObject
{
public:
    enum TWhen { wpFirstShow, wpEveryShow };

    TWindowPlacer(QWidget &window, TWhen when, QSize outerSize = QSize());

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Place();
    QMargins Frame() const;

    QWidget &FWindow;
    TWhen FWhen;
    QSize FOuterSize;
    bool FShownOnce = false;
    // Waiting for the frame of this showing, placed with these margins so far (none: not yet).
    bool FAwaitingFrame = false;
    std::optional<QMargins> FPlacedWith;
};

// The first installed family of the list, so a layout drawn for one font keeps its proportions
// with the nearest one the machine has.
QFont NearestFont(const QStringList &families, int pointSize);

// The font narrowed, then made smaller, until the sample fits the width: a stand-in for a
// narrow font must not push captions out of their fixed places.
QFont FittedFont(QFont font, const QString &sample, int width);
