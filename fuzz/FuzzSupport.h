#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include <ftw.h>
#include <stdio.h>

// The one application object of a fuzzer process, as the programs have it.
inline void StartApplication()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

// A broken invariant: libFuzzer saves the input that broke it and stops.
[[noreturn]] inline void Fail(const char *what, const QByteArray &detail = {})
{
    std::fprintf(stderr, "\n*** fuzz invariant broken: %s\n%s\n", what,
                 detail.toPercentEncoding(" /\\:*?.,'\"()[]=;-_").constData());
    std::abort();
}

// A folder of its own for the whole run, removed when the fuzzer ends normally.
inline QString ScratchPath(const QString &relative = {})
{
    static QTemporaryDir dir(QDir::tempPath() + "/orvel-fuzz-XXXXXX");
    if (!dir.isValid())
        Fail("no temporary folder");
    return relative.isEmpty() ? dir.path() : dir.filePath(relative);
}

inline QByteArray BytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Removes a folder and everything in it by the bytes of the names, which need not be UTF-8 (Qt's
// own removal skips names it cannot decode).
inline void RemoveTree(const QByteArray &path)
{
    ::nftw(
        path.constData(),
        [](const char *entry, const struct stat *, int, struct FTW *) { return ::remove(entry); },
        16, FTW_DEPTH | FTW_PHYS);
}
