/*
 * Passes the host's status calls on to the window's widgets and tray, and maps option flags to
 * check boxes. Both classes keep only references or pointers and no copy of the state, so the
 * widgets and the tray must outlive their use here.
 */
#include "FormOutputs.h"

#include "Controls.h"
#include "Tray.h"

#include <QCheckBox>
#include <QLabel>

TFormStatusOutputs::TFormStatusOutputs(QWidget &window, TLight &light, QLabel &countLabel,
                                       TAnimate &animation, TTrayIcon &tray)
    : FWindow(window)
    , FLight(light)
    , FCountLabel(countLabel)
    , FAnimation(animation)
    , FTray(tray)
{
}

void TFormStatusOutputs::SetServerLight(bool on)
{
    FLight.SetOn(on);
}

void TFormStatusOutputs::SetCountText(const QString &text)
{
    FCountLabel.setText(text);
}

void TFormStatusOutputs::SetTrayIconIndex(int index)
{
    FTray.SetIconIndex(index);
}

void TFormStatusOutputs::SetTrayHint(const QString &hint)
{
    FTray.SetHint(hint);
}

// Longer strings are cut at the end: a title of 70 characters arrives as its first 63.
void TFormStatusOutputs::ShowBalloon(const QString &title, const QString &text, int timeoutSeconds,
                                     TBalloonIcon)
{
    // Every balloon carries the information icon, the only kind there is.
    FTray.ShowBalloon(title.left(MaxBalloonTitle), text.left(MaxBalloonText), timeoutSeconds);
}

void TFormStatusOutputs::RemoveBalloon()
{
    FTray.RemoveBalloon();
}

void TFormStatusOutputs::LoadAnimation(const QString &path)
{
    FAnimation.Load(path);
}

void TFormStatusOutputs::PlayAnimation()
{
    FAnimation.Play();
}

void TFormStatusOutputs::StopAnimation()
{
    FAnimation.Stop();
}

void TFormStatusOutputs::Repaint()
{
    // repaint() draws before it returns, whereas update() would wait for the event loop.
    FWindow.repaint();
}

TCheckBoxFlags::TCheckBoxFlags(const std::array<QCheckBox *, 4> &boxes)
    : FBoxes(boxes)
{
    for (int i = 0; i < 4; ++i) {
        // The index doubles as the flag's value, so the array order must match TOptionFlag. The
        // lambda keeps this object's address, so it must live as long as the boxes can toggle.
        QObject::connect(FBoxes[i], &QCheckBox::toggled, FBoxes[i], [this, i] {
            if (OnChanged)
                OnChanged(TOptionFlag(i));
        });
    }
}

bool TCheckBoxFlags::IsChecked(TOptionFlag flag) const
{
    return FBoxes[int(flag)]->isChecked();
}

void TCheckBoxFlags::SetChecked(TOptionFlag flag, bool checked)
{
    // A real change emits toggled, so OnChanged runs for changes made by code as well as by the
    // user; setting the same value again stays silent.
    FBoxes[int(flag)]->setChecked(checked);
}
