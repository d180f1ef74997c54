#!/usr/bin/env bash
# A SYN flood into vardel-linux's tunnel (label "e2e"): 1,000 connection
# attempts at once from spoofed sources that never answer the SYN-ACKs
# (syn_flood.py). The adapter stack holds at most 128 half-open handshakes
# at a time (its listen backlog; a new SYN takes the place of the oldest)
# and none of them reaches a relay, so no CONNECT goes out; the client lives
# on and is still connected; a download under way goes on; new connections
# go through at once, right after the burst and all the while its
# handshakes are held (within 5 s each). Memory and the download's time
# against one before the flood are printed (NOTE), not checked. Then 200
# connections that complete their handshake and send nothing: at most 128
# are relayed (the session's relay slots), the rest closed at once.
# Then kill -9: the guardian (vardel-linux guard, a fresh process holding
# only its pipe and the connect lock) removes the routes and the nftables
# table and ends, and the next connect starts.
# Its own namespace prefix (vdlx-). Exit 77 (skipped) without root.
#   flood_test.sh PATH-TO-vardel-linux
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
here=$(cd "$(dirname "$0")" && pwd)
client=${1:?usage: flood_test.sh PATH-TO-vardel-linux}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdlx-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}
flood_count=1000 flood_listen=15
backlog=128 # Stack::kForwardBacklog
prompt=5    # seconds: a new connection's bound during and after the flood

# shellcheck source=suite.sh
. "$here/suite.sh"
guardian=""
suite_undo() { if [ -n "$guardian" ] && running "$guardian"; then kill -KILL "$guardian" 2>/dev/null; fi; }
open_testnet flood
endpoints=(--diagnostics --resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA"
  --dns 203.0.113.53)
"$client" add --name exit --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" --peer "$VDL_PEER_TLS" >/dev/null ||
  { bad "add profile"; exit 1; }

wait_connected() { # log: "Подключено" within 120 s
  local i
  for ((i = 0; i < 120; i++)); do connected "$1" && return 0; running "$cpid" || return 1; sleep 1; done
  return 1
}
log=$work/client.log
start_client "$log"
wait_connected "$log" || { bad "connect"; cat "$log"; exit 1; }

# Every connection of the test goes to the web host's address (no name to
# resolve, so each is one relay and one CONNECT).
get() { # [curl options]: one GET of the page, the page checked
  inns curl -sf -m 4 "$@" -H "Host: $VDL_WEB_NAME" "http://$VDL_WEB_IP4/" 2>/dev/null | grep -q "$VDL_WEB_MARKER"
}
rss() { sed -n 's/^VmRSS:\s*\([0-9]*\).*/\1/p' "/proc/$cpid/status"; }
counter() { # attempts|ok, from the latest diagnostics
  grep "CONNECT attempts=" "$log" | tail -1 | sed -n "s/.*${1}=\([0-9]*\).*/\1/p"
}
settle() { fresh_report "$log" || bad "a status report within 10 s"; }

check "a page comes through the tunnel" get

# ---------------------------------------------------------------- the flood
# A download held to 1 MiB/s, so that it spans the flood: once before it
# for comparison, then under way as the flood comes.
download() { # output-file
  inns curl -s -o /dev/null --limit-rate 1M -m 90 -w '%{http_code} %{size_download} %{time_total}\n' \
    -H "Host: $VDL_WEB_NAME" "http://$VDL_WEB_IP4$VDL_WEB_FILE_16M" >"$1" 2>&1
}
download "$work/download0"
read -r _ _ dl0_time <"$work/download0"
settle
rss0=$(rss) att0=$(counter attempts)
real=0 # connections the test itself opens through the tunnel from here on
note "before the flood (after a first download): rss=${rss0} KiB; CONNECT attempts=$att0"
download "$work/download" &
dl=$!
pids+=("$dl")
real=$((real + 1))
established() { [ -n "$(inns ss -Htn state established dst "$VDL_WEB_IP4:80")" ]; }
for ((i = 0; i < 100; i++)); do established && break; running "$dl" || break; sleep 0.1; done
check "a download is under way" established

inns python3 "$here/syn_flood.py" --iface vardel0 --count "$flood_count" --listen "$flood_listen" \
  --watch-pid "$cpid" >"$work/flood" 2>"$work/flood.err" &
flood=$!
pids+=("$flood")
for ((i = 0; i < 100; i++)); do grep -q "burst sent" "$work/flood" && break; running "$flood" || break; sleep 0.1; done
check "the flood went out" grep -q "burst sent" "$work/flood"
flood_start=$(now)

