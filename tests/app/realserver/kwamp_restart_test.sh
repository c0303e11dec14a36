#!/usr/bin/env bash
# kwAmp across restarts of the private sound server that
# scripts/private-sound-server.sh started: PulseAudio killed with SIGKILL and
# started again in the same runtime directory; on PipeWire its pulse server
# restarted alone, then the whole server. A tone plays to the default output
# throughout (its player starts again when the server drops it, as a desktop
# player reconnects); after each restart it must be back on Speakers at kwAmp's
# boost within 3 s of the server's return (of the player's stream, where a
# loaded machine brings that back later). Quitting while the server is away
# exits 0 at once, and quitting leaves a real sink the default. On the native
# PipeWire backend (kwAmp's own on PipeWire, unless KWAMP_AUDIO_BACKEND=pulse)
# kwAmp is no client of the pulse server: its restart takes only the sinks it
# made away, and kwAmp stays connected.
# Usage: kwamp_restart_test.sh KWAMP_BINARY  (KWAMP_AUDIO_BACKEND picks kwAmp's backend)
# Exits 77 (skipped) when no private server runs, unless KWAMP_REQUIRE_SOUND_SERVER is set,
# and with KWAMP_AUDIO_BACKEND set on a server that is not PipeWire (pipewire
# is not there; pulse is what runs there anyway).
set -euo pipefail
kwamp_binary=$1
# shellcheck source=private_server_case.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_server_case.sh"
needs_private_server
server_script=$scripts/private-sound-server.sh
probe=$scripts/../bench/realserver/probe.py

on_pipewire=""
[[ $(pactl info) == *"on PipeWire"* ]] && on_pipewire=yes
if [[ -n ${KWAMP_AUDIO_BACKEND:-} && -z $on_pipewire ]]; then
  echo "KWAMP_AUDIO_BACKEND=$KWAMP_AUDIO_BACKEND chooses between PipeWire's backends: skipped on this server"
  exit 77
fi
native=""
[[ -n $on_pipewire && ${KWAMP_AUDIO_BACKEND:-pipewire} == pipewire ]] && native=yes

