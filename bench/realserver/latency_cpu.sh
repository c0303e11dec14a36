#!/usr/bin/env bash
# kwAmp against the server's own module-loopback, on one private sound
# server: the same routing (the virtual sink's monitor into the real sink
# "Speakers") done by each in turn, twice over, kwAmp first: A B A B.
#
#   bench/realserver/latency_cpu.sh [pulseaudio|pipewire] [seconds=60]
#
# Each round: the server alone (idle CPU only), kwAmp on each of its backends
# that the server speaks (libpulse; on PipeWire also the native one, with
# KWAMP_AUDIO_BACKEND=pipewire), module-loopback at its default latency, and
# module-loopback at each kwAmp's median latency of the round.
# Each case, with the router set up and settled:
# - CPU while idle (nothing plays), for seconds/2 (at least 10 s);
# - CPU while a click train plays into KWAmpDevice (paplay, the same file and
#   options for both routers), for `seconds`;
# - latency while it still plays: both monitors recorded for `seconds`, each
#   click timed on the virtual sink's monitor and on the real sink's (see
#   probe.py), CPU measured again over that window. The recorders ask for
#   40 ms, more than either router asks for, so that they do not set the
#   servers' block sizes (PipeWire's quantum follows its smallest request).
# CPU is each process's CPU clock (to the nanosecond: the server alone, its
# sinks suspended, uses less than /proc's 10 ms tick in a window) of the
# server's processes (pulseaudio, or pipewire, pipewire-pulse and wireplumber)
# and of kwamp, in CPU-seconds per minute. The latency is the delay from the virtual sink to the real one:
# paplay's own buffer comes before that and is the same for both routers.
#
# Environment: KWAMP_BIN (default build-realbench/src/app/kwamp);
# KWAMP_BENCH_KEEP=1 keeps the working directory with every raw figure;
# KWAMP_BENCH_LOOPBACK_MSEC=N adds, to each round, module-loopback with
# latency_msec=N besides the one at kwAmp's median of that round, which every
# round has: the comparison at equal latency, whose three ratios (latency, CPU
# playing, CPU idle) close the table, with the idle cost over the server alone;
# KWAMP_BENCH_BACKENDS="pulse native" (the default on PipeWire; "pulse" on
# PulseAudio) picks kwAmp's backends, run in that order in each round.
#
# Where kwAmp's libpulse backend runs, each round also has the floor of any
# router through libpulse: parec piped into pacat, nothing between them, at
# the buffer sizes that backend asks of this server (capture fragment,
# playback target and request), with module-loopback at its median too. What
# kwAmp costs over the relay is its own; what the relay costs over the
# loopback is libpulse's, at those sizes.
# Everything started here is stopped on exit, the server included.
set -euo pipefail

bench=latency_cpu
kind=${1:-pulseaudio}
seconds=${2:-60}
# shellcheck source=bench/realserver/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
idle_seconds=$((seconds / 2 < 10 ? 10 : seconds / 2))
# The two streams' buffers, as kwAmp's backend asks for them of this server
# (a capture fragment and a playback target): the latency goal is twice their
# sum.
read_libpulse_sizes
settle_seconds=3
recorder_latency_ms=40

bench_require sox paplay parecord parec pacat pactl python3
default_backends=pulse
[[ $kind == pipewire ]] && default_backends="pulse native"
read -r -a backends <<<"${KWAMP_BENCH_BACKENDS:-$default_backends}"
for backend in "${backends[@]}"; do
    [[ $backend == pulse || ($backend == native && $kind == pipewire) ]] ||
        die "kwAmp's backend \"$backend\": pulse, or native on pipewire"
done
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= 10)) || die "seconds must be a whole number, at least 10"

player_pid=""
cpu_pid=""
loopback_module=""

stop_started() {
    end_process "$cpu_pid"
    end_process "$player_pid"
    for pid in "${relay_pids[@]}"; do end_process "$pid"; done
    if [[ -n $loopback_module && -n $server_dir ]]; then pactl unload-module "$loopback_module" 2>/dev/null || true; fi
}

bench_start
# As a desktop's PulseAudio does, idle sinks are suspended (PipeWire's
# session manager does so by itself): what idle costs is measured as it is
# there.
if [[ $kind == pulseaudio ]]; then pactl load-module module-suspend-on-idle >/dev/null; fi

server_groups=()
for name in pulseaudio pipewire pipewire-pulse wireplumber; do
    [[ -f $server_dir/$name.pid ]] && server_groups+=("$name=$(<"$server_dir/$name.pid")")
