#!/usr/bin/env bash
# kwAmp on a virtual X display that dies under it, as at a logout that does
# not end the session cleanly: kwAmp must take the quit path (the default
# output goes back to the real device it routed to) and exit with status 0,
# where Qt alone ends it with a crash.
# Usage: display_loss_test.sh KWAMP_SIM_DESKTOP_BINARY
set -euo pipefail
binary=$1
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  remove_xvfb_leftovers
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "display loss test: $*" >&2; [[ -f $work/kwamp.log ]] && cat "$work/kwamp.log" >&2; exit 1; }

# shellcheck source=../../support/wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/wait_for.sh"
# shellcheck source=../../support/xvfb.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/xvfb.sh"

start_xvfb "$work/xvfb.log" -screen 0 1024x768x24 || fail "Xvfb did not start"
xvfb=$xvfb_pid
pids+=("$xvfb")
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb "$binary" >"$work/kwamp.log" 2>&1 &
kwamp=$!
pids+=("$kwamp")
routing() { grep -q "^kwamp: output engine started" "$work/kwamp.log"; }
wait_for 20 routing || fail "kwAmp did not start routing"
read -r driver output < <(sed -n 's/^kwamp: driver id=\([0-9]*\) output id=\([0-9]*\)$/\1 \2/p' "$work/kwamp.log")
[[ -n $driver && -n $output ]] || fail "no device IDs in the log"

kill -KILL "$xvfb"
status=0
wait "$kwamp" || status=$?
((status == 0)) || fail "kwAmp ended with status $status after the display went"
after=$(sed -n '/^kwamp: the display is gone: quitting$/,$p' "$work/kwamp.log")
[[ -n $after ]] || fail "kwAmp did not notice the display going"
grep -qx "kwamp: setDefaultOutputDevice($output) status=0 readback=$output" <<<"$after" ||
  fail "the default output did not go back to device $output (the virtual device is $driver)"
echo "ok: the display went, kwAmp handed the default back to device $output and exited with status 0"
