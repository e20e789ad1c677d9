#pragma once

#include "OptionFlags.h"
#include "StatusOutputs.h"

#include <array>

class QCheckBox;
class QLabel;
class QWidget;
class TAnimate;
class TLight;
class TTrayIcon;

// The host's status outputs drawn by the main window: the light, the hidden count label, the
// tray icon with its hint and balloons, and the animation.
class TFormStatusOutputs : public TStatusOutputs
{
public:
    static constexpr int MaxBalloonTitle = 63;
    static constexpr int MaxBalloonText = 255;

    TFormStatusOutputs(QWidget &window, TLight &light, QLabel &countLabel, TAnimate &animation,
                       TTrayIcon &tray);

    void SetServerLight(bool on) override;
    void SetCountText(const QString &text) override;
    void SetTrayIconIndex(int index) override;
    void SetTrayHint(const QString &hint) override;
    void ShowBalloon(const QString &title, const QString &text, int timeoutSeconds,
                     TBalloonIcon icon) override;
    void RemoveBalloon() override;
    void LoadAnimation(const QString &path) override;
    void PlayAnimation() override;
    void StopAnimation() override;
    void Repaint() override;

private:
    QWidget &FWindow;
    TLight &FLight;
    QLabel &FCountLabel;
    TAnimate &FAnimation;
    TTrayIcon &FTray;
};

// The four option flags over the window's check boxes, which hold the only copy of each.
class TCheckBoxFlags : public TOptionFlags
{
public:
    // In the order of TOptionFlag: Autostart, PlayingAtStart, ShowBalloonInfo, StopAnimate.
    explicit TCheckBoxFlags(const std::array<QCheckBox *, 4> &boxes);

    bool IsChecked(TOptionFlag flag) const override;
    void SetChecked(TOptionFlag flag, bool checked) override;

private:
    std::array<QCheckBox *, 4> FBoxes;
};
