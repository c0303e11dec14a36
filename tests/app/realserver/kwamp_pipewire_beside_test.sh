#!/usr/bin/env bash
# A PulseAudio desktop with a PipeWire beside it (as screen sharing brings):
# PipeWire answers on its native socket, yet the sound is on PulseAudio, so
# kwAmp must route there through libpulse. With the private PulseAudio of
# scripts/private-sound-server.sh and a private PipeWire daemon alone (no
# session manager, pulse server, sinks or default) started here: kwAmp makes
# PulseAudio's KWAmpDevice the default, is a client of PulseAudio and not of
# the PipeWire, and quitting hands the default back. The PipeWire only has to
# answer on its socket, which is all kwAmp's choice asks of it.
# Usage: kwamp_pipewire_beside_test.sh KWAMP_BINARY
# Runs under the private PulseAudio, and exits 77 (skipped) under any other
# server, unless KWAMP_REQUIRE_SOUND_SERVER is set and none runs.
set -euo pipefail
kwamp_binary=$1
# shellcheck source=private_server_case.sh
source "$(dirname "${BASH_SOURCE[0]}")/private_server_case.sh"
needs_private_server pulseaudio
if ! command -v pipewire >/dev/null || ! command -v wireplumber >/dev/null; then
  echo "no PipeWire to put beside PulseAudio: skipped"
  [[ -n ${KWAMP_REQUIRE_SOUND_SERVER:-} ]] && exit 1
  exit 77
fi

work=$(mktemp -d)
beside="" kwamp_pid=""
cleanup() {
  local -; set +e  # a step that fails (a killed process's status) must not skip the others
  [[ -n $kwamp_pid ]] && kill -TERM "$kwamp_pid" 2>/dev/null && wait "$kwamp_pid" 2>/dev/null
  [[ -n $beside ]] && "$scripts/private-sound-server.sh" stop "$beside"
  pactl set-default-sink Speakers 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

default_is() { [[ $(pactl get-default-sink) == "$1" ]]; }

# The PipeWire beside, reached only through its runtime directory; it starts
# in its own environment so this one keeps PulseAudio's.
env=$(KWAMP_SOUND_SERVER_TIMEOUT=30 "$scripts/private-sound-server.sh" start pipewire --daemon-only)
beside=$(sed -n "s/^export KWAMP_SOUND_DIR='\(.*\)'$/\1/p" <<<"$env")
export PIPEWIRE_RUNTIME_DIR=$beside/runtime
pw-cli info 0 >/dev/null 2>&1 || fail "the PipeWire beside does not answer"
kwamp_clients_beside() { pw-cli ls Client | grep -c 'application.process.binary = "kwamp"' || true; }

pactl set-default-sink Speakers
XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen "$kwamp_binary" >"$work/kwamp.log" 2>&1 &
kwamp_pid=$!
if wait_for 15 default_is KWAmpDevice; then
  echo "ok: KWAmpDevice the default on PulseAudio"
else
  fail "kwAmp did not make PulseAudio's KWAmpDevice the default"; cat "$work/kwamp.log"
fi
if pactl list clients | grep -q 'application.process.binary = "kwamp"'; then
  echo "ok: kwAmp is a client of PulseAudio"
else
  fail "kwAmp is no client of PulseAudio"
fi
clients=$(kwamp_clients_beside)
[[ $clients == 0 ]] && echo "ok: kwAmp is no client of the PipeWire beside" ||
  fail "kwAmp has $clients client(s) on the PipeWire beside"

kill -TERM "$kwamp_pid" 2>/dev/null || true
status=0
wait "$kwamp_pid" || status=$?
kwamp_pid=""
[[ $status == 0 ]] && echo "ok: kwAmp quit" || fail "kwAmp ended with status $status"
wait_for 5 default_is Speakers && echo "ok: the default back on Speakers" || fail "the default is not back on Speakers"
echo "$failures failure(s)"
exit $((failures > 0))
