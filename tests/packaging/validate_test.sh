#!/usr/bin/env bash
# The desktop's own validators on what kwAmp installs: the desktop entry,
# the AppStream metainfo (offline) and the systemd user unit, the last with
# the binary of this build in place of the installed one (the validator
# checks that it exists). Any complaint fails, also one the validator only
# warns about.
# Usage: validate_test.sh SOURCE_DIR BUILD_DIR KWAMP_BINARY
set -euo pipefail
source=$1
build=$2
binary=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # what command...
  local what=$1 out status=0
  shift
  out=$("$@" 2>&1) || status=$?
  if [[ $status != 0 || ( -n $out && $what != appstream ) ]]; then
    echo "FAIL: $what (status $status):"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}
id=io.github.kwamp.KwAmp
check desktop-file-validate desktop-file-validate "$source/packaging/$id.desktop"
check appstream appstreamcli validate --no-net "$build/packaging/$id.metainfo.xml"
sed "s|@KWAMP_INSTALLED_BINARY@|$binary|" "$source/packaging/kwamp.service.in" >"$work/kwamp.service"
mkdir -m 700 "$work/runtime"
check systemd-analyze env XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify "$work/kwamp.service"
echo "$failures failure(s)"
[[ $failures == 0 ]]
