/*
 * Reads the kernel's local port range and reserved ports from /proc once per process, parses both
 * texts leniently, and answers from that shared result whether a port is reserved.
 */
#include "EphemeralPorts.h"

#include <QFile>

namespace {

std::optional<quint16> PortNumber(const QByteArray &text)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok);
    // The number is parsed wider than a port, so 70000 gets this far; without the bound the cast
    // would wrap it to 4464.
    if (!ok || value > 65535)
        return std::nullopt;
    return quint16(value);
}

QByteArray ReadProcFile(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace

bool TEphemeralPorts::IsReserved(quint16 port) const
{
    for (const TPortRange &range : Reserved) {
        if (range.Contains(port))
            return true;
    }
    return false;
}

std::optional<TPortRange> TEphemeralPorts::ParseRange(const QByteArray &text)
{
    // Tabs and the closing newline collapse to single spaces first, so "32768\t60999\n" splits
    // into exactly two parts.
    const QList<QByteArray> parts = text.simplified().split(' ');
    if (parts.size() != 2)
        return std::nullopt;
    const auto first = PortNumber(parts[0]);
    const auto last = PortNumber(parts[1]);
    if (!first || !last || *first == 0 || *first > *last)
        return std::nullopt;
    return TPortRange{*first, *last};
}

QList<TPortRange> TEphemeralPorts::ParseReserved(const QByteArray &text)
{
    QList<TPortRange> reserved;
    for (const QByteArray &item : text.trimmed().split(',')) {
        const QList<QByteArray> ends = item.split('-');
        const auto first = PortNumber(ends.first());
        // A lone "8080" becomes the range 8080-8080. "1-2-3" also takes its first number here, so
        // the size test below is what drops it.
        const auto last = ends.size() == 2 ? PortNumber(ends.last()) : first;
        if (ends.size() <= 2 && first && last && *first <= *last)
            reserved.append({*first, *last});
    }
    return reserved;
}

const TEphemeralPorts &TEphemeralPorts::System()
{
    static const TEphemeralPorts ports = [] {
        TEphemeralPorts found;
        // An unreadable file gives empty text, which does not parse, so the default range stays.
        if (const auto range = ParseRange(ReadProcFile("/proc/sys/net/ipv4/ip_local_port_range")))
            found.Range = *range;
        found.Reserved = ParseReserved(ReadProcFile("/proc/sys/net/ipv4/ip_local_reserved_ports"));
        return found;
    }();
    return ports;
}
