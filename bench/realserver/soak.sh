#!/usr/bin/env bash
# kwAmp routing a tone for a long while on a private sound server whose real
# sinks come and go.
#
#   bench/realserver/soak.sh [pulseaudio|pipewire] [seconds=600]
#
# The virtual device is the installed configuration's: on PipeWire the
# daemon's drop-in, with the pulse server beside it. Two real null sinks,
# "Speakers" (the default when kwAmp starts) and
# "Headphones". A 440 Hz tone (rms 0.18) plays to the default output
# throughout, as a desktop application's does (kwAmp makes the virtual device
# the default again after each switch); each real sink's monitor is recorded
# and its level logged per 50 ms. The recorders keep to their devices
# (probe.py's pinned streams): the servers move parecord's streams at each
# default switch. In
# every cycle of 30 s the default sink is switched every 4 s, alternating
# Headphones and Speakers, and at the end of the cycle the sink that kwAmp
# plays into is removed (its null-sink module unloaded), left gone for 2 s
# and loaded again under the same name and arguments. Every minute the
# virtual device is reloaded, as a server reconfiguration would: removed
# whatever made it (its pulse module unloaded; on PipeWire, where the daemon
# made it from its drop-in or kwAmp made it anew to rename it, its node
# destroyed) and made again by scripts/virtual-device.sh; and every two
# minutes the server is restarted in place instead (private-sound-server.sh
# restart: PulseAudio killed with SIGKILL, PipeWire stopped whole; the
# Headphones sink loaded again). The recorders start again whenever their
# device comes back; the tone's player, like a desktop application, connects
# again by itself as soon as the server is back and logs when its stream plays
# and when it ends, so that the time the player takes is told apart from
# kwAmp's.
#
# Checked and printed at the end: whether kwamp is still alive; the largest
# sample on each real sink (beyond 1.0 is beyond full scale); the counts of
# sink inputs, source outputs, modules and clients, and kwamp's fds, threads
# and memory, at the start and before every removal; where the tone was over
# time, the silences, what each default switch did to kwAmp's output, and how
# soon the tone was back after each sink's return, reload and restart (after a
# restart, from the server's return); whether kwamp, asked to end,
# handed the default back and left no stream or module behind.
#
# Environment: KWAMP_BIN (default build-realbench/src/app/kwamp);
# KWAMP_BENCH_KEEP=1 keeps the working directory with the logs.
# Everything started here is stopped on exit, the server included.
set -euo pipefail

bench=soak
kind=${1:-pulseaudio}
seconds=${2:-600}
# shellcheck source=bench/realserver/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
switch_every=4
cycle=30
gone_for=2
reload_every=60
restart_every=120

[[ $seconds =~ ^[0-9]+$ ]] && ((seconds >= cycle)) || die "seconds must be a whole number, at least $cycle"
bench_require pactl python3
[[ $kind != pipewire ]] || bench_require pw-cli

declare -A level_pid=()
tone_pid=""
stop_started() {
    local pid
    for pid in "${level_pid[@]}"; do end_process "$pid"; done
    end_process "$tone_pid"
}
# On PipeWire the daemon makes the virtual device from the drop-in that the
# package installs, as on a desktop where kwAmp is installed.
if [[ $kind == pipewire ]]; then bench_start --daemon-virtual-device; else bench_start; fi

event() { echo "$EPOCHREALTIME $*" >>"$work/events.log"; }

sink_args() {
    echo "sink_name=$1 sink_properties=\"device.description='$1 (private null sink)'\" format=float32le rate=48000 channels=2"
}

has_source() { pactl list short sources | awk -F'\t' -v n="$1" '$2 == n { f = 1 } END { exit !f }'; }
sink_index_gone() { pactl list short sinks | awk -F'\t' -v i="$1" '$1 == i { f = 1 } END { exit f }'; }

wait_until() {
    local what=$1 deadline=$((SECONDS + 20))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || die "timed out waiting for $what"
        sleep 0.05
    done
}

# "index owner" of the sink NAME: its pulse index and the pulse module that
# owns it (4294967295 for none, on PipeWire); nothing while there is none.
sink_owner() {
    pactl list sinks | awk -v n="$1" '/^Sink #/ { i = substr($2, 2) } /^\tName: / { f = ($2 == n) }
        f && /^\tOwner Module: / { print i, $3; exit }'
}
owned_by_module() { [[ $1 =~ ^[0-9]+$ && $1 != 4294967295 ]]; }

# The modules but the virtual device's, which on PipeWire may change from a
# module of the pulse server's to a node of its own during the soak.
modules_but_virtual() {
    local owner
    read -r _ owner < <(sink_owner KWAmpDevice) || true
    echo $(($(pactl list short modules | wc -l) - $(owned_by_module "$owner" && echo 1 || echo 0)))
}

