/*
 * Checks how the events list turns raw bytes into text for display and how it passes lines on.
 * ShownLine decodes a line as UTF-8 or, failing that, as Latin-1, and writes control, separator
 * and direction characters as visible escapes. Handing a line to OnLineAdded does not depend on
 * whether the list keeps it.
 */
#include "EventsList.h"

#include <gtest/gtest.h>

namespace {

TEST(EventsListTest, EveryByteOfALineShowsAndNoneCanBreakOrDriveIt)
{
    struct
    {
        // A byte array with an explicit length can carry the zero byte of one case, where a plain
        // C string would end.
        QByteArray line;
        const char *shown; // UTF-8
    } const cases[] = {
        {"< 127.0.0.1 USER anna", "< 127.0.0.1 USER anna"},
        {"USER caf\xc3\xa9", "USER caf\xc3\xa9"},
        // Not UTF-8 as a whole, so Latin-1, the byte at the end of the line included.
        {"USER caf\xe9", "USER caf\xc3\xa9"},
        {"USER \xc3", "USER \xc3\x83"},
        {"NOOP \x1b[2Jx\rz", "NOOP \\x1b[2Jx\\x0dz"},
        {QByteArray("a\0b\n", 4), "a\\x00b\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"csi \x9b", "csi \\x9b"},
        {"nel \xc2\x85", "nel \\x85"},
        {"line\xe2\x80\xa8sep", "line\\u2028sep"},
        {"bidi \xe2\x80\xae", "bidi \\u202e"},
        {"smile \xf0\x9f\x98\x80", "smile \xf0\x9f\x98\x80"},
    };
    for (auto const &c : cases)
        EXPECT_EQ(TEventsList::ShownLine(c.line).toStdString(), c.shown)
            << "line: " << c.line.toHex().toStdString();
}

TEST(EventsListTest, AListThatKeepsNoLinesStillHandsOutEveryLineInOrder)
{
    for (const bool keeps : {true, false}) {
        TEventsList list;
        list.SetKeepsLines(keeps);
        QList<QByteArray> handedOut;
        list.OnLineAdded = [&handedOut](const QByteArray &line) { handedOut.append(line); };
        list.Add("first");
        list.Add("second");
        EXPECT_EQ(handedOut, QList<QByteArray>({"first", "second"})) << "keeps: " << keeps;
        EXPECT_EQ(list.Count(), keeps ? 2 : 0);
        EXPECT_EQ(list.Lines(), keeps ? handedOut : QList<QByteArray>());
    }
}

} // namespace
