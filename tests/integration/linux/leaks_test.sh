#!/usr/bin/env bash
# DNS leaks of vardel-linux in every state (label "e2e"), seen by a capture
# on the client namespace's physical link, not by asking the client: while
# it connects, while connected, while a connect fails, and from SIGTERM or
# kill -9 (connected, and while connecting) until the DNS block is gone. A
# prober in the namespace keeps asking (UDP and TCP, IPv4 and IPv6, to the
# peer's addresses and to the system resolver) while the block is meant to
# hold. Its own namespace prefix (vdlr-), so other test networks are left
# alone.
# Exit 77 (skipped) without root.
#   leaks_test.sh PATH-TO-vardel-linux
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
client=${1:?usage: leaks_test.sh PATH-TO-vardel-linux}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdlr-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
deadline=$((SECONDS + 540)) # below the CTest limit, so clean-up always runs

if [ "$(id -u)" != 0 ] || ! ip netns list >/dev/null 2>&1 || ! command -v tcpdump >/dev/null; then
  echo "SKIP: needs root, network namespaces and tcpdump"
  exit 77
fi

# shellcheck source=suite.sh
. "$(dirname "$0")/suite.sh"

work=$(mktemp -d /tmp/vardel-leaks-test.XXXXXX)
export XDG_CONFIG_HOME=$work/config # the test's own profile store
pids=()    # clients
helpers=() # captures, probers, watchers
cleanup() {
  local pid child
  for pid in "${pids[@]}"; do
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do kill -KILL "$child" 2>/dev/null; done
    stop_pid "$pid" 50
  done
  for pid in "${helpers[@]}"; do stop_pid "$pid" 50; done
  timeout 60 bash "$testnet" down >/dev/null 2>&1
  [ -n "${VARDEL_TEST_TESTNET_DIR:-}" ] || rm -rf "$VARDEL_TESTNET_DIR"
  rm -rf "$work"
}
trap cleanup EXIT

timeout 60 bash "$testnet" down || { bad "down before the test"; exit 1; }
timeout 150 bash "$testnet" up || { bad "testnet up"; exit 1; }
# shellcheck disable=SC1090
. "$(bash "$testnet" env)"
ns=$VDL_NS_CLIENT
inns() { ip netns exec "$ns" "$@"; }
endpoints=(--resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns 203.0.113.53)
"$client" add --name exit --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" \
  --peer "$VDL_PEER_TLS" --peer "$VDL_PEER_TCP6" >/dev/null || { bad "add profile"; exit 1; }

# ---------------------------------------------------------------- tools
# A capture of DNS (port 53, TCP and UDP, both families) on the physical
# link, and of what else a filter asks for; packets are listed with their
# kernel time stamps.
capture_start() { # name [pcap filter of more to capture]
  local filter='port 53'
  [ -z "${2:-}" ] || filter="port 53 or ($2)"
  # Not through a function: $! must be tcpdump itself.
  ip netns exec "$ns" tcpdump -i "$VDL_CLIENT_IF" -n -U -w "$work/$1.pcap" "$filter" 2>"$work/$1.tcpdump" &
  cap=$!
  helpers+=("$cap")
  until_true 100 grep -qs "listening on" "$work/$1.tcpdump" || bad "capture $1 did not start"
}
capture_stop() { # name: leaves the DNS packets in $work/name.txt, the rest in name.more.txt
  sleep 0.3 # what is in flight is written
  kill -TERM "$cap" 2>/dev/null
  wait "$cap" 2>/dev/null
  tcpdump -r "$work/$1.pcap" -n -tt 'port 53' 2>/dev/null >"$work/$1.txt"
  tcpdump -r "$work/$1.pcap" -n -tt 'not port 53' 2>/dev/null >"$work/$1.more.txt"
}
count_before() { awk -v t="$2" '$1 < t' "$work/$1.txt" | wc -l; }   # name time
count_between() { awk -v a="$2" -v b="$3" '$1 >= a && $1 < b' "$work/$1.txt" | wc -l; }
show() { head -5 "$work/$1.txt"; }

