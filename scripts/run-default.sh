#!/usr/bin/env bash
# Starts the server on a working default for whoever runs it: a settings folder of their own,
# drive C: mapped to a folder inside it, each client's home shown as "/", port 21 for root and
# 2121 for everyone else. With a display it starts the desktop program orvel-ftpserver,
# otherwise the daemon orvel-ftpd.
set -euo pipefail
cd "$(dirname "$0")/.."

folder="${ORVEL_SETTINGS_FOLDER:-${XDG_DATA_HOME:-$HOME/.local/share}/orvel-ftpserver}"
settings="$folder/MyServerSettings.ini"
mkdir -p "$folder/files"
if [ ! -f "$settings" ]; then
    port=2121
    [ "$(id -u)" -eq 0 ] && port=21
    printf '[FtpServer]\nPort=%s\nDriveC=%s/files\nHomeAsRoot=1\n' "$port" "$folder" > "$settings"
fi
# The desktop program finds its help page and animation in the settings folder.
[ -e "$folder/Help" ] || cp -r data/Help "$folder/Help"
[ -e "$folder/logo.avi" ] || cp data/logo.avi "$folder/logo.avi"
port=$(sed -n 's/^[Pp][Oo][Rr][Tt]=\([0-9]*\).*/\1/p' "$settings" | head -n 1)
port=${port:-21}

echo "Settings: $settings (drive C: is $folder/files)"
echo "Add an account (it asks for the password; its home is C:\\Temp, the folder $folder/files/Temp):"
echo "  build/orvel-ftpd --settings-folder \"$folder\" user add alice --write --delete --mkdir"
if ! grep -qi '^HomeAsRoot=1' "$settings"; then
    echo "HomeAsRoot=1 is not set in $settings: lftp and curl's %2F URLs need it."
fi
connect_lines() {
    echo "Then connect (each client's home is \"/\"):"
    # lftp turns TLS on when the server offers it; the server's own certificate is the one to trust.
    echo "  lftp -u alice -p $port -e \"set ssl:ca-file '$folder/ftpserver.crt'\" 127.0.0.1"
    echo "  curl -u alice ftp://127.0.0.1:$port/"
    echo "  a file manager (Files, Dolphin, mc):  ftp://alice@127.0.0.1:$port/"
}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/orvel-ftpserver ]; then
    echo "Or add it in the window's User group and press Start."
    connect_lines
    echo "(Quit in the window ends the server.)"
    exec build/orvel-ftpserver --settings-folder "$folder"
fi
connect_lines
echo "(Ctrl+C stops the server.)"
exec build/orvel-ftpd --settings-folder "$folder"
