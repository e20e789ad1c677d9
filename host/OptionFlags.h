#pragma once

#include <functional>

enum class TOptionFlag { Autostart, PlayingAtStart, ShowBalloonInfo, StopAnimate };

// The four option boxes. While the program runs the box is the only copy of each flag; every
// change of a box, by the operator or by the program, reports itself through OnChanged, which
// the host binds to the box's click action.
class TOptionFlags
{
public:
    virtual ~TOptionFlags() = default;

    virtual bool IsChecked(TOptionFlag flag) const = 0;
    // Runs OnChanged when the state changes.
    virtual void SetChecked(TOptionFlag flag, bool checked) = 0;

    std::function<void(TOptionFlag flag)> OnChanged;
};

// The flags without any box: the daemon's and the tests'.
class TPlainOptionFlags : public TOptionFlags
{
public:
    bool IsChecked(TOptionFlag flag) const override { return FChecked[int(flag)]; }

    void SetChecked(TOptionFlag flag, bool checked) override
    {
        if (FChecked[int(flag)] == checked)
            return;
        FChecked[int(flag)] = checked;
        if (OnChanged)
            OnChanged(flag);
    }

private:
    bool FChecked[4] = {false, false, false, false};
};
