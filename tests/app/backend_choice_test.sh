#!/usr/bin/env bash
# The process entry's choice of audio-server backend. Unset, where nothing
# answers, it is the libpulse one: `--restore-default` then fails at
# libpulse's socket, and the native backend is not tried (the choice where
# servers answer: BackendChoiceTest). A backend that KWAMP_AUDIO_BACKEND names and that is not there,
# or a name that is no backend, ends kwAmp with status 1 and a line that says
# why. No server is reachable here: every runtime directory points at an
# empty one.
# Usage: backend_choice_test.sh KWAMP_BINARY  (exits 77, skipped, while another kwAmp holds its port)
set -u
kwamp_binary=$1
nowhere=$(mktemp -d)
trap 'rm -rf "$nowhere"' EXIT
failures=0

while IFS='|' read -r backend arguments said; do
  # shellcheck disable=SC2086  # `arguments` is a word list
  output=$(env -u DISPLAY -u WAYLAND_DISPLAY -u PIPEWIRE_REMOTE -u KWAMP_AUDIO_BACKEND QT_QPA_PLATFORM=offscreen \
    XDG_RUNTIME_DIR="$nowhere" PIPEWIRE_RUNTIME_DIR="$nowhere" PULSE_SERVER="unix:$nowhere/native" \
    XDG_CONFIG_HOME="$nowhere/config" ${backend:+KWAMP_AUDIO_BACKEND="$backend"} \
    timeout 30 "$kwamp_binary" $arguments 2>&1 >/dev/null)
  status=$?
  if [[ $output == *"already running"* ]]; then
    echo "another kwAmp holds the single-instance port: skipped"
    exit 77
  fi
  case_name="KWAMP_AUDIO_BACKEND=${backend:-(unset)} $arguments"
  # Only a try of the native backend names PipeWire.
  tried_native=no expected_native=no
  [[ $output == *PipeWire* ]] && tried_native=yes
  [[ $backend == pipewire ]] && expected_native=yes
  # shellcheck disable=SC2053  # `said` is a pattern
  if [[ $status == 1 && $output == *$said* && $tried_native == "$expected_native" ]]; then
    echo "ok: $case_name: status 1, \"$said\""
  else
    echo "FAIL: $case_name: status $status, said: $output"
    failures=$((failures + 1))
  fi
done <<'CASES'
|--restore-default|kwamp: no sound server answers at unix:*/native
pipewire||kwamp: no PipeWire server: *(KWAMP_AUDIO_BACKEND=pipewire)
pulse||kwamp: no sound server: *(KWAMP_AUDIO_BACKEND=pulse)
alsa||KWAMP_AUDIO_BACKEND is "alsa"; it must be "pipewire" or "pulse"
CASES
exit $((failures > 0))