# Removes the sink NAME as it would go from a desktop: where a pulse module
# owns it, by unloading that module; otherwise, on PipeWire, by destroying its
# node (one the daemon made from a drop-in, or one a client made to outlive it,
# as kwAmp makes the virtual device anew to rename it). Waits until that sink
# is gone, by its index: a server or a client may make another of that name
# at once. Logs the event EVENT with the words after it and what went.
remove_sink() {
    local name=$1 event_name=$2 index owner node
    shift 2
    read -r index owner < <(sink_owner "$name") || die "no sink $name to remove"
    if owned_by_module "$owner"; then
        event "$event_name" "$name" "$@" module "$owner"
        pactl unload-module "$owner"
    elif [[ $kind == pipewire ]]; then
        node=$(pw-cli ls Node | awk -f "$root/scripts/pipewire-sinks.awk" | awk -v n="$name" '$2 == n { print $1; exit }')
        [[ -n $node ]] || die "no node for the sink $name"
        event "$event_name" "$name" "$@" node "$node"
        pw-cli destroy "$node" >/dev/null
    else
        die "the sink $name has no module to unload"
    fi
    wait_until "$name to go" sink_index_gone "$index"
}

# "index sink" of kwAmp's output stream, or "- none" while it has none.
kwamp_output() { "${probe[@]}" stream-of "kwAmp output"; }

recorder_on() {
    local index device
    read -r index device < <("${probe[@]}" stream-of "probe $1")
    [[ $device == "$1" ]]
}

start_levels() {
    local sink=$1
    "${probe[@]}" levels "$sink.monitor" "$work/levels-$sink.log" &
    level_pid[$sink]=$!
    wait_until "the recorder on $sink.monitor" recorder_on "$sink.monitor"
}

stop_levels() {
    end_process "${level_pid[$1]}"
    unset "level_pid[$1]"
}

