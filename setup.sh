#!/usr/bin/env bash
# Installs what is missing on Debian, builds into build/, then tests or runs.
#   ./setup.sh test   build and run every test
#   ./setup.sh run    build and start the server on a working default
#   ./setup.sh build  build only
#   ./setup.sh package  build the Debian package, check it with lintian and print its path
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake pkg-config qt6-base-dev libssl-dev libgtest-dev
          curl lftp wget rclone python3 procps dpkg-dev desktop-file-utils systemd
          xvfb xdotool trayer openbox x11-utils libglib2.0-bin)
# Only the package mode needs these.
PACKAGE_ONLY=(lintian)

missing_packages() {
    local p
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
    done
}

install_missing() {
    command -v dpkg-query >/dev/null || {
        echo "This script installs with Debian's apt. On other systems install: a C++20 compiler," \
             "CMake 3.25+, Qt 6 Core/Network/Widgets, OpenSSL libcrypto, GoogleTest, curl, lftp, wget," \
             "rclone, python3."
        return 0
    }
    local missing
    missing=$(missing_packages | tr '\n' ' ')
    [ -z "${missing// /}" ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: $missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        # shellcheck disable=SC2086
        apt-get install -y -qq --no-install-recommends $missing
    else
        echo "Missing Debian packages. Install them as root (su -, or sudo where it is set up):"
        echo "  apt-get update && apt-get install -y --no-install-recommends $missing"
        exit 1
    fi
}

build() {
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON >/dev/null
    cmake --build build -j "$jobs"
}

run_tests() {
    local jobs
    jobs=$(nproc 2>/dev/null || echo 2)
    ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
}

# cpack builds the package into build/package; lintian errors fail the mode.
make_package() {
    rm -rf build/package
    (cd build && cpack -G DEB -B "$PWD/package" >/dev/null)
    local deb
    deb=$(ls build/package/*.deb)
    lintian --fail-on error "$deb" >&2
    echo "$PWD/$deb"
}

run_server() {
    exec scripts/run-default.sh
}

mode=${1:-test}
case "$mode" in
    test)  install_missing; build; run_tests ;;
    run)   install_missing; build; run_server ;;
    build) install_missing; build ;;
    package) PACKAGES+=("${PACKAGE_ONLY[@]}"); install_missing >&2; build >&2; make_package ;;
    *) echo "usage: $0 [test|run|build|package]"; exit 2 ;;
esac
