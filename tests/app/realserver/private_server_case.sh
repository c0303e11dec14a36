# Sourced by the real-server tests that start servers of their own beside the
# private one of scripts/private-sound-server.sh (KWAMP_SOUND_DIR), which
# decides whether they run: `needs_private_server KIND` exits 77 (skipped)
# under a server of another kind, and when none runs unless
# KWAMP_REQUIRE_SOUND_SERVER is set (then it fails).
# shellcheck shell=bash
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts" && pwd)

needs_private_server() {  # kind
  if [[ -z ${KWAMP_SOUND_DIR:-} ]]; then
    echo "no private sound server (run under scripts/private-sound-server.sh)"
    [[ -n ${KWAMP_REQUIRE_SOUND_SERVER:-} ]] && exit 1
    exit 77
  fi
  if [[ $(<"$KWAMP_SOUND_DIR/kind") != "$1" ]]; then
    echo "a case for $1: skipped on $(<"$KWAMP_SOUND_DIR/kind")"
    exit 77
  fi
}

# shellcheck source=../../support/wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../support/wait_for.sh"