counts() {
    local label=$1 rss fds threads
    rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$kwamp_pid/status" 2>/dev/null || echo -)
    fds=$(find "/proc/$kwamp_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    threads=$(find "/proc/$kwamp_pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$(($(date +%s) - soak_start))" \
        "$(pactl list short sink-inputs | wc -l)" "$(pactl list short source-outputs | wc -l)" \
        "$(pactl list short modules | wc -l)" "$(pactl list short clients | wc -l)" \
        "$fds" "$threads" "$rss" >>"$work/counts.tsv"
}

pactl load-module module-null-sink "$(sink_args Headphones)" >/dev/null
wait_until "Headphones" has_source Headphones.monitor
modules_before=$(modules_but_virtual)

start_kwamp KWAMP_STATS=1

"${probe[@]}" tone default $((seconds + 60)) "$work/tone.log" &
tone_pid=$!
start_levels Speakers
start_levels Headphones
sleep 2

printf 'when\tt_s\tsink_inputs\tsource_outputs\tmodules\tclients\tkwamp_fds\tkwamp_threads\tkwamp_rss_kb\n' \
    >"$work/counts.tsv"
soak_start=$(date +%s)
counts start
event soak-start
say "$kind for $seconds s: switch every $switch_every s, a sink removed every $cycle s for $gone_for s," \
    "the virtual device reloaded every $reload_every s, the server restarted every $restart_every s"

next_default=Headphones
# Switches the default to the next real sink and logs, a second later, what
# kwAmp's output did: a new stream means the engine was rebuilt.
switch_default() {
    local before_index after_index after_sink outcome
    read -r before_index _ < <(kwamp_output)
    pactl set-default-sink "$next_default"
    event switch "$next_default"
    sleep 1
    read -r after_index after_sink < <(kwamp_output)
    if [[ $after_index == - ]]; then
        outcome=no-output
    elif [[ $after_index != "$before_index" ]]; then
        outcome=rebuilt-on-$after_sink
    else
        outcome=kept-on-$after_sink
    fi
    event output-after-switch "$outcome" "$next_default"
    [[ $next_default == Headphones ]] && next_default=Speakers || next_default=Headphones
}

# Removes the sink kwAmp plays into (or else the default real sink), and
# brings it back under the same name after a while.
remove_and_return() {
    local output_sink target
    read -r _ output_sink < <(kwamp_output)
    target=$output_sink
    if [[ $target != Speakers && $target != Headphones ]]; then
        target=$(default_sink)
        [[ $target == Speakers || $target == Headphones ]] || target=Speakers
    fi
    counts before-removal
    stop_levels "$target"
    remove_sink "$target" unload "$output_sink"
    sleep 0.5
    event gone default "$(default_sink)" output "$(kwamp_output)"
    sleep "$gone_for"
    pactl load-module module-null-sink "$(sink_args "$target")" >/dev/null
    wait_until "$target to return" has_source "$target.monitor"
    event load "$target" "$output_sink"
    start_levels "$target"
    sleep 1
    event back default "$(default_sink)" output "$(kwamp_output)"
}

# The virtual device removed and made again from its configuration.
reload_virtual_device() {
    counts before-reload
    remove_sink KWAmpDevice reload-virtual
    "$root/scripts/virtual-device.sh" >/dev/null
    event reload-virtual-done
}

# The server restarted in place; the sinks loaded by hand and the recorders come back.
restart_server() {
    counts before-restart
    local sink
    event restart-server
    "$server_script" restart "$server_dir"
    event server-back
    pactl load-module module-null-sink "$(sink_args Headphones)" >/dev/null
    wait_until "Headphones" has_source Headphones.monitor
    for sink in Speakers Headphones; do
        stop_levels "$sink"
        start_levels "$sink"
    done
    event restart-server-done
}

next_reload=$((SECONDS + reload_every))
next_restart=$((SECONDS + restart_every))
end_at=$((SECONDS + seconds))
crashed=""
# Whole cycles: switches, then a removal; what is left of the time: switches.
while ((SECONDS + switch_every + 1 <= end_at)) && alive "$kwamp_pid"; do
    if ((SECONDS + cycle <= end_at)); then
        cycle_end=$((SECONDS + cycle))
        while ((SECONDS + switch_every + 1 < cycle_end)) && alive "$kwamp_pid"; do
            sleep "$switch_every"
            switch_default
        done
        sleep $((cycle_end - SECONDS > 0 ? cycle_end - SECONDS : 0))
        alive "$kwamp_pid" && remove_and_return
        if ((SECONDS >= next_restart)) && alive "$kwamp_pid"; then
            restart_server
            next_restart=$((next_restart + restart_every))
            next_reload=$((next_reload + reload_every))
        elif ((SECONDS >= next_reload)) && alive "$kwamp_pid"; then
            reload_virtual_device
            next_reload=$((next_reload + reload_every))
        fi
    else
        sleep "$switch_every"
        switch_default
    fi
done
if ! alive "$kwamp_pid"; then
    crashed=yes
    event kwamp-ended
    wait "$kwamp_pid" && kwamp_status=0 || kwamp_status=$?
    kwamp_pid=""
    say "kwamp ended during the soak, status $kwamp_status"
fi
event soak-end
[[ -n $crashed ]] || counts end

for sink in "${!level_pid[@]}"; do stop_levels "$sink"; done
alive "$tone_pid" || say "the tone's player ended during the soak"
end_process "$tone_pid"
tone_pid=""

echo "## Soak, $kind, $seconds s"
echo
if [[ -n $crashed ]]; then
    echo "kwamp ENDED during the soak (status $kwamp_status); last lines of its log:"
    tail -n 15 "$work/kwamp.log"
else
    echo "kwamp alive at the end: yes"
fi
echo
echo "### Counts (sink inputs and source outputs include the tone and the two recorders)"
echo
python3 - "$work/counts.tsv" <<'EOF'
import sys
rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1])]
print("| " + " | ".join(rows[0]) + " |")
print("|" + "---|" * len(rows[0]))
for row in rows[1:]:
    print("| " + " | ".join(row) + " |")
EOF
echo
echo "### Tone and routing"
echo
"${probe[@]}" soak-summary "$work"
echo
echo "kwamp log: $(grep -c 'kwamp: output engine started' "$work/kwamp.log") engine starts," \
    "$(grep -c 'kwamp: failed to adopt output' "$work/kwamp.log") failed adoptions;" \
    "last stats line: $(grep 'kwamp: stats' "$work/kwamp.log" | tail -n 1)"

if [[ -z $crashed ]]; then
    end_process "$kwamp_pid"
    wait "$kwamp_pid" 2>/dev/null && kwamp_status=0 || kwamp_status=$?
    kwamp_pid=""
    leftover=$("${probe[@]}" streams-named kwAmp)
    description=$(pactl list sinks | awk '/^\tName: KWAmpDevice$/ { f = 1 } f && /^\tDescription:/ { sub(/^\tDescription: /, ""); print; exit }')
    devices=$(pactl list short sinks | awk -F'\t' '$2 == "KWAmpDevice"' | wc -l)
    echo
    echo "After SIGTERM: kwamp status $kwamp_status; default sink $(default_sink);" \
        "KWAmpDevice \"$description\" ($devices of that name); kwAmp streams left $leftover;" \
        "modules but the virtual device's $(modules_but_virtual) (before kwamp: $modules_before)"
fi
[[ -z $crashed ]]
