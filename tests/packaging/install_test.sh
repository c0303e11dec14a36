#!/usr/bin/env bash
# `cmake --install` under DESTDIR, at the default prefix and at /usr: every
# file lands in its place (GNUInstallDirs under the prefix; the virtual
# device's configuration where the sound servers read it, whatever the
# prefix), the user unit runs the installed binary, and the uninstall target
# removes all of it again.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WITH_BINARY(0|1)
set -euo pipefail
build=$1
source=$2
with_binary=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
id=io.github.kwamp.KwAmp

for prefix in /usr/local /usr; do
  dest="$work/root$prefix"
  DESTDIR=$dest cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install at $prefix"; continue; }
  expected=(
    "$prefix/share/applications/$id.desktop|$source/packaging/$id.desktop"
    "$prefix/share/icons/hicolor/scalable/apps/$id.svg|$source/packaging/kwamp.svg"
    "$prefix/share/metainfo/$id.metainfo.xml|"
    "$prefix/lib/systemd/user/kwamp.service|"
    "$prefix/share/doc/kwamp/copyright|$source/packaging/copyright"
    "$prefix/share/doc/kwamp/changelog.gz|"
    "/etc/pulse/default.pa.d/kwamp-virtual-device.pa|$source/packaging/pulseaudio/kwamp-virtual-device.pa"
    "/etc/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf|$source/packaging/pipewire/pipewire.conf.d/50-kwamp-virtual-device.conf"
  )
  ((with_binary)) && expected+=("$prefix/bin/kwamp|")
  for row in "${expected[@]}"; do
    path=${row%%|*} original=${row#*|}
    if [[ ! -f $dest$path ]]; then
      fail "$prefix: $path is missing"
    elif [[ -n $original ]] && ! cmp -s "$dest$path" "$original"; then
      fail "$prefix: $path differs from $original"
    fi
  done
  # Nothing else: every file installed is one of those above.
  installed=$(cd "$dest" && find . -type f | sed 's/^\.//' | sort)
  listed=$(printf '%s\n' "${expected[@]}" | cut -d'|' -f1 | sort)
  [[ $installed == "$listed" ]] || fail "$prefix: installed files differ: $(diff <(echo "$listed") <(echo "$installed") | grep '^[<>]' | tr '\n' ' ')"
  unit="$dest$prefix/lib/systemd/user/kwamp.service"
  grep -qx "ExecStart=$prefix/bin/kwamp" "$unit" || fail "$prefix: the unit does not start $prefix/bin/kwamp"
  grep -qx "ExecStopPost=$prefix/bin/kwamp --restore-default" "$unit" || fail "$prefix: the unit does not restore the default"
  grep -q "<release version=\"$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")\"" \
    "$dest$prefix/share/metainfo/$id.metainfo.xml" || fail "$prefix: the metainfo lacks the project's version"

  DESTDIR=$dest cmake --build "$build" --target uninstall >"$work/uninstall.log" || { cat "$work/uninstall.log"; fail "uninstall at $prefix"; }
  left=$(cd "$dest" && find . -type f)
  [[ -z $left ]] || fail "$prefix: the uninstall left $left"
  echo "$prefix: ${#expected[@]} files installed and removed"
done

echo "$failures failure(s)"
[[ $failures == 0 ]]
