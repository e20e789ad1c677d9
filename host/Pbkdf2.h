#pragma once

#include <QByteArray>

// PBKDF2 with HMAC-SHA256 (RFC 8018). The key's inner and outer HMAC states are computed once per
// derivation, and every later iteration is two SHA-256 compressions of blocks whose layout is
// known in advance. On x86-64 CPUs with the SHA instructions those run on the instructions with
// the state kept in 32-bit words, about twice as fast as on OpenSSL's compression, which the
// other CPUs use; both give the same bytes. Empty when the arguments cannot be used. Safe on any
// thread.
QByteArray Pbkdf2HmacSha256(const QByteArray &password, const QByteArray &salt, int iterations,
                            int keyLength);
// The same derivation on OpenSSL's compression whatever the CPU, so tests and measurements can
// reach the path other CPUs take.
QByteArray Pbkdf2HmacSha256Portable(const QByteArray &password, const QByteArray &salt,
                                    int iterations, int keyLength);
// Whether Pbkdf2HmacSha256 runs on the CPU's SHA instructions.
bool Pbkdf2UsesShaInstructions();
