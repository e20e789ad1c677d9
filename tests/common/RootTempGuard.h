#pragma once

#include <QDir>
#include <QFileInfo>

// Without a drive map, drive C is "/" and start-up makes "/Temp"; a test that starts the host
// over such a settings file keeps one of these, which takes the folder away again when the test
// made it (and it is still empty).
class TRootTempGuard
{
public:
    ~TRootTempGuard()
    {
        if (!FExisted)
            QDir().rmdir("/Temp");
    }

private:
    bool FExisted = QFileInfo::exists("/Temp");
};