done
((${#server_groups[@]})) || die "no server process to measure in $server_dir"

# One click (a 1 ms half sine, peak 0.5) every 0.5 s, long enough for the
# two playing windows of a case and their settling.
play_seconds=$((settle_seconds + 2 * seconds + 10))
clicks=$work/clicks.wav
sox -n -r 48000 -c 2 -b 32 -e floating-point "$clicks" synth 48s sine 500 vol 0.5 pad 0 23952s \
    repeat $((2 * play_seconds - 1))

# The directory name of a backend's case: "kwamp" for the libpulse one.
kwamp_case() { [[ $1 == pulse ]] && echo kwamp || echo "kwamp_$1"; }

stop_kwamp() {
    end_process "$kwamp_pid"
    kwamp_pid=""
    [[ $(default_sink) == Speakers ]] || say "after kwamp ended the default sink is $(default_sink), not Speakers"
}

# Runs the three measuring windows of one case into DIR; the router is up.
# A router of processes of its own gives them as GROUP (NAME=PID[,PID...]);
# THREADS_PID, a process whose threads are measured one by one.
measure() {
    local dir=$1 router_group=${2:-} threads_pid=${3:-}
    local groups=("${server_groups[@]}")
    local threads=()
    [[ -n $router_group ]] && groups+=("$router_group")
    [[ -n $threads_pid ]] && threads=(--threads "$threads_pid")
    sleep "$settle_seconds"
    cut -d' ' -f1-3 /proc/loadavg >"$dir/load"
    "${probe[@]}" cpu "$idle_seconds" "${threads[@]}" "${groups[@]}" >"$dir/cpu-idle.json"

    paplay -d KWAmpDevice "$clicks" &
    player_pid=$!
    sleep 2
    "${probe[@]}" streams >"$dir/streams.json"
    # The graph as PipeWire itself has it: the nodes and their states.
    if [[ $kind == pipewire ]]; then pw-dump >"$dir/graph.json" 2>/dev/null || true; fi
    "${probe[@]}" cpu "$seconds" "${threads[@]}" "${groups[@]}" >"$dir/cpu-play.json"

    "${probe[@]}" cpu "$seconds" "${threads[@]}" "${groups[@]}" >"$dir/cpu-rec.json" &
    cpu_pid=$!
    "${probe[@]}" record "$dir" "$seconds" "$recorder_latency_ms" virtual=KWAmpDevice.monitor real=Speakers.monitor
    wait "$cpu_pid"
    cpu_pid=""
    alive "$player_pid" || die "paplay ended before the windows were over"
    end_process "$player_pid"
    player_pid=""
    "${probe[@]}" latency "$dir" virtual real >"$dir/latency.json"
    rm -f "$dir"/*.f32
}

run_kwamp() {
    local dir=$1 backend=$2
    mkdir -p "$dir"
    start_kwamp KWAMP_STATS=1 KWAMP_AUDIO_BACKEND="$([[ $backend == native ]] && echo pipewire || echo pulse)"
    measure "$dir" "kwamp=$kwamp_pid" "$kwamp_pid"
    alive "$kwamp_pid" || die "kwamp ended during the measurement"
    stop_kwamp
    mv "$work/kwamp.log" "$dir/kwamp.log"
    grep "kwamp: stats" "$dir/kwamp.log" | tail -n 1 | sed -n 's/.* saf=\([0-9]*\) .*/\1/p' >"$dir/saf"
}

run_loopback() {
    local dir=$1 latency_msec=${2:-}
    mkdir -p "$dir"
    loopback_module=$(pactl load-module module-loopback source=KWAmpDevice.monitor sink=Speakers \
        ${latency_msec:+latency_msec=$latency_msec})
    measure "$dir" ""
    pactl unload-module "$loopback_module"
    loopback_module=""
}

run_relay() {
    local dir=$1
    mkdir -p "$dir"
    start_relay "$dir"
    measure "$dir" "relay=${relay_pids[0]},${relay_pids[1]}"
    stop_relay "$dir"
}

# The server alone, nothing routing: what idle costs without any router.
run_alone() {
    local dir=$1
    mkdir -p "$dir"
    sleep "$settle_seconds"
    "${probe[@]}" cpu "$idle_seconds" "${server_groups[@]}" >"$dir/cpu-idle.json"
}

# A router's median latency of a round, in whole milliseconds (at least 1).
router_median_msec() {
    python3 -c 'import json, sys; m = json.load(open(sys.argv[1])).get("median_ms"); print(max(1, round(m)) if m else "")' \
        "$1/latency.json"
}

say "$kind, $seconds s windows (idle $idle_seconds s), kwamp $kwamp_bin (${backends[*]})"
for round in 1 2; do
    say "round $round: the server alone"
    run_alone "$work/results/$round-alone"
    for backend in "${backends[@]}"; do
        say "round $round: kwamp ($backend)"
        run_kwamp "$work/results/$round-$(kwamp_case "$backend")" "$backend"
    done
    relayed=()
    if [[ " ${backends[*]} " == *" pulse "* ]]; then
        say "round $round: libpulse relay (parec | pacat)"
        run_relay "$work/results/$round-relay"
        relayed=(relay)
    fi
    say "round $round: module-loopback"
    run_loopback "$work/results/$round-loopback"
    # The comparison at equal latency: the loopback at each router's median of this round.
    done_msec=" "
    for case in "${backends[@]}" "${relayed[@]}" extra; do
        if [[ $case == extra ]]; then
            equal=${KWAMP_BENCH_LOOPBACK_MSEC:-}
        elif [[ $case == relay ]]; then
            equal=$(router_median_msec "$work/results/$round-relay")
        else
            equal=$(router_median_msec "$work/results/$round-$(kwamp_case "$case")")
        fi
        [[ -n $equal && $done_msec != *" $equal "* ]] || continue
        done_msec+="$equal "
        say "round $round: module-loopback latency_msec=$equal"
        run_loopback "$work/results/$round-loopback-$equal" "$equal"
    done
done

"${probe[@]}" table "$work/results" "$kind" "$((capture_frames + playback_frames))"
