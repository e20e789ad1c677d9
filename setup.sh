#!/usr/bin/env bash
# Installs what is missing on Debian, builds into build/, then tests or runs.
#   ./setup.sh test      the format check, then build and run every test, then the same suite
#                        built with AddressSanitizer and UBSan (build-asan/), then every fuzz
#                        target for a short while (build-fuzz/)
#   ./setup.sh sanitize  only the suite under the sanitizers
#   ./setup.sh run       build and start the server on a working default
#   ./setup.sh build     build only
#   ./setup.sh package   build the Debian package, check it with lintian and print its path
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(build-essential cmake pkg-config qt6-base-dev libssl-dev libgtest-dev
          curl lftp wget rclone python3 procps dpkg-dev desktop-file-utils systemd
          xvfb xdotool trayer openbox x11-utils libglib2.0-bin
          clang libclang-rt-14-dev clang-format)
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
             "CMake 3.25+, Qt 6 Core/Network/Widgets, OpenSSL, GoogleTest, curl, lftp, wget," \
             "rclone, python3, and for the checks clang with libFuzzer and clang-format."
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

jobs=$(nproc 2>/dev/null || echo 2)
# Seconds each fuzz target runs within the test command.
FUZZ_SECONDS=30

# Every C++ file of the tree, as clang-format would write it; fast, so it runs first.
check_format() {
    local files
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
    else
        mapfile -t files < <(find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
    fi
    clang-format --dry-run -Werror "${files[@]}"
    echo "clang-format: ${#files[@]} files as formatted"
}

build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON >/dev/null
    cmake --build build -j "$jobs"
}

run_tests() {
    ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300
}

build_sanitized() {
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_WERROR=ON \
          -DORVEL_SANITIZE=ON >/dev/null
    cmake --build build-asan -j "$jobs"
}

# The whole suite against the sanitized build, the daemon that the interop tests start included.
# Each report goes to a file of its own, whichever process made it (a daemon's standard error
# is read by nobody once it has started); any report fails the run and is printed with its stack.
run_sanitized_tests() {
    local reports status=0
    reports=$(mktemp -d)
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
        ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 || status=$?
    if compgen -G "$reports/*" >/dev/null; then
        for report in "$reports"/*; do
            echo "==== sanitizer report $(basename "$report")"
            cat "$report"
            # The leak checker could not stop a thread that was just ending: no finding, and
            # the check of that exit is lost; anything else in a report fails the run.
            grep -qvE '^==[0-9]+==Unable to get registers from thread [0-9]+\.$' "$report" &&
                status=1
        done
    fi
    rm -rf "$reports"
    [ "$status" -eq 0 ] || { echo "the sanitized suite failed"; return 1; }
    echo "sanitized suite: no finding"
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
    test)     install_missing; check_format; build; run_tests; build_sanitized
              run_sanitized_tests; scripts/fuzz.sh "$FUZZ_SECONDS" ;;
    sanitize) install_missing; build_sanitized; run_sanitized_tests ;;
    run)      install_missing; build; run_server ;;
    build)    install_missing; build ;;
    package)  PACKAGES+=("${PACKAGE_ONLY[@]}"); install_missing >&2; build >&2; make_package ;;
    *) echo "usage: $0 [test|sanitize|run|build|package]"; exit 2 ;;
esac
