/*
 * Looks up the machine's own host name and takes the first IPv4 address in the order returned.
 */
#include "OwnAddress.h"

#include <QHostAddress>
#include <QHostInfo>

QByteArray OwnIPv4Address()
{
    auto const info = QHostInfo::fromName(QHostInfo::localHostName());
    for (auto const &address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString().toLatin1();
    }
    // A failed lookup gives an empty list and ends here too.
    return "localhost";
}
