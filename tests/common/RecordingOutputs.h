/*
 * Each override stores its arguments in a public field and appends a short line to Calls, so one
 * host run leaves both a final state and an ordered log such as "light on", "count 2", "icon 1".
 * It displays nothing, and the fields start at values that show no call has come yet.
 */
#pragma once

#include "StatusOutputs.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// Status outputs that keep the last value of each and the history of every call, so a test can
// check both where the host left the display and what it never showed on the way.
class TRecordingOutputs : public TStatusOutputs
{
public:
    struct TBalloon
    {
        QString Title;
        QString Text;
        int TimeoutSeconds = 0;
        TBalloonIcon Icon = TBalloonIcon::Information;
    };

    void SetServerLight(bool on) override
    {
        Light = on;
        Calls << QString("light %1").arg(on ? "on" : "off");
    }
    void SetCountText(const QString &text) override
    {
        CountText = text;
        Calls << "count " + text;
    }
    void SetTrayIconIndex(int index) override
    {
        TrayIconIndex = index;
        Calls << QString("icon %1").arg(index);
    }
    void SetTrayHint(const QString &hint) override
    {
        TrayHint = hint;
        Calls << "hint " + hint;
    }
    void ShowBalloon(const QString &title, const QString &text, int timeoutSeconds,
                     TBalloonIcon icon) override
    {
        Balloons.push_back({title, text, timeoutSeconds, icon});
        // The log line has just the text; title, timeout and icon are found in Balloons, at the
        // same position among the balloons shown.
        Calls << "balloon " + text;
    }
    // Balloons keeps its entry, so a test can still read a balloon's text after the host has taken
    // it down.
    void RemoveBalloon() override { Calls << "remove balloon"; }
    void LoadAnimation(const QString &path) override
    {
        AnimationPath = path;
        Calls << "load " + path;
    }
    void PlayAnimation() override
    {
        Playing = true;
        Calls << "play";
    }
    void StopAnimation() override
    {
        Playing = false;
        Calls << "stop";
    }

    QStringList BalloonTexts() const
    {
        QStringList texts;
        for (const auto &balloon : Balloons)
            texts << balloon.Text;
        return texts;
    }

    // Holds no value until the first SetServerLight, which tells a light never touched from one
    // switched off.
    std::optional<bool> Light;
    QString CountText;
    int TrayIconIndex = -1;
    QString TrayHint;
    std::vector<TBalloon> Balloons;
    QString AnimationPath;
    bool Playing = false;
    QStringList Calls;
};
