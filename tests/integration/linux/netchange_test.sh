#!/usr/bin/env bash
# vardel-linux when the network under it changes (label "e2e"): the client's
# link moves to a second path with another gateway, and back. The session
# goes on (the client runs and reports "Подключено"), the peer's bypass route
# follows at once (not at the 10 s renewal), and new connections through the
# tunnel work within 5 s of each move; the time is printed (NOTE). Moving our
# own routes must not start another move: the client's route writes are
# counted for a while once it has settled.
#
# The second path is a veth pair that this suite adds itself: the client's
# eth1 (198.51.100.2/24) to the peer's to-client2 (198.51.100.1/24). The
# peer's router listens on every address, so its URI (192.0.2.1) is reached
# through 198.51.100.1 once the client's first link is down.
# Its own namespace prefix (vdln-). Exit 77 (skipped) without root.
#   netchange_test.sh PATH-TO-vardel-linux
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
client=${1:?usage: netchange_test.sh PATH-TO-vardel-linux}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdln-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
recover_limit=5 # seconds from a move until new connections work
route_limit=5   # seconds from a move until the bypass route follows (the renewal is every 10 s)

# shellcheck source=suite.sh
. "$(dirname "$0")/suite.sh"
open_testnet netchange

# The second path.
path2_client=198.51.100.2 path2_gw=198.51.100.1
ip -n "$VDL_NS_PEER" link add to-client2 type veth peer name eth1 netns "$ns" &&
  ip -n "$VDL_NS_PEER" addr add $path2_gw/24 dev to-client2 && ip -n "$VDL_NS_PEER" link set to-client2 up &&
  ip -n "$ns" addr add $path2_client/24 dev eth1 && ip -n "$ns" link set eth1 up ||
  { bad "second path"; exit 1; }

"$client" add --name exit --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" --peer "$VDL_PEER_TCP" >/dev/null ||
  { bad "add profile"; exit 1; }
endpoints=(--resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns 203.0.113.53)
log=$work/client.log
start_client "$log"
for ((i = 0; i < 120; i++)); do connected "$log" && break; sleep 1; done
connected "$log" || { bad "connect"; cat "$log"; exit 1; }

fetch() { inns curl -sf -m "${1:-4}" "$VDL_WEB_HTTP_URL" 2>/dev/null | grep -q "$VDL_WEB_MARKER"; }
check "a page comes through the tunnel" fetch
bypass() { ip -n "$ns" route show "$VDL_PEER_IP4/32" proto 86; }
check "the peer's bypass route starts on eth0" sh -c "ip -n '$ns' route show '$VDL_PEER_IP4/32' proto 86 | grep -q 'dev eth0'"

# Seconds from T0 until the bypass route goes through DEV; empty if it does
# not within the limit.
route_follows() { # t0 dev
  local i
  for ((i = 0; i < route_limit * 20; i++)); do
    if bypass | grep -q "dev $2"; then since "$1"; return 0; fi
    sleep 0.05
  done
}
# Seconds from T0 until a new connection through the tunnel has fetched a
# page: a fresh one starts every 0.25 s (each up to 6 s) until one is done.
recovers() { # t0 label
  local t0=$1 dir=$work/$2 i first="" f t
  local starts=()
  mkdir -p "$dir"
  for ((i = 0; i < 60; i++)); do # 15 s of starts at most
    (fetch 6 && now >"$dir/$i") &
    starts+=($!)
    sleep 0.25
    compgen -G "$dir/*" >/dev/null && break
  done
  wait "${starts[@]}"
  for f in "$dir"/*; do
    [ -f "$f" ] || continue
    t=$(cat "$f")
    if [ -z "$first" ] || awk -v a="$t" -v b="$first" 'BEGIN {exit !(a < b)}'; then first=$t; fi
  done
  [ -n "$first" ] && awk -v a="$t0" -v b="$first" 'BEGIN {printf "%.1f", b - a}'
}
within() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a != "" && a <= b)}'; }
reports() { grep -c "^Подключено$" "$log"; }
still_reports() { # count: a further "Подключено" within 5 s
  local i
  for ((i = 0; i < 50; i++)); do [ "$(reports)" -gt "$1" ] && return 0; sleep 0.1; done
  return 1
}

move() { # label new-dev new-gw old-dev
  local label=$1 dev=$2 gw=$3 old=$4 t0 route_s recover_s before
  before=$(reports)
  ip -n "$ns" route replace default via "$gw" dev "$dev" || bad "$label: default route"
  ip -n "$ns" link set "$old" down
  t0=$(now)
  route_s=$(route_follows "$t0" "$dev")
  recover_s=$(recovers "$t0" "$label")
  if within "$route_s" "$route_limit"; then
    ok "$label: the peer's bypass route follows onto $dev (${route_s} s)"
  else
    bad "$label: the peer's bypass route did not move onto $dev within $route_limit s: $(bypass)"
  fi
  note "$label: new connections through the tunnel work ${recover_s:-never (15 s)} s after the move"
  if within "$recover_s" "$recover_limit"; then
    ok "$label: new connections work within $recover_limit s of the move (${recover_s} s)"
  else
    bad "$label: new connections must work within $recover_limit s of the move; took ${recover_s:-over 15} s"
  fi
  check "$label: the client still runs" running "$cpid"
  check "$label: the client still reports Подключено" still_reports "$before"
}

# Our own route writes once settled: the renewal every 10 s at most, no
# moves that call for more moves.
own_writes() { # seconds
  timeout "$1" ip -n "$ns" monitor route 2>/dev/null | grep -c "proto 86"
}

move "to the second path" eth1 $path2_gw eth0
writes=$(own_writes 4)
note "route writes of the client in 4 s once settled: $writes"
check "no feedback loop: at most one renewal of the bypass route in 4 s ($writes writes)" test "$writes" -le 1

ip -n "$ns" link set eth0 up
ip -n "$ns" -6 route replace default via "$VDL_CLIENT_GW6" dev eth0 2>/dev/null
move "back to the first path" eth0 "$VDL_CLIENT_GW4" eth1
check "back on the first path: a page comes through the tunnel" fetch

kill -TERM "$cpid"
wait "$cpid"
check "SIGTERM after the moves: exit status 0" test $? = 0
check "no route of ours is left" sh -c "! ip -n '$ns' route show proto 86 | grep -q ."
grep -E "^(Ошибка|Не удалось|  )" "$log" | head -5

echo "netchange test: $passed passed, $failed failed"
[ $failed = 0 ]
