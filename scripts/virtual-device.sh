#!/usr/bin/env bash
# Loads kwAmp's virtual output device "KWAmpDevice" into the running sound
# server (PulseAudio, or PipeWire's pulse server) unless it is there already.
# The module arguments are those of packaging/pulseaudio/kwamp-virtual-device.pa,
# so a device loaded here is the one an installed config would create.
#
#   virtual-device.sh           load it if missing
#   virtual-device.sh --check   only tell whether it is there (exit 0) or not (exit 1)
#
# The server is the one pactl finds (PULSE_SERVER, XDG_RUNTIME_DIR).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
config="$here/../packaging/pulseaudio/kwamp-virtual-device.pa"
sink=KWAmpDevice

command -v pactl >/dev/null || { echo "virtual-device: pactl is not installed (pulseaudio-utils)" >&2; exit 1; }

present() {
    local sinks
    sinks=$(pactl list short sinks) || { echo "virtual-device: no sound server answers" >&2; exit 1; }
    awk -v n="$sink" '$2 == n { found = 1 } END { exit !found }' <<<"$sinks"
}

case ${1:-} in
    --check)
        if present; then echo "$sink is loaded"; exit 0; fi
        echo "$sink is not loaded"
        exit 1
        ;;
    "") ;;
    *) echo "usage: virtual-device.sh [--check]" >&2; exit 2 ;;
esac

if present; then
    echo "$sink is already loaded"
    exit 0
fi

line=$(grep -m1 '^load-module module-null-sink ' "$config") || { echo "virtual-device: no load-module line in $config" >&2; exit 1; }
args=${line#load-module module-null-sink }
module=$(pactl load-module module-null-sink "$args")
for _ in $(seq 50); do
    if present; then
        echo "$sink loaded (module $module)"
        exit 0
    fi
    sleep 0.1
done
echo "virtual-device: module $module loaded but $sink did not appear" >&2
exit 1
