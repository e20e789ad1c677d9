// Any bytes as a settings file: every read agrees with every other, a value never exceeds its
// limit, and writing or deleting one key changes what reads see of that key only.

#include "FuzzSupport.h"
#include "IniFile.h"

#include <QFile>

#include <map>
#include <utility>

namespace {

constexpr qsizetype MaxValueLength = 2047;
// Enough keys to cover any shape of file while each run stays fast.
constexpr int MaxCheckedKeys = 48;
const QByteArray WrittenKey = "OrvelFuzzKey";
const QByteArray WrittenValue = "written value";
const QByteArray Missing = "\x01<missing>";

using TValues = std::map<std::pair<QByteArray, QByteArray>, QByteArray>;

QByteArray Name(const QByteArray &section, const QByteArray &key)
{
    return "[" + section + "] " + key;
}

// What ReadString gives for every key the reader lists, checked against the other reads.
TValues ReadAll(const TIniFile &ini)
{
    TValues values;
    const QList<QByteArray> sections = ini.ReadSections();
    for (const QByteArray &section : sections) {
        if (!ini.SectionExists(section))
            Fail("a listed section does not exist", section);
        const QList<QByteArray> keys = ini.ReadSection(section);
        for (const QByteArray &key : keys) {
            if (int(values.size()) >= MaxCheckedKeys)
                return values;
            if (!ini.ValueExists(section, key))
                Fail("a listed key does not exist", Name(section, key));
            const QByteArray value = ini.ReadString(section, key, Missing);
            if (value == Missing || value.size() > MaxValueLength)
                Fail("a listed key reads as missing or too long", Name(section, key));
            if (ini.ReadInteger(section, key, 7) != TIniFile::ParseInteger(value, 7))
                Fail("the integer read differs from the parsed text", Name(section, key));
            // The first spelling of a duplicated section or key is the one reads use.
            values.emplace(std::make_pair(section.toLower(), key.toLower()), value);
        }
    }
    return values;
}

void ExpectSame(const TIniFile &ini, const TValues &before, const QByteArray &section,
                const char *step)
{
    for (const auto &[name, value] : before) {
        if (name.first == section.toLower() && name.second == WrittenKey.toLower())
            continue;
        if (ini.ReadString(name.first, name.second, Missing) != value)
            Fail(step, Name(name.first, name.second));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    StartApplication();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = ScratchPath("MyServerSettings.ini");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            Fail("cannot write the settings file");
    }
    TIniFile ini(path);
    const TValues before = ReadAll(ini);

    // The first section that can be written to; a name with a carriage return cannot.
    QByteArray section = "FuzzSection";
    for (const QByteArray &name : ini.ReadSections()) {
        if (!name.contains('\r')) {
            section = name;
            break;
        }
    }
    try {
        ini.WriteString(section, WrittenKey, WrittenValue);
    } catch (const EIniFileException &error) {
        Fail("writing a plain key failed", error.what());
    }
    if (ini.ReadString(section, WrittenKey, Missing) != WrittenValue)
        Fail("a written key does not read back", Name(section, WrittenKey));
    ExpectSame(ini, before, section, "writing one key changed another");

    ini.DeleteKey(section, WrittenKey);
    if (ini.ValueExists(section, WrittenKey))
        Fail("a deleted key still exists", Name(section, WrittenKey));
    ExpectSame(ini, before, section, "deleting one key changed another");
    return 0;
}
