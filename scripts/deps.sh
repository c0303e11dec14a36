#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running kwAmp need.
# Does nothing when all are installed. As root it installs what is missing;
# otherwise it prints the one command that would, and fails.
set -euo pipefail

# The project's one list of packages: add new needs here.
build_packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  qt6-base-dev qt6-svg-dev libpulse-dev libpipewire-0.3-dev libsamplerate0-dev libsoxr-dev libspeexdsp-dev
)
test_and_run_packages=(
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber
  xvfb trayer xdotool x11-utils imagemagick sox dbus-x11
)

missing=()
for package in "${build_packages[@]}" "${test_and_run_packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" != "install ok installed" ]]; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if ((EUID != 0)); then
  echo "sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
