#include "IniFile.h"

#include "AsyncSocketWatch.h"
#include "FileLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <QHash>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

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

bool HasLineBreak(const QByteArray &text)
{
    return text.contains('\n') || text.contains('\r');
}

} // namespace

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

    static TIniDocument Load(const QString &fileName);
    // The file as it stands, parsed again only when it has changed since the last read.
    static std::shared_ptr<const TIniDocument> Read(const QString &fileName);
    // Drops what Read keeps of the file, after a change of our own.
    static void Forget(const QString &fileName);
    // Throws when the file was there but could not be read whole: writing would drop the rest.
    void Save(const QString &fileName) const;

    std::optional<TSpan> FindSection(const QByteArray &name) const;
    qsizetype FindKey(TSpan span, const QByteArray &key) const;
    // Just after the last line of the section that is neither blank nor a comment.
    qsizetype InsertionPoint(TSpan span) const;
    TParsedLine Parse(qsizetype index) const { return ParseLine(Lines[index]); }
    bool IsBlankLine(qsizetype index) const { return Parse(index).Kind == lkBlank; }

    // The value reads see for a folded section and key name (IndexKey), for documents that Read
    // hands out: the first copy of each section and of each key in it.
    std::optional<QByteArray> IndexedValue(const QByteArray &section, const QByteArray &key) const;
    // The keys of the first copy of the section with their values; nothing without a header.
    std::optional<TIniSection> SectionValues(const QByteArray &name) const;

    QList<QByteArray> Lines;
    QByteArray LineEnd = "\n";
    bool Whole = true;

private:
    TSpan SpanFrom(qsizetype header) const;
    void BuildIndex();
    TIniSection ValuesIn(TSpan span) const;
    static QByteArray IndexKey(const QByteArray &section, const QByteArray &key);

    static QByteArray Folded(const QByteArray &name);

    QHash<QByteArray, QByteArray> FIndex;
    // Where the first copy of each section begins, and what it holds, by folded name; only
    // once indexed.
    QHash<QByteArray, qsizetype> FSectionAt;
    QHash<QByteArray, TIniSection> FSections;
    bool FIndexed = false;
};

TIniDocument TIniDocument::Load(const QString &fileName)
{
    TIniDocument doc;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        doc.Whole = !QFileInfo::exists(fileName);
        return doc;
    }
    auto const data = file.readAll();
    doc.Whole = file.error() == QFileDevice::NoError;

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

namespace {

// What tells one state of a file from the next: an edit in place changes its size or change
// time, and the atomic replace of a change makes a new file.
struct TFileStamp
{
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    timespec Changed{};

