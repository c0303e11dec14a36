#!/usr/bin/env bash
# scripts/deps.sh on three machines, told apart by a stand-in dpkg-query on
# PATH that reports a chosen set of packages as installed: a GNOME desktop
# with PipeWire, a PulseAudio desktop and a bare machine. Checks which
# packages each purpose would install, and that apt may never remove one.
# Then the private sound server of the real-server tests, on a machine that
# lacks PulseAudio's server: it skips in one line, or fails where required.
# Usage: deps_test.sh SCRIPTS_DIR
set -euo pipefail
deps=$1/deps.sh
private_server=$1/private-sound-server.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat >"$work/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# dpkg-query -W -f='${Status}' PACKAGE, answered from $STUB_INSTALLED.
package=${!#}
if grep -qx -- "$package" <<<"${STUB_INSTALLED// /$'\n'}"; then
  printf 'install ok installed'
  exit 0
fi
echo "dpkg-query: no packages found matching $package" >&2
exit 1
STUB
chmod +x "$work/dpkg-query"

# The command `deps.sh PURPOSE --print` would run; empty when none.
command_for() {  # installed-packages purpose
  STUB_INSTALLED=$1 PATH="$work:$PATH" "$deps" "$2" --print || echo "deps.sh $2 failed"
}
# The packages that command installs, one a line, sorted.
packages_of() {  # command
  [[ -n $1 ]] && tr ' ' '\n' <<<"${1#apt-get install -y --no-install-recommends --no-remove }" | sort
  return 0
}
has() { grep -qx -- "$2" <<<"$1"; }

gnome_pipewire="gnome-core pipewire pipewire-audio pipewire-pulse wireplumber pipewire-alsa"
pulseaudio_desktop="pulseaudio pulseaudio-utils xfce4"
bare=""

# Each row: machine, purpose, packages that must come, packages that must not.
while IFS='|' read -r name installed purpose come stay_away; do
  [[ -n $name ]] || continue
  command=$(command_for "${!installed}" "$purpose")
  [[ -z $command || $command == "apt-get install -y --no-install-recommends --no-remove "* ]] ||
    fail "$name, $purpose: not an apt command that keeps every package: $command"
  list=$(packages_of "$command")
  for p in $come; do has "$list" "$p" || fail "$name, $purpose: $p is not installed"; done
  for p in $stay_away; do ! has "$list" "$p" || fail "$name, $purpose: $p would be installed"; done
  echo "$name, $purpose: $(wc -l <<<"$list") packages"
done <<'ROWS'
GNOME with PipeWire|gnome_pipewire|run|cmake qt6-base-dev libpipewire-0.3-dev libzita-resampler-dev pulseaudio-utils|pulseaudio pipewire pipewire-pulse wireplumber googletest xvfb stress-ng
GNOME with PipeWire|gnome_pipewire|test|googletest xvfb stress-ng appstream|pulseaudio pipewire-pulse
PulseAudio desktop|pulseaudio_desktop|run|cmake libpulse-dev|pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber clang
PulseAudio desktop|pulseaudio_desktop|test|clang libbenchmark-dev|pipewire pipewire-pulse wireplumber
bare machine|bare|build|cmake qt6-base-dev libpipewire-0.3-dev libzita-resampler-dev|pulseaudio pulseaudio-utils pipewire googletest
bare machine|bare|run|pulseaudio pipewire pipewire-pulse wireplumber pulseaudio-utils|googletest clang xvfb
bare machine|bare|test|pulseaudio pipewire pipewire-pulse wireplumber googletest clang xvfb stress-ng lintian|
ROWS

# Everything installed: nothing to do, and no command.
all=$(sed -n "/^package_list='/,/^'/p" "$deps" | sed '1d;$d' | awk '{ $1 = ""; print }' | tr '\n' ' ')
out=$(STUB_INSTALLED="$all" PATH="$work:$PATH" "$deps" test --print) || fail "deps.sh test failed with all installed"
[[ -z $out ]] || fail "with everything installed it would still run: $out"

# A purpose it does not know is refused.
if PATH="$work:$PATH" "$deps" everything --print >/dev/null 2>&1; then fail "an unknown purpose was accepted"; fi

# A PATH with the shell's tools but no sound server at all.
mkdir "$work/bin"
for tool in bash dirname sed; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
# On a machine that does not require a server, whatever the one running this test requires.
out=$(env -u KWAMP_REQUIRE_SOUND_SERVER PATH="$work/bin" "$private_server" run pulseaudio -- touch "$work/ran" 2>&1) && status=0 || status=$?
[[ $status == 0 && $out == "private-sound-server: skipped on pulseaudio: pulseaudio is not installed"* ]] ||
  fail "without pulseaudio: status $status, said '$out'"
[[ ! -e $work/ran ]] || fail "the command ran without a server"
[[ $(wc -l <<<"$out") == 1 ]] || fail "the skip took more than one line: $out"
if KWAMP_REQUIRE_SOUND_SERVER=1 PATH="$work/bin" "$private_server" run pipewire -- true >/dev/null 2>&1; then
  fail "a required server that is not installed did not fail"
fi

echo "$failures failure(s)"
[[ $failures == 0 ]]
