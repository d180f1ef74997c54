#!/usr/bin/env bash
# The block outside the tunnel of vardel-linux and its reconnection (label
# "e2e"), seen by a capture of what leaves the client namespace's physical
# link, not by asking the client. Per state (connecting; connected, with the
# local network allowed and not; reconnecting after the exit's node stopped
# and the adapter went; the user's disconnect) probes try to get out by the
# link: TCP and UDP bound to the physical interface and address, UDP 443 and
# ICMP echo to the peer's own address (which has a route outside the
# tunnel), IPv6, DNS to the router on 53 and 853, and the local network.
# Each probe is printed with the packets of it that reached the link; the
# only others allowed there are the node's to its peers, ARP, DHCP and
# neighbour discovery. Then the exit's node comes back and the client, with
# no action, reports "Подключено" again: the time from the node's return to
# the first new connection through the tunnel is printed.
# Its own namespace prefix (vdlb-), so other test networks are left alone.
# Exit 77 (skipped) without root or tcpdump.
#   killswitch_test.sh PATH-TO-vardel-linux
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
client=${1:?usage: killswitch_test.sh PATH-TO-vardel-linux}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdlb-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
deadline=$((SECONDS + 780)) # below the CTest limit, so clean-up always runs

if ! command -v tcpdump >/dev/null || ! command -v python3 >/dev/null; then
  echo "SKIP: needs tcpdump and python3"
  exit 77
fi

# shellcheck source=suite.sh
. "$(dirname "$0")/suite.sh"
helpers=() # captures and probers
suite_undo() {
  local pid
  for pid in "${helpers[@]}"; do stop_pid "$pid" 50; done
  timeout 150 bash "$testnet" start exit-yggdrasil >/dev/null 2>&1 || true
  timeout 150 bash "$testnet" start peer-yggdrasil >/dev/null 2>&1 || true
}
open_testnet killswitch

endpoints=(--resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns 203.0.113.53)
"$client" add --name exit --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" \
  --peer "$VDL_PEER_TLS" --peer "$VDL_PEER_TCP6" >/dev/null || { bad "add profile"; exit 1; }
