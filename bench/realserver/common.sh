# shellcheck shell=bash disable=SC2034,SC2154  # the variables are the sourcing script's
# What the real-server benchmarks share, sourced by them after `set -euo
# pipefail` with `bench` (the name their messages start with) and `kind`
# (pulseaudio or pipewire) set. It gives them the paths (here, root,
# kwamp_bin, probe, server_script) and, once bench_start has run, a private
# server of that kind (server_dir) and a working directory (work) that the
# exit trap removes with the server: first it calls the script's own
# stop_started, which ends whatever the script started itself.
#
# kwamp runs in a network of its own where the build has
# tests/kwamp_own_loopback beside it (the target kwamp_own_loopback), so that
# it takes the single-instance port while another kwAmp on the machine holds
# it; without that helper it runs on the machine's network.
#
# Environment: KWAMP_BIN (default build-realbench/src/app/kwamp);
# KWAMP_BENCH_KEEP=1 keeps the working directory.

here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
root=$(cd "$here/../.." && pwd)
kwamp_bin=${KWAMP_BIN:-$root/build-realbench/src/app/kwamp}
own_loopback=$(dirname "$kwamp_bin")/../../tests/kwamp_own_loopback
probe=(python3 "$here/probe.py")
server_script=$root/scripts/private-sound-server.sh
server_dir=""
work=""
kwamp_pid=""

say() { echo "$bench: $*" >&2; }
die() { say "$*"; exit 1; }

# Dies unless the server kind is known, kwamp is built and the tools named are installed.
bench_require() {
    [[ $kind == pulseaudio || $kind == pipewire ]] || die "which server: pulseaudio or pipewire"
    [[ -x $kwamp_bin ]] || die "no kwamp at $kwamp_bin (build the target kwamp, or set KWAMP_BIN)"
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || die "$tool is not installed"
    done
}

alive() { [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; }

# Ends a process started here: TERM, then KILL after 10 s.
end_process() {
    local pid=$1
    alive "$pid" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
        alive "$pid" || break
        sleep 0.1
    done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
    local status=$?
    stop_started
    end_process "$kwamp_pid"
    if [[ -n $server_dir ]]; then "$server_script" stop "$server_dir" || true; fi
    if [[ ${KWAMP_BENCH_KEEP:-} == 1 ]]; then
        say "working directory kept in $work"
    else
        rm -rf "$work"
    fi
    exit "$status"
}

# Makes the working directory (named after the script) and starts the
# private server, with the options given (private-sound-server.sh start's).
bench_start() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/kwamp-$bench.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    eval "$("$server_script" start "$kind" "$@")"
    server_dir=$KWAMP_SOUND_DIR
}

default_sink() { pactl get-default-sink 2>/dev/null || pactl info | sed -n 's/^Default Sink: //p'; }

# Starts kwamp at boost 1, with the environment's assignments given, and
# waits until it routes: its output engine started, the virtual device the default.
start_kwamp() {
    mkdir -p "$work/config/kwamp"
    printf '[General]\nkwamp_boost=1\n' >"$work/config/kwamp/kwamp.conf"
    local launcher=()
    [[ -x $own_loopback ]] && launcher=("$own_loopback")
    (
        export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config
        exec "${launcher[@]}" env "$@" "$kwamp_bin"
    ) >"$work/kwamp.log" 2>&1 </dev/null &
    kwamp_pid=$!
    local deadline=$((SECONDS + 20))
    until grep -qs "kwamp: output engine started" "$work/kwamp.log" && [[ $(default_sink) == KWAmpDevice ]]; do
        alive "$kwamp_pid" || die "kwamp ended during start-up: $(tail -n 5 "$work/kwamp.log")"
        ((SECONDS < deadline)) || die "timed out waiting for kwamp to route"
        sleep 0.2
    done
}

# The buffer sizes kwAmp's libpulse backend asks of this kind of server, as
# its header states them: capture_frames (the capture's fragment),
# playback_frames (the playback's target) and request_frames (its request).
read_libpulse_sizes() {
    local header=$root/src/platform/pulse/IOStream.h name=kPulseAudioSizes
    [[ $kind == pipewire ]] && name=kPipeWireSizes
    read -r capture_frames playback_frames request_frames < <(
        sed -n "s/.*$name{\([0-9]*\), *\([0-9]*\), *\([0-9]*\),.*/\1 \2 \3/p" "$header")
    [[ -n $capture_frames && -n $playback_frames && -n $request_frames ]] || die "no $name in $header"
}

# The floor of any router through libpulse: parec of KWAmpDevice's monitor
# piped into pacat to Speakers, nothing between them, at the sizes that
# read_libpulse_sizes read. Its two processes' IDs are relay_pids; the
# tools' messages go to DIR/parec.log and DIR/pacat.log.
relay_pids=()
start_relay() {
    local dir=$1 frame_bytes=8 fifo=$work/relay.fifo
    local format=(--raw --format=float32le --rate=48000 --channels=2)
    rm -f "$fifo"
    mkfifo "$fifo"
    parec -d KWAmpDevice.monitor "${format[@]}" --latency=$((capture_frames * frame_bytes)) \
        --stream-name="libpulse relay capture" >"$fifo" 2>"$dir/parec.log" &
    relay_pids=($!)
    pacat -d Speakers "${format[@]}" --latency=$((playback_frames * frame_bytes)) \
        --process-time=$((request_frames * frame_bytes)) --stream-name="libpulse relay output" \
        <"$fifo" 2>"$dir/pacat.log" &
    relay_pids+=($!)
}

# Ends the relay; dies when it ended before, with what its tools said in DIR.
stop_relay() {
    local dir=$1 pid
    for pid in "${relay_pids[@]}"; do
        alive "$pid" || die "the relay ended before it was stopped: $(cat "$dir"/parec.log "$dir"/pacat.log)"
        end_process "$pid"
    done
    relay_pids=()
    rm -f "$work/relay.fifo"
}

