#pragma once

#include <QByteArray>

// The first IPv4 address the host name resolves to, as dotted text, or "localhost" when it
// resolves to none. The lookup blocks; it is meant for start-up only.
QByteArray OwnIPv4Address();
