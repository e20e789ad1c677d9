#include "EventsList.h"

void TEventsList::Add(const QByteArray &line)
{
    FLines.append(line);
    if (OnLineAdded)
        OnLineAdded(line);
    if (FLines.size() > MaxLines)
        Clear();
}

void TEventsList::Clear()
{
    FLines.clear();
    if (OnCleared)
        OnCleared();
}
