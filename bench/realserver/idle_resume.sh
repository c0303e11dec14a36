#!/usr/bin/env bash
# What kwAmp loses of a sound that starts after a silence, on a private sound
# server: with kwAmp routing and its streams corked after 10 s of silence,
# a click train (a 1 ms half sine, peak 0.5, at 0 s and every 0.5 s after,
# for 3 s) is played into KWAmpDevice while both monitors are recorded, three
# times over.
#
#   bench/realserver/idle_resume.sh [pulseaudio|pipewire]
#
# For each round: whether kwAmp's streams were corked before the sound; and of
# the first click (the sound's first sample), whether it reached the real sink,
# its gain against the round's median and its delay against the median. The
# first click coming through at the median's gain and delay means nothing of
# the sound's start was lost.
#
# Environment: KWAMP_BIN (default build-realbench/src/app/kwamp);
# KWAMP_BENCH_KEEP=1 keeps the working directory.
# Everything started here is stopped on exit, the server included.
set -euo pipefail

bench=idle_resume
kind=${1:-pulseaudio}
# shellcheck source=bench/realserver/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
silence_seconds=10
idle_hold_seconds=2  # PulseAudioServer::State::kIdleHold

bench_require sox paplay parecord pactl python3

recorder_pid=""
stop_started() { end_process "$recorder_pid"; }
bench_start

clicks=$work/clicks.wav
sox -n -r 48000 -c 2 -b 32 -e floating-point "$clicks" synth 48s sine 500 vol 0.5 pad 0 23952s repeat 5
# shellcheck disable=SC2119  # kwamp without extra environment
start_kwamp

corked() {  # kind stream-name
    pactl list "$1" | awk -v name="media.name = \"$2\"" '
        /^(Source Output|Sink Input) #/ { corked = "" }
        /Corked: / { corked = $2 }
        index($0, name) { print corked; exit }'
}

echo "| round | capture corked | output corked | first click paired | its gain / median | its delay - median ms | median ms |"
echo "|---|---|---|---|---|---|---|"
for round in 1 2 3; do
    dir=$work/$round
    mkdir -p "$dir"
    sleep $((idle_hold_seconds + silence_seconds))
    capture=$(corked source-outputs "kwAmp capture")
    output=$(corked sink-inputs "kwAmp output")
    "${probe[@]}" record "$dir" 6 40 virtual=KWAmpDevice.monitor real=Speakers.monitor &
    recorder_pid=$!
    sleep 1
    paplay -d KWAmpDevice "$clicks"
    wait "$recorder_pid"
    recorder_pid=""
    alive "$kwamp_pid" || die "kwamp ended during round $round"
    "${probe[@]}" first-click "$dir" virtual real >"$dir/first.json"
    python3 - "$round" "$capture" "$output" "$dir/first.json" <<'PY'
import json, sys
round_, capture, output, path = sys.argv[1:]
r = json.load(open(path))
if r.get("paired") is None:
    print(f"| {round_} | {capture or '?'} | {output or '?'} | no click on the virtual sink | - | - | - |")
else:
    f = lambda v, form: form.format(v) if v is not None else "-"
    print(f"| {round_} | {capture or '?'} | {output or '?'} | {'yes' if r['paired'] else 'no'} | "
          f"{f(r.get('gain_ratio'), '{:.3f}')} | {f(r.get('delay_minus_median_ms'), '{:+.1f}')} | "
          f"{f(r.get('median_ms'), '{:.1f}')} |")
PY
done
