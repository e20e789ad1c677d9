#include "IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

EIniFileException::EIniFileException(const QByteArray &message)
    : std::runtime_error(message.toStdString())
{
}

namespace {

constexpr qsizetype MaxValueLength = 2047;

bool IsBlank(char c)
{
    auto const byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
}

QByteArray Trim(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Only ASCII letters fold; the other bytes of 8-bit names compare exactly.
bool SameName(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

bool ContainsName(const QList<QByteArray> &names, const QByteArray &name)
{
    for (auto const &n : names) {
        if (SameName(n, name))
            return true;
    }
    return false;
}

enum TLineKind { lkOther, lkBlank, lkComment, lkSection, lkKey };

struct TParsedLine
{
    TLineKind Kind = lkOther;
    QByteArray Name;
    QByteArray Value;
    qsizetype EqualsAt = -1;
};

TParsedLine ParseLine(const QByteArray &line)
{
    TParsedLine parsed;
    auto const trimmed = Trim(line);
    if (trimmed.isEmpty()) {
        parsed.Kind = lkBlank;
        return parsed;
    }
    if (trimmed.startsWith(';')) {
        parsed.Kind = lkComment;
        return parsed;
    }
    auto const close = trimmed.indexOf(']');
    if (trimmed.startsWith('[') && close > 0) {
        parsed.Kind = lkSection;
        parsed.Name = trimmed.mid(1, close - 1);
        return parsed;
    }
    auto const equals = line.indexOf('=');
    if (equals < 0)
        return parsed;
    parsed.Name = Trim(line.left(equals));
    if (parsed.Name.isEmpty())
        return parsed;
    parsed.Kind = lkKey;
    parsed.Value = Trim(line.mid(equals + 1));
    parsed.EqualsAt = equals;
    return parsed;
}

QByteArray WriteFailure(const QString &fileName)
{
    return "Unable to write to " + QFile::encodeName(QFileInfo(fileName).absoluteFilePath());
}

enum class TLoadPurpose { lpRead, lpRewrite };

// The lines of one file as they stand on disk, without their line ends. A section runs from its
// header line to the next header line or the end of the file.
class TIniDocument
{
public:
    struct TSpan
    {
        qsizetype Header;
        qsizetype End;
    };

    static TIniDocument Load(const QString &fileName, TLoadPurpose purpose);
    void Save(const QString &fileName) const;

    std::optional<TSpan> FindSection(const QByteArray &name) const;
    qsizetype FindKey(TSpan span, const QByteArray &key) const;
    // Just after the last line of the section that is neither blank nor a comment.
    qsizetype InsertionPoint(TSpan span) const;
    TParsedLine Parse(qsizetype index) const { return ParseLine(Lines[index]); }
    bool IsBlankLine(qsizetype index) const { return Parse(index).Kind == lkBlank; }

    QList<QByteArray> Lines;
    QByteArray LineEnd = "\n";

private:
    TSpan SpanFrom(qsizetype header) const;
};

TIniDocument TIniDocument::Load(const QString &fileName, TLoadPurpose purpose)
{
    TIniDocument doc;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        // Rewriting a file that exists but cannot be read would drop everything in it.
        if (purpose == TLoadPurpose::lpRewrite && QFileInfo::exists(fileName))
            throw EIniFileException(WriteFailure(fileName));
        return doc;
    }
    auto const data = file.readAll();
    if (file.error() != QFileDevice::NoError && purpose == TLoadPurpose::lpRewrite)
        throw EIniFileException(WriteFailure(fileName));

    qsizetype start = 0;
    bool firstEnd = true;
    while (start < data.size()) {
        auto const newline = data.indexOf('\n', start);
        if (newline < 0) {
            doc.Lines.append(data.mid(start));
            break;
        }
        auto line = data.mid(start, newline - start);
        bool const crlf = line.endsWith('\r');
        if (crlf)
            line.chop(1);
        // The first line end sets the style the whole file is written back in.
        if (firstEnd && crlf)
            doc.LineEnd = "\r\n";
        firstEnd = false;
        doc.Lines.append(line);
        start = newline + 1;
    }
    return doc;
}

void TIniDocument::Save(const QString &fileName) const
{
    QByteArray data;
    for (auto const &line : Lines)
        data += line + LineEnd;

    // QSaveFile writes a temporary file beside the target, syncs it and renames it over the
    // target, so a crash or a full disk leaves either the old file or the new one, never a part.
    // Unbuffered, because a short write while flushing its buffer goes unnoticed by commit(),
    // which would then rename a truncated file into place; unbuffered, write() reports it.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw EIniFileException(WriteFailure(fileName));
    // An uncommitted QSaveFile removes its temporary file when it goes.
    if (file.write(data) != data.size() || !file.commit())
        throw EIniFileException(WriteFailure(fileName));
}

TIniDocument::TSpan TIniDocument::SpanFrom(qsizetype header) const
{
    qsizetype end = header + 1;
    while (end < Lines.size() && Parse(end).Kind != lkSection)
        ++end;
    return {header, end};
}

std::optional<TIniDocument::TSpan> TIniDocument::FindSection(const QByteArray &name) const
{
    for (qsizetype i = 0; i < Lines.size(); ++i) {
        auto const parsed = Parse(i);
        if (parsed.Kind == lkSection && SameName(parsed.Name, name))
            return SpanFrom(i);
    }
    return std::nullopt;
}

qsizetype TIniDocument::FindKey(TSpan span, const QByteArray &key) const
{
    for (qsizetype i = span.Header + 1; i < span.End; ++i) {
        auto const parsed = Parse(i);
        if (parsed.Kind == lkKey && SameName(parsed.Name, key))
            return i;
    }
    return -1;
}

qsizetype TIniDocument::InsertionPoint(TSpan span) const
{
    qsizetype point = span.Header + 1;
    for (qsizetype i = span.Header + 1; i < span.End; ++i) {
        auto const kind = Parse(i).Kind;
        if (kind != lkBlank && kind != lkComment)
            point = i + 1;
    }
    return point;
}

bool HasLineBreak(const QByteArray &text)
{
    return text.contains('\n') || text.contains('\r');
}

} // namespace

TIniFile::TIniFile(const QString &fileName)
    : FFileName(fileName)
{
}

QByteArray TIniFile::ReadString(const QByteArray &section, const QByteArray &key,
                                const QByteArray &defaultValue) const
{
    auto const doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRead);
    auto const span = doc.FindSection(section);
    if (!span)
        return defaultValue;
    auto const index = doc.FindKey(*span, key);
    if (index < 0)
        return defaultValue;
    return doc.Parse(index).Value.left(MaxValueLength);
}

