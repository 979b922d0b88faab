#!/usr/bin/env bash
# The redundant pair demo: the Tav name server, two event managers holding the
# demo project as replica 1 (active) and replica 2 (passive), and PVSS00tav
# as manager 5 on each. Every 20 s the active replica is switched over
# (oa redu passive, then oa redu active on the other); the demo shows the
# server items moving between the two bridges' server names, the value of
# demo/values changing through whichever bridge is active, and each bridge's
# new state lines. The web console shows it all. Ctrl-C stops everything it
# started.
#
#   demo/redundant.sh BUILD_DIR [--once]
#
# With --once (or CI=true) it switches over once, shows the result and exits 0.
# Fixed loopback ports: name server 15505 (DEMO_DNS_PORT), event managers
# 14998 and 14999 (DEMO_EVENT_PORT and DEMO_EVENT_PORT_2), web console 18750
# (DEMO_CONSOLE_PORT). The pause before a
# bridge rebuilds its server items is the plant's 5 s unless
# PVSS00TAV_SWITCH_PAUSE_MS says otherwise.
set -euo pipefail

build=${1:?usage: demo/redundant.sh BUILD_DIR [--once]}
shift
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=demo/common.sh
source "$here/common.sh"
read_once "$@"
event_port=(0 "${DEMO_EVENT_PORT:-14998}" "${DEMO_EVENT_PORT_2:-14999}")
period=20

require_free_ports "DEMO_DNS_PORT / DEMO_EVENT_PORT / DEMO_EVENT_PORT_2 / DEMO_CONSOLE_PORT" \
  "$dns_port" "${event_port[1]}" "${event_port[2]}" "$console_port"

export TAV_DNS_NODE=127.0.0.1 TAV_DNS_PORT=$dns_port
tav() { "$bin/tav" "$@"; }
oa() { local replica=$1; shift; "$bin/oa" --event "127.0.0.1:${event_port[$replica]}" "$@"; }
identity=(none PVSSSys1Man5_1:TAVHandler PVSSSys1Man5_2:TAVHandler)

echo "== starting tavdns on 127.0.0.1:$dns_port"
setsid "$bin/tavdns" --port "$dns_port" --bind 127.0.0.1 >"$logs/tavdns.log" 2>&1 &
pids+=($!)
for r in 1 2; do
  echo "== starting oa-event replica $r with demo/demo.proj and demo/redundant.proj on 127.0.0.1:${event_port[$r]}"
  setsid "$bin/oa-event" --project "$here/demo.proj" --project "$here/redundant.proj" \
    --port "${event_port[$r]}" --bind 127.0.0.1 --replica "$r" >"$logs/oa-event-$r.log" 2>&1 &
  pids+=($!)
  wait_for "$logs/oa-event-$r.log" "listening on" 10
done
for r in 1 2; do
  echo "== starting PVSS00tav -num 5 -tav_config demo/tav.cfg on replica $r"
  setsid "$bin/PVSS00tav" -num 5 -event "127.0.0.1:${event_port[$r]}" -tav_dns_node "127.0.0.1:$dns_port" \
    -tav_config "$here/tav.cfg" >"$logs/PVSS00tav-$r.log" 2>&1 &
  pids+=($!)
done
for r in 1 2; do
  wait_for "$logs/PVSS00tav-$r.log" "*** Using TAV Config DP: qoTavDefaultConfig" 10
done
echo "== starting tav-console at http://127.0.0.1:$console_port/"
setsid "$bin/tav-console" --port "$console_port" >"$logs/tav-console.log" 2>&1 &
pids+=($!)
wait_for "$logs/tav-console.log" "listening on" 10

# Server names of the demo (demo/...) with the bridge that holds each.
holders() {
  tav list 'demo/*' | awk -F'\t' '{ printf "  %-24s %-4s %s\n", $1, ($3 == "" ? "SVC" : $3), $4 }'
}
# Number of demo names that the bridge of replica $1 holds.
held_by() { tav list 'demo/*' | awk -F'\t' -v s="${identity[$1]}" '$4 == s' | wc -l; }

# Waits until replica $1 holds all $names server names of the demo.
names=0
wait_moved() {
  local deadline=$((SECONDS + 30))
  until [ "$(held_by "$1")" -ge "$names" ] && [ "$(held_by "$1")" -gt 0 ]; do
    if [ $SECONDS -ge $deadline ]; then echo "demo: the server items did not move" >&2; exit 1; fi
    sleep 0.2
  done
}

# State lines of each bridge already shown.
shown=(0 0 0)
show() {
  echo "== server names on the Tav network (tav list 'demo/*'): name, kind, held by"
  holders
  echo "== the server service demo/values through its holder (replica's number, a value that"
  echo "   changes every second)"
  tav get demo/values | sed 's/^/  /'
  local r lines
  for r in 1 2; do
    echo "== replica $r: $(oa "$r" redu status); bridge ${identity[$r]}, new state lines:"
    lines=$(grep -E 'Redu Status changed|Switch-over' "$logs/PVSS00tav-$r.log" || true)
    if [ -z "$lines" ] || [ "$(wc -l <<<"$lines")" -le "${shown[$r]}" ]; then
      echo "  (none)"
      continue
    fi
    tail -n +"$((shown[r] + 1))" <<<"$lines" | sed 's/^\t*/  /'
    shown[r]=$(wc -l <<<"$lines")
  done
}

# Each replica's demoValues1.i holds its number, so demo/values shows which
# bridge publishes it; demoValues1.f changes every second on both replicas,
# as a plant's values do on the two servers of a redundant pair.
for r in 1 2; do oa "$r" set demoValues1.i "$r" >/dev/null; done
(
  tick=0
  while sleep 1; do
    tick=$((tick + 1))
    for r in 1 2; do oa "$r" set demoValues1.f "$tick.5" || true; done
  done
) >/dev/null 2>&1 &
pids+=($!)
# The commands and RPC requests are there at once, the services with their
# first values; what replica 1 holds after a moment is what has to move.
names=5
wait_moved 1
sleep 1
names=$(held_by 1)
show
active=1
started=$SECONDS
while true; do
  if [ "$once" = 0 ]; then
    # Switch-overs start every $period s; the move itself takes about 5 s of it.
    left=$((period - (SECONDS - started)))
    [ "$left" -gt 0 ] || left=1
    echo
    echo "== next switch-over in $left s (Ctrl-C stops everything)"
    nap "$left"
  fi
  next=$((3 - active))
  echo
  echo "== $(date -u +%T) switch-over: replica $active passive, replica $next active"
  oa "$active" redu passive >/dev/null
  oa "$next" redu active >/dev/null
  started=$SECONDS
  wait_moved "$next"
  echo "== server items moved to ${identity[$next]} after about $((SECONDS - started)) s"
  show
  active=$next
  [ "$once" = 1 ] && exit 0
  for i in 1 2 3 4; do
    if ! kill -0 "${pids[$i]}" 2>/dev/null; then echo "demo: an event manager or a bridge ended" >&2; exit 1; fi
  done
done
