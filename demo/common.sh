# What both demo scripts share: starting and stopping their processes,
# waiting for a log line, pausing so that Ctrl-C ends the pause at once.
# Sourced, not run.

pids=()
nap_pid=
# Stops what was started, the last first: the bridges end (and say so in
# their logs) while their event managers still run. A loop's own children
# (its sleep, its oa) go with it. The programs run in sessions of their own
# (setsid), so that Ctrl-C reaches this script only and the order holds.
stop_all() {
  local i pid
  [ -n "$nap_pid" ] && kill "$nap_pid" 2>/dev/null
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    pkill -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    { wait "$pid"; } 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'echo; echo "demo: stopping"; exit 0' INT TERM

# nap SECONDS: sleeps in the background, so that the traps run at once, and
# leaves no sleep behind when they do.
nap() {
  sleep "$1" &
  nap_pid=$!
  wait "$nap_pid" || true
  nap_pid=
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_for FILE TEXT SECONDS
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      echo "demo: no \"$2\" in $1 after $3 s:" >&2
      cat "$1" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
}
