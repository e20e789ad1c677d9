#pragma once

#include <QtGlobal>

// Bytes a connected socket holds that its peer has not taken yet (sent but not acknowledged, or
// not sent), as far as the system tells; 0 where it cannot tell.
qint64 UnsentSocketBytes(int socketHandle);
