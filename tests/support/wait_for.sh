# Sourced by the shell tests.
# Polls `condition` every 0.1 s for at most `seconds`; its status is whether
# the condition came true in time.
wait_for() {  # seconds condition...
  local tries=$(($1 * 10)) i
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
