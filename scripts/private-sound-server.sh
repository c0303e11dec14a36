#!/usr/bin/env bash
# A private sound server for tests: PulseAudio, or PipeWire with its pulse
# server and WirePlumber, each with a null sink "Speakers" standing in for the
# speakers, in a temporary runtime directory of its own. Nothing of a user
# session is read or touched, and no hardware is opened.
#
#   private-sound-server.sh start pulseaudio|pipewire [OPTIONS]
#       starts a server and prints the environment to use (eval it);
#       KWAMP_SOUND_DIR names the directory that `stop` takes. OPTIONS:
#       --no-virtual-device      no "KWAmpDevice"
#       --daemon-virtual-device  (PipeWire) the daemon makes "KWAmpDevice"
#                                from packaging/pipewire/pipewire.conf.d, as
#                                an installed package does, not the pulse server
#       --no-pulse-server        (PipeWire) no pipewire-pulse; implies
#                                --daemon-virtual-device
#       --daemon-only            (PipeWire) the daemon alone: no session
#                                manager, no pulse server, no sinks and no
#                                default; it only answers on its socket
#   private-sound-server.sh stop DIR
#       stops every process started for DIR and removes DIR.
#   private-sound-server.sh restart DIR [--pulse-server-only] [--down SECONDS]
#       restarts the server in DIR with the same runtime directory, as a
#       crash and a restart or a package upgrade would: PulseAudio is killed
#       (SIGKILL) and started again; PipeWire is stopped and started again
#       whole, or only its pulse server with --pulse-server-only. It stays
#       down for SECONDS (default 0), then the script waits until the sinks
#       are back ("Speakers" loaded again where it went).
#   private-sound-server.sh run pulseaudio|pipewire [OPTIONS] -- COMMAND...
#       starts a server, runs COMMAND in its environment, stops the server
#       (also when COMMAND fails) and exits with COMMAND's status; COMMAND's
#       TMPDIR is in the server's directory, and its failure shows the end of
#       the servers' logs. Where the
#       server is not installed (scripts/deps.sh installs no second sound
#       server next to a desktop's own) it says so in one line and exits 0
#       without running COMMAND, or fails if KWAMP_REQUIRE_SOUND_SERVER is set.
#
# The virtual device "KWAmpDevice" is created from the files under packaging/,
# unless --no-virtual-device is given: by PulseAudio from its .pa line; by
# PipeWire's pulse server from a drop-in made of that line (as kwAmp 0.1.0
# installed it, and as a desktop set up by hand has it), or with
# --daemon-virtual-device by the PipeWire daemon from the drop-in installed now.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packaging=$(cd "$here/../packaging" && pwd)
startup_timeout=${KWAMP_SOUND_SERVER_TIMEOUT:-15}

die() { echo "private-sound-server: $*" >&2; exit 1; }

# The environment a client of the server in DIR uses.
client_env() {
    local dir=$1
    echo "export KWAMP_SOUND_DIR='$dir'"
    echo "export XDG_RUNTIME_DIR='$dir/runtime'"
    echo "export PULSE_SERVER='unix:$dir/runtime/pulse/native'"
    echo "export PULSE_COOKIE='$dir/config/pulse/cookie'"
    echo "export PIPEWIRE_RUNTIME_DIR='$dir/runtime'"
    # Where the server reads the virtual device's configuration, for kwAmp
    # to load the device again from it should it go missing (the .pa line
    # where the daemon makes it: the pulse server can load that one).
    if [[ -f $dir/virtual-device-config ]]; then
        echo "export KWAMP_VIRTUAL_DEVICE_CONFIG='$(<"$dir/virtual-device-config")'"
    fi
    if [[ -S $dir/runtime/bus ]]; then
        echo "export DBUS_SESSION_BUS_ADDRESS='unix:path=$dir/runtime/bus'"
    fi
}

# Runs a server process in the background with the private environment and
# records its pid, so that `stop` ends exactly the processes started here.
launch() {
    local dir=$1 name=$2
    shift 2
    (
        export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config"
        export XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/bus"
        unset PULSE_SERVER DISPLAY WAYLAND_DISPLAY
        exec "$@" >"$dir/$name.log" 2>&1 </dev/null
    ) &
    echo $! >"$dir/$name.pid"
}

# Waits until PATH exists, or fails after the start-up timeout.
wait_for_path() {
    local path=$1 what=$2 deadline=$((SECONDS + startup_timeout))
    until [[ -e $path ]]; do
        ((SECONDS < deadline)) || die "$what did not start (no $path)"
        sleep 0.1
    done
}

# True where the server in DIR has a pulse server.
has_pulse_server() { [[ $(<"$1/kind") == pulseaudio || ! -f $1/no-pulse-server ]]; }

