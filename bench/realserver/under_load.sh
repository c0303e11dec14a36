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
# KWAMP_BENCH_ROUTER=relay routes with the libpulse relay instead (parec
# into pacat at the sizes kwAmp's libpulse backend asks of this server,
# nothing between them, as latency_cpu.sh runs it): whether pushing the
# capture's audio on as it comes, at the relay's low latency, holds under
# load. KWAmpDevice is then a null sink loaded here.
#
# Environment: KWAMP_BIN (default build-realbench/src/app/kwamp);
# KWAMP_BENCH_KEEP=1 keeps the working directory.
# Everything started here is stopped on exit, the server included.
set -euo pipefail

bench=under_load
kind=${1:-pulseaudio}
seconds=${2:-20}
# shellcheck source=bench/realserver/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 5)) || die "seconds must be a whole number, at least 5"
bench_require sox paplay parecord parec pacat pactl python3 stress-ng
router=${KWAMP_BENCH_ROUTER:-kwamp}
[[ $router == kwamp || $router == relay ]] || die "KWAMP_BENCH_ROUTER: kwamp or relay"

player_pid=""
stress_pid=""
stop_started() {
    end_process "$stress_pid"
    end_process "$player_pid"
    for pid in "${relay_pids[@]}"; do end_process "$pid"; done
}
router_alive() {
    if [[ $router == relay ]]; then
        alive "${relay_pids[0]}" && alive "${relay_pids[1]}"
    else
        alive "$kwamp_pid"
    fi
}
bench_start

tone=$work/tone.wav
sox -n -r 48000 -c 2 -b 32 -e floating-point "$tone" synth $((4 * seconds + 60)) sine 1000 vol 0.25
if [[ $router == relay ]]; then
    read_libpulse_sizes
    pactl load-module module-null-sink sink_name=KWAmpDevice rate=48000 >/dev/null
    start_relay "$work"
else
    # shellcheck disable=SC2119  # kwamp without extra environment
    start_kwamp
fi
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
    router_alive || die "the $router ended during $case"
    sleep 2
done

"${probe[@]}" holds "$work" 0.25
