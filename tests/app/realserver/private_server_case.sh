# Sourced by the real-server tests, which run on the private server of
# scripts/private-sound-server.sh (KWAMP_SOUND_DIR); it decides whether they
# run: `needs_private_server` exits 77 (skipped) when none answers on the
# pulse protocol, unless KWAMP_REQUIRE_SOUND_SERVER is set (then it fails);
# `needs_private_server KIND`, for the tests that start servers of their own
# beside it, asks for one of that kind, pulse server or not, and skips under
# another.
# shellcheck shell=bash
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts" && pwd)

needs_private_server() {  # [kind]
  if [[ -z ${KWAMP_SOUND_DIR:-} ]] || { [[ -z ${1:-} ]] && ! pactl info >/dev/null 2>&1; }; then
    echo "no private sound server (run under scripts/private-sound-server.sh)"
    [[ -n ${KWAMP_REQUIRE_SOUND_SERVER:-} ]] && exit 1
    exit 77
  fi
  if [[ -n ${1:-} && $(<"$KWAMP_SOUND_DIR/kind") != "$1" ]]; then
    echo "a case for $1: skipped on $(<"$KWAMP_SOUND_DIR/kind")"
    exit 77
  fi
}

# shellcheck source=../../support/wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/wait_for.sh"
