#include "TransferFixture.h"

namespace {

using ReplyLineTest = TransferFixture;

} // namespace

// A lone CR in a parameter would otherwise end the reply line on screen and in naive parsers,
// and the rest of the parameter would read as a reply of the client's choosing.
TEST_F(ReplyLineTest, AClientsCarriageReturnIsShownAsABlankInEveryReply)
{
    ASSERT_TRUE(QDir(Root).mkdir("d\r250 x"));
    struct
    {
        const char *line;
        const char *reply;
    } const cases[] = {
        {"NOOP a\rb", "200 Ok. Parameter was 'a b'."},
        {"NOOP a\r\r", "200 Ok. Parameter was 'a  '."},
        {"TYPE a\r230 x", "500 'TYPE a 230 x': command not understood."},
        {"STRU a\rb", "200 Ok. STRU parameter 'a b' ignored."},
        {"\r230 x", "500 ' 230 x': command not understood."},
        {"RETR a\rb", "550 'a b': no such file or directory."},
        {"DELE a\rb", "550 'C:\\a b': no such file or directory."},
        {"CWD d\r250 x", "250 CWD command successful. \"C:/d 250 x/\" is current directory."},
        {"PWD", "257 \"C:/d 250 x/\" is current directory."},
        {"CDUP", "250 CWD command successful. \"C:/\" is current directory."},
        {"USER a\r230 User a logged in.", "331 Password required for a 230 User a logged in.."},
        {"PASS x\ry", "230 User a 230 User a logged in. logged in."},
    };
    for (const auto &c : cases) {
        Control->Send(QByteArray(c.line) + "\r\n");
        EXPECT_EQ(Control->ReadLine(), QByteArray(c.reply))
            << "line: " << QByteArray(c.line).replace("\r", "\\r").toStdString();
    }
    // Nothing beyond one line per command arrived.
    EXPECT_EQ(Control->Command("NOOP"), "200 Ok. Parameter was ''.");
}
