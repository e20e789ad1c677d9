#pragma once

#include <QString>

enum class TBalloonIcon { Information };

// Everything the windows show of the host's state: the server light, the count text, the tray
// icon and its hint and balloons, and the animation. The host drives these; the desktop program
// draws them, the daemon ignores them, tests record them.
class TStatusOutputs
{
public:
    virtual ~TStatusOutputs() = default;

    virtual void SetServerLight(bool on) = 0;
    virtual void SetCountText(const QString &text) = 0;
    virtual void SetTrayIconIndex(int index) = 0;
    virtual void SetTrayHint(const QString &hint) = 0;
    // Showing a balloon removes the one that is showing, if any.
    virtual void ShowBalloon(const QString &title, const QString &text, int timeoutSeconds,
                             TBalloonIcon icon) = 0;
    virtual void RemoveBalloon() = 0;
    // A file that cannot be read leaves the animation still and says nothing.
    virtual void LoadAnimation(const QString &path) = 0;
    virtual void PlayAnimation() = 0;
    virtual void StopAnimation() = 0;
    // Paints the window at once, so a slow start shows the press first.
    virtual void Repaint() {}
};

class TNullStatusOutputs : public TStatusOutputs
{
public:
    void SetServerLight(bool) override {}
    void SetCountText(const QString &) override {}
    void SetTrayIconIndex(int) override {}
    void SetTrayHint(const QString &) override {}
    void ShowBalloon(const QString &, const QString &, int, TBalloonIcon) override {}
    void RemoveBalloon() override {}
    void LoadAnimation(const QString &) override {}
    void PlayAnimation() override {}
    void StopAnimation() override {}
};
