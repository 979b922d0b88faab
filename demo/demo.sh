#!/usr/bin/env bash
# The bridge demo: starts the Tav name server, the event manager with the
# sample plant (winccoaApis/examples/plant.proj) and PVSS00tav as manager 5
# on the sample configuration (winccoaApis/examples/plant.cfg, an entry of
# every kind), shows the bridge's identity service, the values of every entry
# and its log, and stops everything it started on Ctrl-C.
#
#   demo/demo.sh BUILD_DIR [--once] [--redundant | --secure]
#
# --redundant runs the redundant pair instead (demo/redundant.sh), --secure
# the bridge over TLS with an access file (demo/secure.sh).
# With --once (or CI=true) it shows the values once and exits 0.
# Values flow both ways: pump1.speed changes every second and reaches a Tav
# subscriber through the bridge (server service plant/pump1); a plant server
# (tav serve) updates plant/tank1/temperature every second and the bridge
# writes it into tank1.temperature (client service); each change of
# valve1.open reaches the plant server as the command plant/valve1/open
# (client command); mixer.request calls the plant server's RPC
# plant/mixer/recipe, whose answer lands in mixer.answer (client RPC); the
# bridge answers the RPC plant/tank1/level from tank1.level (server RPC); the
# web console shows it all and sends commands (plant/pump2/cmd lands in
# pump2's elements: server command).
# Fixed loopback ports (tests use free ports, so they never clash):
#   name server 15505 (DEMO_DNS_PORT), event manager 14998 (DEMO_EVENT_PORT),
#   web console 18750 (DEMO_CONSOLE_PORT).
set -euo pipefail

build=${1:?usage: demo/demo.sh BUILD_DIR [--once]}
shift
rest=()
for arg in "$@"; do
  [ "$arg" = --redundant ] || [ "$arg" = --secure ] || rest+=("$arg")
done
case " $* " in
  *" --redundant "*) exec "$(dirname "$0")/redundant.sh" "$build" "${rest[@]}" ;;
  *" --secure "*) exec "$(dirname "$0")/secure.sh" "$build" "${rest[@]}" ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=demo/common.sh
source "$here/common.sh"
read_once "$@"
event_port=${DEMO_EVENT_PORT:-14998}

require_free_ports "DEMO_DNS_PORT / DEMO_EVENT_PORT / DEMO_CONSOLE_PORT" \
  "$dns_port" "$event_port" "$console_port"

echo "== starting tavdns on 127.0.0.1:$dns_port"
setsid "$bin/tavdns" --port "$dns_port" --bind 127.0.0.1 >"$logs/tavdns.log" 2>&1 &
pids+=($!)
start_plant_event_manager
wait_for "$logs/oa-event.log" "listening on" 10

echo "== starting PVSS00tav -num 5 -tav_config winccoaApis/examples/plant.cfg"
setsid "$bin/PVSS00tav" -num 5 -event "127.0.0.1:$event_port" -tav_dns_node "127.0.0.1:$dns_port" \
  -tav_config "$examples/plant.cfg" >"$logs/PVSS00tav.log" 2>&1 &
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
setsid "$bin/tav-console" --port "$console_port" --allow-commands >"$logs/tav-console.log" 2>&1 &
pids+=($!)
wait_for "$logs/tav-console.log" "listening on" 10

# A plant on the Tav side: its tank temperature changes every second; it
# takes the valve command and answers the mixer's recipe RPC (with the
# request's own data).
rm -f "$logs/plant.fifo"
mkfifo "$logs/plant.fifo"
setsid "$bin/tav" serve --server demo-plant --service plant/tank1/temperature F:1 '[20.0]' \
  --command plant/valve1/open I:1 --rpc plant/mixer/recipe I:1 I:1 \
  <"$logs/plant.fifo" >"$logs/plant.log" 2>&1 &
pids+=($!)
(
  tick=0
  while sleep 1; do
    tick=$((tick + 1))
    echo "plant/tank1/temperature [$((20 + tick % 10)).5]"
  done
) >"$logs/plant.fifo" &
pids+=($!)
wait_for "$logs/plant.log" "ready" 10
# DPs on the platform side that change every second: the pump's speed, the
# valve (a command to the plant each time) and the recipe asked of the mixer.
(
  tick=0
  while sleep 1; do
    tick=$((tick + 1))
    oa set pump1.speed "$tick.25" || true
    oa set valve1.open $((tick % 2)) || true
    oa set mixer.request $((100 + tick % 10)) || true
  done
) >/dev/null &
pids+=($!)
# The plant's answer to plant/tank1/level: each request written into
# tank1.query is answered with the tank's level in tank1.reply.
(
  oa watch tank1.query | while read -r _; do
    oa set tank1.reply "$(oa get tank1.level | awk '{ print $2 }')" || true
  done
) >/dev/null 2>&1 &
pids+=($!)
# A Tav subscriber of what the bridge publishes from pump1.
setsid "$bin/tav" watch plant/pump1 >"$logs/subscriber.log" 2>&1 &
pids+=($!)
sleep 2.5

flow() {
  echo "== server service: pump1.speed changes every second; a subscriber of plant/pump1 got:"
  tail -n 3 "$logs/subscriber.log"
  echo "== client service: plant/tank1/temperature from the plant server, written into tank1.temperature:"
  tav get plant/tank1/temperature --timeout 2 || true
  oa get tank1.temperature
  echo "== client command: valve1.open changes every second; the plant server received:"
  grep '^plant/valve1/open ' "$logs/plant.log" | tail -n 2 || true
  echo "== client RPC: mixer.request calls the plant's plant/mixer/recipe, the answer lands in mixer.answer:"
  oa get mixer.request mixer.answer
  echo "== server RPC: tav rpc plant/tank1/level is answered by the bridge from tank1.level:"
  tav rpc plant/tank1/level --values '[1]' --timeout 5 || true
  echo "== server command: the console's page sends plant/pump2/cmd, which lands in pump2:"
  oa get pump2.speed pump2.label
}

show() {
  echo "== the web console: http://127.0.0.1:$console_port/ (sending commands allowed, loopback only)"
  echo "== Tav names (tav list)"
  tav list
  echo "== the bridge's identity service (tav get $identity)"
  tav get "$identity"
  echo "== a command whose format has a text in the middle: tav send plant/pump2/cmd -> pump2"
  tav list plant/pump2/cmd
  tav send plant/pump2/cmd --values '[1, 3.5, "running", 0.5, 10]'
  for _ in 1 2 3 4 5 6 7 8 9 10; do  # written in the bridge's next periodic step
    oa get pump2.label | grep -q running && break
    sleep 0.2
  done
  oa get pump2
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
  nap 5
  oa get qoTavDefaultConfig.ApiInfo.lastUpdate PVSS00tav_5.heart_beat
  flow
  tail -n +"$((lines + 1))" "$logs/PVSS00tav.log"
  lines=$(wc -l <"$logs/PVSS00tav.log")
  if ! kill -0 "${pids[2]}" 2>/dev/null; then
    echo "demo: PVSS00tav ended" >&2
    exit 1
  fi
done
