#!/usr/bin/env bash
# kwAmp itself on a real sound server: the private PulseAudio or PipeWire that
# scripts/private-sound-server.sh started (KWAMP_SOUND_DIR), with its null sink
# "Speakers" and the virtual device "KWAmpDevice". A tone played into the
# virtual device with paplay must come out of the real sink (recorded from its
# monitor with parecord) at min(boost x volume, 16) times its level, within
# 0.5 dB; muting silences it; a second copy exits at once; quitting hands the
# default back and puts the virtual device out of the way. A tone that follows
# the default output stays boosted when the user picks another sink: the
# output moves there and the virtual device is the default again, named after
# it. A 0.5 tone at x10 comes out held by the limiter: no sample above its
# ceiling (0.891), THD+N at most 1 %, within 0.5 dB of the ceiling.
# Usage: kwamp_realserver_test.sh KWAMP_BINARY  (KWAMP_AUDIO_BACKEND picks kwAmp's backend)
# Exits 77 (skipped) when no private server runs, unless KWAMP_REQUIRE_SOUND_SERVER is set,
# and with KWAMP_AUDIO_BACKEND set on a server that is not PipeWire (pipewire
# is not there; pulse is what runs there anyway).
set -euo pipefail
kwamp_binary=$1

# shellcheck source=private_server_case.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_server_case.sh"
needs_private_server
if [[ -n ${KWAMP_AUDIO_BACKEND:-} && $(pactl info) != *"on PipeWire"* ]]; then
  echo "KWAMP_AUDIO_BACKEND=$KWAMP_AUDIO_BACKEND chooses between PipeWire's backends: skipped on this server"
  exit 77
fi

