#!/usr/bin/env bash
# Starts the server on a working default for whoever runs it: a settings folder of their own,
# drive C: mapped to a folder inside it, port 21 for root and 2121 for everyone else. With a
# display it starts the desktop program orvel-ftpserver, otherwise the daemon orvel-ftpd.
set -euo pipefail
cd "$(dirname "$0")/.."

folder="${ORVEL_SETTINGS_FOLDER:-${XDG_DATA_HOME:-$HOME/.local/share}/orvel-ftpserver}"
settings="$folder/MyServerSettings.ini"
mkdir -p "$folder/files"
if [ ! -f "$settings" ]; then
    port=2121
    [ "$(id -u)" -eq 0 ] && port=21
    printf '[FtpServer]\nPort=%s\nDriveC=%s/files\n' "$port" "$folder" > "$settings"
fi
# The desktop program finds its help page and animation in the settings folder.
[ -e "$folder/Help" ] || cp -r data/Help "$folder/Help"
[ -e "$folder/logo.avi" ] || cp data/logo.avi "$folder/logo.avi"
port=$(sed -n 's/^[Pp][Oo][Rr][Tt]=\([0-9]*\).*/\1/p' "$settings" | head -n 1)

echo "Settings: $settings (drive C: is $folder/files)"
echo "Add an account: build/orvel-ftpd --settings-folder \"$folder\" user add alice --write --delete --mkdir"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/orvel-ftpserver ]; then
    echo "Or add it in the window's User group, press Start, then connect:"
    echo "  lftp -u alice -p ${port:-21} -e 'set ftp:home /Temp' 127.0.0.1    (Quit ends the server)"
    exec build/orvel-ftpserver --settings-folder "$folder"
fi
echo "Then connect:   lftp -u alice -p ${port:-21} -e 'set ftp:home /Temp' 127.0.0.1    (Ctrl+C stops the server)"
exec build/orvel-ftpd --settings-folder "$folder"
