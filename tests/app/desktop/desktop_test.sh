#!/usr/bin/env bash
# kwAmp on a virtual X display with an XEmbed tray: waits for its tray icon,
# clicks it as a person would, finds the panel's popup with its six controls
# at their places, and saves a screenshot whose path it prints. Then kwAmp
# again with a StatusNotifierItem host in place of the tray (as on KDE), which
# activates the item near the bottom left of the screen: the panel opens
# above that point, inside the screen, and a second screenshot is saved.
# Last, with neither, the panel opens as a window titled "kwAmp".
# Usage: desktop_test.sh KWAMP_SIM_DESKTOP_BINARY SCREENSHOT_DIR TRAY_HOST_BINARY
set -euo pipefail
binary=$1
shots=$2
tray_host=$3
mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  remove_xvfb_leftovers
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "desktop test: $*" >&2
  for log in kwamp.log kwamp-sni.log host.log kwamp-notray.log; do [[ -f $work/$log ]] && cat "$work/$log" >&2; done
  exit 1
}

# shellcheck source=../../support/wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/wait_for.sh"
# shellcheck source=../../support/xvfb.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/xvfb.sh"

start_xvfb "$work/xvfb.log" -screen 0 1280x800x24 || fail "Xvfb did not start"
pids+=("$xvfb_pid")

trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
  --transparent false --tint 0x303030 >"$work/trayer.log" 2>&1 &
trayer=$!
pids+=("$trayer")
# kwAmp looks for a tray once, at its start: start it only once trayer's tray
# manager owns the tray selection (the manager's window is GTK's invisible
# one, 10x10 at -100,-100, made as the selection is taken).
tray_manager_up() { xwininfo -root -tree 2>/dev/null | grep -q '"trayer": ()  10x10+-100+-100'; }
wait_for 20 tray_manager_up || fail "trayer's tray manager did not start"

export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# Every widget gets an X window of its own, so the controls can be found from outside.
# No session bus: the tray host speaks the X11 tray protocol, and D-Bus would
# only add a connection thread of its own.
DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb QT_USE_NATIVE_WINDOWS=1 "$binary" >"$work/kwamp.log" 2>&1 &
kwamp=$!
pids+=("$kwamp")

tree() { xwininfo -root -tree 2>/dev/null || true; }
# The tray icon: a 22 by 22 (or square, up to the panel's height) window of
# kwAmp's, embedded in the tray host.
icon_geometry() {
  tree | awk '/kwamp_sim_desktop/ {
    for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+\+/) {
      split($i, g, /[x+]/)
      if (!found && g[1] == g[2] && g[1] > 1 && g[1] <= 48) { print; found = 1 }
    }
  }'
}
have_icon() { [[ -n $(icon_geometry) ]]; }
wait_for 20 have_icon || { tree >&2; cat "$work/trayer.log" >&2; fail "no tray icon appeared"; }
icon_id=$(icon_geometry | awk '{print $1}')
echo "tray icon window $icon_id"

xdotool mousemove --window "$icon_id" 8 8 click 1

# The popup: a 240 by 106 top-level window.
popup_line() { tree | awk '/ 240x106\+/ && !found {print; found = 1}'; }
popup_origin() {  # window id
  xwininfo -id "$1" | awk -F: '/Absolute upper-left X/ {x=$2} /Absolute upper-left Y/ {y=$2} END {print x+0, y+0}'
}
have_popup() { [[ -n $(popup_line) ]]; }
wait_for 10 have_popup || fail "the panel did not open"
popup_id=$(popup_line | awk '{print $1}')
popup_abs=$(popup_origin "$popup_id")
echo "panel window $popup_id at $popup_abs"

# The six controls, as top-left geometries inside the 240 by 106 panel.
children=$(xwininfo -id "$popup_id" -children -tree)
missing=0
for control in "label 70x18+16+14" "mute 80x22+100+12" "quit 40x22+192+12" \
               "slider 208x26+16+44" "caption 44x14+16+80" "selector 80x20+64+78"; do
  name=${control%% *}; geometry=${control#* }
  if grep -q " $geometry " <<<"$children"; then
    echo "control $name at $geometry"
  else
    echo "control $name missing at $geometry" >&2; missing=1
  fi
done
[[ $missing == 0 ]] || { echo "$children" >&2; fail "the panel lacks controls"; }

shot="$shots/kwamp-panel.png"
read -r px py <<<"$popup_abs"
import -window root -crop "520x200+$(( px > 140 ? px - 140 : 0 ))+0" +repage "$shot"
echo "desktop screenshot: $shot"

kill -TERM "$kwamp"
wait "$kwamp" || fail "kwAmp did not end cleanly on SIGTERM"

# A StatusNotifierItem host on a private session bus in place of the tray.
kill "$trayer" 2>/dev/null || true
wait "$trayer" 2>/dev/null || true
# Near the bottom left of the 1280 by 800 screen: the bottom edge is the
# nearer, so the panel opens above the point, moved right to stay on screen.
"$tray_host" 40 780 >"$work/host.log" 2>&1 &
pids+=($!)
wait_for 10 grep -q '^bus ' "$work/host.log" || fail "the tray host did not start its bus"
bus=$(awk '/^bus / {print $2; exit}' "$work/host.log")
DBUS_SESSION_BUS_ADDRESS=$bus QT_QPA_PLATFORM=xcb QT_USE_NATIVE_WINDOWS=1 "$binary" >"$work/kwamp-sni.log" 2>&1 &
kwamp=$!
pids+=("$kwamp")
wait_for 20 grep -q '^activated' "$work/host.log" || fail "the host did not activate kwAmp's item"
grep '^item ' "$work/host.log"
wait_for 10 have_popup || fail "the panel did not open at the activation"
popup_id=$(popup_line | awk '{print $1}')
popup_abs=$(popup_origin "$popup_id")
echo "panel window $popup_id at $popup_abs after Activate(40, 780)"
[[ $popup_abs == "0 674" ]] || fail "the panel is at $popup_abs, not above the point at 0 674"

shot="$shots/kwamp-panel-activate.png"
import -window root -crop "520x240+0+560" +repage "$shot"
echo "desktop screenshot: $shot"

kill -TERM "$kwamp"
wait "$kwamp" || fail "kwAmp (StatusNotifierItem) did not end cleanly on SIGTERM"

# Nothing that shows tray icons (stock GNOME): no tray, no session bus. The
# panel opens by itself as an ordinary window titled "kwAmp".
DBUS_SESSION_BUS_ADDRESS=disabled: QT_QPA_PLATFORM=xcb QT_USE_NATIVE_WINDOWS=1 "$binary" >"$work/kwamp-notray.log" 2>&1 &
kwamp=$!
pids+=("$kwamp")
wait_for 20 have_popup || { tree >&2; fail "the panel did not open without a tray"; }
window_id=$(popup_line | awk '{print $1}')
info=$(xwininfo -id "$window_id")
# An ordinary window: named, and placed by the window manager (a popup is
# override-redirect).
grep -q "Window id: $window_id \"kwAmp\"" <<<"$info" || fail "the panel's window is not titled kwAmp: $info"
grep -q "Override Redirect State: no" <<<"$info" || fail "the panel opened as a popup, not as a window"
grep -q 'a tray needs a StatusNotifierItem host' "$work/kwamp-notray.log" || fail "no log line about the tray"
echo "window \"kwAmp\" open without a tray"
kill -TERM "$kwamp"
wait "$kwamp" || fail "kwAmp (no tray) did not end cleanly on SIGTERM"
