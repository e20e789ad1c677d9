/*
 * Keeps activity lines as raw bytes and turns them into readable text only on request. Add passes
 * a line to the list and then to OnLineAdded, while ShownLine and ShownLineUtf8 decode and escape
 * a line for display and leave the stored bytes alone.
 */
#include "EventsList.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace {

bool ShowsEscaped(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

QString Escaped(char32_t c)
{
    if (c < 0x100)
        return QString("\\x%1").arg(uint(c), 2, 16, QChar('0'));
    return QString("\\u%1").arg(uint(c), 4, 16, QChar('0'));
}

bool IsPlainAscii(const QByteArray &line)
{
    return std::all_of(line.cbegin(), line.cend(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

} // namespace

void TEventsList::Add(const QByteArray &line)
{
    if (FKeepsLines)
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

QString TEventsList::ShownLine(const QByteArray &line)
{
    // Most lines are printable ASCII, which shows as it is.
    if (IsPlainAscii(line))
        return QString::fromLatin1(line);
    // Stateless, so a sequence cut short at the end of the line is an error instead of bytes
    // held back for a continuation that never comes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(line);
    if (utf8.hasError())
        text = QString::fromLatin1(line);
    QString shown;
    shown.reserve(text.size());
    // Whole code points are needed here: half of a surrogate pair would have the wrong category.
    for (const char32_t c : text.toUcs4()) {
        if (ShowsEscaped(c))
            shown += Escaped(c);
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown;
}

QByteArray TEventsList::ShownLineUtf8(const QByteArray &line)
{
    return IsPlainAscii(line) ? line : ShownLine(line).toUtf8();
}

QByteArray TEventsList::Joined(std::initializer_list<QByteArrayView> parts)
{
    qsizetype size = 0;
    for (const QByteArrayView part : parts)
        size += part.size();
    QByteArray line(size, Qt::Uninitialized);
    char *at = line.data();
    for (const QByteArrayView part : parts) {
        // An empty view may hold a null pointer, which memcpy must not get even for size 0.
        if (!part.isEmpty())
            std::memcpy(at, part.data(), size_t(part.size()));
        at += part.size();
    }
    return line;
}