work=$(mktemp -d)
kwamp_pid=""
player_pid=""
cleanup() {
  local -; set +e  # a step that fails (a killed process's status) must not skip the others
  [[ -n $player_pid ]] && kill -TERM "$player_pid" 2>/dev/null && wait "$player_pid" 2>/dev/null
  [[ -n $kwamp_pid ]] && kill -TERM "$kwamp_pid" 2>/dev/null && wait "$kwamp_pid" 2>/dev/null
  pactl set-default-sink Speakers 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# A server that does not come back ends the test, with what kwAmp and the
# server's own processes said.
restart_server() {  # restart options...
  "$server_script" restart "$KWAMP_SOUND_DIR" "$@" && return 0
  fail "the server did not come back from a restart ${*:-of the whole server}"
  echo "--- kwAmp's log"; cat "$work/kwamp.log"
  for log in "$KWAMP_SOUND_DIR"/*.log; do echo "--- $log"; tail -n 40 "$log"; done
  exit 1
}

# kwAmp logs its capture, output and drift state every two seconds: a
# failure's log shows where the audio went.
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen KWAMP_STATS=1
mkdir -p "$XDG_CONFIG_HOME/kwamp"
boost=2
level=0.1
expected_db=$(awk -v b="$boost" 'BEGIN { printf "%.2f\n", 20 * log(b) / log(10) }')
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 600 sine 1000 vol "$level"

# Seconds from now until the tone is on Speakers at its boosted level (the
# first 50 ms window at it, within 0.5 dB), or "never" within `limit` s. The
# recorder keeps to Speakers' monitor (probe.py's pinned stream): PipeWire
# moves a plain parecord of a monitor along with the default sink. On a
# loaded machine the recorder itself may start late, or be refused by a
# server just back and start again: it listens until it has heard `limit` s
# past the start, and a tone already there in its first window was back by
# then, however late that came.
tone_back_within() {  # limit
  local start end deadline=$((SECONDS + $1 + 8)) recorder=""
  start=$(date +%s.%N)
  end=$(awk -v s="$start" -v l="$1" 'BEGIN { printf "%.3f", s + l + 0.5 }')
  : >"$work/levels.log"
  until (( SECONDS >= deadline )) || awk -v end="$end" '$1 >= end { heard = 1 } END { exit !heard }' "$work/levels.log"; do
    if [[ -z $recorder ]] || ! kill -0 "$recorder" 2>/dev/null; then
      python3 "$probe" levels Speakers.monitor "$work/levels.log" 2>/dev/null &
      recorder=$!
    fi
    sleep 0.2
  done
  kill -TERM "$recorder" 2>/dev/null || true
  wait "$recorder" 2>/dev/null || true
  awk -v start="$start" -v limit="$1" -v level="$level" -v expected="$expected_db" '
    NR == 1 { first = $1 - start }
    { db = 20 * log(($2 > 1e-9 ? $2 : 1e-9) / (level / sqrt(2))) / log(10); last = db
      if (!found && db - expected <= 0.5 && db - expected >= -0.5) { found = 1; at = $1 - start; onFirst = NR == 1 } }
    END {
      if (found && at <= limit) printf "%.2f s\n", at
      else if (found && onFirst) printf "%.2f s, already back when the recorder first heard\n", at
      else if (NR == 0) print "never (the recorder heard nothing)"
      else printf "never (last %.2f dB, the recorder first heard after %.2f s)\n", last, first }' "$work/levels.log"
}

start_kwamp() {
  printf '[General]\nkwamp_boost=%s\n' "$boost" >"$XDG_CONFIG_HOME/kwamp/kwamp.conf"
  # A PipeWire just back lists its sinks before its session manager's
  # "default" metadata is there to take a default ("Not supported").
  wait_for 10 pactl set-default-sink Speakers 2>/dev/null || { echo "FAIL: the server takes no default output"; exit 1; }
  "$kwamp_binary" >>"$work/kwamp.log" 2>&1 &
  kwamp_pid=$!
  for _ in $(seq 100); do
    [[ $(pactl get-default-sink) == KWAmpDevice ]] && return 0
    sleep 0.1
  done
  cat "$work/kwamp.log"; echo "FAIL: kwAmp did not make KWAmpDevice the default"; exit 1
}


start_kwamp
(
  trap 'kill -TERM "$child" 2>/dev/null; exit 0' TERM
  while true; do
    paplay "$work/tone.wav" 2>/dev/null &
    child=$!
    wait "$child" || true
    sleep 0.1
  done
) &
player_pid=$!
# A fresh PulseAudio null sink serves a new stream only once its first block of up to 2 s has run.
got=$(tone_back_within 6)
[[ $got != never* ]] && echo "ok: boosted tone on Speakers after ${got}" || fail "no boosted tone before any restart: $got"

if [[ -n $on_pipewire ]]; then
  restarts=("--pulse-server-only" "")
else
  restarts=("")
fi
# The restarts that end kwAmp's connection, the one with --down below included.
expected_losses=$(( ${#restarts[@]} + 1 ))
[[ -n $native ]] && expected_losses=$(( expected_losses - 1 ))
# The player's stream back on the server: what kwAmp has to route. On a
# loaded machine the player's own new process can take seconds to get there.
player_back() { pactl list sink-inputs 2>/dev/null | grep -q 'application.name = "paplay"'; }
for scope in "${restarts[@]}"; do
  what=${scope:-whole server}
  restart_server $scope
  returned=$(now_ms)
  wait_for 10 player_back || fail "$what: the player's stream not back within 10 s"
  echo "[figure] $what: the player's stream back $(( $(now_ms) - returned )) ms after the server's return"
  got=$(tone_back_within 3)
  if [[ $got != never* ]]; then echo "ok: $what: the tone back at +$expected_db dB ${got} after the player's stream"
  else fail "$what: the tone not back at +$expected_db dB within 3 s: $got"; fi
  kill -0 "$kwamp_pid" 2>/dev/null || fail "$what: kwAmp ended"
done

# Quitting while the server is away.
losses() { grep -c "lost the connection" "$work/kwamp.log" || true; }
before=$(losses)
restart_server --down 4 &
restart_pid=$!
for _ in $(seq 100); do
  (( $(losses) > before )) && break
  sleep 0.05
done
(( $(losses) > before )) || fail "kwAmp did not log the lost connection"
started=$(now_ms)
kill -TERM "$kwamp_pid"
wait "$kwamp_pid" && status=0 || status=$?
kwamp_pid=""
took=$(( $(now_ms) - started ))
# Plain builds quit in milliseconds; a sanitizer's own exit work can take a
# second on a loaded machine. What must not happen is a wait on the absent
# server, which would last the connection's 5 s timeout or for ever.
if [[ $status == 0 && $took -lt 4000 ]]; then echo "ok: quitting without a server exits 0 in ${took} ms"
else fail "quitting without a server: status $status after ${took} ms"; fi
wait "$restart_pid" || exit 1

# Back with the server: a real sink is the default once kwAmp is gone.
start_kwamp
kill -TERM "$kwamp_pid"
wait "$kwamp_pid" || fail "kwAmp ended with status $?"
kwamp_pid=""
[[ $(pactl get-default-sink) == Speakers ]] || fail "after quitting the default is $(pactl get-default-sink)"
[[ $(losses) == "$expected_losses" ]] || fail "the lost connection logged $(losses) times, not $expected_losses"

echo "$failures failure(s)"
if ((failures > 0)); then
  echo "--- kwAmp's log, all but the last 15 of its stats lines left out"
  grep -v "kwamp: stats" "$work/kwamp.log"
  grep "kwamp: stats" "$work/kwamp.log" | tail -n 15
fi
[[ $failures == 0 ]]