work=$(mktemp -d)
kwamp_pid=""
headphones_module=""
cleanup() {
  local -; set +e  # a step that fails (a killed process's status) must not skip the others
  [[ -n $kwamp_pid ]] && kill -TERM "$kwamp_pid" 2>/dev/null && wait "$kwamp_pid" 2>/dev/null
  [[ -n $headphones_module ]] && pactl unload-module "$headphones_module" 2>/dev/null
  pactl set-default-sink Speakers 2>/dev/null
  pactl set-sink-volume KWAmpDevice 100% 2>/dev/null
  pactl set-sink-mute KWAmpDevice 0 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

default_is() { [[ $(pactl get-default-sink) == "$1" ]]; }

# kwAmp logs its capture, output and drift state every two seconds: a
# failure's log shows where the audio went.
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen KWAMP_STATS=1
mkdir -p "$XDG_CONFIG_HOME/kwamp"
# libpulse renames the virtual device by loading its null sink anew, which it
# can only do to a sink of a module: where a native run left a node of its own
# in its place, the module comes back first, as the server started with it.
if [[ ${KWAMP_AUDIO_BACKEND:-} == pulse && $(pactl info) == *"on PipeWire"* ]] &&
  ! pactl list short modules | grep -q 'sink_name=KWAmpDevice '; then
  node=$(pw-cli ls Node | awk -f "$scripts/pipewire-sinks.awk" | awk '$2 == "KWAmpDevice" { print $1 }')
  [[ -n $node ]] && pw-cli destroy "$node" >/dev/null
  no_virtual_device() { ! pactl list short sinks | grep -q $'\tKWAmpDevice\t'; }
  wait_for 5 no_virtual_device || { fail "the native node KWAmpDevice did not go"; exit 1; }
  line=$(grep -m1 '^load-module module-null-sink ' "$scripts/../packaging/pulseaudio/kwamp-virtual-device.pa")
  pactl load-module module-null-sink "${line#load-module module-null-sink }" >/dev/null
  wait_for 5 eval '! no_virtual_device' || { fail "the module's KWAmpDevice did not come"; exit 1; }
fi
headphones_module=$(pactl load-module module-null-sink sink_name=Headphones sink_properties=device.description=Headphones format=float32le rate=48000 channels=2)

# A 1 kHz tone at amplitude 0.1 (RMS 0.0707), long enough for every case.
level=0.1
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 600 sine 1000 vol "$level"

# The RMS level of `seconds` recorded from `sink`'s monitor, less the first
# half second (which may still hold the moment before a change), in dB
# relative to the tone's own. Small fragments: the recorder gets what it
# records as it goes, not in one block at its end.
take_db() {  # sink seconds
  local db
  rm -f "$work/take.raw"
  timeout "$2" parecord --latency-msec=50 -d "$1.monitor" --raw --format=float32le --rate=48000 --channels=2 "$work/take.raw" || true
  db=$(sox -t raw -r 48000 -e floating-point -b 32 -c 2 "$work/take.raw" -n trim 0.5 stat 2>&1 |
    awk -v ref="$level" '/RMS     amplitude/ { r = $3; if (r <= 0) r = 1e-9; printf "%.2f\n", 20 * log(r / (ref / sqrt(2))) / log(10) }')
  # Each take ends up beside kwAmp's own lines of that moment.
  echo "--- a take of $2 s on $1: $db dB" >>"$work/kwamp.log"
  echo "$db"
}
recorded_db() { take_db "$1" 2.5; }  # sink
expect_db() {  # what measured expected-dB
  local got=$2
  if within_db "$got" "$3" 0.5; then
    echo "ok: $1: $got dB (expected $3 dB)"
  else
    fail "$1: $got dB, expected $3 dB within 0.5 dB"
    streams_now
  fi
}
# The streams as the server sees them at a failure: their latencies, and on
# PipeWire how its nodes are linked.
streams_now() {
  echo "--- the streams now"
  pactl list sink-inputs | grep -E "^Sink Input|Sink:|Corked|Latency|application.name|media.name" || true
  pactl list source-outputs | grep -E "^Source Output|Source:|Corked|Latency|application.name|media.name" || true
  [[ $(pactl info) == *"on PipeWire"* ]] && pw-link -l || true
}
# Waits, for at most `seconds`, until the tone plays on `sink` at no less
# than `floor` dB: starting routes the tone through a virtual sink made anew,
# which on a loaded machine takes longer than on a quiet one. What it then
# plays is measured apart, so a wrong level still fails.
wait_for_tone() {  # sink floor-dB seconds
  local deadline=$((SECONDS + $3)) got
  while ((SECONDS < deadline)); do
    got=$(take_db "$1" 1.5)
    if [[ -n $got ]] && awk -v g="$got" -v f="$2" 'BEGIN { exit !(g >= f) }'; then return 0; fi
  done
  echo "the tone did not reach $1 within $3 s (last $got dB)"
  return 0
}
gain_db() { awk -v b="$1" -v v="$2" 'BEGIN { g = b * v; if (g > 16) g = 16; printf "%.2f\n", 20 * log(g) / log(10) }'; }

start_kwamp() {  # boost
  printf '[General]\nkwamp_boost=%s\n' "$1" >"$XDG_CONFIG_HOME/kwamp/kwamp.conf"
  pactl set-default-sink Speakers
  "$kwamp_binary" >>"$work/kwamp.log" 2>&1 &
  kwamp_pid=$!
  wait_for 10 default_is KWAmpDevice || { cat "$work/kwamp.log"; fail "kwAmp did not make KWAmpDevice the default"; exit 1; }
}
stop_kwamp() {
  kill -TERM "$kwamp_pid"
  wait "$kwamp_pid" || fail "kwAmp ended with status $?"
  kwamp_pid=""
}

player=""
play_file() {  # wav paplay-options...
  local wav=$1; shift
  [[ -n $player ]] && kill "$player" 2>/dev/null && wait "$player" 2>/dev/null
  paplay "$@" "$wav" &
  player=$!
}
play_tone() { play_file "$work/tone.wav" "$@"; }
play_into_virtual_device() { play_file "${1:-$work/tone.wav}" --device=KWAmpDevice; }
trap '[[ -n $player ]] && kill "$player" 2>/dev/null; cleanup' EXIT

# How kwAmp's client speaks to the server: PipeWire marks the clients of its
# pulse server "pipewire-pulse"; a native client has no such mark.
kwamp_client_api() {
  pactl list clients | awk -F' = ' '
    function flush() { if (binary == "kwamp") print api }
    /^Client #/ { flush(); api = "native"; binary = "" }
    /client\.api = / { api = $2; gsub(/"/, "", api) }
    /application\.process\.binary = / { binary = $2; gsub(/"/, "", binary) }
    END { flush() }' | sort -u
}
# On PipeWire kwAmp is native unless libpulse is asked for.
expected_api=native
[[ ${KWAMP_AUDIO_BACKEND:-} == pulse ]] && expected_api=pipewire-pulse
# Takes a level after a start may need, each 2.5 s. Where kwAmp starts
# through libpulse on PipeWire while a stream already plays into the virtual
# device (the player of the round before), PipeWire's pulse server can hand
# kwAmp's capture its audio unevenly at first, and the drift control, which
# trims by at most 0.2 %, then needs up to about half a minute to bring the
# read window back to its margin: the level comes up to its gain over that
# time. A wrong gain misses every take.
start_takes=8
[[ $expected_api == pipewire-pulse && $(pactl info) == *"on PipeWire"* ]] && start_takes=20

for boost in 1 2 4; do
  start_kwamp "$boost"
  if [[ $boost == 1 && $(pactl info) == *"on PipeWire"* ]]; then
    api=$(kwamp_client_api)
    [[ $api == "$expected_api" ]] && echo "ok: kwAmp's client on PipeWire: $api" ||
      fail "kwAmp's client on PipeWire: '$api', expected $expected_api (KWAMP_AUDIO_BACKEND=${KWAMP_AUDIO_BACKEND:-unset})"
  fi
  # Starting renames the virtual device, which both servers can only do by
  # making its sink anew: the application plays into the new one, as one that
  # follows the default output (now the virtual device) does. A freshly
  # made PulseAudio null sink serves a new stream only once its first block
  # of up to 2 s has run, so the tone may begin that late.
  play_into_virtual_device
  sleep 3
  pactl set-sink-volume KWAmpDevice 100%
  wait_for_tone Speakers "$(awk -v g="$(gain_db "$boost" 1)" 'BEGIN { print g - 6 }')" 15
  for volume in 100 50; do
    pactl set-sink-volume KWAmpDevice "$volume%"
    sleep 0.3
    # The level settles over start_takes (each retake shown as a figure).
    expected=$(gain_db "$boost" "$(awk -v v="$volume" 'BEGIN { print v / 100 }')")
    expect_db "boost $boost, volume $volume %" "$(retaken_db "$expected" 0.5 "$start_takes" "boost $boost, volume $volume %" recorded_db Speakers)" "$expected"
  done
  if [[ $boost == 4 ]]; then
    pactl set-sink-mute KWAmpDevice 1
    sleep 0.3
    db=$(recorded_db Speakers)
    if awk -v g="$db" 'BEGIN { exit !(g < -80) }'; then echo "ok: muted: $db dB"; else fail "muted: $db dB"; fi
    pactl set-sink-mute KWAmpDevice 0
    pactl set-sink-volume KWAmpDevice 100%

    # A second copy refuses to start while this one runs.
    second=$(timeout 10 "$kwamp_binary" 2>&1 >/dev/null) && status=0 || status=$?
    if [[ $status == 0 && $second == "kwamp: already running" ]]; then
      echo "ok: a second copy exits at once"
    else
      fail "a second copy: status $status, said '$second'"
    fi

    # Quitting hands the default to the sink in use and hides the virtual device.
    stop_kwamp
    default_is Speakers || fail "after quitting the default is $(pactl get-default-sink)"
    description=$(pactl list sinks | awk '/^\tName: KWAmpDevice$/ { on = 1 } on && /Description:/ { sub(/^\tDescription: /, ""); print; exit }')
    if [[ $description == "kwAmp (inactive)" ]]; then echo "ok: the virtual device is out of the way"; else fail "the virtual device is '$description'"; fi
  else
    stop_kwamp
  fi
done

# The user picks another sink while a tone plays to the default output (no
# device named), at boost 2. kwAmp follows the choice and makes the virtual
# device the default again, named after the sink chosen, so the tone comes
# back through it: boosted on the chosen sink, nothing on the other.
silent() {  # sink what
  local db; db=$(recorded_db "$1")
  if awk -v g="$db" 'BEGIN { exit !(g < -80) }'; then echo "ok: $2 silent ($db dB)"; else fail "$2 plays: $db dB"; fi
}
sink_description() {  # sink
  pactl list sinks | awk -v n="$1" '$0 == "\tName: " n { on = 1 } on && /Description:/ { sub(/^\tDescription: /, ""); print; exit }'
}
virtual_description() { sink_description KWAmpDevice; }
reclaimed_as() { default_is KWAmpDevice && [[ $(virtual_description) == "$1" ]]; }
# Seconds from now until `reclaimed_as` holds, polled every 20 ms, or "none".
time_reclaim() {  # description
  local started; started=$(date +%s.%N)
  for (( i = 0; i < 250; i++ )); do
    if reclaimed_as "$1"; then awk -v s="$started" -v n="$(date +%s.%N)" 'BEGIN { printf "%.2f\n", n - s }'; return; fi
    sleep 0.02
  done
  echo none
}
# The reclaim is asked for within 0.5 s; a loaded machine may answer later,
# so the test fails only beyond this margin and prints what it measured.
reclaim_margin=2.0
expect_reclaim() {  # sink
  local took; took=$(time_reclaim "$(sink_description "$1") (kwAmp)")
  if [[ $took != none ]] && awk -v t="$took" -v m="$reclaim_margin" 'BEGIN { exit !(t <= m) }'; then
    echo "ok: [figure] KWAmpDevice the default again as '$(virtual_description)' after $took s"
  else
    fail "after set-default-sink $1: default $(pactl get-default-sink), KWAmpDevice '$(virtual_description)' ($took)"
    # On PipeWire the user's choice and the session manager's answer are
    # apart: which of them did not come through.
    [[ $(pactl info) == *"on PipeWire"* ]] && pw-metadata 0 | grep "'default\." || true
  fi
}

start_kwamp 2
play_tone
sleep 3  # the tone's stream on the fresh null sink waits as above
wait_for_tone Speakers "$(awk -v g="$(gain_db 2 1)" 'BEGIN { print g - 6 }')" 15
# Started while the round before's player still plays: the level settles as above.
expect_db "reclaim: boost 2 on Speakers" "$(retaken_db "$(gain_db 2 1)" 0.5 "$start_takes" "reclaim: boost 2 on Speakers" recorded_db Speakers)" "$(gain_db 2 1)"
for chosen in Headphones Speakers; do
  other=Speakers; [[ $chosen == Speakers ]] && other=Headphones
  pactl set-default-sink "$chosen"
  expect_reclaim "$chosen"
  sleep 3  # kwAmp's new stream on the idle sink waits as the tone's did
  # Where the server can rename the virtual device only by making it anew
  # (PulseAudio), the capture takes a few seconds to run smoothly again; the
  # level is measured once it has, and the time that took is printed.
  settle_started=$SECONDS
  db=$(retaken_db "$(gain_db 2 1)" 0.2 8 "reclaim: tone on $chosen" recorded_db "$chosen")
  if within_db "$db" "$(gain_db 2 1)" 0.2; then
    echo "ok: reclaim: tone on $chosen at $db dB ([figure] $((SECONDS - settle_started + 3)) s after the change)"
  else
    fail "reclaim: tone on $chosen at $db dB, expected $(gain_db 2 1) dB within 0.2 dB"
  fi
  silent "$other" "reclaim: $other"
done
stop_kwamp
default_is Speakers || fail "after quitting the reclaim run the default is $(pactl get-default-sink)"

# The limiter (on by default) holds a 0.5 tone at x10 at its ceiling. A short
# latency makes both servers deliver the whole take.
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/loud.wav" synth 60 sine 1000 vol 0.5
start_kwamp 10
pactl set-sink-volume Speakers 100%
pactl set-sink-volume KWAmpDevice 100%
play_into_virtual_device "$work/loud.wav"
sleep 3
wait_for_tone Speakers "$(awk -v r="$level" 'BEGIN { print 20 * log(0.891 / r) / log(10) - 6 }')" 15
# A take that the recorder's late start cut short, or a stall left quiet (a
# loaded machine), is taken again; a limiter that lets the tone through, or
# holds it low, misses every take.
for (( take = 0; take < 3; take++ )); do
  rm -f "$work/take.raw"
  timeout 2.5 parecord --latency-msec=50 -d Speakers.monitor --raw --format=float32le --rate=48000 --channels=2 \
    "$work/take.raw" || true
  read -r peak level thdn blocks < <(
    sox -t raw -r 48000 -e floating-point -b 32 -c 2 "$work/take.raw" -t dat - trim 0.5 |
      awk -f "$(dirname "${BASH_SOURCE[0]}")/tone_figures.awk")
  echo "limiter: 0.5 tone at x10: peak $peak, level $level, THD+N $thdn over $blocks blocks"
  awk -v b="$blocks" -v l="$level" 'BEGIN { d = 20 * log((l > 0 ? l : 1e-9) / 0.891) / log(10); exit !(b >= 100 && d <= 0.5 && d >= -0.5) }' && break
done
# The server's float mixing may add a rounding; -1 dBFS itself (0.89125) is the hard line.
if awk -v p="$peak" 'BEGIN { exit !(p <= 0.8912) }'; then echo "ok: limiter: peak $peak <= 0.891"; else fail "limiter: peak $peak above 0.891"; fi
if awk -v t="$thdn" -v b="$blocks" 'BEGIN { exit !(b >= 100 && t <= 0.01) }'; then
  echo "ok: limiter: THD+N $(awk -v t="$thdn" 'BEGIN { printf "%.3f", 100 * t }') % <= 1 %"
else
  fail "limiter: THD+N $thdn over $blocks blocks"
fi
expect_db "limiter: level against its ceiling" "$(awk -v l="$level" 'BEGIN { if (l <= 0) l = 1e-9; printf "%.2f\n", 20 * log(l / 0.891) / log(10) }')" 0
stop_kwamp

echo "$failures failure(s)"
(( failures == 0 )) || { echo "--- kwAmp's log"; cat "$work/kwamp.log"; }
[[ $failures == 0 ]]
