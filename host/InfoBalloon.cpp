/*
 * Reads the option at each call; a suppressed balloon is not kept for later.
 */
#include "InfoBalloon.h"

void ShowInfoBalloon(TStatusOutputs &outputs, const TOptionFlags &flags, const QString &text)
{
    if (flags.IsChecked(TOptionFlag::ShowBalloonInfo))
        outputs.ShowBalloon("Info", text, 5, TBalloonIcon::Information);
}
