#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// A run of ports, first to last, both included.
struct TPortRange
{
    quint16 First = 0;
    quint16 Last = 0;

    bool Contains(quint16 port) const { return port >= First && port <= Last; }
};

// The ports the system hands out to sockets bound to port 0, and those it keeps back from
// that (ip_local_reserved_ports), as they stand at the first call.
struct TEphemeralPorts
{
    TPortRange Range{49152, 65535};
    QList<TPortRange> Reserved;

    bool IsReserved(quint16 port) const;
    static const TEphemeralPorts &System();
    // "32768\t60999": the range file's text; nothing for text of another form.
    static std::optional<TPortRange> ParseRange(const QByteArray &text);
    // "8080,9000-9010": the reserved file's text; what is not a port or a range is skipped.
    static QList<TPortRange> ParseReserved(const QByteArray &text);
};
