/*
 * Checks the path rules and the starting state of a control connection directly on objects, with
 * no server or network running. Most cases are table rows that pair a start directory and a name
 * with the expected path or refusal. Changing directory and building a file path follow different
 * rules: the first refuses dots inside a longer path, the second resolves them. Refusals arrive as
 * exceptions, so those cases catch them to compare the text, and several also check that the
 * failed call changed nothing.
 */
#include "FtpSrv.h"

#include <gtest/gtest.h>

namespace {

// One change of directory. Each row sets exactly one of expected and message, and the loop picks
// its branch by expected alone.
struct TDirCase
{
    const char *current;
    const char *newDir;
    const char *expected; // nullptr: refused with the message below
    const char *message;
};

} // namespace

TEST(SetDirectory, ResolvesAndRefusesAsTheRulesSay)
{
    // Accepted results end in a backslash, whether or not the name did. A bare drive keeps the
    // current directory if it is the current drive (C: gives C:\TEMP\) and otherwise means that
    // drive's root (D: gives D:\). The drive letter keeps the case of the new name, so c:sub gives
    // c:\TEMP\sub\. A lone .. goes up one level and stays put at the root.
    const TDirCase cases[] = {
        {"C:\\TEMP\\", "sub", "C:\\TEMP\\sub\\", nullptr},
        {"C:\\TEMP\\", "\\pub", "C:\\pub\\", nullptr},
        {"C:\\TEMP\\", "d:\\", "d:\\", nullptr},
        {"C:\\TEMP\\", "D:", "D:\\", nullptr},
        {"C:\\TEMP\\", "C:", "C:\\TEMP\\", nullptr},
        {"C:\\TEMP\\", ".", "C:\\TEMP\\", nullptr},
        {"C:\\TEMP\\", "", "C:\\TEMP\\", nullptr},
        {"C:\\TEMP\\", "..", "C:\\", nullptr},
        {"C:\\a\\b\\", "..", "C:\\a\\", nullptr},
        {"C:\\", "..", "C:\\", nullptr},
        {"C:\\TEMP\\", "\\C:\\TEMP\\sub", "C:\\TEMP\\sub\\", nullptr},
        {"C:\\TEMP\\", "c:sub", "c:\\TEMP\\sub\\", nullptr},
        {"C:\\TEMP\\", "sub\\", "C:\\TEMP\\sub\\", nullptr},
        {"C:\\TEMP\\", "d:data", nullptr, "Cannot accept path not relative to current directory"},
        {"C:\\TEMP\\", "..\\x", nullptr, "Cannot accept relative path using dot notation"},
        {"C:\\TEMP\\", "x\\..", nullptr, "Cannot accept relative path using dot notation"},
        {"C:\\TEMP\\", ".\\x", nullptr, "Cannot accept relative path using dot notation"},
        {"C:\\TEMP\\", "\\a\\..\\b", nullptr, "Cannot accept relative path using dot notation"},
        {"C:\\TEMP\\", "\\a\\.", nullptr, "Cannot accept relative path using dot notation"},
        {"C:\\TEMP\\", "a:b:c", nullptr, "Invalid directory name syntax"},
        {"C:\\TEMP\\", "\\\\server\\share", nullptr, "Cannot accept UNC path"},
    };
    for (const auto &c : cases) {
        TFtpCtrlSocket client;
        // The start directory goes through the same method, so it must itself be acceptable; it
        // stands outside the try block, where a refusal would not be mistaken for the expected
        // one.
        client.SetDirectory(c.current);
        if (c.expected) {
            EXPECT_NO_THROW(client.SetDirectory(c.newDir)) << "new: " << c.newDir;
            EXPECT_EQ(client.Directory(), c.expected) << "new: " << c.newDir;
            continue;
        }
        try {
            client.SetDirectory(c.newDir);
            ADD_FAILURE() << "accepted: " << c.newDir << " as " << client.Directory().constData();
        } catch (const std::exception &error) {
            EXPECT_STREQ(error.what(), c.message) << "new: " << c.newDir;
            // A refused change must leave the old directory in force, since later relative names
            // build on it.
            EXPECT_EQ(client.Directory(), c.current) << "new: " << c.newDir;
        }
    }
}

