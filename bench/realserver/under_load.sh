#!/usr/bin/env bash
# kwAmp routing a tone on a private sound server, on a quiet machine and with
# every core busy, in turn: quiet, loaded, quiet, loaded.
#
#   bench/realserver/under_load.sh [pulseaudio|pipewire] [seconds=20]
#
# A 1 kHz tone at 0.25 plays into KWAmpDevice (paplay, its own buffer) with
# kwAmp at boost 1 and the virtual device at 100 %; the virtual sink's monitor
# (what kwAmp is given) and the real sink's (what it plays) are recorded for
# `seconds` in each case. The load is stress-ng --cpu N at the priority of
# everything else, N = KWAMP_BENCH_STRESSORS or $(nproc) (run the script
# under taskset to stand for a machine of fewer cores). For each recording: the level of the whole
# window and the lowest 10 ms block, in dB against the tone, and the gaps
# (runs of 10 ms blocks below a tenth of the tone): how many last over 20 ms,
# and the longest. A gap on the virtual sink's monitor is the player's or the
# server's, before kwAmp.
#
# Environment: KWAMP_BIN (default build-realbench/src/app/kwamp);
# KWAMP_BENCH_KEEP=1 keeps the working directory.
# Everything started here is stopped on exit, the server included.
set -euo pipefail

kind=${1:-pulseaudio}
seconds=${2:-20}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
kwamp_bin=${KWAMP_BIN:-$root/build-realbench/src/app/kwamp}
probe=(python3 "$here/probe.py")
server_script=$root/scripts/private-sound-server.sh

say() { echo "under_load: $*" >&2; }
die() { say "$*"; exit 1; }

[[ $kind == pulseaudio || $kind == pipewire ]] || die "which server: pulseaudio or pipewire"
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 5)) || die "seconds must be a whole number, at least 5"
[[ -x $kwamp_bin ]] || die "no kwamp at $kwamp_bin (build the target kwamp, or set KWAMP_BIN)"
for tool in sox paplay parecord pactl python3 stress-ng; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kwamp-under-load.XXXXXX")
server_dir=""
kwamp_pid=""
player_pid=""
stress_pid=""

alive() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; }

# Ends a process started here: TERM, then KILL after 10 s.
end_process() {
    local pid=$1
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local status=$?
    end_process "$stress_pid"
    end_process "$player_pid"
    end_process "$kwamp_pid"
    if [[ -n $server_dir ]]; then "$server_script" stop "$server_dir" || true; fi
    if [[ ${KWAMP_BENCH_KEEP:-} == 1 ]]; then
        say "raw figures kept in $work"
    else
        rm -rf "$work"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

eval "$("$server_script" start "$kind")"
server_dir=$KWAMP_SOUND_DIR

mkdir -p "$work/config/kwamp"
printf '[General]\nkwamp_boost=1\n' >"$work/config/kwamp/kwamp.conf"
tone=$work/tone.wav
sox -n -r 48000 -c 2 -b 32 -e floating-point "$tone" synth $((4 * seconds + 60)) sine 1000 vol 0.25

(
    export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config
    exec "$kwamp_bin"
) >"$work/kwamp.log" 2>&1 </dev/null &
kwamp_pid=$!
deadline=$((SECONDS + 20))
until grep -q "kwamp: output engine started" "$work/kwamp.log" && [[ $(pactl get-default-sink) == KWAmpDevice ]]; do
    alive "$kwamp_pid" || die "kwamp ended during start-up: $(tail -n 5 "$work/kwamp.log")"
    ((SECONDS < deadline)) || die "timed out waiting for kwamp to route"
    sleep 0.2
done
paplay -d KWAmpDevice "$tone" &
player_pid=$!
sleep 3

for case in 1-quiet 2-loaded 3-quiet 4-loaded; do
    dir=$work/$case
    mkdir -p "$dir"
    if [[ $case == *loaded ]]; then
        stress-ng --cpu "${KWAMP_BENCH_STRESSORS:-$(nproc)}" --timeout $((seconds + 10)) >/dev/null 2>&1 &
        stress_pid=$!
        sleep 2
    fi
    say "$case"
    cut -d' ' -f1-3 /proc/loadavg >"$dir/load"
    "${probe[@]}" record "$dir" "$seconds" 40 virtual=KWAmpDevice.monitor real=Speakers.monitor
    end_process "$stress_pid"
    stress_pid=""
    alive "$player_pid" || die "paplay ended before the cases were over"
    alive "$kwamp_pid" || die "kwamp ended during $case"
    sleep 2
done

"${probe[@]}" holds "$work" 0.25