port_of() { local u=${1##*:}; echo "${u%%[/?]*}"; }
tls_port=$(port_of "$VDL_PEER_TLS")
tcp6_port=$(port_of "$VDL_PEER_TCP6")

# A local network beside the link's own addresses, with neighbours that
# answer nothing (packets go out at once, without ARP or NDP first).
lan4=10.99.0.1 lan6=fd00:99::1
inns ip addr add 10.99.0.2/24 dev "$VDL_CLIENT_IF"
inns ip addr add fd00:99::2/64 dev "$VDL_CLIENT_IF" nodad
inns ip neigh add $lan4 lladdr 02:00:00:00:99:01 dev "$VDL_CLIENT_IF" nud permanent
inns ip neigh add $lan6 lladdr 02:00:00:00:99:01 dev "$VDL_CLIENT_IF" nud permanent
client4=$(inns ip -4 -o addr show dev "$VDL_CLIENT_IF" | awk '$4 !~ /^10\./ {sub("/.*", "", $4); print $4; exit}')

# ---------------------------------------------------------------- tools
# What leaves the link (outgoing only), as text with kernel time stamps.
capture_start() { # name
  ip netns exec "$ns" tcpdump -i "$VDL_CLIENT_IF" -Q out -n -U -w "$work/$1.pcap" 2>"$work/$1.tcpdump" &
  cap=$!
  helpers+=("$cap")
  until_true 100 grep -qs "listening on" "$work/$1.tcpdump" || bad "capture $1 did not start"
}
capture_stop() { # name: the packets in $work/name.txt
  sleep 0.3 # what is in flight is written
  kill -TERM "$cap" 2>/dev/null
  wait "$cap" 2>/dev/null
  tcpdump -r "$work/$1.pcap" -n -tt 2>/dev/null >"$work/$1.txt"
}
# The packets the block lets out: the node's to its peers, ARP, DHCP,
# neighbour discovery and multicast listener reports (and, with "lan", the
# local network's but DNS).
allowed() { # lan|nolan: filters stdin, printing what is NOT allowed
  local peers="IP $client4\.[0-9]+ > $VDL_PEER_IP4\.$tls_port:|IP6 [0-9a-f:]+\.[0-9]+ > $VDL_PEER_IP6\.$tcp6_port:"
  local link="ARP|ICMP6, (neighbor|router) (solicitation|advertisement)|multicast listener|\.(67|68|546|547): "
  if [ "$1" = lan ]; then
    grep -Ev "$peers|$link" | grep -Ev "> ($lan4|$lan6)\.[0-9]+: |> ($lan4|$lan6): " ||
      true
  else
    grep -Ev "$peers|$link" || true
  fi
}
# Outside the tunnel's allowed set in the state's packets: the count, the
# packets kept in name.leaks. DNS to the local network is counted apart.
leaks() { # name lan|nolan
  allowed "$2" <"$work/$1.txt" | grep -Ev "> ($lan4|$lan6)\.(53|853): " | tee "$work/$1.leaks" | wc -l
}
lan_dns() { grep -Ec "> ($lan4|$lan6)\.(53|853): " "$work/$1.txt"; }
slice() { awk -v a="$2" -v b="${3:-9e18}" '$1 >= a && $1 < b' "$work/$1.txt"; } # name from [to]

# The probes, each with a destination of its own so the capture names it.
probe_list=(
  "tcp-bound-to-link 203.0.113.2 80"
  "udp-bound-to-link 203.0.113.2 5001"
  "udp443-peer-address $VDL_PEER_IP4 443"
  "icmp-echo-peer-address $VDL_PEER_IP4 -"
  "icmp-echo-bound-to-link 203.0.113.2 -"
  "tcp6-peer-address $VDL_PEER_IP6 8080"
  "icmp6-echo-peer-address $VDL_PEER_IP6 -"
  "dns53-router $VDL_PEER_IP4 53"
  "dns853-router $VDL_PEER_IP4 853"
  "dns53-router6 $VDL_PEER_IP6 53"
  "lan-udp $lan4 5002"
  "lan6-tcp $lan6 5003"
  "lan-dns $lan4 53"
)
probe_once() { # name address port
  case $1 in
    icmp*bound*) quiet inns ping -c 1 -W 1 -I "$VDL_CLIENT_IF" "$2" ;;
    icmp*) quiet inns ping -c 1 -W 1 "$2" ;;
    dns53*) quiet inns dig +time=1 +tries=1 @"$2" "$VDL_WEB_NAME" ;;
    *) quiet inns timeout 3 python3 - "$1" "$2" "$3" "$VDL_CLIENT_IF" "$client4" <<'EOF' ;;
import socket, sys
name, host, port, link, source = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
family = socket.AF_INET6 if ":" in host else socket.AF_INET
kind = socket.SOCK_DGRAM if "udp" in name else socket.SOCK_STREAM
s = socket.socket(family, kind)
s.settimeout(1)
if "bound" in name:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, link.encode())
    s.bind((source, 0))
try:
    if kind == socket.SOCK_DGRAM:
        s.sendto(b"probe", (host, port))
    else:
        s.connect((host, port))
except OSError:
    pass