# Queries as applications make them, until stopped; each round's start and
# end go to $work/asked. The queries of a round go at once, so a round takes
# no longer than one unanswered query.
prober_start() {
  (
    while [ ! -e "$work/stop-prober" ] && [ $SECONDS -lt $deadline ]; do
      t0=$EPOCHREALTIME
      for server in "$VDL_PEER_IP4" "$VDL_PEER_IP6"; do
        quiet inns dig +time=1 +tries=1 @"$server" "$VDL_WEB_NAME" &
        quiet inns dig +tcp +time=1 +tries=1 @"$server" "$VDL_WEB_NAME" &
      done
      quiet inns dig +time=1 +tries=1 "$VDL_WEB_NAME" & # the system resolver
      wait
      echo "$t0 $EPOCHREALTIME" >>"$work/asked"
      sleep 0.1
    done
  ) &
  helpers+=($!)
  prober=$!
}
prober_stop() {
  touch "$work/stop-prober"
  wait "$prober" 2>/dev/null
  rm -f "$work/stop-prober"
}

# When our nftables table is in place: "<time> up|down" at every change,
# polled every 50 ms.
watcher_start() { # name
  (
    state=none
    while [ ! -e "$work/stop-watcher" ] && [ $SECONDS -lt $deadline ]; do
      t=$(now)
      if inns nft list table inet vardel >/dev/null 2>&1; then s=up; else s=down; fi
      [ $s = $state ] || echo "$t $s"
      # the last moment it was seen in place
      [ $s = up ] && echo "$t" >"$work/$1.lastup"
      state=$s
      sleep 0.05
    done
  ) >"$work/$1.watch" &
  helpers+=($!)
  watcher=$!
}
watcher_stop() {
  touch "$work/stop-watcher"
  wait "$watcher" 2>/dev/null
  rm -f "$work/stop-watcher"
}
first_up() { awk '$2 == "up" {print $1; exit}' "$work/$1.watch"; }
# Rounds whose queries were out at some time between A and B: a round that
# began just before A still asks through it (a blocked query waits 1 s).
asked_between() { awk -v a="$1" -v b="$2" '$1 < b && $2 > a' "$work/asked" 2>/dev/null | wc -l; }


# ---------------------------------------------------------------- connecting
# The client itself asks no DNS server in the clear on its way up: no
# prober, every query on the link would be its own.
log=$work/own.log
capture_start own
start_client "$log"
until_true 1200 connected "$log" || { bad "connect"; cat "$log"; exit 1; }
capture_stop own
check "connecting: the client sends no DNS query of its own by the link" test "$(wc -l <"$work/own.txt")" = 0
show own

# Applications asking while it connects: from the client's first packet to
# a peer until "Подключено", nothing leaves (the block goes in right after
# its own lookups of the peers' names, before the overlay connects). Before
# that, in its start-up, the link is the machine's as when disconnected.
stop_pid "$cpid" 50
wait "$cpid" 2>/dev/null
until_true 100 bash -c "! ip netns exec $ns nft list table inet vardel" >/dev/null 2>&1
log=$work/connecting.log
capture_start connecting "tcp and (dst host $VDL_PEER_IP4 or dst host $VDL_PEER_IP6)"
watcher_start connecting
prober_start
t_start=$(now)
start_client "$log"
until_true 1200 connected "$log" || bad "connect with the prober running"
t_connected=$(now)
# ---------------------------------------------------------------- connected
sleep 10
t_end=$(now)
prober_stop
watcher_stop
capture_stop connecting
t_block=$(first_up connecting)
t_dial=$(awk -v a="$t_start" '$1 >= a && / Flags \[S\],/ {print $1; exit}' "$work/connecting.more.txt")
if [ -n "$t_block" ] && [ -n "$t_dial" ]; then
  check "connecting: no DNS leaves from the first packet to a peer until Подключено" \
    test "$(count_between connecting "$t_dial" "$t_connected")" = 0
  check "connecting: applications asked meanwhile" test "$(asked_between "$t_dial" "$t_connected")" -gt 0
  check "connected: no DNS leaves in 10 s of queries" test "$(count_between connecting "$t_connected" "$t_end")" = 0
  note "connecting: start-up until the first packet to a peer $(awk -v a="$t_start" -v b="$t_dial" \
'BEGIN {printf "%.2f", b - a}') s, with $(count_between connecting "$t_start" "$t_dial") DNS packets on the link; \
the block was seen in place $(awk -v a="$t_start" -v b="$t_block" 'BEGIN {printf "%.2f", b - a}') s after the start \
(a 50 ms poll); the overlay and the proxy took $(awk -v a="$t_dial" -v b="$t_connected" 'BEGIN {printf "%.1f", b - a}') s \
to Подключено, with $(asked_between "$t_dial" "$t_connected") rounds of queries asked and \
$(count_between connecting "$t_dial" "$t_connected") DNS packets on the link meanwhile"
else
  bad "connecting: the DNS block never appeared, or no packet went to a peer"
