/*
 * Reads a password from standard input, switching echo off around the read when that is a
 * terminal. Prompts go to stderr, which keeps them out of standard output.
 */
#include "PasswordPrompt.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

std::optional<QByteArray> ReadLine(const char *prompt, bool terminal)
{
    termios saved = {};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards unread input, so keys typed before the prompt do not slip into
        // the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = bool(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // Input that ends before any character gives nullopt; an empty line gives an empty password.
    if (!got)
        return std::nullopt;
    // getline strips only '\n', so a line ending in CRLF still carries its '\r'.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return QByteArray::fromStdString(line);
}

} // namespace

std::optional<QByteArray> ReadPassword(const char *prompt, const char *confirmPrompt)
{
    const bool terminal = isatty(STDIN_FILENO);
    const auto first = ReadLine(prompt, terminal);
    if (!first || !terminal)
        return first;
    const auto second = ReadLine(confirmPrompt, terminal);
    if (!second || *second != *first)
        return std::nullopt;
    return first;
}