qint32 TIniFile::ReadInteger(const QByteArray &section, const QByteArray &key,
                             qint32 defaultValue) const
{
    // A missing key reads as the empty text, which is no number.
    return ParseInteger(ReadString(section, key, QByteArray()), defaultValue);
}

bool TIniFile::SectionExists(const QByteArray &section) const
{
    return TIniDocument::Load(FFileName, TLoadPurpose::lpRead).FindSection(section).has_value();
}

bool TIniFile::ValueExists(const QByteArray &section, const QByteArray &key) const
{
    auto const doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRead);
    auto const span = doc.FindSection(section);
    return span && doc.FindKey(*span, key) >= 0;
}

QList<QByteArray> TIniFile::ReadSection(const QByteArray &section) const
{
    QList<QByteArray> keys;
    auto const doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRead);
    auto const span = doc.FindSection(section);
    if (!span)
        return keys;
    for (qsizetype i = span->Header + 1; i < span->End; ++i) {
        auto const parsed = doc.Parse(i);
        if (parsed.Kind == lkKey && !ContainsName(keys, parsed.Name))
            keys.append(parsed.Name);
    }
    return keys;
}

QList<QByteArray> TIniFile::ReadSections() const
{
    QList<QByteArray> sections;
    auto const doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRead);
    for (qsizetype i = 0; i < doc.Lines.size(); ++i) {
        auto const parsed = doc.Parse(i);
        if (parsed.Kind == lkSection && !ContainsName(sections, parsed.Name))
            sections.append(parsed.Name);
    }
    return sections;
}

