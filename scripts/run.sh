#!/bin/sh
# Installs what is missing, builds, and runs the Valkor server from its program folder.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build" -DCMAKE_BUILD_TYPE=Release

# Without a display the window runs on the offscreen platform.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
    echo "No display found: running with the offscreen platform."
fi
config=${XDG_CONFIG_HOME:-$HOME/.config}
echo "Valkor listens on port 5050 unless changed in its window."
echo "Log: $config/logfile.log with --logging (given here), settings: $config/Norlund/Valkor/settings.json"
exec "$top/build/bin/valkor" --logging "$@"
