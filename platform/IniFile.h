#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// A write to the settings file failed; the message is "Unable to write to <full path>".
class EIniFileException : public std::runtime_error
{
public:
    explicit EIniFileException(const QByteArray &message);
};

class TIniDocument;

// One header line of the file: the name between the brackets, and the whole line without the
// blanks and control bytes at its ends.
struct TIniHeader
{
    QByteArray Name;
    QByteArray Line;
};

// The keys of one section with their values as reads see them (the first copy of each key).
class TIniSection
{
public:
    std::optional<QByteArray> Value(const QByteArray &key) const;
    bool IsEmpty() const { return FKeys.isEmpty(); }
    // In file order; Values()[i] belongs to Keys()[i].
    const QList<QByteArray> &Keys() const { return FKeys; }
    const QList<QByteArray> &Values() const { return FValues; }

private:
    friend class TIniFile;
    friend class TIniDocument;
    QList<QByteArray> FKeys;
    QList<QByteArray> FValues;
};

// The file held in memory during one change (TIniFile::Update): reads see the edits made so far,
// and nothing reaches the disk until the change is complete.
class TIniEdit
{
public:
    std::optional<QByteArray> ReadValue(const QByteArray &section, const QByteArray &key) const;
    bool SectionExists(const QByteArray &section) const;
    QList<QByteArray> ReadSection(const QByteArray &section) const;
    // The rules of the TIniFile calls of the same names.
    void WriteString(const QByteArray &section, const QByteArray &key, const QByteArray &value);
    void WriteInteger(const QByteArray &section, const QByteArray &key, qint32 value);
    void DeleteKey(const QByteArray &section, const QByteArray &key);
    void EraseSection(const QByteArray &section);

private:
    friend class TIniFile;
    TIniEdit(TIniDocument &document, const QString &fileName);

    TIniDocument &FDocument;
    QString FFileName;
    bool FChanged = false;
};

// Reader and writer of one settings file of [section] headers and key=value lines, over 8-bit
// text. Every call sees the file as it stands, so a hand edit between two calls is seen (a read
// parses again only when the file's identity, size or times have changed). Every change
// is one read-modify-write under an exclusive lock (a lock file beside the file, held only for
// that step) ending in one atomic replace, so changes by several processes never undo each
// other and a crash or a failed write leaves the old file whole. A file it creates gets mode
// 0600 (it holds password digests); a rewrite keeps the mode the file had. It escapes nothing
// and knows nothing of what the sections mean.
//
// Lines: a header is "[name]" (blanks around it allowed, text after the first "]" ignored); a key
// line is key=value split at the first "="; blanks around keys and values are dropped; lines
// starting with ";" are comments. Names match without regard to ASCII letter case. Keys before
// the first header belong to no section. Reads use the first copy of a duplicated section.
class TIniFile
{
public:
    explicit TIniFile(const QString &fileName);

    QString FileName() const { return FFileName; }

    // False when the file is there but reads see none of it, as when the process is out of
    // descriptors: every value would then read as missing.
    bool ReadsWhole() const;
    // The value, at most 2047 bytes; nothing when the file, section or key is missing.
    std::optional<QByteArray> ReadValue(const QByteArray &section, const QByteArray &key) const;
    // The file as reads see it now: the same object for as long as the file reads the same, so a
    // reader can keep what it worked out from it until this changes.
    std::shared_ptr<const void> Snapshot() const;
    // The whole section in one read; nothing when it has no header.
    std::optional<TIniSection> ReadSectionValues(const QByteArray &section) const;
    // The value, at most 2047 bytes; defaultValue when the file, section or key is missing.
    QByteArray ReadString(const QByteArray &section, const QByteArray &key,
                          const QByteArray &defaultValue) const;
    // Signed decimal, or hexadecimal after "0x", "0X" or "$" (no sign, at most 0x7FFFFFFF);
    // any other text or a number outside 32 bits reads as defaultValue.
    qint32 ReadInteger(const QByteArray &section, const QByteArray &key, qint32 defaultValue) const;
    // True for a header even with no key under it.
    bool SectionExists(const QByteArray &section) const;
    bool ValueExists(const QByteArray &section, const QByteArray &key) const;
    // Key names of the section in file order, each once.
    QList<QByteArray> ReadSection(const QByteArray &section) const;
    // Section names in file order, each once, spelled as first written.
    QList<QByteArray> ReadSections() const;
    // Every header line in file order, duplicates included.
    QList<TIniHeader> ReadSectionHeaders() const;

    // One change made of several edits: takes the lock, reads the file, runs change over it and
    // writes the result in one atomic replace, unless change altered nothing. A change that
    // throws writes nothing. Throws EIniFileException when the lock or the write fails.
    void Update(const std::function<void(TIniEdit &edit)> &change);

    // Each of these is one Update.
    // Replaces the value where the key stands, else appends the key to its section, else appends
    // the section to the file, else creates the file. Throws EIniFileException on failure, and
    // also for a line break in section, key or value, which would forge lines.
    void WriteString(const QByteArray &section, const QByteArray &key, const QByteArray &value);
    void WriteInteger(const QByteArray &section, const QByteArray &key, qint32 value);
    // Both leave the file untouched when there is nothing to remove.
    void DeleteKey(const QByteArray &section, const QByteArray &key);
    void EraseSection(const QByteArray &section);

    // The integer rule of ReadInteger applied to a text.
    static qint32 ParseInteger(const QByteArray &text, qint32 defaultValue);
    // The same, with nothing for a text that is no such number.
    static std::optional<qint32> ParseInteger(const QByteArray &text);
    // How long a change waits for another process's change to end.
    static constexpr int LockTimeoutMs = 10000;

private:
    QString FFileName;
};
