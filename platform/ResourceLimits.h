#pragma once

// Raises the soft limit on open descriptors to the hard limit, so that a server with many
// connections does not run out at the usual soft limit of 1,024 while the system allows more.
// True when the soft limit now equals the hard one.
bool RaiseOpenFileLimit();
