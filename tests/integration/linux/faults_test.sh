#!/usr/bin/env bash
# vardel-linux recovering from faults of the network under it, with no
# user action (label "e2e"): the peer's router restarted during a download,
# the exit's proxy stopped and started, the exit's yggdrasil node restarted,
# and the peer's first address gone (the profile's second peer URI takes
# over). Each recovery time is printed (NOTE), bounded only generously.
# First, while connected: UDP to ports other than 53 is refused at once.
# Its own namespace prefix (vdlf-), so other test networks are left alone.
# Exit 77 (skipped) without root.
#   faults_test.sh PATH-TO-vardel-linux
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
client=${1:?usage: faults_test.sh PATH-TO-vardel-linux}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdlf-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
deadline=$((SECONDS + 840)) # below the CTest limit, so clean-up always runs
recovery_limit=150          # seconds: a generous bound, not a speed check

# shellcheck source=suite.sh
. "$(dirname "$0")/suite.sh"
open_testnet faults
# Two URIs of the peer, on its IPv4 and its IPv6 address.
"$client" add --name exit --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" \
  --peer "$VDL_PEER_TLS" --peer "$VDL_PEER_TCP6" >/dev/null || { bad "add profile"; exit 1; }

log=$work/client.log
ip netns exec "$ns" "$client" connect --resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" \
  --ca-file "$VDL_CA" --dns 203.0.113.53 >"$log" 2>&1 &
cpid=$!
pids+=("$cpid")
for ((i = 0; i < 120; i++)); do grep -q "^Подключено$" "$log" && break; sleep 1; done
grep -q "^Подключено$" "$log" || { bad "connect"; cat "$log"; exit 1; }

fetch() { inns curl -sf -m 4 "$VDL_WEB_HTTP_URL" 2>/dev/null | grep -q "$VDL_WEB_MARKER"; }
check "a page comes through the tunnel" fetch

# UDP other than DNS is not carried: the sender learns it at once from an
# ICMP unreachable that comes from the address it asked.
refused() { # address: a connected UDP socket reads ECONNREFUSED within 3 s
  inns python3 - "$1" <<'EOF'
import socket, sys
host = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((host, 443))
s.send(b"quic")
try:
    s.recv(64)
except ConnectionRefusedError:
    sys.exit(0)
except OSError:
    pass
sys.exit(1)
EOF
}
check "UDP to port 443 over IPv4 is refused at once" refused 198.51.100.7
check "UDP to port 443 over IPv6 is refused at once" refused 2001:db8:5::7

recovered() { # label start-time: new connections work again, within the bound
  local label=$1 t0=$2 i
  for ((i = 0; i < recovery_limit && SECONDS < deadline; i++)); do
    if fetch; then
      ok "$label: new connections work again"
      note "$label: recovered $(since "$t0") s after the fault was over"
      return 0
    fi
    sleep 1
  done
  bad "$label: no recovery within $recovery_limit s"
  return 1
}
cut_off() { # label: the fault shows (new connections fail), within 30 s
  local i
  for ((i = 0; i < 30; i++)); do fetch || return 0; sleep 1; done
  note "$1: connections still went through during the fault"
}

# ---------------------------------------------------------------- the peer's router restarts during a download
inns curl -s -o /dev/null --limit-rate 1M -m 120 -w '%{http_code} %{size_download}\n' \
  "http://$VDL_WEB_NAME/files/16M.bin" >"$work/download" 2>&1 &
download=$!
# The restart comes once the download is under way (it lasts 16 s).
for ((i = 0; i < 100; i++)); do [ -n "$(inns ss -Htn state established '( dport = :80 )')" ] && break; sleep 0.1; done
timeout 30 bash "$testnet" stop peer-yggdrasil
cut_off "peer restart"
timeout 120 bash "$testnet" start peer-yggdrasil || bad "peer restart"
recovered "peer restart during a download" "$(now)"
wait "$download"
read -r code size <"$work/download"
note "peer restart: the download that was under way ended with HTTP ${code:-none}, $((${size:-0} / 1024)) KiB of 16384"
check "peer restart: the client still runs" running "$cpid"

# ---------------------------------------------------------------- the exit's proxy stops and starts
timeout 30 bash "$testnet" stop "exit-tinyproxy-$VDL_PROXY_PORT"
cut_off "proxy restart"
timeout 60 bash "$testnet" start "exit-tinyproxy-$VDL_PROXY_PORT" || bad "proxy restart"
recovered "proxy restart" "$(now)"
check "proxy restart: the client still runs" running "$cpid"

# ---------------------------------------------------------------- the exit's yggdrasil node restarts
timeout 30 bash "$testnet" stop exit-yggdrasil
cut_off "exit node restart"
timeout 150 bash "$testnet" start exit-yggdrasil || bad "exit node restart"
recovered "exit node restart" "$(now)"
check "exit node restart: the client still runs" running "$cpid"

# ---------------------------------------------------------------- the peer's first address goes away
# Its IPv4 address leaves the link (and the listeners with it): the second
# URI, on IPv6, carries the session on.
ip -n "$VDL_NS_PEER" addr del "$VDL_PEER_IP4/28" dev to-client
t0=$(now)
recovered "first peer address gone" "$t0"
check "first peer address gone: the client still runs" running "$cpid"
ip -n "$VDL_NS_PEER" addr add "$VDL_PEER_IP4/28" dev to-client

kill -TERM "$cpid"
wait "$cpid"
check "SIGTERM after the faults: exit status 0" test $? = 0
grep -E "^(Ошибка|  )" "$log" | head -5

echo "faults test: $passed passed, $failed failed"
[ $failed = 0 ]
