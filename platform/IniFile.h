#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <stdexcept>

// A write to the settings file failed; the message is "Unable to write to <full path>".
class EIniFileException : public std::runtime_error
{
public:
    explicit EIniFileException(const QByteArray &message);
};

// Reader and writer of one settings file of [section] headers and key=value lines, over 8-bit
// text. Every call reads the file afresh and every write replaces it atomically, so a hand edit
// between two calls is seen and a failed write leaves the old file whole. It keeps nothing in
// memory, escapes nothing and knows nothing of what the sections mean.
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

private:
    QString FFileName;
};
