#pragma once

#include "OptionFlags.h"
#include "StatusOutputs.h"

#include <QString>

// Shows an "Info" balloon for five seconds, only while the balloon option is on.
void ShowInfoBalloon(TStatusOutputs &outputs, const TOptionFlags &flags, const QString &text);
