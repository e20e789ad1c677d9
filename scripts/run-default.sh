#!/usr/bin/env bash
# Starts orvel-ftpd on a working default for whoever runs it: a settings folder of their own,
# drive C: mapped to a folder inside it, port 21 for root and 2121 for everyone else.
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
port=$(sed -n 's/^[Pp][Oo][Rr][Tt]=\([0-9]*\).*/\1/p' "$settings" | head -n 1)

echo "Settings: $settings (drive C: is $folder/files)"
echo "Add an account: build/orvel-ftpd --settings-folder \"$folder\" user add alice --write --delete --mkdir"
echo "Then connect:   lftp -u alice -p ${port:-21} 127.0.0.1    (Ctrl+C stops the server)"
exec build/orvel-ftpd --settings-folder "$folder"
