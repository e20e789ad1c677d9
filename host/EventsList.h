#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <initializer_list>

// The ordered activity lines the main window shows; the only log of the system. Lines are
// appended, never edited; past MaxLines the whole list is emptied, which bounds its memory.
class TEventsList
{
public:
    static constexpr qsizetype MaxLines = 32000;

    void Add(const QByteArray &line);
    // A list whose lines go out as they come (the daemon's standard output) need not keep them:
    // without keeping, Lines stays empty and a long-running server holds no line it has sent.
    void SetKeepsLines(bool keeps) { FKeepsLines = keeps; }
    void Clear();
    const QList<QByteArray> &Lines() const { return FLines; }
    qsizetype Count() const { return FLines.size(); }

    // A line as the operator sees it. Lines carry client bytes in any 8-bit encoding: a line
    // that is whole UTF-8 shows as such, any other as Latin-1, so every byte shows as a
    // character. Control and invisible formatting characters show as "\xNN" or "\uNNNN", so a
    // line can neither break in two nor drive a terminal.
    static QString ShownLine(const QByteArray &line);
    // The parts as one line, made in one allocation: a line is made for every command and reply.
    static QByteArray Joined(std::initializer_list<QByteArrayView> parts);
    // The same as UTF-8, for output that is bytes.
    static QByteArray ShownLineUtf8(const QByteArray &line);

    std::function<void(const QByteArray &line)> OnLineAdded;
    std::function<void()> OnCleared;

private:
    QList<QByteArray> FLines;
    bool FKeepsLines = true;
};
