#!/usr/bin/env bash
# Makes kwAmp's virtual output device "KWAmpDevice" in the running sound
# server unless it is there already: on PipeWire (with or without its pulse
# server) a node of the daemon's, with the properties of
# packaging/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf; on
# PulseAudio the module of packaging/pulseaudio/kwamp-virtual-device.pa. So a
# device made here is the one an installed configuration would make.
#
#   virtual-device.sh           make it if missing
#   virtual-device.sh --check   only tell whether it is there (exit 0) or not (exit 1)
#
# The server is the one kwAmp would use: a pulse server that is not
# PipeWire's (PULSE_SERVER, XDG_RUNTIME_DIR) is PulseAudio's, even with a
# PipeWire beside it; otherwise PipeWire on its native socket
# (PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
pulse_config="$here/../packaging/pulseaudio/kwamp-virtual-device.pa"
pipewire_config="$here/../packaging/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf"
sink=KWAmpDevice

die() { echo "virtual-device: $*" >&2; exit 1; }

server=""
if command -v pactl >/dev/null && info=$(pactl info 2>/dev/null) && [[ $info != *"on PipeWire"* ]]; then
    server=pulseaudio
elif command -v pw-cli >/dev/null && pw-cli info 0 >/dev/null 2>&1; then
    server=pipewire
elif ! command -v pactl >/dev/null && ! command -v pw-cli >/dev/null; then
    die "neither pactl (pulseaudio-utils) nor pw-cli (pipewire-bin) is installed"
else
    die "no sound server answers"
fi

present() {
    if [[ $server == pulseaudio ]]; then
        pactl list short sinks | awk -v n="$sink" '$2 == n { found = 1 } END { exit !found }'
    else
        pw-cli ls Node | awk -f "$here/pipewire-sinks.awk" | awk -v n="$sink" '$2 == n { found = 1 } END { exit !found }'
    fi
}

case ${1:-} in
    --check)
        if present; then echo "$sink is there ($server)"; exit 0; fi
        echo "$sink is not there ($server)"
        exit 1
        ;;
    "") ;;
    *) echo "usage: virtual-device.sh [--check]" >&2; exit 2 ;;
esac

if present; then
    echo "$sink is already there ($server)"
    exit 0
fi

if [[ $server == pulseaudio ]]; then
    line=$(grep -m1 '^load-module module-null-sink ' "$pulse_config") || die "no load-module line in $pulse_config"
    made="module $(pactl load-module module-null-sink "${line#load-module module-null-sink }")"
else
    # The drop-in's args block, as one object for pw-cli; the node outlives
    # pw-cli (object.linger) as the daemon's own would.
    props=$(awk '/^[ \t]*args = \{/ { inside = 1; next } inside && /^[ \t]*\}/ { exit }
                 inside && /=/ { sub(/^[ \t]+/, ""); printf "%s ", $0 }' "$pipewire_config")
    [[ $props == *"node.name"* ]] || die "no node in $pipewire_config"
    pw-cli create-node adapter "{ $props object.linger = true }" >/dev/null
    made="node of the PipeWire daemon"
fi
for _ in $(seq 50); do
    if present; then
        echo "$sink made ($made)"
        exit 0
    fi
    sleep 0.1
done
die "$made made but $sink did not appear"