# The names of the sinks of the server in DIR, one a line: those its pulse
# server lists, or without one the daemon's Audio/Sink nodes. Fails while the
# server does not answer.
sink_names() {
    local dir=$1
    (
        eval "$(client_env "$dir")"
        if has_pulse_server "$dir"; then
            local sinks
            sinks=$(pactl list short sinks 2>/dev/null) || return 1
            awk '{ print $2 }' <<<"$sinks"
        else
            pw-cli info 0 >/dev/null 2>&1 || return 1
            pw-cli ls Node 2>/dev/null | awk -f "$here/pipewire-sinks.awk" | cut -d' ' -f2-
        fi
    )
}

# Waits until the PipeWire daemon in DIR answers on its socket.
wait_for_answer() {
    local dir=$1 deadline=$((SECONDS + startup_timeout))
    until (eval "$(client_env "$dir")"; pw-cli info 0 >/dev/null 2>&1); do
        ((SECONDS < deadline)) || die "the PipeWire in $dir does not answer"
        sleep 0.1
    done
}

# Waits until the server in DIR answers and lists every sink named.
wait_for_sinks() {
    local dir=$1 deadline=$((SECONDS + startup_timeout)) sinks
    shift
    while true; do
        if sinks=$(sink_names "$dir"); then
            local missing=0 name
            for name in "$@"; do
                grep -qxF "$name" <<<"$sinks" || missing=1
            done
            ((missing == 0)) && return 0
        fi
        ((SECONDS < deadline)) || die "the server in $dir did not come up with the sinks: $*"
        sleep 0.1
    done
}

speakers_args="sink_name=Speakers sink_properties=\"device.description='Speakers (private null sink)'\" format=float32le rate=48000 channels=2"
# The same sink made by the daemon, kept when pw-cli ends (object.linger).
speakers_node="{ factory.name=support.null-audio-sink node.name=Speakers node.description=\"Speakers (private null sink)\" media.class=Audio/Sink node.driver=true audio.format=F32LE audio.rate=48000 audio.channels=2 audio.position=[ FL FR ] monitor.channel-volumes=true object.linger=true }"

