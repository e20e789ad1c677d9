#pragma once

#include <QByteArray>
#include <QList>

#include <functional>

// The ordered activity lines the main window shows; the only log of the system. Lines are
// appended, never edited; past MaxLines the whole list is emptied, which bounds its memory.
class TEventsList
{
public:
    static constexpr qsizetype MaxLines = 32000;

    void Add(const QByteArray &line);
    void Clear();
    const QList<QByteArray> &Lines() const { return FLines; }
    qsizetype Count() const { return FLines.size(); }

    std::function<void(const QByteArray &line)> OnLineAdded;
    std::function<void()> OnCleared;

private:
    QList<QByteArray> FLines;
};