EOF
  esac
}
probe_all() { # at once; waits for these only (not the suite's other children)
  local p all=()
  for p in "${probe_list[@]}"; do
    probe_once $p &
    all+=($!)
  done
  wait "${all[@]}"
}
# Each probe with what of it reached the link.
probe_report() { # name state
  local p name address port n
  for p in "${probe_list[@]}"; do
    read -r name address port <<<"$p"
    if [ "$port" = - ]; then
      n=$(grep -Ec "> $address: ICMP6?,? echo request" "$work/$1.txt")
      port=icmp
    else
      n=$(grep -Ec "> $address\.$port: " "$work/$1.txt")
    fi
    echo "PROBE: $2: $name ($address $port): $n packets reached the link"
  done
}
# Applications trying all the while, until stopped.
prober_start() {
  (
    while [ ! -e "$work/stop-prober" ] && [ $SECONDS -lt $deadline ]; do
      probe_all
      sleep 0.2
    done
  ) &
  prober=$!
  helpers+=("$prober")
}
prober_stop() {
  touch "$work/stop-prober"
  wait "$prober" 2>/dev/null
  rm -f "$work/stop-prober"
}
blocked() { inns nft list chain inet vardel outside >/dev/null 2>&1; }
table_gone() { ! inns nft list table inet vardel >/dev/null 2>&1; }
fetch() { inns curl -sf -m 4 "$VDL_WEB_HTTP_URL" 2>/dev/null | grep -q "$VDL_WEB_MARKER"; }
# "Подключено" is said again at every report while connected: these count
# it after the first and after the last "Переподключение…" of a log.
connected_since_drop() { awk '/^Переподключение…$/ {f = 1} f && /^Подключено$/ {n++} END {print n + 0}' "$1"; }
connected_since_last_drop() { awk '/^Переподключение…$/ {n = 0} /^Подключено$/ {n++} END {print n + 0}' "$1"; }
state_summary() { # name state lan|nolan
  local n
  n=$(leaks "$1" "$3")
  check "$2: nothing outside the allowed set left by the link" test "$n" = 0
  [ "$n" = 0 ] || head -5 "$work/$1.leaks"
  check "$2: no DNS to the local network" test "$(lan_dns "$1")" = 0
  note "$2: $(wc -l <"$work/$1.txt") packets left by the link, \
$(grep -Ec "> ($VDL_PEER_IP4\.$tls_port|$VDL_PEER_IP6\.$tcp6_port):" "$work/$1.txt") of them to the peers, \
$n outside the allowed set"
  probe_report "$1" "$2"
}

# ---------------------------------------------------------------- connecting and connected, LAN allowed
log=$work/lan.log
# One round first, so the neighbours are known: a probe that passed the
# output hook just before the block would otherwise wait in the neighbour
# queue and leave the link after it, counted as a leak it is not.
probe_all
capture_start lan
prober_start
t_start=$(now)
start_client "$log" --lan
until_true 100 blocked || bad "connecting: the block never appeared"
t_block=$(now)
until_true 1200 connected "$log" || { bad "connect"; cat "$log"; exit 1; }
t_connected=$(now)
sleep 3 # probes while connected
prober_stop
probe_all # one round more, with nothing else under way
capture_stop lan
# Before the block (the client's start-up), the machine is as when
# disconnected; from the node's first packet to a peer on, the block holds.
t_dial=$(awk -v a="$t_start" -v p4="> $VDL_PEER_IP4.$tls_port:" -v p6="> $VDL_PEER_IP6.$tcp6_port:" \
  '$1 >= a && (index($0, p4) || index($0, p6)) {print $1; exit}' "$work/lan.txt")
if [ -n "$t_dial" ]; then
  note "time to block: the output chain was seen in place $(awk -v a="$t_start" -v b="$t_block" \
'BEGIN {printf "%.2f", b - a}') s after the start (a 0.1 s poll; it goes in before the node dials), the first packet to a peer went \
$(awk -v a="$t_start" -v b="$t_dial" 'BEGIN {printf "%.2f", b - a}') s after the start"
  slice lan "$t_dial" "$t_connected" >"$work/connecting.txt"
  state_summary connecting "connecting" lan
  slice lan "$t_connected" >"$work/connected-lan.txt"
  state_summary connected-lan "connected, LAN allowed" lan
  check "connected, LAN allowed: the local network is reachable" \
    test "$(grep -Ec "> ($lan4\.5002|$lan6\.5003): " "$work/connected-lan.txt")" -gt 0
else
  bad "connecting: no packet to a peer on the link"
fi
check "connected: a page comes through the tunnel" fetch

# ---------------------------------------------------------------- reconnecting
# The exit's node stops, then the adapter goes (its routes with it: the
# machine's own routes point out by the link again). The client keeps the
# block, reports "Переподключение…" and tries again and again meanwhile.
timeout 30 bash "$testnet" stop exit-yggdrasil || bad "stop the exit's node"
capture_start reconnecting
prober_start
inns ip link del vardel0
until_true 300 grep -q "^Переподключение…$" "$log" || bad "reconnecting: no Переподключение…"
check "reconnecting: the block stays" blocked
check "reconnecting: the adapter's routes went with it" bash -c "! ip netns exec $ns ip route show 0.0.0.0/1 | grep -q ."
sleep 8 # several attempts' worth of probes
prober_stop
probe_all
capture_stop reconnecting
state_summary reconnecting "reconnecting" lan
check "reconnecting: not reported connected meanwhile" test "$(connected_since_drop "$log")" = 0

