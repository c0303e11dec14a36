# Sourced by the shell tests that run kwAmp on a virtual X display.
#
# Xvfb picks a free display number by itself (-displayfd) only by the
# abstract sockets of its network namespace, and writes no lock file then;
# the tests run each in a namespace of their own (kwamp_own_loopback). So
# beside another test, or on a desktop whose X server is :0, it would take a
# number already in use and unlink that server's socket file. The number is
# picked here instead, under a lock that every test shares: the first that
# neither a lock file nor a socket file claims. Given a number, Xvfb writes
# its lock file, and the next test passes it by.

# The lock on the display numbers, held from the pick until the display's
# server has its lock file (or the display is no longer needed).
lock_display_numbers() {
  exec {display_lock}>>/tmp/.kwamp-test-xvfb.lock
  flock "$display_lock"
}
unlock_display_numbers() { exec {display_lock}>&-; }

# The first display number that neither a lock file nor a socket file claims.
free_display_number() {
  local number
  for ((number = 20; number < 1000; number++)); do
    [[ -e /tmp/.X$number-lock || -e /tmp/.X11-unix/X$number ]] || { echo "$number"; return 0; }
  done
  return 1
}

display_answers() { xwininfo -root -display ":$1" >/dev/null 2>&1; }

# Starts Xvfb with the given arguments, waits until it answers and exports
# DISPLAY; its process ID is in xvfb_pid. Status 1 when it did not start.
# -noreset: by default an X server resets when its last client leaves and
# drops every connection made meanwhile, so a kwAmp started as the previous
# one (or a poll's xwininfo) went could not connect to the display.
start_xvfb() {  # log Xvfb-arguments...
  local log=$1 status=0
  shift
  lock_display_numbers
  xvfb_display=$(free_display_number) || status=1
  if ((status == 0)); then
    Xvfb ":$xvfb_display" -nolisten tcp -noreset "$@" >"$log" 2>&1 &
    xvfb_pid=$!
    wait_for 10 display_answers "$xvfb_display" || status=1
  fi
  unlock_display_numbers
  ((status == 0)) || return 1
  export DISPLAY=":$xvfb_display"
}

# After Xvfb is gone, what it left when it was killed: its lock and socket
# files, while the lock is still its own.
remove_xvfb_leftovers() {
  [[ -n ${xvfb_display:-} ]] || return 0
  local lock=/tmp/.X$xvfb_display-lock owner
  [[ -f $lock ]] || return 0
  owner=$(tr -d ' \n' <"$lock")
  if [[ $owner == "$xvfb_pid" ]] && ! kill -0 "$xvfb_pid" 2>/dev/null; then
    rm -f "$lock" "/tmp/.X11-unix/X$xvfb_display"
  fi
}
