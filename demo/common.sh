# What the demo scripts share: their command line, where the programs, the
# logs and the fixed ports are, starting and stopping their processes,
# waiting for a log line, pausing so that Ctrl-C ends the pause at once.
# Sourced, not run, after the script has set build and here.

# The programs of the build, the sample plant, the logs beside the scripts,
# the ports every demo shares (DEMO_DNS_PORT, DEMO_CONSOLE_PORT move them).
bin=$(cd "$build" && pwd)/bin
examples=$(cd "$here/../winccoaApis/examples" && pwd)
logs=$here/run
dns_port=${DEMO_DNS_PORT:-15505}
console_port=${DEMO_CONSOLE_PORT:-18750}
mkdir -p "$logs"

# read_once ARGS...: once=1 with --once or on CI; any other argument ends
# the script.
read_once() {
  local arg
  once=0
  [ "${CI:-}" = "true" ] && once=1
  for arg in "$@"; do
    case "$arg" in
      --once) once=1 ;;
      *) echo "demo: unknown argument $arg" >&2; exit 2 ;;
    esac
  done
}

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

# require_free_ports SETTINGS PORT...: ends the script when a port is taken,
# naming the settings that move them.
require_free_ports() {
  local settings=$1 port
  shift
  for port in "$@"; do
    if port_in_use "$port"; then
      echo "demo: port $port is in use (set $settings)" >&2
      exit 1
    fi
  done
}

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

# start_plant_event_manager: oa-event with the sample plant on event_port.
start_plant_event_manager() {
  echo "== starting oa-event with winccoaApis/examples/plant.proj on 127.0.0.1:$event_port"
  setsid "$bin/oa-event" --project "$examples/plant.proj" --port "$event_port" >"$logs/oa-event.log" 2>&1 &
  pids+=($!)
}