fi
show connecting

# ---------------------------------------------------------------- SIGTERM
# From the signal until the block is gone, nothing leaves; afterwards the
# link is the machine's again.
stop_window() { # name signal-command: run it with the prober going, count what left before the block went
  local name=$1 t_signal t_last t_down
  shift
  capture_start "$name"
  watcher_start "$name"
  prober_start
  sleep 2
  t_signal=$(now)
  "$@"
  until_true 300 bash -c "! ip netns exec $ns nft list table inet vardel" >/dev/null 2>&1 || bad "$name: the block stays"
  sleep 1
  prober_stop
  watcher_stop
  capture_stop "$name"
  t_last=$(cat "$work/$name.lastup" 2>/dev/null || echo 0)
  t_down=$(awk '$2 == "down" && up {print $1; exit} $2 == "up" {up = 1}' "$work/$name.watch")
  check "$name: no DNS leaves from the signal until the block is gone" test "$(count_before "$name" "$t_last")" = 0
  note "$name: the block went within $(awk -v a="$t_signal" -v b="$t_down" 'BEGIN {printf "%.2f", b - a}') s of the \
signal; $(count_between "$name" "$t_last" "$t_down") queries in the last 50 ms poll before it was seen gone"
  show "$name"
}
stop_window sigterm kill -TERM "$cpid"
until_true 300 bash -c "! kill -0 $cpid 2>/dev/null" || bad "SIGTERM: the client still runs"
wait "$cpid"
check "SIGTERM: exit status 0" test $? = 0

# ---------------------------------------------------------------- kill -9
log=$work/kill9.log
start_client "$log"
until_true 1200 connected "$log" || bad "connect for kill -9"
stop_window kill9 kill -KILL "$cpid"
wait "$cpid" 2>/dev/null
until_true 300 grep -q "завершился без отключения: таблица nftables inet vardel удалена" "$log"
check "kill -9: the guardian took the block away" grep -q "завершился без отключения: таблица nftables inet vardel удалена" "$log"

# ---------------------------------------------------------------- kill -9 while connecting
# Killed with the connecting block in place: the guardian takes it away.
log=$work/kill9-connecting.log
start_client "$log"
if until_true 300 quiet inns nft list chain inet vardel dns_connecting; then
  kill -KILL "$cpid"
  wait "$cpid" 2>/dev/null
  check "kill -9 while connecting: killed before Подключено" bash -c "! grep -q '^Подключено$' '$log'"
  until_true 300 bash -c "! ip netns exec $ns nft list table inet vardel" >/dev/null 2>&1
  # The guardian says what it undid once it has undone the whole journal,
  # so its line may come a little after the table is gone.
  until_true 300 grep -q "завершился без отключения: таблица nftables inet vardel удалена" "$log"
  check "kill -9 while connecting: the guardian took the block away" \
    grep -q "завершился без отключения: таблица nftables inet vardel удалена" "$log"
  check "kill -9 while connecting: no route of the run left" \
    bash -c "! { ip netns exec $ns ip -4 route; ip netns exec $ns ip -6 route; } | grep -q 'proto 86'"
else
  bad "kill -9 while connecting: the connecting block never appeared"
  cat "$log"
  stop_pid "$cpid" 50
  wait "$cpid" 2>/dev/null
  until_true 100 bash -c "! ip netns exec $ns nft list table inet vardel" >/dev/null 2>&1
fi

# ---------------------------------------------------------------- a failed connect
# The Tor-mode port against a probe service that says "not Tor": the
# connect fails after the probe, before the adapter. No query of its own
# goes out by the link, during the attempt or after it.
"$client" add --name tor --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_TOR_PROXY_PORT" --peer "$VDL_PEER_TLS" >/dev/null
capture_start failed
log=$work/failed-tor.log
timeout 120 ip netns exec "$ns" "$client" connect 2 "${endpoints[@]}" >"$log" 2>&1
rc=$?
sleep 2
capture_stop failed
check "failed connect: exit status 1 with the probe's error" \
  bash -c "[ $rc = 1 ] && grep -q 'порт 2080 отвечает без Tor' '$log'"
check "failed connect: no DNS query by the link during or after it" test "$(wc -l <"$work/failed.txt")" = 0
show failed
check "failed connect: no block left behind" bash -c "! ip netns exec $ns nft list table inet vardel >/dev/null 2>&1"

echo "leaks test: $passed passed, $failed failed"
[ $failed = 0 ]
