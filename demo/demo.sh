#!/usr/bin/env bash
# The bridge demo: starts the Tav name server, the event manager with the
# demo project and PVSS00tav as manager 5, shows the bridge's identity service
# and its log, and stops everything it started on Ctrl-C.
#
#   demo/demo.sh BUILD_DIR [--once] [--redundant]
#
# --redundant runs the redundant pair instead (demo/redundant.sh).
# With --once (or CI=true) it shows the values once and exits 0.
# Values flow both ways: the DP demoValues1.f changes every second and reaches
# a Tav subscriber through the bridge (service demo/values/f); a plant server
# (tav serve) updates demo/plant/temperature every second and the bridge writes
# it into demoValues2.f; the web console shows it all and sends commands
# (demo/pump2/speed lands in pump2.speed).
# Fixed loopback ports (tests use free ports, so they never clash):
#   name server 15505 (DEMO_DNS_PORT), event manager 14998 (DEMO_EVENT_PORT),
#   web console 18750 (DEMO_CONSOLE_PORT).
set -euo pipefail

build=${1:?usage: demo/demo.sh BUILD_DIR [--once]}
shift
rest=()
for arg in "$@"; do
  [ "$arg" = --redundant ] || rest+=("$arg")
done
if [ ${#rest[@]} -ne $# ]; then
  exec "$(dirname "$0")/redundant.sh" "$build" "${rest[@]}"
fi
once=0
[ "${CI:-}" = "true" ] && once=1
for arg in "$@"; do
  case "$arg" in
    --once) once=1 ;;
    *) echo "demo: unknown argument $arg" >&2; exit 2 ;;
  esac
done

here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build" && pwd)/bin
logs=$here/run
dns_port=${DEMO_DNS_PORT:-15505}
event_port=${DEMO_EVENT_PORT:-14998}
console_port=${DEMO_CONSOLE_PORT:-18750}
mkdir -p "$logs"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap 'echo; echo "demo: stopping"; exit 0' INT TERM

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

for port in "$dns_port" "$event_port" "$console_port"; do
  if port_in_use "$port"; then
    echo "demo: port $port is in use (set DEMO_DNS_PORT / DEMO_EVENT_PORT / DEMO_CONSOLE_PORT)" >&2
    exit 1
  fi
done

echo "== starting tavdns on 127.0.0.1:$dns_port"
"$bin/tavdns" --port "$dns_port" --bind 127.0.0.1 >"$logs/tavdns.log" 2>&1 &
pids+=($!)
echo "== starting oa-event with demo/demo.proj on 127.0.0.1:$event_port"
"$bin/oa-event" --project "$here/demo.proj" --port "$event_port" >"$logs/oa-event.log" 2>&1 &
pids+=($!)
wait_for "$logs/oa-event.log" "listening on" 10

echo "== starting PVSS00tav -num 5 -tav_config demo/tav.cfg"
"$bin/PVSS00tav" -num 5 -event "127.0.0.1:$event_port" -tav_dns_node "127.0.0.1:$dns_port" \
  -tav_config "$here/tav.cfg" >"$logs/PVSS00tav.log" 2>&1 &
pids+=($!)
wait_for "$logs/PVSS00tav.log" "*** Using TAV Config DP: qoTavDefaultConfig" 10

export TAV_DNS_NODE=127.0.0.1 TAV_DNS_PORT=$dns_port
tav() { "$bin/tav" "$@"; }
oa() { "$bin/oa" --event "127.0.0.1:$event_port" "$@"; }

identity=PVSSSys1Man5:TAVHandler
deadline=$((SECONDS + 10))
until tav get "$identity" --timeout 1 >/dev/null 2>&1; do
  if [ $SECONDS -ge $deadline ]; then echo "demo: $identity not served" >&2; exit 1; fi
  sleep 0.2
done

# On loopback only; the demo lets the page send commands.
echo "== starting tav-console at http://127.0.0.1:$console_port/"
"$bin/tav-console" --port "$console_port" --allow-commands >"$logs/tav-console.log" 2>&1 &
pids+=($!)
wait_for "$logs/tav-console.log" "listening on" 10

# A plant on the Tav side: its temperature changes every second.
rm -f "$logs/plant.fifo"
mkfifo "$logs/plant.fifo"
"$bin/tav" serve --server demo-plant --service demo/plant/temperature F:1 '[20.0]' \
  <"$logs/plant.fifo" >"$logs/plant.log" 2>&1 &
pids+=($!)
(
  tick=0
  while sleep 1; do
    tick=$((tick + 1))
    echo "demo/plant/temperature [$((20 + tick % 10)).5]"
  done
) >"$logs/plant.fifo" &
pids+=($!)
# A DP on the platform side that changes every second.
(
  tick=0
  while sleep 1; do
    tick=$((tick + 1))
    "$bin/oa" --event "127.0.0.1:$event_port" set demoValues1.f "$tick.25" || true
  done
) &
pids+=($!)
# A Tav subscriber of what the bridge publishes from that DP.
"$bin/tav" watch demo/values/f >"$logs/subscriber.log" 2>&1 &
pids+=($!)
sleep 2.5

flow() {
  echo "== DP -> Tav: demoValues1.f changes every second; a subscriber of demo/values/f got:"
  tail -n 3 "$logs/subscriber.log"
  echo "== Tav -> DP: demo/plant/temperature from the plant server, written into demoValues2.f:"
  tav get demo/plant/temperature --timeout 2 || true
  oa get demoValues2.f
  echo "== commands from the console's page land in DPs: demo/pump2/speed -> pump2.speed"
  oa get pump2.speed
}

show() {
  echo "== the web console: http://127.0.0.1:$console_port/ (sending commands allowed, loopback only)"
  echo "== Tav names (tav list)"
  tav list
  echo "== the bridge's identity service (tav get $identity)"
  tav get "$identity"
  echo "== a command whose format has a text in the middle: tav send demo/pump1/cmd -> pump1"
  tav list demo/pump1/cmd
  tav send demo/pump1/cmd --values '[1, 3.5, "running", 0.5, 10]'
  for _ in 1 2 3 4 5 6 7 8 9 10; do  # written in the bridge's next periodic step
    oa get pump1.label | grep -q running && break
    sleep 0.2
  done
  oa get pump1
  echo "== the bridge's state in its configuration DP (oa get)"
  oa get qoTavDefaultConfig.ApiInfo.manState qoTavDefaultConfig.ApiInfo.manNum \
    qoTavDefaultConfig.ApiInfo.lastUpdate PVSS00tav_5.heart_beat
  flow
  echo "== the bridge's log ($logs/PVSS00tav.log)"
  cat "$logs/PVSS00tav.log"
}

show
if [ "$once" = 1 ]; then
  exit 0
fi
echo
echo "== running; console at http://127.0.0.1:$console_port/; alive time every 10 s, heartbeat every 15 s. Ctrl-C stops everything."
lines=$(wc -l <"$logs/PVSS00tav.log")
while true; do
  sleep 5 &
  wait $! || true  # the traps run at once, not after the sleep
  oa get qoTavDefaultConfig.ApiInfo.lastUpdate PVSS00tav_5.heart_beat
  flow
  tail -n +"$((lines + 1))" "$logs/PVSS00tav.log"
  lines=$(wc -l <"$logs/PVSS00tav.log")
  if ! kill -0 "${pids[2]}" 2>/dev/null; then
    echo "demo: PVSS00tav ended" >&2
    exit 1
  fi
done
