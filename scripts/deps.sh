#!/usr/bin/env bash
# Installs the Debian packages kwAmp needs for one purpose:
#
#   deps.sh build   building kwAmp and its package
#   deps.sh run     building and running it (what scripts/run.sh needs)
#   deps.sh test    all of that and the test and benchmark tools (scripts/test.sh)
#   deps.sh PURPOSE --print   only print the install command, if one is needed
#
# Does nothing when all are installed. As root it installs what is missing;
# otherwise it prints the one command that would, and fails.
#
# A machine keeps its sound server: apt never removes a package here
# (--no-remove makes it fail instead), and no second server is installed next
# to the one the machine has. Where PipeWire's pulse server is installed
# (pipewire-pulse, or pipewire-audio as GNOME has it), PulseAudio's server is
# not, and the PulseAudio real-server tests skip; where PulseAudio's is, the
# PipeWire session is not, and the PipeWire ones skip. A machine with neither
# (a server, a container, CI) gets both, for the private servers of the tests
# and of scripts/run.sh.
set -euo pipefail

# The project's one list of packages, each with the purpose that needs it:
# add new needs here. "server-pulseaudio" and "server-pipewire" are the two
# sound servers, installed for running and testing as said above.
package_list='
build     build-essential cmake ninja-build pkg-config file
build     qt6-base-dev qt6-svg-dev libpulse-dev libpipewire-0.3-dev
build     libzita-resampler-dev
run       pulseaudio-utils dbus
server-pulseaudio  pulseaudio
server-pipewire    pipewire pipewire-pulse wireplumber
test      googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
test      libsamplerate0-dev libsoxr-dev libspeexdsp-dev stress-ng
test      xvfb trayer xdotool x11-utils imagemagick sox dbus-x11 dbus-daemon
test      lintian desktop-file-utils appstream systemd
'

usage() { sed -n '2,8s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2; exit 2; }

purpose=${1:-}
print_only=no
case ${2:-} in
  "") ;;
  --print) print_only=yes ;;
  *) usage ;;
esac
case $purpose in
  build) wanted=(build) ;;
  run) wanted=(build run server) ;;
  test) wanted=(build run server test) ;;
  *) usage ;;
esac

installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == "install ok installed" ]]; }

# The sound server this machine already has decides which servers may come.
servers=(server-pulseaudio server-pipewire)
if installed pipewire-audio || installed pipewire-pulse; then
  servers=(server-pipewire)
elif installed pulseaudio; then
  servers=(server-pulseaudio)
fi

missing=()
while read -r tag packages; do
  [[ -n $tag ]] || continue
  take=no
  for want in "${wanted[@]}"; do
    if [[ $want == server ]]; then
      for server in "${servers[@]}"; do [[ $tag == "$server" ]] && take=yes; done
    elif [[ $tag == "$want" ]]; then
      take=yes
    fi
  done
  [[ $take == yes ]] || continue
  for package in $packages; do
    installed "$package" || missing+=("$package")
  done
done <<<"$package_list"

((${#missing[@]} == 0)) && exit 0

command=(apt-get install -y --no-install-recommends --no-remove "${missing[@]}")
if [[ $print_only == yes ]]; then
  echo "${command[*]}"
  exit 0
fi
if ((EUID != 0)); then
  echo "sudo ${command[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
"${command[@]}"