within() { awk -v a="$1" -v b="$prompt" 'BEGIN {exit !(a != "" && a <= b)}'; } # seconds
# A new connection during the flood: its time to first byte, or how it failed.
inns curl -s -o /dev/null -m 45 -w '%{http_code} %{time_starttransfer}\n' -H "Host: $VDL_WEB_NAME" \
  "http://$VDL_WEB_IP4/" >"$work/during" 2>/dev/null &
during=$!
pids+=("$during")
real=$((real + 1))

# After the burst: the first new GET that goes through, from the time the
# SYNs were sent (a backlog that kept the flood's handshakes would hold it
# off for their 20 s SYN-RCVD timeout).
after="" limit=$((SECONDS + 60))
for ((i = 0; i < 60 && SECONDS < limit; i++)); do
  real=$((real + 1))
  if get; then after=$(since "$flood_start"); break; fi
  sleep 1
done
note "after the flood: the first new GET went through ${after:-never (60 s)}${after:+ s after the SYNs were sent}"
check "after the flood: a new GET goes through within $prompt s (${after:-none})" within "$after"

# While the flood's handshakes are held (the rest of its listening): a new
# GET every second, each within its own 4 s.
held_ok=0 held_n=0 held_slowest=0
for ((i = 0; i < 30; i++)); do
  running "$flood" || break
  start=$(now)
  real=$((real + 1)) held_n=$((held_n + 1))
  get && held_ok=$((held_ok + 1))
  held_slowest=$(awk -v a="$held_slowest" -v b="$(since "$start")" 'BEGIN {print (b > a ? b : a)}')
  sleep 1
done
note "during the flood: $held_ok of $held_n new GETs went through, the slowest in $held_slowest s"
check "during the flood: every new GET went through ($held_ok of $held_n)" test "$held_ok" = "$held_n" -a "$held_n" -gt 0

wait "$flood"
result=$(tail -1 "$work/flood")
note "flood: $result"
[ -s "$work/flood.err" ] && cat "$work/flood.err"
figure() { sed -n "s/.*\"$1\": \([0-9]*\).*/\1/p" <<<"$result"; }
tuples=$(figure synack_tuples) halfopen=$(figure half_open_held) sent=$(figure sent) peak=$(figure rss_peak_kib)
check "flood: $flood_count SYNs went into the tunnel (${sent:-none})" test "${sent:-0}" -ge "$flood_count"
check "flood: SYNs beyond the backlog were answered too (${tuples:-none} handshakes)" test "${tuples:-0}" -gt "$backlog"
check "flood: at most $backlog half-open handshakes at a time (${halfopen:-none})" \
  test "${halfopen:-999}" -le "$backlog" -a "${halfopen:-0}" -gt 0
check "flood: the client still runs" running "$cpid"
last_status() { grep -v '^ ' "$1" | tail -1; }
check "after the flood: still \"Подключено\"" test "$(last_status "$log")" = "Подключено"
for ((i = 0; i < 5; i++)); do real=$((real + 1)); get || bad "after the flood: GET $((i + 1)) of 5"; done

wait "$during"
read -r during_code during_ttfb <"$work/during"
if [ "${during_code:-000}" = 200 ]; then
  note "during the flood: a new GET started with the burst had its first byte after ${during_ttfb} s"
else
  note "during the flood: a new GET started with the burst got no answer within 45 s (HTTP ${during_code:-none})"
fi
first_byte_in_time() { [ "${during_code:-000}" = 200 ] && within "${during_ttfb:-}"; }
check "during the flood: a new GET's first byte within $prompt s (HTTP ${during_code:-none}, ${during_ttfb:-?} s)" \
  first_byte_in_time
wait "$dl"
read -r dl_code dl_size dl_time <"$work/download"
note "a download at 1 MiB/s: ${dl0_time:-?} s before the flood, ${dl_time:-?} s under it (HTTP ${dl_code:-none}, $((${dl_size:-0} / 1024)) KiB of 16384)"
check "flood: the download under way completed" test "${dl_code:-0}" = 200 -a "${dl_size:-0}" = 16777216

settle
rss1=$(rss) att1=$(counter attempts)
note "memory: rss before ${rss0} KiB, peak during the flood ${peak:-?} KiB, after ${rss1} KiB"
note "CONNECT attempts during and after the flood: $((att1 - att0)), connections the test opened: at most $real"
check "flood: no half-open handshake reached a relay (CONNECTs <= the test's own connections)" \
  test $((att1 - att0)) -le "$real"

