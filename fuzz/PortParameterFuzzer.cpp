// Any bytes as a PORT parameter: what the parser takes is exactly six numbers from 0 to 255,
// separated by commas with blanks or tabs around them, and the address and port it gives are those
// numbers; everything else is refused.

#include "FtpSrv.h"
#include "FuzzSupport.h"

#include <QList>

namespace {

// The rule written out plainly, as a second opinion on the parser.
std::optional<QList<int>> Model(const QByteArray &text)
{
    const QList<QByteArray> fields = text.split(',');
    if (fields.size() != 6)
        return std::nullopt;
    QList<int> numbers;
    for (QByteArray field : fields) {
        while (!field.isEmpty() && (field.front() == ' ' || field.front() == '\t'))
            field.remove(0, 1);
        while (!field.isEmpty() && (field.back() == ' ' || field.back() == '\t'))
            field.chop(1);
        if (field.isEmpty())
            return std::nullopt;
        int number = 0;
        for (const char c : field) {
            if (c < '0' || c > '9')
                return std::nullopt;
            number = number * 10 + (c - '0');
            if (number > 255)
                return std::nullopt;
        }
        numbers.append(number);
    }
    return numbers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<TPortAddress> parsed = ParsePortParameter(text);
    const std::optional<QList<int>> model = Model(text);
    if (!parsed)
        return 0;
    if (!model)
        Fail("a PORT parameter outside the rule was taken", text);
    const QList<int> &n = *model;
    const QByteArray address = QByteArray::number(n[0]) + '.' + QByteArray::number(n[1]) + '.' +
                               QByteArray::number(n[2]) + '.' + QByteArray::number(n[3]);
    if (parsed->Address != address || parsed->Port != quint16(n[4] * 256 + n[5]))
        Fail("a PORT parameter gave another address or port than it names", text);
    return 0;
}
