/*
 * Calls made on the tray are written into a TState that the caller owns and passes in by
 * reference, so a test can keep reading the record while other code holds the tray. Available runs
 * the other way: the test sets it and IsAvailable() reports it.
 */
#pragma once

#include "Tray.h"

#include <QStringList>

// A tray that keeps what it was told, so a test sees icon, hint and balloons without a desktop.
class TRecordingTray : public TTrayIcon
{
public:
    struct TState
    {
        // Starts at -1, so a test can tell "no icon set yet" from icon 0.
        int IconIndex = -1;
        QString Hint;
        QStringList BalloonTitles;
        QStringList BalloonTexts;
        QList<int> BalloonTimeouts;
        int Removals = 0;
        bool Available = true;
    };

    explicit TRecordingTray(TState &state)
        : FState(state)
    {
    }

    void SetIconIndex(int index) override { FState.IconIndex = index; }
    void SetHint(const QString &hint) override { FState.Hint = hint; }
    void ShowBalloon(const QString &title, const QString &text, int timeoutSeconds) override
    {
        // The three lists grow together, so one index picks the title, text and timeout of the
        // same balloon.
        FState.BalloonTitles << title;
        FState.BalloonTexts << text;
        FState.BalloonTimeouts << timeoutSeconds;
    }
    void RemoveBalloon() override { ++FState.Removals; }
    void SetMenu(QMenu *) override {}
    bool IsAvailable() const override { return FState.Available; }

private:
    TState &FState;
};