# ---------------------------------------------------------------- completed handshakes: the relay slots
# The backlog holds half-open handshakes only; connections that complete
# each take one of the session's 128 relay slots, and one beyond them is
# closed at once. 200 connections that send nothing: at most 128 stay open.
held_total=200
held=$(inns timeout 60 python3 - "$VDL_WEB_IP4" "$held_total" <<'EOF'
import select, socket, sys, time
host, total = sys.argv[1], int(sys.argv[2])
socks = []
for _ in range(total):
    s = socket.socket()
    s.settimeout(10)
    try:
        s.connect((host, 80))
        socks.append(s)
    except OSError:
        s.close()
# Watch for 5 s: a connection beyond the slots ends (EOF or reset) at once.
ended, deadline = set(), time.monotonic() + 5
while time.monotonic() < deadline:
    live = [s for s in socks if s not in ended]
    readable, _, _ = select.select(live, [], [], max(0.0, deadline - time.monotonic()))
    for s in readable:
        try:
            if not s.recv(1):
                ended.add(s)
        except OSError:
            ended.add(s)
print(len(socks), len(socks) - len(ended))
for s in socks:
    s.close()
EOF
)
read -r connected_n open_n <<<"$held"
note "relay slots: $held_total connections, ${connected_n:-?} completed the handshake, ${open_n:-?} stayed open"
check "relay slots: at most 128 connections relayed at a time (${open_n:-none} open)" test "${open_n:-999}" -le 128
check "relay slots: the slots were used (${open_n:-none} open)" test "${open_n:-0}" -gt 0
got=""
for ((i = 0; i < 30; i++)); do get && { got=1; break; }; sleep 1; done
check "relay slots: a GET goes through once they are closed" test -n "$got"
check "relay slots: the client still runs" running "$cpid"

# ---------------------------------------------------------------- kill -9: the guardian cleans up
guardian=$(cat /proc/"$cpid"/task/*/children 2>/dev/null | awk '{print $1; exit}')
check "a guardian waits beside the client" test -n "$guardian"
if [ -n "$guardian" ]; then
  check "the guardian is vardel-linux guard, named vardel-guard" bash -c \
    "[ \"\$(cat /proc/$guardian/comm)\" = vardel-guard ] && tr '\0' ' ' </proc/$guardian/cmdline | grep -q '^vardel-linux guard '"
  # Besides stdio, its pipe and the lock only what it opened itself (the Go
  # runtime linked in: epoll, eventfd, cgroup files).
  inherited() {
    local fd target
    for fd in $(ls /proc/"$guardian"/fd | sort -n); do
      target=$(readlink /proc/"$guardian"/fd/"$fd")
      case "$fd:$target" in
        0:/dev/null | [12]:* | 3:pipe:* | 4:/run/vardel/net-*.lock | *:anon_inode:* | *:/sys/fs/cgroup/*) ;;
        *) echo -n "$fd:$target " ;;
      esac
    done
  }
  stray=$(inherited)
  check "the guardian holds only stdio, its pipe and the connect lock${stray:+ (also $stray)}" test -z "$stray"
  check "the guardian ignores SIGTERM" kill -TERM "$guardian"
  sleep 0.5
  check "... and waits on" running "$guardian"
fi
check "before kill -9: routes with our protocol" grep -q "proto 86" <<<"$(inns ip route; inns ip -6 route)"
check "before kill -9: the nftables table" quiet inns nft list table inet vardel
[ -n "$guardian" ] && note "the guardian's memory: $(sed -n 's/^VmRSS:\s*//p' /proc/"$guardian"/status)"
kill -KILL "$cpid"
killed=$(now) gone=""
for ((i = 0; i < 150; i++)); do
  if [ -n "$guardian" ] && ! running "$guardian" && ! running "$cpid"; then gone=$(since "$killed"); break; fi
  sleep 0.1
done
check "kill -9: the guardian ended by itself${gone:+ ($gone s after the kill)}" test -n "$gone"
check "kill -9: no route with our protocol is left" bash -c "! { ip -n $ns route; ip -n $ns -6 route; } | grep -q 'proto 86'"
check "kill -9: no nftables table is left" bash -c "! ip netns exec $ns nft list table inet vardel >/dev/null 2>&1"
check "kill -9: the guardian says what it removed" \
  grep -q "завершился без отключения: таблица nftables inet vardel удалена" "$log"

# The lock went with the guardian: the next connect starts and connects.
log2=$work/client2.log
start_client "$log2"
if wait_connected "$log2"; then ok "after kill -9: the next connect connects"; else bad "after kill -9: the next connect"; cat "$log2"; fi
check "after kill -9: nothing was left for the next connect" bash -c "! grep -q 'после прошлого запуска' '$log2'"
kill -TERM "$cpid"
wait "$cpid"
check "SIGTERM: exit status 0" test $? = 0

echo "flood test: $passed passed, $failed failed"
[ $failed = 0 ]
