#!/bin/sh
# Fetches the Debian packages of the peer FTP servers that are not installed (pure-ftpd and
# proftpd conflict with vsftpd and each other, so they are unpacked, never installed) into
# bench/.peers/root, plus any library their binaries lack. The benchmarks run them from there
# with LD_LIBRARY_PATH. Nothing outside bench/.peers changes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cache="$here/.peers"
root="$cache/root"
mkdir -p "$cache/debs" "$root"
cd "$cache/debs"

unpack() {
    for package in "$@"; do
        if ! ls "${package}"_*.deb >/dev/null 2>&1; then
            apt-get download "$package" 2>&1 | grep -v "^W: Download is performed unsandboxed" >&2 || true
        fi
        dpkg -x "$(ls "${package}"_*.deb | head -n 1)" "$root"
    done
}

command -v pure-ftpd >/dev/null 2>&1 || unpack pure-ftpd
command -v proftpd >/dev/null 2>&1 || [ -x /usr/sbin/proftpd ] || unpack proftpd-core

# The libraries among their dependencies (and the dependencies of those) that this machine
# lacks, unpacked the same way.
fetched=""
while [ "$fetched" != "$(ls)" ]; do
    fetched=$(ls)
    for package in $(ls | sed 's/_.*//'); do
        for dependency in $(apt-cache depends "$package" |
                            sed -n 's/^ *Depends: \(lib[^ <>]*\)$/\1/p'); do
            dpkg -s "$dependency" >/dev/null 2>&1 || unpack "$dependency"
        done
    done
done

missing=$(find "$root" -type f \( -perm -u+x -o -name '*.so*' \) -exec sh -c '
    LD_LIBRARY_PATH="$0" ldd "$1" 2>/dev/null | sed -n "s/^\t\(.*\) => not found$/\1/p"
' "$root/usr/lib/x86_64-linux-gnu" {} \; | sort -u)
if [ -n "$missing" ]; then
    echo "libraries still missing: $missing" >&2
    exit 1
fi
ls "$root/usr/sbin"
