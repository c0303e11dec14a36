#!/usr/bin/env bash
# kwAmp started where no display answers (outside a desktop session, or
# before its X server is up) ends with its reason and status 1, where Qt
# alone aborts it.
# Usage: no_display_test.sh KWAMP_SIM_DESKTOP_BINARY
set -euo pipefail
binary=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "no display test: $*" >&2; cat "$work/kwamp.log" >&2; exit 1; }

# shellcheck source=../../support/xvfb.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/xvfb.sh"

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# A number no server holds, kept so while kwAmp looks for it; this network
# namespace of its own has no abstract X sockets.
lock_display_numbers
display=$(free_display_number)
status=0
env -u WAYLAND_DISPLAY DISPLAY=":$display" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled: \
  "$binary" >"$work/kwamp.log" 2>&1 || status=$?
unlock_display_numbers
((status == 1)) || fail "kwAmp ended with status $status, expected 1"
grep -qx "kwamp: no display answers: kwAmp runs in a desktop session" "$work/kwamp.log" ||
  fail "kwAmp did not say why it could not start"
echo "ok: with no display kwAmp said so and ended with status 1"