# The first program a server of KIND (with a pulse server: PULSE yes|no)
# needs that is not installed; empty when all are.
missing_program() {
    local tool tools
    case $1/${2:-yes} in
        pulseaudio/*) tools=(pulseaudio) ;;
        pipewire/yes) tools=(pipewire pipewire-pulse wireplumber dbus-daemon pactl) ;;
        pipewire/no) tools=(pipewire wireplumber dbus-daemon pw-cli pw-metadata) ;;
        *) return 0 ;;
    esac
    for tool in "${tools[@]}"; do
        command -v "$tool" >/dev/null || { echo "$tool"; return 0; }
    done
}

start_pulseaudio() {
    local dir=$1 with_virtual=$2
    {
        echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/runtime/pulse/native"
        if [[ $with_virtual == yes ]]; then
            echo ".include $packaging/pulseaudio/kwamp-virtual-device.pa"
        fi
    } >"$dir/default.pa"
    [[ $with_virtual == yes ]] && echo "$packaging/pulseaudio/kwamp-virtual-device.pa" >"$dir/virtual-device-config"
    mkdir -p "$dir/runtime/pulse"
    chmod 700 "$dir/runtime/pulse"
    launch_pulseaudio "$dir"
}

launch_pulseaudio() {
    local dir=$1
    launch "$dir" pulseaudio pulseaudio -n -F "$dir/default.pa" --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr
}

start_pipewire() {
    local dir=$1 with_virtual=$2
    local pulse_d="$dir/config/pipewire/pipewire-pulse.conf.d" daemon_d="$dir/config/pipewire/pipewire.conf.d"
    mkdir -p "$pulse_d" "$daemon_d" "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
    case $with_virtual in
        daemon)
            cp "$packaging/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf" "$daemon_d/"
            echo "$packaging/pulseaudio/kwamp-virtual-device.pa" >"$dir/virtual-device-config"
            ;;
        yes)
            local line
            line=$(grep -m1 '^load-module module-null-sink ' "$packaging/pulseaudio/kwamp-virtual-device.pa")
            line=${line#load-module }
            printf 'pulse.cmd = [\n    { cmd = "load-module" args = "%s" }\n]\n' "${line//\"/\\\"}" \
                >"$pulse_d/50-kwamp-virtual-device.conf"
            echo "$pulse_d/50-kwamp-virtual-device.conf" >"$dir/virtual-device-config"
            ;;
    esac
    # Null sinks only: the session manager opens no device of the machine.
    cat >"$dir/config/wireplumber/main.lua.d/60-private-null-sinks-only.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
EOF
    echo "bluez_monitor.enabled = false" >"$dir/config/wireplumber/bluetooth.lua.d/60-private-null-sinks-only.lua"

    launch "$dir" dbus-daemon dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/runtime/bus"
    wait_for_path "$dir/runtime/bus" dbus-daemon
    launch_pipewire "$dir"
}

launch_pipewire() {
    local dir=$1
    launch "$dir" pipewire pipewire
    wait_for_path "$dir/runtime/pipewire-0" pipewire
    [[ -f $dir/daemon-only ]] && return 0
    launch "$dir" wireplumber wireplumber
    if has_pulse_server "$dir"; then launch "$dir" pipewire-pulse pipewire-pulse; fi
}

# True while PID runs PROGRAM (a zombie waiting for its reaper does not count,
# nor does a recycled pid that now runs something else).
running() {
    local pid=$1 program=$2 stat comm
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    comm=${stat#*(}
    comm=${comm%%)*}
    [[ ${stat##*) } != Z* && $comm == "${program:0:15}" ]]
}

# Ends the process started as NAME for DIR with SIGNAL (SIGKILL after 5 s).
end_process() {
    local dir=$1 name=$2 signal=$3 pidfile="$1/$2.pid" pid
    [[ -f $pidfile ]] || return 0
    pid=$(<"$pidfile")
    if running "$pid" "$name"; then
        kill "-$signal" "$pid" 2>/dev/null || true
        for _ in $(seq 50); do
            running "$pid" "$name" || break
            sleep 0.1
        done
        if running "$pid" "$name"; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$pidfile"
}

check_server_dir() {
    [[ -d $1 ]] || die "no server directory $1"
    [[ -f $1/.kwamp-private-sound-server ]] || die "$1 was not made by this script"
}

stop_server() {
    local dir=$1 name
    check_server_dir "$dir"
    # The reverse order of the start: clients of the bus and of pipewire first.
    for name in pipewire-pulse wireplumber pipewire pulseaudio dbus-daemon; do
        end_process "$dir" "$name" TERM
    done
    rm -rf "$dir"
}

# The sinks a started server has: the virtual device (when configured) and
# the stand-in speakers, loaded from the command line where missing.
settle_sinks() {
    local dir=$1 sinks=()
    [[ -f $dir/virtual-device-config ]] && sinks+=(KWAmpDevice)
    wait_for_sinks "$dir" "${sinks[@]}"
    if ! sink_names "$dir" | grep -qxF Speakers; then
        (
            eval "$(client_env "$dir")"
            if has_pulse_server "$dir"; then
                pactl load-module module-null-sink "$speakers_args" >/dev/null
            else
                pw-cli create-node adapter "$speakers_node" >/dev/null
            fi
        )
    fi
    wait_for_sinks "$dir" Speakers "${sinks[@]}"
}

# Makes "Speakers" the default output, as a user's choice is stored.
default_to_speakers() {
    local dir=$1
    (
        eval "$(client_env "$dir")"
        if has_pulse_server "$dir"; then
            # PipeWire's pulse server refuses the choice ("Not supported")
            # until the session manager has made its metadata.
            local deadline=$((SECONDS + startup_timeout))
            until pactl set-default-sink Speakers 2>/dev/null && [[ $(pactl get-default-sink) == Speakers ]]; do
                ((SECONDS < deadline)) || die "the server did not make Speakers the default"
                sleep 0.1
            done
        else
            pw-metadata 0 default.configured.audio.sink '{ "name": "Speakers" }' Spa:String:JSON >/dev/null
            # The session manager follows the choice a moment later.
            local deadline=$((SECONDS + startup_timeout))
            until pw-metadata 0 default.audio.sink | grep -q '"name":"Speakers"'; do
                ((SECONDS < deadline)) || die "the session manager did not make Speakers the default"
                sleep 0.1
            done
        fi
    )
}

restart_server() {
    local dir=${1:?restart needs the server directory} scope="" down=0 kind
    shift
    while (($#)); do
        case $1 in
            --pulse-server-only) scope=$1 ;;
            --down) down=${2:?--down needs seconds}; shift ;;
            *) die "unknown option $1" ;;
        esac
        shift
    done
    check_server_dir "$dir"
    [[ ! -f $dir/daemon-only ]] || die "$dir is a PipeWire daemon alone: nothing to wait for after a restart"
    kind=$(<"$dir/kind")
    case $kind/$scope in
        pulseaudio/) end_process "$dir" pulseaudio KILL ;;
        pipewire/--pulse-server-only) has_pulse_server "$dir" || die "$dir has no pulse server"; end_process "$dir" pipewire-pulse TERM ;;
        pipewire/) for name in pipewire-pulse wireplumber pipewire; do end_process "$dir" "$name" TERM; done ;;
        *) die "cannot restart $kind with $scope" ;;
    esac
    sleep "$down"
    case $kind/$scope in
        pulseaudio/) launch_pulseaudio "$dir" ;;
        pipewire/--pulse-server-only) launch "$dir" pipewire-pulse pipewire-pulse ;;
        pipewire/) launch_pipewire "$dir" ;;
    esac
    settle_sinks "$dir"
}

# Where a server's directory goes: memory where the machine has it. The
# session manager writes its state (the defaults, each stream's volume) with
# an fsync on its main loop, which on a busy disk stalls it for seconds, and
# with it every link and default change the tests wait for.
server_base() {
    if [[ -d /dev/shm && -w /dev/shm && $(stat -f -c %T /dev/shm) == tmpfs ]]; then
        echo /dev/shm
    else
        echo "${TMPDIR:-/tmp}"
    fi
}

start_server() {
    local kind=$1 with_virtual=$2 pulse_server=$3 daemon_only=$4 dir missing
    missing=$(missing_program "$kind" "$pulse_server")
    [[ -z $missing ]] || die "$missing is not installed"
    [[ $kind == pipewire || ($with_virtual != daemon && $pulse_server == yes) ]] ||
        die "--daemon-virtual-device and --no-pulse-server are for PipeWire"
    dir=$(mktemp -d "$(server_base)/kwamp-sound.XXXXXX")
    touch "$dir/.kwamp-private-sound-server"
    echo "$kind" >"$dir/kind"
    [[ $pulse_server == yes ]] || touch "$dir/no-pulse-server"
    [[ $daemon_only == no ]] || touch "$dir/daemon-only"
    mkdir -p "$dir/runtime" "$dir/home" "$dir/config" "$dir/state" "$dir/data"
    chmod 700 "$dir/runtime"
    if ! (
        case $kind in
            pulseaudio) start_pulseaudio "$dir" "$with_virtual" ;;
            pipewire) start_pipewire "$dir" "$with_virtual" ;;
            *) die "unknown server '$kind' (pulseaudio or pipewire)" ;;
        esac
        # The stand-in speakers come from the command line rather than from a
        # config file: PipeWire 0.3.65 runs the pulse.cmd of one drop-in only,
        # and that one is the virtual device's.
        if [[ $daemon_only == yes ]]; then
            wait_for_answer "$dir"
        else
            settle_sinks "$dir"
            default_to_speakers "$dir"
        fi
    ); then
        for log in "$dir"/*.log; do [[ -f $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
        stop_server "$dir"
        exit 1
    fi
    client_env "$dir"
}

parse_start_args() {
    kind=${1:-}
    [[ -n $kind ]] || die "which server: pulseaudio or pipewire"
    shift
    with_virtual=yes
    pulse_server=yes
    daemon_only=no
    rest=()
    while (($#)); do
        case $1 in
            --no-virtual-device) with_virtual=no ;;
            --daemon-virtual-device) with_virtual=daemon ;;
            --no-pulse-server) pulse_server=no ;;
            --daemon-only) daemon_only=yes pulse_server=no with_virtual=no ;;
            --) shift; rest=("$@"); break ;;
            *) die "unknown option $1" ;;
        esac
        shift
    done
    if [[ $pulse_server == no && $with_virtual == yes ]]; then with_virtual=daemon; fi
    [[ $daemon_only == no || $kind == pipewire ]] || die "--daemon-only is for PipeWire"
}

main() {
    local command=${1:-}
    (($#)) && shift
    case $command in
        start)
            parse_start_args "$@"
            start_server "$kind" "$with_virtual" "$pulse_server" "$daemon_only"
            ;;
        stop)
            stop_server "${1:?stop needs the server directory}"
            ;;
        restart)
            restart_server "$@"
            ;;
        run)
            parse_start_args "$@"
            ((${#rest[@]})) || die "run needs a command after --"
            local missing
            missing=$(missing_program "$kind" "$pulse_server")
            if [[ -n $missing && -z ${KWAMP_REQUIRE_SOUND_SERVER:-} ]]; then
                echo "private-sound-server: skipped on $kind: $missing is not installed (this machine has another sound server, and scripts/deps.sh installs no second one)"
                exit 0
            fi
            local env status=0
            env=$(start_server "$kind" "$with_virtual" "$pulse_server" "$daemon_only")
            local dir
            dir=$(sed -n "s/^export KWAMP_SOUND_DIR='\(.*\)'$/\1/p" <<<"$env")
            trap 'stop_server "$dir"' EXIT
            # The recordings the tests make stay in memory with the server.
            mkdir "$dir/tmp"
            (eval "$env"; export TMPDIR="$dir/tmp"; "${rest[@]}") || status=$?
            # What the servers said, for the failure's report.
            if ((status != 0)); then
                local log
                for log in "$dir"/*.log; do
                    [[ -s $log ]] || continue
                    echo "--- the end of ${log##*/}"
                    tail -n 30 "$log"
                done
            fi
            exit "$status"
            ;;
        *)
            sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}" >&2
            exit 2
            ;;
    esac
}

main "$@"
