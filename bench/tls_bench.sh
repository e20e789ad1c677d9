#!/usr/bin/env bash
# Builds and runs the TLS layer micro-benchmark (handshakes per second, bulk MiB/s).
#   bench/tls_bench.sh
# Needs what the project needs (Qt 6, libssl-dev); builds into build/bench-tls.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench-tls
mkdir -p "$out"
# shellcheck disable=SC2046
g++ -std=c++20 -O2 -fPIC -Iplatform bench/tls_bench.cpp platform/TlsSession.cpp \
    platform/TlsCertificate.cpp $(pkg-config --cflags --libs Qt6Core Qt6Network openssl) \
    -o "$out/tls_bench"
"$out/tls_bench"
