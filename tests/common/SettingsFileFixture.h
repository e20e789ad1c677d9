#pragma once

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// A temporary folder holding the settings file a test writes and reads back byte for byte.
class TSettingsFileFixture : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }

    QString Path() const { return FDir.filePath("MyServerSettings.ini"); }
    void WriteFile(const QByteArray &bytes) const
    {
        QFile file(Path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray ReadFile() const
    {
        QFile file(Path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir FDir;
};