TEST(SetDirectory, UncDirectoriesOnlyWithTheOption)
{
    TFtpCtrlSocket client;
    // With default options the same name is refused, as the last row of the table above shows.
    client.Options = ftpcUNC;
    client.SetDirectory("\\\\server\\share");
    EXPECT_EQ(client.Directory(), "\\\\server\\share\\");
}

TEST(BuildFilePath, WorkedExamplesAndDotResolution)
{
    struct
    {
        const char *directory;
        const char *name;
        const char *expected;
    } const cases[] = {
        {"C:\\ftp\\", "a.txt", "C:\\ftp\\a.txt"},
        {"C:\\ftp\\", "/pub/b.txt", "C:\\pub\\b.txt"},
        {"C:\\ftp\\", "d:/x.txt", "D:\\x.txt"},
        {"C:\\ftp\\", "sub/../c.txt", "C:\\ftp\\c.txt"},
        {"C:\\ftp\\", "", "C:\\ftp\\"},
        {"C:\\ftp\\", "//server/share/f.txt", "\\\\server\\share\\f.txt"},
        {"C:\\ftp\\", "/C:/ftp/a.txt", "C:\\ftp\\a.txt"},
        {"C:\\ftp\\", "../../../etc/passwd", "C:\\etc\\passwd"},
        {"C:\\ftp\\", "./a/./b/", "C:\\ftp\\a\\b\\"},
        {"C:\\ftp\\", "..", "C:\\"},
        {"C:\\ftp\\", "sub/..", "C:\\ftp\\"},
        {"C:\\ftp\\", "Mixed/CASE.Txt", "C:\\ftp\\Mixed\\CASE.Txt"},
        {"C:\\ftp\\", "//srv/share/../x", "\\\\srv\\share\\x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TFtpServer::BuildFilePath(c.directory, c.name), c.expected) << "name: " << c.name;
}

TEST(BuildFilePath, RefusesRelativeNamesOnAnotherDriveAndOverlongResults)
{
    try {
        // A drive without a slash asks for that drive's current directory, and only the one on C:
        // is known here. The message shows the letter in upper case.
        TFtpServer::BuildFilePath("C:\\ftp\\", "e:z.txt");
        ADD_FAILURE() << "e:z.txt accepted";
    } catch (const FtpServerException &error) {
        EXPECT_STREQ(error.what(), "No current dir for 'E:'");
    }

    const QByteArray longName(250, 'n');
    EXPECT_EQ(TFtpServer::BuildFilePath("C:\\", QByteArray(252, 'n')).size(), 255);
    try {
        TFtpServer::BuildFilePath("C:\\ftp\\", longName);
        ADD_FAILURE() << "overlong path accepted";
    } catch (const FtpServerException &error) {
        EXPECT_STREQ(error.what(), "Path too long");
    }
}

TEST(CtrlSocket, ReceiveSizeChangesOnlyWithAnEmptyBuffer)
{
    TFtpCtrlSocket client;
    EXPECT_EQ(client.RcvSize(), 2048);
    EXPECT_EQ(client.ReceiveBuffer.size(), 2048);
    client.SetRcvSize(4096);
    EXPECT_EQ(client.ReceiveBuffer.size(), 4096);
    // The receive size is for command lines only; transfers make their own buffer when they run.
    EXPECT_EQ(client.TransferBuffer, nullptr);
    // Setting the count by hand stands for three bytes of an unfinished command line, which a
    // resize could lose.
    client.ReceiveCount = 3;
    try {
        client.SetRcvSize(512);
        ADD_FAILURE() << "size changed with data held";
    } catch (const EFtpCtrlSocketException &error) {
        EXPECT_STREQ(error.what(), "Data in buffer, can't change size");
    }
    EXPECT_EQ(client.RcvSize(), 4096);
    client.ReceiveCount = 0;
}

TEST(CtrlSocket, DefaultsOfANewConnection)
{
    TFtpCtrlSocket client;
    EXPECT_EQ(client.Banner, "220-Tarsel FTP Server ready");
    EXPECT_EQ(client.FtpState, ftpcInvalid);
    EXPECT_EQ(client.HomeDir, "C:\\TEMP\\");
    EXPECT_EQ(client.Directory(), "C:\\TEMP\\");
    EXPECT_EQ(client.CurrentCommand, fckNone);
    // No data socket until a transfer needs one.
    EXPECT_EQ(client.DataWSocket, nullptr);
    // Opening is repeatable: a second call returns the socket already there instead of a new one.
    // Releasing sets the pointer back to null.
    TAsyncSocket *data = client.OpenDataSocket();
    EXPECT_EQ(client.DataWSocket, data);
    EXPECT_EQ(data->Name(), "DataWSocket");
    EXPECT_EQ(data->Owner(), &client);
    EXPECT_EQ(client.OpenDataSocket(), data);
    client.ReleaseDataSocket();
    EXPECT_EQ(client.DataWSocket, nullptr);
}

TEST(HomeRooted, NamesResolveInsideTheHomeAndShowFromIt)
{
    const QByteArray home = "C:\\home\\alice\\";
    const QByteArray current = "C:\\home\\alice\\sub\\";
    // The home acts as the root, so .. stops there: ../../.. from sub ends at the home itself. A
    // leading slash of either kind starts from the home, and repeated slashes count as one. Only
    // whole parts . and .. are dot steps, so ..a and .b are ordinary names. A colon is refused
    // wherever it stands, even when the drive is the home's own.
    struct
    {
        const char *name;
        const char *local; // nullptr: refused as a syntax error
    } const cases[] = {
        {"", "C:\\home\\alice\\sub\\"},
        {"a.txt", "C:\\home\\alice\\sub\\a.txt"},
        {"/a.txt", "C:\\home\\alice\\a.txt"},
        {"\\a.txt", "C:\\home\\alice\\a.txt"},
        {"/", "C:\\home\\alice\\"},
        {"..", "C:\\home\\alice\\"},
        {"../../..", "C:\\home\\alice\\"},
        {"/./../x", "C:\\home\\alice\\x"},
        {"deeper/", "C:\\home\\alice\\sub\\deeper\\"},
        {"//double//slash", "C:\\home\\alice\\double\\slash"},
        {"..a/.b", "C:\\home\\alice\\sub\\..a\\.b"},
        {"*.txt", "C:\\home\\alice\\sub\\*.txt"},
        {"a:b", nullptr},
        {"C:/x", nullptr},
        {"/C:/x", nullptr},
        {"d:y", nullptr},
        {"x/c:", nullptr},
    };
    for (const auto &c : cases) {
        if (c.local) {
            EXPECT_EQ(ResolveHomeRooted(home, current, c.name), c.local) << c.name;
            continue;
        }
        try {
            ResolveHomeRooted(home, current, c.name);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::exception &error) {
            EXPECT_STREQ(error.what(), "Invalid directory name syntax") << c.name;
        }
    }

    // The view drops the home and the closing backslash, and a drive letter in the other case
    // still matches.
    EXPECT_EQ(HomeRootedView(home, "C:\\home\\alice\\"), "/");
    EXPECT_EQ(HomeRootedView(home, "C:\\home\\alice"), "/");
    EXPECT_EQ(HomeRootedView(home, "c:\\home\\alice\\sub\\deeper\\"), "/sub/deeper");
    EXPECT_EQ(HomeRootedView(home, "C:\\home\\alice\\my file.txt"), "/my file.txt");
    // Nothing outside the home is ever shown as the local path it is.
    EXPECT_EQ(HomeRootedView(home, "C:\\home\\alice2\\x"), "/");
    // An empty path stays empty, unlike a path outside the home, which shows as the root.
    EXPECT_EQ(HomeRootedView(home, ""), "");

    TFtpCtrlSocket client;
    client.HomeDir = home;
    client.HomeAsRoot = true;
    client.SetDirectory(home);
    try {
        // The home has 14 characters, so 14 + 250 = 264 passes the limit of 255 even though the
        // name alone would fit. The length that counts is that of the local path, not of the
        // shorter one the client sees.
        client.ChangeDirectory(QByteArray(250, 'd'));
        ADD_FAILURE() << "overlong directory accepted";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "Path too long");
    }
    EXPECT_EQ(client.Directory(), home);
    try {
        TFtpServer::BuildFilePath(&client, QByteArray(250, 'n'));
        ADD_FAILURE() << "overlong path accepted";
    } catch (const FtpServerException &error) {
        EXPECT_STREQ(error.what(), "Path too long");
    }
}
