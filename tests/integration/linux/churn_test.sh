#!/usr/bin/env bash
# 10,000 short connections through vardel-linux (label "e2e"): each one an
# HTTP GET through the tunnel, 16 at a time. Afterwards the client's file
# descriptors, its running relays and its lwIP pcbs (TCP active, listening,
# TIME-WAIT, UDP; TIME-WAIT ones drain within a bounded wait) return to their
# idle figures, and its CONNECT counters grew by exactly the connections
# made. Threads and memory are printed (NOTE), not checked: the overlay
# node's Go runtime keeps the threads it once made. Its own namespace prefix
# (vdlc-).
# Exit 77 (skipped) without root.
#   churn_test.sh PATH-TO-vardel-linux [CONNECTIONS]
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
client=${1:?usage: churn_test.sh PATH-TO-vardel-linux [CONNECTIONS]}
total=${2:-10000}
testnet=$repo/scripts/testnet.sh
export VARDEL_NETNS_PREFIX=${VARDEL_TEST_NETNS_PREFIX:-vdlc-}
export VARDEL_TESTNET_DIR=${VARDEL_TEST_TESTNET_DIR:-/run/vardel-testnet/test-${VARDEL_NETNS_PREFIX%-}}

# shellcheck source=suite.sh
. "$(dirname "$0")/suite.sh"
open_testnet churn
"$client" add --name exit --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" --peer "$VDL_PEER_TLS" >/dev/null ||
  { bad "add profile"; exit 1; }
endpoints=(--resolver "$VDL_DOH_URL" --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns 203.0.113.53)
log=$work/client.log
start_client "$log" --diagnostics
for ((i = 0; i < 120; i++)); do grep -q "^Подключено$" "$log" && break; sleep 1; done
grep -q "^Подключено$" "$log" || { bad "connect"; cat "$log"; exit 1; }

# The client's own figures, and its counters from the latest diagnostics.
fds() { ls "/proc/$cpid/fd" 2>/dev/null | wc -l; }
threads() { sed -n 's/^Threads:\s*//p' "/proc/$cpid/status"; }
rss() { sed -n 's/^VmRSS:\s*\([0-9]*\).*/\1/p' "/proc/$cpid/status"; }
counter() { # attempts|ok
  grep "CONNECT attempts=" "$log" | tail -1 | sed -n "s/.*${1}=\([0-9]*\).*/\1/p"
}
# The flows' line of the latest diagnostics: relays and lwIP pcbs, as
# "relays active listen time-wait udp".
flows() {
  local line name out=""
  line=$(grep "Flows: relays=" "$log" | tail -1)
  for name in relays active listen time-wait udp; do
    out+="$(sed -n "s/.* ${name}=\([0-9]*\).*/\1/p" <<<"$line") "
  done
  echo "${out% }"
}
flows_text() { # relays active listen time-wait udp
  echo "relays=$1; pcbs tcp active=$2 listen=$3 time-wait=$4 udp=$5"
}
at_most() { # figures limits: each figure at most its limit
  local -a f=($1) l=($2)
  local i
  [ ${#f[@]} = 5 ] || return 1
  for i in 0 1 2 3 4; do [ "${f[$i]}" -le "${l[$i]}" ] || return 1; done
}
settle() { fresh_report "$log" || bad "a status report within 10 s"; }

# One connection first, so that the idle figures include what stays after
# the first use (the HTTPS client's pool, the overlay's peering).
ip netns exec "$ns" curl -sf -m 10 -o /dev/null "$VDL_WEB_HTTP_URL" || bad "a first connection"
settle
fd0=$(fds) th0=$(threads) rss0=$(rss) att0=$(counter attempts) ok0=$(counter ok) flows0=$(flows)
note "idle before: fds=$fd0 threads=$th0 rss=${rss0} KiB; CONNECT attempts=$att0 ok=$ok0"
# shellcheck disable=SC2086
note "idle before: $(flows_text $flows0)"
check "the diagnostics give the relays and pcbs" test "$(wc -w <<<"$flows0")" = 5

start=$SECONDS
result=$(ip netns exec "$ns" python3 - "$VDL_WEB_IP4" "$VDL_WEB_NAME" "$VDL_WEB_MARKER" "$total" <<'EOF'
import socket, sys, threading
host, name, marker, total = sys.argv[1], sys.argv[2], sys.argv[3].encode(), int(sys.argv[4])
lock = threading.Lock()
state = {"next": 0, "good": 0, "bad": 0}
errors = {}
def worker():
    while True:
        with lock:
            if state["next"] >= total:
                return
            state["next"] += 1
        good = False
        try:
            with socket.create_connection((host, 80), timeout=15) as s:
                s.sendall(b"GET / HTTP/1.0\r\nHost: " + name.encode() + b"\r\n\r\n")
                data = b""
                while chunk := s.recv(4096):
                    data += chunk
                good = marker in data
                why = "no page" if not good else ""
        except OSError as e:
            why = type(e).__name__
        with lock:
            state["good" if good else "bad"] += 1
            if not good:
                errors[why] = errors.get(why, 0) + 1
threads = [threading.Thread(target=worker) for _ in range(16)]
for t in threads: t.start()
for t in threads: t.join()
print(state["good"], state["bad"], " ".join(f"{k}={v}" for k, v in sorted(errors.items())))
EOF
)
read -r good badc why <<<"$result"
note "churn: $total connections in $((SECONDS - start)) s: ${good:-0} answered, ${badc:-?} failed ${why:-}"
check "churn: every connection answered" test "${good:-0}" = "$total"

settle
# shellcheck disable=SC2086
note "just after: $(flows_text $(flows))"

# Back to idle: descriptors within 60 s; relays and pcbs within 180 s, the
# TIME-WAIT ones last (2 MSL, 120 s, after the last connection closed).
for ((i = 0; i < 60; i++)); do [ "$(fds)" -le "$fd0" ] && break; sleep 1; done
drain=$SECONDS
for ((i = 0; i < 90; i++)); do at_most "$(flows)" "$flows0" && break; sleep 2; done
note "relays and pcbs at the idle figures after $((SECONDS - drain)) s"
settle
fd1=$(fds) th1=$(threads) rss1=$(rss) att1=$(counter attempts) ok1=$(counter ok) flows1=$(flows)
note "idle after: fds=$fd1 threads=$th1 rss=${rss1} KiB; CONNECT attempts=$att1 ok=$ok1"
# shellcheck disable=SC2086
note "idle after: $(flows_text $flows1)"
check "churn: file descriptors back to the idle figure" test "$fd1" -le "$fd0"
check "churn: relays and lwIP pcbs back to the idle figures" at_most "$flows1" "$flows0"
check "churn: CONNECT attempts grew by the connections made" test $((att1 - att0)) = "$total"
check "churn: CONNECT successes grew by the connections answered" test $((ok1 - ok0)) = "${good:-0}"
check "churn: the client still runs" running "$cpid"

kill -TERM "$cpid"
wait "$cpid"
check "SIGTERM after the churn: exit status 0" test $? = 0

echo "churn test: $passed passed, $failed failed"
[ $failed = 0 ]