void TIniFile::WriteString(const QByteArray &section, const QByteArray &key,
                           const QByteArray &value)
{
    // SECURITY: a line break would let a value forge keys or whole sections, such as a password.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value))
        throw EIniFileException(WriteFailure(FFileName) + ": line break in section, key or value");

    auto doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRewrite);
    // Writes go to the first copy of a duplicated section, the one reads see.
    auto const span = doc.FindSection(section);
    if (!span) {
        if (!doc.Lines.isEmpty() && !doc.IsBlankLine(doc.Lines.size() - 1))
            doc.Lines.append(QByteArray());
        doc.Lines.append('[' + section + ']');
        doc.Lines.append(key + '=' + value);
    } else if (auto const index = doc.FindKey(*span, key); index >= 0) {
        // The key keeps its spelling and its place; only the text after "=" changes.
        auto const equalsAt = doc.Parse(index).EqualsAt;
        doc.Lines[index] = doc.Lines[index].left(equalsAt + 1) + value;
    } else {
        doc.Lines.insert(doc.InsertionPoint(*span), key + '=' + value);
    }
    doc.Save(FFileName);
}

void TIniFile::WriteInteger(const QByteArray &section, const QByteArray &key, qint32 value)
{
    WriteString(section, key, QByteArray::number(value));
}

void TIniFile::DeleteKey(const QByteArray &section, const QByteArray &key)
{
    auto doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRead);
    auto const span = doc.FindSection(section);
    // Nothing to remove: the file is left as it is, byte for byte. A key that was found proves
    // the file readable, so rewriting it loses nothing.
    if (!span || doc.FindKey(*span, key) < 0)
        return;
    // Every copy of the key goes, so a later duplicate line cannot resurface as its value.
    for (qsizetype i = span->End - 1; i > span->Header; --i) {
        auto const parsed = doc.Parse(i);
        if (parsed.Kind == lkKey && SameName(parsed.Name, key))
            doc.Lines.removeAt(i);
    }
    doc.Save(FFileName);
}

void TIniFile::EraseSection(const QByteArray &section)
{
    auto doc = TIniDocument::Load(FFileName, TLoadPurpose::lpRead);
    if (!doc.FindSection(section))
        return;
    // Every copy goes, so an erased section cannot reappear from a duplicate further down.
    while (auto const span = doc.FindSection(section)) {
        qsizetype first = span->Header;
        qsizetype last = doc.InsertionPoint(*span);
        // Comments after the last key usually introduce the next section, so they stay.
        while (last < span->End && doc.IsBlankLine(last))
            ++last;
        if (last == doc.Lines.size()) {
            while (first > 0 && doc.IsBlankLine(first - 1))
                --first;
        }
        doc.Lines.remove(first, last - first);
    }
    doc.Save(FFileName);
}

qint32 TIniFile::ParseInteger(const QByteArray &text, qint32 defaultValue)
{
    qsizetype pos = 0;
    int base = 10;
    bool negative = false;
    if (text.startsWith("0x") || text.startsWith("0X")) {
        pos = 2;
        base = 16;
    } else if (text.startsWith('$')) {
        pos = 1;
        base = 16;
    } else if (text.startsWith('-') || text.startsWith('+')) {
        negative = text.startsWith('-');
        pos = 1;
    }
    if (pos >= text.size())
        return defaultValue;

    qint64 const limit = negative ? qint64(1) << 31 : (qint64(1) << 31) - 1;
    qint64 magnitude = 0;
    for (; pos < text.size(); ++pos) {
        auto const c = AsciiLower(text[pos]);
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        if (digit < 0)
            return defaultValue;
        magnitude = magnitude * base + digit;
        if (magnitude > limit)
            return defaultValue;
    }
    return qint32(negative ? -magnitude : magnitude);
}
