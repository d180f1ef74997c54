#!/usr/bin/env bash
# Many starts of vardel-linux in a row on the test network, each stopped once
# it reports "Подключено" (root; a benchmark, never a test):
#
#   bash bench/starts.sh [COUNT] [CLIENT] [OTHER-CLIENT]
#
# Default 200 starts of build/linux/linux/vardel-linux, with a profile of a
# tls and a tcp peer. With a second client the two take turns, COUNT starts
# each, so that both meet the same load of the machine; each gets its own
# figures. A start that does not reach "Подключено" within 15 s is stopped
# and counted as failed; its full output (or the note that there was none)
# and a snapshot of the client namespace's routes, rules and sockets are kept
# in the folder printed at the end. Prints the time to "Подключено" (median,
# 90th percentile, worst) and every failed start. With VARDEL_STARTS_TIMELINE=1
# a client that knows --timeline runs with it, and the median start and
# duration of each of its steps over the connected starts are printed too.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-200}
clients=("${2:-$repo/build/linux/linux/vardel-linux}")
[ -n "${3:-}" ] && clients+=("$3")
export VARDEL_NETNS_PREFIX=${VARDEL_NETNS_PREFIX:-vdls-}
export VARDEL_TESTNET_DIR=${VARDEL_TESTNET_DIR:-/run/vardel-testnet/bench-${VARDEL_NETNS_PREFIX%-}}
mb=1 streams=1 web_port=8080 limit=60

say() { printf '[starts] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root"
for client in "${clients[@]}"; do [ -x "$client" ] || die "$client missing"; done

# shellcheck source=testnet_bench.sh
. "$repo/bench/testnet_bench.sh"
open_bench starts
kept=$(mktemp -d /tmp/vardel-starts-kept.XXXXXX)

XDG_CONFIG_HOME=$work/config "${clients[0]}" add --name starts --host "[$VDL_EXIT_OVERLAY]" \
  --port "$VDL_PROXY_PORT" --peer "$VDL_PEER_TLS" --peer "$VDL_PEER_TCP" >/dev/null

now() { date +%s.%N; }
failed=()

# One start of client number $1 (its log's number $2): its time goes to
# $work/times-$1, the steps of its timeline to $work/steps-$1 ("name offset
# duration" per step).
start_once() {
  local c=$1 i=$2 client=${clients[$1]} log=$work/start-$2.log t0 t1 pid connected w
  local timeline=()
  if [ "${VARDEL_STARTS_TIMELINE:-0}" = 1 ] && "$client" --help | grep -q -- --timeline; then timeline=(--timeline); fi
  t0=$(now)
  XDG_CONFIG_HOME=$work/config ip netns exec "$ns" "$client" connect --resolver "$VDL_DOH_URL" \
    --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns "$tunnel_dns" "${timeline[@]}" >"$log" 2>&1 &
  pid=$!
  pids+=("$pid")
  connected=0
  # 15 s in steps of 20 ms: the figure is the time to the line.
  for ((w = 0; w < 750; w++)); do
    if grep -qs '^Подключено$' "$log"; then connected=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  t1=$(now)
  if [ $connected = 1 ]; then
    echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}' >>"$work/times-$c"
    if [ ${#timeline[@]} -gt 0 ]; then
      # The timeline follows the line; the figure above is already taken.
      for ((w = 0; w < 50; w++)); do grep -qs 'от запуска программы' "$log" && break; sleep 0.02; done
      awk '/^  Шаги подключения/ { on = 1; next } /от запуска программы/ { on = 0; print "program", $(NF - 1), 0 }
           on && NF >= 3 { name = $3; for (i = 4; i <= NF; i++) name = name "_" $i; print name, $1, $2 }' \
        "$log" >>"$work/steps-$c"
    fi
  else
    failed+=("$i")
    if [ -s "$log" ]; then cp "$log" "$kept/start-$i.log"; else echo "(no output at all)" >"$kept/start-$i.log"; fi
    {
      ip netns exec "$ns" ip -6 route; ip netns exec "$ns" ip route; ip netns exec "$ns" nft list ruleset
      ip netns exec "$ns" ss -tanup
    } >"$kept/start-$i.state" 2>&1 || true
    say "start $i ($client): no \"Подключено\" within 15 s (kept in $kept)"
  fi
  stop_pid "$pid"
  wait "$pid" 2>/dev/null || true
  rm -f "$log"
}

for ((i = 1; i <= count; i++)); do
  for c in "${!clients[@]}"; do start_once "$c" $(((i - 1) * ${#clients[@]} + c + 1)); done
done

for c in "${!clients[@]}"; do
  [ ${#clients[@]} = 1 ] || echo "${clients[$c]}:"
  touch "$work/times-$c"
  sort -n "$work/times-$c" | awk -v n="$count" '
    { t[NR] = $1 }
    END {
      if (NR == 0) { printf "starts %d, connected 0, failed %d\n", n, n; exit }
      printf "starts %d, connected %d, failed %d\n", n, NR, n - NR
      printf "to \"Подключено\": median %.2f s, p90 %.2f s, worst %.2f s\n", t[int((NR + 1) / 2)], t[int(NR * 0.9 + 0.5)], t[NR]
    }'
  if [ -s "$work/steps-$c" ]; then
    # Per step, in the order first seen: median start and median duration (ms).
    echo "steps (median over the connected starts, ms): start, duration"
    awk '!($1 in seen) { seen[$1] = ++n; names[n] = $1 } { k = $1; c = ++cnt[k]; off[k, c] = $2; dur[k, c] = $3 }
         function median(a, k, c,   i, j, t, v) {
           for (i = 1; i <= c; i++) v[i] = a[k, i]
           for (i = 2; i <= c; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
           return v[int((c + 1) / 2)]
         }
         END { for (i = 1; i <= n; i++) { k = names[i]; printf "  %6d %6d  %s\n", median(off, k, cnt[k]), median(dur, k, cnt[k]), k } }' \
      "$work/steps-$c"
  fi
done
[ ${#failed[@]} -eq 0 ] || { say "failed starts: ${failed[*]}; logs in $kept"; exit 1; }
rmdir "$kept"