    static TFileStamp Of(const QString &fileName)
    {
        TFileStamp stamp;
        // A network file system may answer from attributes it cached a while ago, where the
        // open of a read would have asked the server; the forced look asks it as well, and costs
        // nothing more on a local disk.
        // The same file is looked at again and again, so its encoded name is kept.
        thread_local QString lastName;
        thread_local QByteArray lastEncoded;
        if (lastEncoded.isEmpty() || lastName != fileName) {
            lastName = fileName;
            lastEncoded = QFile::encodeName(fileName);
        }
        struct statx info = {};
        if (::statx(AT_FDCWD, lastEncoded.constData(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
                    &info) != 0)
            return stamp;
        stamp.Exists = true;
        stamp.Device = makedev(info.stx_dev_major, info.stx_dev_minor);
        stamp.Inode = info.stx_ino;
        stamp.Size = off_t(info.stx_size);
        stamp.Modified = {time_t(info.stx_mtime.tv_sec), long(info.stx_mtime.tv_nsec)};
        stamp.Changed = {time_t(info.stx_ctime.tv_sec), long(info.stx_ctime.tv_nsec)};
        return stamp;
    }
    // A file's times move in ticks of the system's clock (two seconds on some file systems),
    // so an edit in the same tick as the last one can keep every field of the stamp. Only a
    // file left alone for longer than a tick is taken as read.
    bool Settled() const
    {
        if (!Exists)
            return true;
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const timespec latest =
            Changed.tv_sec > Modified.tv_sec ||
                    (Changed.tv_sec == Modified.tv_sec && Changed.tv_nsec > Modified.tv_nsec)
                ? Changed
                : Modified;
        return now.tv_sec - latest.tv_sec > 2;
    }
    bool operator==(const TFileStamp &other) const
    {
        const auto same = [](const timespec &a, const timespec &b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return Exists == other.Exists && Device == other.Device && Inode == other.Inode &&
               Size == other.Size && same(Modified, other.Modified) && same(Changed, other.Changed);
    }
};

struct TCachedDocument
{
    TFileStamp Stamp;
    std::shared_ptr<const TIniDocument> Document;
    // The dispatch of socket notifications in which the stamp was last looked at.
    quint64 CheckedIn = 0;
};

// A server reads its settings at every command that needs one; a look at the file's stamp
// costs far less than reading and splitting it each time, and the commands of one turn of the
// event loop share one look.
std::mutex CacheLock;
QHash<QString, TCachedDocument> Cache;
// Moves on at every Forget, so what a thread keeps below never outlives a change of our own.
std::atomic<quint64> CacheGeneration{0};

// The document this thread was last handed in a dispatch, which the reads of the rest of that
// dispatch take without the lock and the look-up.
struct TLastRead
{
    QString FileName;
    quint64 Dispatch = 0;
    quint64 Generation = 0;
    std::shared_ptr<const TIniDocument> Document;
};
thread_local TLastRead LastRead;

std::shared_ptr<const TIniDocument> Remembered(const QString &fileName, quint64 dispatch,
                                               quint64 generation,
                                               std::shared_ptr<const TIniDocument> document)
{
    LastRead = {fileName, dispatch, generation, document};
    return document;
}

} // namespace

std::shared_ptr<const TIniDocument> TIniDocument::Read(const QString &fileName)
{
    const quint64 dispatch = TSocketWatch::DispatchSerial();
    const quint64 generation = CacheGeneration.load();
    if (dispatch != 0 && LastRead.Dispatch == dispatch && LastRead.Generation == generation &&
        LastRead.FileName == fileName)
        return LastRead.Document;
    {
        const std::lock_guard<std::mutex> held(CacheLock);
        const auto found = Cache.constFind(fileName);
        if (found != Cache.constEnd() && dispatch != 0 && found->CheckedIn == dispatch)
            return Remembered(fileName, dispatch, generation, found->Document);
    }
    const TFileStamp stamp = TFileStamp::Of(fileName);
    {
        const std::lock_guard<std::mutex> held(CacheLock);
        const auto found = Cache.find(fileName);
        if (found != Cache.end() && found->Stamp == stamp) {
            found->CheckedIn = dispatch;
            return Remembered(fileName, dispatch, generation, found->Document);
        }
    }
    TIniDocument loaded = Load(fileName);
    loaded.BuildIndex();
    auto document = std::make_shared<const TIniDocument>(std::move(loaded));
    // A file that changed while it was read, was read only in part or was changed just now is
    // read again next time.
    const std::lock_guard<std::mutex> held(CacheLock);
    if (document->Whole && stamp.Settled() && TFileStamp::Of(fileName) == stamp)
        Cache.insert(fileName, {stamp, document, dispatch});
    else
        Cache.remove(fileName);
    return document;
}

QByteArray TIniDocument::IndexKey(const QByteArray &section, const QByteArray &key)
{
    // No name holds a line end, so it cannot run one name into the other.
    return Folded(section + '\n' + key);
}

QByteArray TIniDocument::Folded(const QByteArray &name)
{
    QByteArray folded = name;
    for (char &c : folded)
        c = AsciiLower(c);
    return folded;
}

void TIniDocument::BuildIndex()
{
    FIndexed = true;
    for (qsizetype i = 0; i < Lines.size(); ++i) {
        auto const parsed = Parse(i);
        if (parsed.Kind != lkSection)
            continue;
        const QByteArray folded = Folded(parsed.Name);
        if (FSectionAt.contains(folded))
            continue;
        FSectionAt.insert(folded, i);
        auto const span = SpanFrom(i);
        const TIniSection values = ValuesIn(span);
        FSections.insert(folded, values);
        for (qsizetype k = 0; k < values.FKeys.size(); ++k)
            FIndex.insert(IndexKey(parsed.Name, values.FKeys[k]), values.FValues[k]);
        i = span.End - 1;
    }
}

std::optional<QByteArray> TIniDocument::IndexedValue(const QByteArray &section,
                                                     const QByteArray &key) const
{
    // Settings are read at every command; the usual short names are folded on the stack.
    char folded[128];
    const qsizetype size = section.size() + 1 + key.size();
    QByteArray lookup;
    if (size <= qsizetype(sizeof folded)) {
        char *at = folded;
        for (const char c : section)
            *at++ = AsciiLower(c);
        *at++ = '\n';
        for (const char c : key)
            *at++ = AsciiLower(c);
        lookup = QByteArray::fromRawData(folded, size);
    } else {
        lookup = IndexKey(section, key);
    }
    auto const found = FIndex.constFind(lookup);
    if (found == FIndex.constEnd())
        return std::nullopt;
    return *found;
}

void TIniDocument::Forget(const QString &fileName)
{
    const std::lock_guard<std::mutex> held(CacheLock);
    Cache.remove(fileName);
    ++CacheGeneration;
}

void TIniDocument::Save(const QString &fileName) const
{
    if (!Whole)
        throw EIniFileException(WriteFailure(fileName));
    QByteArray data;
    for (auto const &line : Lines)
        data += line + LineEnd;

    // QSaveFile writes a temporary file beside the target, syncs it and renames it over the
    // target, so a crash or a full disk leaves either the old file or the new one, never a part.
    // Unbuffered, because a short write while flushing its buffer goes unnoticed by commit(),
    // which would then rename a truncated file into place; unbuffered, write() reports it.
    constexpr auto modeBits =
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
        QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // SECURITY: the file holds password digests, so a new one is readable by its owner only; a
    // rewrite keeps whatever mode the operator gave the file.
    auto const mode = QFileInfo::exists(fileName)
                          ? QFile::permissions(fileName) & modeBits
                          : QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QSaveFile file(fileName);
    // The mode is set before the first byte is written, so no other user can read along.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || !file.setPermissions(mode))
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
    if (FIndexed) {
        auto const found = FSectionAt.constFind(Folded(name));
        if (found == FSectionAt.constEnd())
            return std::nullopt;
        return SpanFrom(*found);
    }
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

namespace {

std::optional<QByteArray> ValueAt(const TIniDocument &doc, const QByteArray &section,
                                  const QByteArray &key)
{
    auto const span = doc.FindSection(section);
    if (!span)
        return std::nullopt;
    auto const index = doc.FindKey(*span, key);
    if (index < 0)
        return std::nullopt;
    return doc.Parse(index).Value.left(MaxValueLength);
}

QList<QByteArray> KeysOf(const TIniDocument &doc, const QByteArray &section)
{
    QList<QByteArray> keys;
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

} // namespace

std::optional<QByteArray> TIniSection::Value(const QByteArray &key) const
{
    for (qsizetype i = 0; i < FKeys.size(); ++i) {
        if (SameName(FKeys[i], key))
            return FValues[i];
    }
    return std::nullopt;
}

TIniEdit::TIniEdit(TIniDocument &document, const QString &fileName)
    : FDocument(document)
    , FFileName(fileName)
{
}

std::optional<QByteArray> TIniEdit::ReadValue(const QByteArray &section,
                                              const QByteArray &key) const
{
    return ValueAt(FDocument, section, key);
}

bool TIniEdit::SectionExists(const QByteArray &section) const
{
    return FDocument.FindSection(section).has_value();
}

QList<QByteArray> TIniEdit::ReadSection(const QByteArray &section) const
{
    return KeysOf(FDocument, section);
}

void TIniEdit::WriteString(const QByteArray &section, const QByteArray &key,
                           const QByteArray &value)
{
    // SECURITY: a line break would let a value forge keys or whole sections, such as a password.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value))
        throw EIniFileException(WriteFailure(FFileName) + ": line break in section, key or value");

    auto &doc = FDocument;
    FChanged = true;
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
}

void TIniEdit::WriteInteger(const QByteArray &section, const QByteArray &key, qint32 value)
{
    WriteString(section, key, QByteArray::number(value));
}

void TIniEdit::DeleteKey(const QByteArray &section, const QByteArray &key)
{
    auto &doc = FDocument;
    auto const span = doc.FindSection(section);
    // Nothing to remove: the file is left as it is, byte for byte.
    if (!span || doc.FindKey(*span, key) < 0)
        return;
    FChanged = true;
    // Every copy of the key goes, so a later duplicate line cannot resurface as its value.
    for (qsizetype i = span->End - 1; i > span->Header; --i) {
        auto const parsed = doc.Parse(i);
        if (parsed.Kind == lkKey && SameName(parsed.Name, key))
            doc.Lines.removeAt(i);
    }
}

void TIniEdit::EraseSection(const QByteArray &section)
{
    auto &doc = FDocument;
    // Every copy goes, so an erased section cannot reappear from a duplicate further down.
    while (auto const span = doc.FindSection(section)) {
        FChanged = true;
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
}

TIniFile::TIniFile(const QString &fileName)
    : FFileName(fileName)
{
}

bool TIniFile::ReadsWhole() const
{
    return TIniDocument::Read(FFileName)->Whole;
}

std::optional<QByteArray> TIniFile::ReadValue(const QByteArray &section,
                                              const QByteArray &key) const
{
    return TIniDocument::Read(FFileName)->IndexedValue(section, key);
}

std::shared_ptr<const void> TIniFile::Snapshot() const
{
    return TIniDocument::Read(FFileName);
}

std::optional<TIniSection> TIniFile::ReadSectionValues(const QByteArray &section) const
{
    return TIniDocument::Read(FFileName)->SectionValues(section);
}

TIniSection TIniDocument::ValuesIn(TSpan span) const
{
    TIniSection values;
    for (qsizetype i = span.Header + 1; i < span.End; ++i) {
        auto const parsed = Parse(i);
        if (parsed.Kind == lkKey && !ContainsName(values.FKeys, parsed.Name)) {
            values.FKeys.append(parsed.Name);
            values.FValues.append(parsed.Value.left(MaxValueLength));
        }
    }
    return values;
}

std::optional<TIniSection> TIniDocument::SectionValues(const QByteArray &name) const
{
    if (FIndexed) {
        auto const found = FSections.constFind(Folded(name));
        if (found == FSections.constEnd())
            return std::nullopt;
        return *found;
    }
    auto const span = FindSection(name);
    if (!span)
        return std::nullopt;
    return ValuesIn(*span);
}

QByteArray TIniFile::ReadString(const QByteArray &section, const QByteArray &key,
                                const QByteArray &defaultValue) const
{
    return ReadValue(section, key).value_or(defaultValue);
}

qint32 TIniFile::ReadInteger(const QByteArray &section, const QByteArray &key,
                             qint32 defaultValue) const
{
    // A missing key reads as the empty text, which is no number.
    return ParseInteger(ReadString(section, key, QByteArray()), defaultValue);
}

bool TIniFile::SectionExists(const QByteArray &section) const
{
    return TIniDocument::Read(FFileName)->FindSection(section).has_value();
}

bool TIniFile::ValueExists(const QByteArray &section, const QByteArray &key) const
{
    return ReadValue(section, key).has_value();
}

QList<QByteArray> TIniFile::ReadSection(const QByteArray &section) const
{
    return KeysOf(*TIniDocument::Read(FFileName), section);
}

QList<TIniHeader> TIniFile::ReadSectionHeaders() const
{
    QList<TIniHeader> headers;
    auto const doc = TIniDocument::Read(FFileName);
    for (auto const &line : doc->Lines) {
        auto const parsed = ParseLine(line);
        if (parsed.Kind == lkSection)
            headers.append({parsed.Name, Trim(line)});
    }
    return headers;
}

QList<QByteArray> TIniFile::ReadSections() const
{
    QList<QByteArray> sections;
    for (auto const &header : ReadSectionHeaders()) {
        if (!ContainsName(sections, header.Name))
            sections.append(header.Name);
    }
    return sections;
}

void TIniFile::Update(const std::function<void(TIniEdit &edit)> &change)
{
    auto const lockFailure = [this](const char *reason) {
        return EIniFileException(WriteFailure(FFileName) +
                                 (reason ? QByteArray(": ") + reason : QByteArray()));
    };
    std::optional<TFileLock> lock;
    try {
        lock.emplace(FFileName + ".lock", LockTimeoutMs);
    } catch (const std::exception &error) {
        // A missing folder is the usual cause; it reads best as the plain failure text.
        throw lockFailure(QFileInfo(FFileName).absoluteDir().exists() ? error.what() : nullptr);
    }
    auto doc = TIniDocument::Load(FFileName);
    TIniEdit edit(doc, FFileName);
    change(edit);
    if (edit.FChanged) {
        doc.Save(FFileName);
        TIniDocument::Forget(FFileName);
    }
}

void TIniFile::WriteString(const QByteArray &section, const QByteArray &key,
                           const QByteArray &value)
{
    Update([&](TIniEdit &edit) { edit.WriteString(section, key, value); });
}

void TIniFile::WriteInteger(const QByteArray &section, const QByteArray &key, qint32 value)
{
    WriteString(section, key, QByteArray::number(value));
}

void TIniFile::DeleteKey(const QByteArray &section, const QByteArray &key)
{
    Update([&](TIniEdit &edit) { edit.DeleteKey(section, key); });
}

void TIniFile::EraseSection(const QByteArray &section)
{
    Update([&](TIniEdit &edit) { edit.EraseSection(section); });
}

qint32 TIniFile::ParseInteger(const QByteArray &text, qint32 defaultValue)
{
    return ParseInteger(text).value_or(defaultValue);
}

std::optional<qint32> TIniFile::ParseInteger(const QByteArray &text)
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
        return std::nullopt;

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
            return std::nullopt;
        magnitude = magnitude * base + digit;
        if (magnitude > limit)
            return std::nullopt;
    }
    return qint32(negative ? -magnitude : magnitude);
}
