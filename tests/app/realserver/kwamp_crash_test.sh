#!/usr/bin/env bash
# What a crash and a lost display leave on a real sound server: the private
# PulseAudio or PipeWire that scripts/private-sound-server.sh started
# (KWAMP_SOUND_DIR), with its null sink "Speakers" and the virtual device.
# - kwAmp killed with SIGKILL while a tone plays into the default output
#   leaves the default on the virtual device; `kwamp --restore-default` then
#   makes Speakers the default, the tone comes out of Speakers at its own
#   level (within 0.5 dB), and the virtual device is hidden. While kwAmp
#   runs, `--restore-default` says "kwamp: already running" and changes
#   nothing.
# - kwAmp on an X display that is killed under it takes the quit path:
#   status 0, Speakers the default, the virtual device hidden.
# Usage: kwamp_crash_test.sh KWAMP_BINARY
# Exits 77 (skipped) when no private server runs, unless KWAMP_REQUIRE_SOUND_SERVER is set.
set -euo pipefail
kwamp_binary=$1

# shellcheck source=private_server_case.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_server_case.sh"
# shellcheck source=../../support/xvfb.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/xvfb.sh"
needs_private_server

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  remove_xvfb_leftovers
  pactl set-default-sink Speakers 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

default_is() { [[ $(pactl get-default-sink) == "$1" ]]; }
description_of() {  # sink
  pactl list sinks | awk -v n="$1" '$0 == "\tName: " n { on = 1 } on && /Description:/ { sub(/^\tDescription: /, ""); print; exit }'
}
expect_hidden() {  # when
  local description
  description=$(description_of KWAmpDevice)
  if [[ $description == "kwAmp (inactive)" ]]; then ok "$1: the virtual device is hidden"; else fail "$1: the virtual device is '$description'"; fi
}

export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME"
level=0.1
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 600 sine 1000 vol "$level"

# The RMS level of what `seconds` (2.5 unless given) of recording from
# `sink`'s monitor got, in dB relative to the tone's own; the first half
# second may still hold what came before. The recording asks for a short
# latency, but with only a player's long buffer on it a null sink may still
# hand its monitor whole blocks of up to 2 s at first: a recording that got
# less than 1.5 s says so rather than a level.
recorded_db() {  # sink [seconds]
  rm -f "$work/take.raw"
  timeout "${2:-2.5}" parecord -d "$1.monitor" --latency-msec=20 --raw --format=float32le --rate=48000 --channels=2 \
    "$work/take.raw" || true
  local bytes
  bytes=$(stat -c %s "$work/take.raw" 2>/dev/null || echo 0)
  if ((bytes < 3 * 48000 * 8 / 2)); then
    echo "short-recording-of-$((bytes / 384))-ms"
    return
  fi
  sox -t raw -r 48000 -e floating-point -b 32 -c 2 "$work/take.raw" -n trim 0.5 stat 2>&1 |
    awk -v ref="$level" '/RMS     amplitude/ { r = $3; if (r <= 0) r = 1e-9; printf "%.2f\n", 20 * log(r / (ref / sqrt(2))) / log(10) }'
}

start_kwamp() {  # log, then any environment assignments
  local log=$1
  shift
  pactl set-default-sink Speakers
  env "$@" "$kwamp_binary" >>"$log" 2>&1 &
  kwamp_pid=$!
  pids+=("$kwamp_pid")
  wait_for 10 default_is KWAmpDevice || { cat "$log"; fail "kwAmp did not make KWAmpDevice the default"; exit 1; }
}

echo "--- SIGKILL, then --restore-default"
start_kwamp "$work/kwamp.log" QT_QPA_PLATFORM=offscreen
# The tone follows the default output, as a desktop's sound does. A freshly
# made null sink serves a new stream only once its first block of up to 2 s
# has run.
paplay "$work/tone.wav" &
pids+=($!)
sleep 3
db=$(retaken_db 0 0.5 3 "routed through kwAmp" recorded_db Speakers)
within_db "$db" 0 0.5 && ok "routed through kwAmp: $db dB" || fail "before the kill the tone is at $db dB on Speakers"

out=$("$kwamp_binary" --restore-default 2>&1) && status=0 || status=$?
[[ $status == 0 && $out == "kwamp: already running" ]] && ok "--restore-default while kwAmp runs: '$out'" ||
  fail "--restore-default while kwAmp runs: status $status, said '$out'"
default_is KWAmpDevice && ok "and the default stays on the virtual device" || fail "it moved the default to $(pactl get-default-sink)"

kill -KILL "$kwamp_pid"
wait "$kwamp_pid" 2>/dev/null || true
default_is KWAmpDevice || fail "after SIGKILL the default is $(pactl get-default-sink), not the virtual device: nothing to test"

started=$(date +%s%N)
out=$("$kwamp_binary" --restore-default 2>&1) && status=0 || status=$?
took=$(( ($(date +%s%N) - started) / 1000000 ))
[[ $status == 0 ]] && ok "--restore-default exited 0 in $took ms" || fail "--restore-default: status $status: $out"
default_is Speakers && ok "the default is Speakers again" || fail "the default is $(pactl get-default-sink)"
expect_hidden "after --restore-default"
# The server moves the tone's stream off the sink that was made anew, to the
# default; give it a moment to start there, and the sink time to hand over
# its first blocks.
sleep 1
db=$(retaken_db 0 0.5 3 "the tone on Speakers" recorded_db Speakers 6)
within_db "$db" 0 0.5 && ok "the tone reaches Speakers: $db dB" || fail "the tone is at $db dB on Speakers, expected 0 dB within 0.5 dB"

echo "--- the X display killed under kwAmp"
if ! command -v Xvfb >/dev/null; then
  echo "no Xvfb: the display part is left out"
  [[ -n ${KWAMP_REQUIRE_SOUND_SERVER:-} ]] && fail "Xvfb is not installed"
else
  start_xvfb "$work/xvfb.log" -screen 0 1024x768x24 || { fail "Xvfb did not start"; exit 1; }
  xvfb=$xvfb_pid
  pids+=("$xvfb")
  start_kwamp "$work/kwamp-x11.log" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled:
  kill -KILL "$xvfb"
  status=0
  wait "$kwamp_pid" || status=$?
  [[ $status == 0 ]] && ok "kwAmp exited with status 0" || { fail "kwAmp exited with status $status"; cat "$work/kwamp-x11.log"; }
  default_is Speakers && ok "the default is Speakers again" || fail "the default is $(pactl get-default-sink)"
  expect_hidden "after the display went"
fi

echo "$failures failure(s)"
[[ $failures == 0 ]]
