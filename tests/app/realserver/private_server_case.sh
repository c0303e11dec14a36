# Sourced by the real-server tests, which run on the private server of
# scripts/private-sound-server.sh (KWAMP_SOUND_DIR); it decides whether they
# run: `needs_private_server` exits 77 (skipped) when none answers on the
# pulse protocol, unless KWAMP_REQUIRE_SOUND_SERVER is set (then it fails);
# `needs_private_server KIND`, for the tests that start servers of their own
# beside it, asks for one of that kind, pulse server or not, and skips under
# another. `retaken_db` measures a level on it the way a loaded machine
# allows, and `within_db` checks one.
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

# Whether `measured` (a number, else never) is within `tolerance` dB of `expected`.
within_db() {  # measured expected tolerance
  [[ $1 =~ ^-?[0-9.]+$ ]] || return 1
  awk -v g="$1" -v e="$2" -v t="$3" 'BEGIN { d = g - e; exit !(d <= t && d >= -t) }'
}

# A level in dB from up to `takes` takes of COMMAND (which prints one), until
# one is within `tolerance` dB of `expected`: a take that a stall of the
# server cut short or left silent (a loaded machine) is taken again and
# shown; a wrong level misses every take. Prints the last take.
retaken_db() {  # expected tolerance takes what command...
  local expected=$1 tolerance=$2 takes=$3 what=$4 db take
  shift 4
  for (( take = 0; take < takes; take++ )); do
    db=$("$@")
    within_db "$db" "$expected" "$tolerance" && break
    echo "[figure] $what: a take at $db dB, taken again" >&2
  done
  echo "$db"
}
