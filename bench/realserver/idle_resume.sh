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

kind=${1:-pulseaudio}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
kwamp_bin=${KWAMP_BIN:-$root/build-realbench/src/app/kwamp}
probe=(python3 "$here/probe.py")
server_script=$root/scripts/private-sound-server.sh
silence_seconds=10
idle_hold_seconds=2  # PulseAudioServer::State::kIdleHold

say() { echo "idle_resume: $*" >&2; }
die() { say "$*"; exit 1; }

[[ $kind == pulseaudio || $kind == pipewire ]] || die "which server: pulseaudio or pipewire"
[[ -x $kwamp_bin ]] || die "no kwamp at $kwamp_bin (build the target kwamp, or set KWAMP_BIN)"
for tool in sox paplay parecord pactl python3; do
    command -v "$tool" >/dev/null || die "$tool is not installed"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kwamp-idle-resume.XXXXXX")
server_dir=""
kwamp_pid=""
recorder_pid=""

alive() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; }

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
    end_process "$recorder_pid"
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
clicks=$work/clicks.wav
sox -n -r 48000 -c 2 -b 32 -e floating-point "$clicks" synth 48s sine 500 vol 0.5 pad 0 23952s repeat 5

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
