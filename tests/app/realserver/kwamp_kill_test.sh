#!/usr/bin/env bash
# kwAmp killed (SIGKILL) at random moments of its start and of its stop, on
# the private PulseAudio or PipeWire that scripts/private-sound-server.sh
# started: a start and a stop rename the virtual device, which PipeWire's
# pulse server does only by unloading its null sink and loading it again, so
# a kill in between leaves no sink (PulseAudio renames in place, through a
# command-line module loaded for the moment, which a kill may leave behind).
# After each kill the next start must route (kwAmp's capture on the
# virtual device's monitor, its output on Speakers, the virtual device the
# default), and the server must be left with exactly one virtual device: the
# modules of the server are the same before and after.
# Usage: kwamp_kill_test.sh KWAMP_BINARY [ROUNDS]   (ROUNDS, or KWAMP_KILL_ROUNDS, default 100;
# half of them kill during a start, half during a stop)
# Exits 77 (skipped) when no private server runs, unless KWAMP_REQUIRE_SOUND_SERVER is set.
set -euo pipefail
kwamp_binary=$1
rounds=${2:-${KWAMP_KILL_ROUNDS:-100}}

# shellcheck source=private_server_case.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_server_case.sh"
needs_private_server

work=$(mktemp -d)
kwamp_pid=""
cleanup() {
  local -; set +e  # a step that fails (a killed process's status) must not skip the others
  [[ -n $kwamp_pid ]] && kill -KILL "$kwamp_pid" 2>/dev/null && wait "$kwamp_pid" 2>/dev/null
  pactl set-default-sink Speakers 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_CONFIG_HOME/kwamp"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# The server's modules, without their indexes (a reloaded module has a new one).
modules() { pactl list short modules | cut -f2- | sort; }
sink_index() { pactl list short sinks | awk -v n="$1" '$2 == n { print $1 }'; }
routed() {
  local speakers virtual
  speakers=$(sink_index Speakers)
  virtual=$(sink_index KWAmpDevice)
  [[ -n $speakers && -n $virtual && $(pactl get-default-sink) == KWAmpDevice ]] || return 1
  pactl list short sink-inputs | awk -v s="$speakers" '$2 == s { found = 1 } END { exit !found }' || return 1
  pactl list source-outputs | grep -q "Source: $(pactl list short sources | awk '$2 == "KWAmpDevice.monitor" { print $1 }')$"
}
wait_routed() {  # seconds
  local deadline=$(( $(now_ms) + $1 * 1000 ))
  until routed; do
    (( $(now_ms) < deadline )) || return 1
    sleep 0.02
  done
}
# A kill leaves the default on the virtual device: the restore step a session
# runs after a crash (kwamp --restore-default, the systemd unit) gives it back.
start_kwamp() {
  pactl set-default-sink Speakers
  "$kwamp_binary" >>"$work/kwamp.log" 2>&1 &
  kwamp_pid=$!
}
kill_kwamp() {
  kill -KILL "$kwamp_pid" 2>/dev/null || true
  wait "$kwamp_pid" 2>/dev/null || true
  kwamp_pid=""
}
stop_kwamp() {
  kill -TERM "$kwamp_pid"
  wait "$kwamp_pid" || { echo "FAIL: kwAmp ended with status $?"; exit 1; }
  kwamp_pid=""
}
# A random delay of up to `ms` milliseconds.
random_sleep() { sleep "$(awk -v r="$RANDOM" -v m="$1" 'BEGIN { printf "%.3f", r / 32767 * m / 1000 }')"; }

[[ $(sink_index KWAmpDevice | wc -l) == 1 ]] || { echo "FAIL: no single virtual device to start with"; exit 1; }

# How long an undisturbed start (to routing) and stop take here: the kills fall within 1.5 times that.
t0=$(now_ms)
start_kwamp
wait_routed 20 || { cat "$work/kwamp.log"; echo "FAIL: kwAmp does not route"; exit 1; }
t1=$(now_ms)
stop_kwamp
t2=$(now_ms)
# The modules as an undisturbed run leaves them: on PipeWire the native
# backend's rename puts a node of its own in the place of the pulse server's
# null-sink module, once.
before=$(modules)
start_window=$(( (t1 - t0) * 3 / 2 ))
stop_window=$(( (t2 - t1) * 3 / 2 + 5 ))
echo "start ${start_window} ms and stop ${stop_window} ms windows for the kills"

failures=0
began=$(now_ms)
for (( round = 0; round < rounds; round++ )); do
  start_kwamp
  if (( round % 2 == 0 )); then
    what="killed during its start"
    random_sleep "$start_window"
  else
    what="killed during its stop"
    if ! wait_routed 20; then
      echo "FAIL: round $round: the start before the kill did not route"; failures=$((failures + 1))
    fi
    kill -TERM "$kwamp_pid"
    random_sleep "$stop_window"
  fi
  kill_kwamp

  start_kwamp
  if ! wait_routed 20; then
    echo "FAIL: round $round ($what): the next start did not route"; failures=$((failures + 1))
    tail -n 5 "$work/kwamp.log"
  fi
  stop_kwamp
  if [[ $(modules) != "$before" ]]; then
    echo "FAIL: round $round ($what): the server's modules changed:"; diff <(echo "$before") <(modules) || true
    failures=$((failures + 1))
    before=$(modules)
  fi
done
echo "$rounds rounds in $(( ($(now_ms) - began) / 1000 )) s"
echo "restored from the configuration: $(grep -c 'was missing; loaded it' "$work/kwamp.log" || true) times"
echo "$failures failure(s)"
[[ $failures == 0 ]]
