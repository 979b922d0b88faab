#!/usr/bin/env bash
# The secure demo: a throw-away plant CA and certificates (made here with the
# openssl tool, in a temporary directory removed at the end), the Tav name
# server with an access file, the event manager with the sample plant and
# PVSS00tav on the sample configuration, every Tav link over TLS. An
# operator's command to the bridge is carried out; a viewer's is refused,
# leaves the DP as it was and is counted in the entry's diagnostics.
#
#   demo/secure.sh BUILD_DIR [--once]
#
# With --once (or CI=true) it shows that once and exits 0; otherwise it
# keeps running until Ctrl-C, the web console at https://127.0.0.1:18750/
# (its certificate is the demo CA's: the browser warns). Fixed loopback ports
# as demo/demo.sh (DEMO_DNS_PORT, DEMO_EVENT_PORT, DEMO_CONSOLE_PORT).
set -euo pipefail

build=${1:?usage: demo/secure.sh BUILD_DIR [--once]}
shift
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=demo/common.sh
source "$here/common.sh"
read_once "$@"
event_port=${DEMO_EVENT_PORT:-14998}
pki=$(mktemp -d)
trap 'stop_all; rm -rf "$pki"' EXIT

require_free_ports "DEMO_DNS_PORT / DEMO_EVENT_PORT / DEMO_CONSOLE_PORT" \
  "$dns_port" "$event_port" "$console_port"

echo "== a throw-away plant CA and one certificate per role (openssl, in $pki)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=demo plant CA" -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
for who in tavdns bridge operator viewer console; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$who" \
    -keyout "$pki/$who.key" -out "$pki/$who.csr" 2>/dev/null
  openssl x509 -req -in "$pki/$who.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 1 -out "$pki/$who.pem" 2>/dev/null
done
# as WHO COMMAND...: runs COMMAND with WHO's certificate.
as() {
  local who=$1
  shift
  TAV_TLS_CA="$pki/ca.pem" TAV_TLS_CERT="$pki/$who.pem" TAV_TLS_KEY="$pki/$who.key" "$@"
}

cat >"$pki/plant.access" <<'RULES'
# The bridge registers its server and the plant's names; only the operator
# commands pump2; every authenticated peer may read the plant and the
# bridge's diagnostics.
register  bridge    PVSSSys1Man5:TAVHandler PVSSSys1Man5:TAVHandler/* plant/*
command   operator  plant/pump2/cmd
rpc       operator  plant/tank1/level
subscribe *         plant/* PVSSSys1Man5:TAVHandler*
RULES
echo "== the access file"
cat "$pki/plant.access"

echo "== starting tavdns --access on 127.0.0.1:$dns_port (TLS)"
as tavdns setsid "$bin/tavdns" --port "$dns_port" --bind 127.0.0.1 --access "$pki/plant.access" \
  >"$logs/tavdns.log" 2>&1 &
pids+=($!)
start_plant_event_manager
wait_for "$logs/oa-event.log" "listening on" 10
wait_for "$logs/tavdns.log" "listening on" 10

echo "== starting PVSS00tav as identity bridge, TAV_ACCESS_FILE set"
TAV_ACCESS_FILE="$pki/plant.access" as bridge setsid "$bin/PVSS00tav" -num 5 \
  -event "127.0.0.1:$event_port" -tav_dns_node "127.0.0.1:$dns_port" \
  -tav_config "$examples/plant.cfg" >"$logs/PVSS00tav.log" 2>&1 &
pids+=($!)
wait_for "$logs/PVSS00tav.log" "*** Using TAV Config DP: qoTavDefaultConfig" 10

export TAV_DNS_NODE=127.0.0.1 TAV_DNS_PORT=$dns_port
oa() { "$bin/oa" --event "127.0.0.1:$event_port" "$@"; }
deadline=$((SECONDS + 10))
until as operator "$bin/tav" list plant/pump2/cmd 2>/dev/null | grep -q plant/pump2/cmd; do
  if [ $SECONDS -ge $deadline ]; then echo "demo: plant/pump2/cmd not registered" >&2; exit 1; fi
  sleep 0.2
done

echo "== allowed: the operator sends plant/pump2/cmd"
as operator "$bin/tav" send plant/pump2/cmd --values '[1, 3.5, "by the operator", 0.5, 10]'
for _ in $(seq 1 25); do  # written in the bridge's next periodic step
  oa get pump2.label | grep -q operator && break
  sleep 0.2
done
oa get pump2.speed pump2.label
echo "== refused: the viewer sends plant/pump2/cmd (tav exits 1)"
if as viewer "$bin/tav" send plant/pump2/cmd --values '[0, 0, "by the viewer", 0, 0]'; then
  echo "demo: the viewer's command was not refused" >&2
  exit 1
fi
echo "== pump2 as the operator left it; the entry's diagnostics count the refusal"
oa get pump2.speed pump2.label
# The document is one text in the service's value (its quotes come
# escaped), published again within a few seconds of a change.
refused_count() {
  as viewer "$bin/tav" get PVSSSys1Man5:TAVHandler/Diagnostics 2>/dev/null |
    grep -o 'name\\":\\"plant/pump2/cmd\\"[^}]*' | grep -o 'refused\\":[0-9]*' | tr -d '\\"'
}
for _ in $(seq 1 50); do
  [ "$(refused_count)" = "refused:1" ] && break
  sleep 0.2
done
echo "plant/pump2/cmd $(refused_count)"
echo "== the bridge's log"
grep -A1 "refused by the access file" "$logs/PVSS00tav.log" || true

echo "== starting tav-console over HTTPS at https://127.0.0.1:$console_port/ (identity console)"
as console setsid "$bin/tav-console" --port "$console_port" >"$logs/tav-console.log" 2>&1 &
pids+=($!)
wait_for "$logs/tav-console.log" "listening on https://" 10

if [ "$once" = 1 ]; then
  exit 0
fi
echo "== running (TLS, access file); Ctrl-C stops everything."
while true; do
  nap 5
  if ! kill -0 "${pids[2]}" 2>/dev/null; then
    echo "demo: PVSS00tav ended" >&2
    exit 1
  fi
done
