#!/usr/bin/env bash
# A private sound server for tests: PulseAudio, or PipeWire with its pulse
# server and WirePlumber, each with a null sink "Speakers" standing in for the
# speakers, in a temporary runtime directory of its own. Nothing of a user
# session is read or touched, and no hardware is opened.
#
#   private-sound-server.sh start pulseaudio|pipewire [--no-virtual-device]
#       starts a server and prints the environment to use (eval it);
#       KWAMP_SOUND_DIR names the directory that `stop` takes.
#   private-sound-server.sh stop DIR
#       stops every process started for DIR and removes DIR.
#   private-sound-server.sh restart DIR [--pulse-server-only] [--down SECONDS]
#       restarts the server in DIR with the same runtime directory, as a
#       crash and a restart or a package upgrade would: PulseAudio is killed
#       (SIGKILL) and started again; PipeWire is stopped and started again
#       whole, or only its pulse server with --pulse-server-only. It stays
#       down for SECONDS (default 0), then the script waits until the sinks
#       are back ("Speakers" loaded again where it went).
#   private-sound-server.sh run pulseaudio|pipewire [--no-virtual-device] -- COMMAND...
#       starts a server, runs COMMAND in its environment, stops the server
#       (also when COMMAND fails) and exits with COMMAND's status. Where the
#       server is not installed (scripts/deps.sh installs no second sound
#       server next to a desktop's own) it says so in one line and exits 0
#       without running COMMAND, or fails if KWAMP_REQUIRE_SOUND_SERVER is set.
#
# The virtual device "KWAmpDevice" is created from the files under packaging/,
# as an installed system would create it, unless --no-virtual-device is given.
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
    # to load the device again from it should it go missing.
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

# Waits until the pulse server in DIR answers and lists every sink named.
wait_for_sinks() {
    local dir=$1 deadline=$((SECONDS + startup_timeout)) sinks
    shift
    while true; do
        if sinks=$(eval "$(client_env "$dir")"; pactl list short sinks 2>/dev/null); then
            local missing=0 name
            for name in "$@"; do
                awk -v n="$name" '$2 == n { found = 1 } END { exit !found }' <<<"$sinks" || missing=1
            done
            ((missing == 0)) && return 0
        fi
        ((SECONDS < deadline)) || die "the pulse server in $dir did not come up with the sinks: $*"
        sleep 0.1
    done
}

speakers_args="sink_name=Speakers sink_properties=\"device.description='Speakers (private null sink)'\" format=float32le rate=48000 channels=2"

# The first program a server of KIND needs that is not installed; empty when
# all are.
missing_program() {
    local tool tools
    case $1 in
        pulseaudio) tools=(pulseaudio) ;;
        pipewire) tools=(pipewire pipewire-pulse wireplumber dbus-daemon) ;;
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
    local pulse_d="$dir/config/pipewire/pipewire-pulse.conf.d"
    mkdir -p "$pulse_d" "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
    if [[ $with_virtual == yes ]]; then
        cp "$packaging/pipewire/pipewire-pulse.conf.d/50-kwamp-virtual-device.conf" "$pulse_d/"
        echo "$pulse_d/50-kwamp-virtual-device.conf" >"$dir/virtual-device-config"
    fi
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
    launch "$dir" wireplumber wireplumber
    launch "$dir" pipewire-pulse pipewire-pulse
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
    (
        eval "$(client_env "$dir")"
        if ! pactl list short sinks | awk '$2 == "Speakers" { found = 1 } END { exit !found }'; then
            pactl load-module module-null-sink "$speakers_args" >/dev/null
        fi
    )
    wait_for_sinks "$dir" Speakers "${sinks[@]}"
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
    kind=$(<"$dir/kind")
    case $kind/$scope in
        pulseaudio/) end_process "$dir" pulseaudio KILL ;;
        pipewire/--pulse-server-only) end_process "$dir" pipewire-pulse TERM ;;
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

start_server() {
    local kind=$1 with_virtual=$2 dir missing
    missing=$(missing_program "$kind")
    [[ -z $missing ]] || die "$missing is not installed"
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kwamp-sound.XXXXXX")
    touch "$dir/.kwamp-private-sound-server"
    echo "$kind" >"$dir/kind"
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
        settle_sinks "$dir"
        eval "$(client_env "$dir")"
        pactl set-default-sink Speakers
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
    rest=()
    while (($#)); do
        case $1 in
            --no-virtual-device) with_virtual=no ;;
            --) shift; rest=("$@"); break ;;
            *) die "unknown option $1" ;;
        esac
        shift
    done
}

main() {
    local command=${1:-}
    (($#)) && shift
    case $command in
        start)
            parse_start_args "$@"
            start_server "$kind" "$with_virtual"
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
            missing=$(missing_program "$kind")
            if [[ -n $missing && -z ${KWAMP_REQUIRE_SOUND_SERVER:-} ]]; then
                echo "private-sound-server: skipped on $kind: $missing is not installed (this machine has another sound server, and scripts/deps.sh installs no second one)"
                exit 0
            fi
            local env status=0
            env=$(start_server "$kind" "$with_virtual")
            local dir
            dir=$(sed -n "s/^export KWAMP_SOUND_DIR='\(.*\)'$/\1/p" <<<"$env")
            trap 'stop_server "$dir"' EXIT
            (eval "$env"; "${rest[@]}") || status=$?
            exit "$status"
            ;;
        *)
            sed -n '2,27s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
            exit 2
            ;;
    esac
}

main "$@"
