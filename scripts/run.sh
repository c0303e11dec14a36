#!/usr/bin/env bash
# Builds kwAmp and starts it in the tray, on the desktop's sound server.
#
# - Installs what building and running need (scripts/deps.sh run; never a
#   second sound server) and builds into build-run/.
# - Uses the running sound server (PulseAudio, or PipeWire with or without
#   its pulse server).
#   Where none runs (a server, a container), it starts a private PulseAudio
#   (PipeWire where only that is installed) with a null sink "Speakers"
#   standing in for speakers, and says so.
# - Makes sure the virtual output device "KWAmpDevice" exists in that server.
# - Without a display, runs on Qt's offscreen platform, and says so.
# kwAmp runs in the foreground; quit it from its panel or with Ctrl+C.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${KWAMP_BUILD_DIR:-build-run}"

say() { echo "run: $*"; }

scripts/deps.sh run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKWAMP_BUILD_TESTS=OFF -DKWAMP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kwamp -j "$(nproc)"

private_dir=""
stop_private() {
  if [[ -n $private_dir ]]; then
    scripts/private-sound-server.sh stop "$private_dir" || true
  fi
}
trap stop_private EXIT

if command -v pactl >/dev/null && pactl info >/dev/null 2>&1; then
  say "using the running sound server: $(pactl info | sed -n 's/^Server Name: //p')"
elif command -v pw-cli >/dev/null && pw-cli info 0 >/dev/null 2>&1; then
  say "using the running sound server: PipeWire $(pw-cli info 0 | sed -n 's/^\tversion: "\(.*\)"$/\1/p'), without a pulse server"
else
  kind=pulseaudio
  command -v pulseaudio >/dev/null || kind=pipewire
  eval "$(scripts/private-sound-server.sh start "$kind" --no-virtual-device)"
  private_dir=$KWAMP_SOUND_DIR
  say "no sound server is running here: started a private $kind with a null sink"
  say "\"Speakers\" standing in for speakers (it stops when kwAmp ends)"
  say "its monitor can be recorded with: PULSE_SERVER=$PULSE_SERVER parecord -d Speakers.monitor out.wav"
fi

scripts/virtual-device.sh

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  export QT_QPA_PLATFORM=offscreen
  say "no display: kwAmp runs on Qt's offscreen platform, without a visible tray icon"
fi

say "starting kwAmp"
# kwAmp hands the default output back when it is asked to end: pass the
# requests on to it, and stop a private server only after it has ended.
"$build/src/app/kwamp" &
kwamp=$!
trap 'kill -TERM "$kwamp" 2>/dev/null || true' TERM INT HUP
status=0
while kill -0 "$kwamp" 2>/dev/null; do
  wait "$kwamp" && status=0 || status=$?
done
exit "$status"
