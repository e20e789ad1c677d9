#pragma once

#include <QByteArray>

#include <optional>

// Reads one password line from standard input: with a no-echo prompt on a terminal (asked twice,
// both must match), else the first line as it comes. Empty when nothing could be read.
std::optional<QByteArray> ReadPassword(const char *prompt, const char *confirmPrompt);
