#!/usr/bin/env bash
# kwAmp on a PipeWire whose daemon makes the virtual device from the installed
# drop-in, once with PipeWire's pulse server and once without: there is
# exactly one "KWAmpDevice" before, while and after kwAmp runs (the daemon's,
# which a pulse server shows and kwAmp renames), kwAmp makes it the default
# and routes a tone played into it to "Speakers" at its boost (within 1 dB),
# and quitting hands the default back. Each case runs on a private PipeWire
# of its own, started here; only PipeWire's own tools are used, as a desktop
# without a pulse server has only those. kwAmp runs on the backend it picks
# there (native), and once forced onto libpulse through the pulse server:
# there the daemon's node cannot be renamed, so it routes under its installed
# description and says so in its log.
# Usage: kwamp_virtual_device_test.sh KWAMP_BINARY
# Runs under the private PipeWire of scripts/private-sound-server.sh, and
# exits 77 (skipped) under any other, unless KWAMP_REQUIRE_SOUND_SERVER is set
# and none runs.
set -euo pipefail
kwamp_binary=$1
# shellcheck source=private_server_case.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_server_case.sh"
needs_private_server pipewire

work=$(mktemp -d)
server_dir="" kwamp_pid="" player=""
stop_all() {
  local -; set +e  # a step that fails (a killed process's status) must not skip the others
  [[ -n $player ]] && kill "$player" 2>/dev/null && wait "$player" 2>/dev/null
  [[ -n $kwamp_pid ]] && kill -TERM "$kwamp_pid" 2>/dev/null && wait "$kwamp_pid" 2>/dev/null
  [[ -n $server_dir ]] && "$scripts/private-sound-server.sh" stop "$server_dir"
  player="" kwamp_pid="" server_dir=""
}
trap 'stop_all; rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $case_name: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $case_name: $*"; }

default_is() { pw-metadata 0 default.audio.sink | grep -q "\"name\":\"$1\""; }
virtual_devices() { pw-cli ls Node | awk -f "$scripts/pipewire-sinks.awk" | awk '$2 == "KWAmpDevice"' | wc -l; }
expect_one_virtual_device() {  # when
  local count
  count=$(virtual_devices)
  [[ $count == 1 ]] && ok "one KWAmpDevice $1" || fail "$count KWAmpDevice $1"
  if [[ -n $pulse_server ]]; then
    count=$(pactl list short sinks | awk '$2 ~ /^KWAmpDevice/' | wc -l)
    [[ $count == 1 ]] && ok "the pulse server lists one KWAmpDevice $1" || fail "the pulse server lists $count $1"
  fi
}

# A 1 kHz tone at amplitude 0.1, played into the virtual device at a boost of 2.
level=0.1 boost=2
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 600 sine 1000 vol "$level"
# The RMS level of what "Speakers" plays, over 1.5 s after the first half
# second, in dB relative to the tone's own.
speakers_db() {
  rm -f "$work/take.wav"
  timeout 2.5 pw-record --target Speakers -P '{ stream.capture.sink = true }' --rate 48000 --channels 2 \
    --format f32 "$work/take.wav" 2>/dev/null || true
  sox "$work/take.wav" -n trim 0.5 stat 2>&1 |
    awk -v ref="$level" '/RMS     amplitude/ { r = $3; if (r <= 0) r = 1e-9; printf "%.2f\n", 20 * log(r / (ref / sqrt(2))) / log(10) }'
}

expected_db=$(awk -v b="$boost" 'BEGIN { printf "%.2f\n", 20 * log(b) / log(10) }')
cases=(
  "--daemon-virtual-device its-own-choice"
  "--no-pulse-server its-own-choice"
  "--daemon-virtual-device pulse"
)
for case in "${cases[@]}"; do
  read -r options backend <<<"$case"
  case_name="PipeWire $options, kwAmp on $backend"
  env=$("$scripts/private-sound-server.sh" start pipewire "$options") || { fail "the private PipeWire did not start"; continue; }
  eval "$env"
  server_dir=$KWAMP_SOUND_DIR
  pulse_server=""
  [[ ! -f $server_dir/no-pulse-server ]] && pulse_server=yes
  expect_one_virtual_device "before kwAmp"

  mkdir -p "$work/config/kwamp"
  printf '[General]\nkwamp_boost=%s\n' "$boost" >"$work/config/kwamp/kwamp.conf"
  KWAMP_AUDIO_BACKEND=${backend#its-own-choice} XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen "$kwamp_binary" \
    >"$work/kwamp.log" 2>&1 &
  kwamp_pid=$!
  if wait_for 15 default_is KWAmpDevice; then
    ok "kwAmp made KWAmpDevice the default"
  else
    fail "kwAmp did not make KWAmpDevice the default"; cat "$work/kwamp.log"; stop_all; continue
  fi
  pw-play --target KWAmpDevice "$work/tone.wav" 2>/dev/null &
  player=$!
  # Starting renames the virtual device, a new node the tone follows; on a
  # loaded machine that takes a while: wait for the tone, then measure apart.
  got=""
  for _ in $(seq 10); do
    got=$(speakers_db)
    within_db "$got" "$expected_db" 3 && break
  done
  # Through libpulse on PipeWire the level can take up to about half a minute
  # to settle after a start (the tone test says why): more takes there. A
  # wrong gain misses every take.
  takes=8
  [[ $backend == pulse ]] && takes=20
  got=$(retaken_db "$expected_db" 1 "$takes" "$case_name: the tone on Speakers" speakers_db)
  within_db "$got" "$expected_db" 1 && ok "the tone on Speakers at $got dB (x$boost: $expected_db dB)" ||
    fail "the tone on Speakers at ${got:-no} dB, expected $expected_db dB within 1 dB"
  expect_one_virtual_device "while kwAmp runs"
  if [[ $backend == pulse ]]; then
    grep -q 'KWAmpDevice is not a module of the pulse server' "$work/kwamp.log" &&
      ok "kwAmp says why it keeps the daemon's description" ||
      { fail "kwAmp did not say why the device keeps its description"; cat "$work/kwamp.log"; }
  fi
  kill "$player" 2>/dev/null || true
  wait "$player" 2>/dev/null || true
  player=""

  kill -TERM "$kwamp_pid" 2>/dev/null || true
  status=0
  wait "$kwamp_pid" || status=$?
  kwamp_pid=""
  [[ $status == 0 ]] && ok "kwAmp quit" || { fail "kwAmp ended with status $status"; cat "$work/kwamp.log"; }
  wait_for 5 default_is Speakers && ok "the default back on Speakers" || fail "the default is not back on Speakers"
  expect_one_virtual_device "after kwAmp"
  stop_all
done
echo "$failures failure(s)"
exit $((failures > 0))