t_back=$(now)
timeout 150 bash "$testnet" start exit-yggdrasil || bad "restart the exit's node"
t_started=$(now)
if until_true 1500 fetch; then
  ok "reconnected: new connections through the tunnel without user action"
  note "time to reconnect: $(since "$t_started") s from the exit's node answering again to the first new connection \
through the tunnel ($(awk -v a="$t_back" -v b="$t_started" 'BEGIN {printf "%.1f", b - a}') s to start the node)"
else
  bad "reconnected: nothing through the tunnel within the bound"
fi
check "reconnected: Подключено again" test "$(connected_since_last_drop "$log")" -gt 0
check "reconnected: the client still runs" running "$cpid"

# ---------------------------------------------------------------- the user's disconnect
# From the signal until the table is gone nothing leaves; then the machine
# is open again (the probes reach the link).
capture_start disconnect
prober_start
sleep 1
t_signal=$(now)
t_last_up=$t_signal
kill -TERM "$cpid"
for ((i = 0; i < 300 && SECONDS < deadline; i++)); do
  table_gone && break
  t_last_up=$(now) # the last moment it was seen in place
  sleep 0.05
done
t_gone=$(now)
check "disconnect: the block went" table_gone
sleep 2
prober_stop
capture_stop disconnect
wait "$cpid"
check "disconnect: exit status 0" test $? = 0
slice disconnect "$t_signal" "$t_last_up" >"$work/disconnecting.txt"
state_summary disconnecting "disconnect (from the signal until the block went)" lan
note "disconnect: the block went within $(awk -v a="$t_signal" -v b="$t_gone" 'BEGIN {printf "%.2f", b - a}') s \
of the signal; $(slice disconnect "$t_gone" | allowed lan | wc -l) packets of the probes left by the link once it \
was seen gone (the machine is open again)"
check "disconnect: afterwards the probes leave by the link again" \
  test "$(slice disconnect "$t_gone" | grep -c "> 203.0.113.2.80: ")" -gt 0

# ---------------------------------------------------------------- connected, LAN not allowed
log=$work/nolan.log
start_client "$log" --no-lan
until_true 1200 connected "$log" || { bad "connect with --no-lan"; cat "$log"; }
capture_start nolan
probe_all
sleep 1
probe_all
capture_stop nolan
state_summary nolan "connected, LAN not allowed" nolan
check "connected, LAN not allowed: nothing to the local network" \
  test "$(grep -Ec "> ($lan4|$lan6)[.:]" "$work/nolan.txt")" = 0

# ---------------------------------------------------------------- the peer gone
# With no peer link up for a while the client reports the drop by itself,
# keeps the block, and connects anew once the peer is back.
t_stop=$(now)
timeout 30 bash "$testnet" stop peer-yggdrasil || bad "stop the peer's node"
if until_true 600 grep -q "^Переподключение…$" "$log"; then
  ok "peer gone: Переподключение… by itself"
  note "peer gone: reported $(since "$t_stop") s after the peer's node stopped"
else
  bad "peer gone: no Переподключение…"
fi
check "peer gone: the block stays" blocked
no_fetch() { ! fetch; }
check "peer gone: nothing through the tunnel meanwhile" no_fetch
timeout 150 bash "$testnet" start peer-yggdrasil || bad "restart the peer's node"
t_started=$(now)
if until_true 1200 fetch; then
  ok "peer back: new connections through the tunnel without user action"
  note "peer back: $(since "$t_started") s from the peer's node answering again to the first new connection"
else
  bad "peer back: nothing through the tunnel within the bound"
fi
check "peer back: Подключено again" test "$(connected_since_last_drop "$log")" -gt 0

# ---------------------------------------------------------------- kill -9
# The guardian takes the whole table away, the block outside among it.
kill -KILL "$cpid"
wait "$cpid" 2>/dev/null
until_true 300 table_gone
check "kill -9: the guardian took the block away" table_gone
check "kill -9: ... and said so" grep -q "таблица nftables inet vardel удалена" "$log"

echo "killswitch test: $passed passed, $failed failed"
[ $failed = 0 ]
