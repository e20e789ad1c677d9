#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

class QMenu;

// The icon in the notification area as the main window uses it: a picture chosen by index, a
// hint, one balloon at a time, a menu and a double click. Tests put a recorder in its place.
class TTrayIcon
{
public:
    virtual ~TTrayIcon() = default;

    // 0: listening with nobody connected; 1: clients connected; 2: stopped.
    virtual void SetIconIndex(int index) = 0;
    virtual void SetHint(const QString &hint) = 0;
    // Replaces the balloon that is showing, if any.
    virtual void ShowBalloon(const QString &title, const QString &text, int timeoutSeconds) = 0;
    virtual void RemoveBalloon() = 0;
    virtual void SetMenu(QMenu *menu) = 0;
    // False where the desktop has no notification area; the window then minimises instead of
    // hiding, so it can always be found again.
    virtual bool IsAvailable() const = 0;

    std::function<void()> OnDoubleClick;
};

// A balloon of our own drawing beside the tray icon, so that it can be taken down at once.
class TBalloonTip : public QWidget
{
    Q_OBJECT

public:
    TBalloonTip();
    void ShowAt(const QRect &trayGeometry, const QString &title, const QString &text,
                int timeoutSeconds);
    void Remove();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    QLabel *FTitle;
    QLabel *FText;
    QTimer FTimer;
};

// The tray icon over QSystemTrayIcon, with the three pictures of the program. A balloon asked
// for before the notification area has taken the icon in (at start-up, or at log-on while the
// panel is still starting) waits until the icon has its place, so it never shows at a corner;
// once the wait is over, every balloon shows at once.
class TCoolTrayIcon : public TTrayIcon
{
public:
    TCoolTrayIcon();
    ~TCoolTrayIcon() override;

    void SetIconIndex(int index) override;
    void SetHint(const QString &hint) override;
    void ShowBalloon(const QString &title, const QString &text, int timeoutSeconds) override;
    void RemoveBalloon() override;
    void SetMenu(QMenu *menu) override;
    bool IsAvailable() const override;

    // How long balloons wait for the notification area and the icon's place after the program
    // starts. After that a notification area that reports no place gets its balloons at the
    // screen's corner, and without one none is shown.
    static constexpr int PlacementWaitMs = 10000;

private:
    struct TBalloon
    {
        QString Title;
        QString Text;
        int TimeoutSeconds;
    };

    void ShowPendingBalloon();
    bool IconPlaced() const;

    QSystemTrayIcon FIcon;
    TBalloonTip FBalloon;
    QList<QIcon> FPictures;
    std::optional<TBalloon> FPending;
    QTimer FPlacementPoll;
    QElapsedTimer FSinceShown;
    bool FPlacementSettled = false;
};
