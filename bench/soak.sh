#!/usr/bin/env bash
# vardel-linux connected for a long time under a mixed load on the test
# network (root; a benchmark, never a test):
#
#   bash bench/soak.sh [MINUTES] [CLIENT]
#
# Default 30 minutes, build/linux/linux/vardel-linux. Rounds of: short
# requests at 1, 4, 16 and 64 at a time; 16 MB down and up, SHA-256 checked;
# DNS over UDP and TCP through the tunnel; every third round the client's
# link is cut for 20 s and restored; once, half-way, the exit's proxy is
# restarted; then an idle gap of 30 to 150 s (longer than the overlay's
# one-minute path and session expiry). Every 10 s the client's RSS, file
# descriptors, threads, CPU, relays in use and lwIP pcbs by state are
# sampled (the last three from its diagnostics), with the Go runtime's
# heap, goroutines and threads. Prints a table per 5 minutes
# and a verdict:
#   - after the first 5 minutes RSS grows by at most 2 MiB, taken at the end
#     of each idle gap, where the fds and threads are checked too (the peaks
#     during transfers are working memory, printed beside it);
#   - at the end of every idle gap, fds and our own threads (all but the
#     Go runtime's, which it keeps once made) are back at their idle
#     values, no relay is left and no more active pcbs than at the first gap;
#   - no transfer is corrupted;
#   - every request completes or fails within its bound (curl's own limit;
#     failures are expected only around the cuts and the restart).
# The samples and the client's log stay in the folder printed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
client=${2:-$repo/build/linux/linux/vardel-linux}
export VARDEL_NETNS_PREFIX=${VARDEL_NETNS_PREFIX:-vdlq-}
export VARDEL_TESTNET_DIR=${VARDEL_TESTNET_DIR:-/run/vardel-testnet/bench-${VARDEL_NETNS_PREFIX%-}}
mb=16 streams=1 web_port=8080 limit=120
rss_growth_kib=2048

say() { printf '[soak] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root"
[ -x "$client" ] || die "$client missing"

# shellcheck source=testnet_bench.sh
. "$repo/bench/testnet_bench.sh"
open_bench soak
out=$(mktemp -d /tmp/vardel-soak.XXXXXX)
log=$out/client.log

XDG_CONFIG_HOME=$work/config "$client" add --name soak --host "[$VDL_EXIT_OVERLAY]" --port "$VDL_PROXY_PORT" \
  --peer "$VDL_PEER_TLS" --peer "$VDL_PEER_TCP" >/dev/null
XDG_CONFIG_HOME=$work/config ip netns exec "$ns" "$client" connect --diagnostics --resolver "$VDL_DOH_URL" \
  --probe-host "$VDL_PROBE_HOST" --ca-file "$VDL_CA" --dns "$tunnel_dns" >"$log" 2>&1 &
vardel_pid=$!
pids+=($vardel_pid)
for _ in $(seq 300); do grep -qs '^Подключено$' "$log" && break; sleep 0.5; done
grep -qs '^Подключено$' "$log" || die "never connected (log: $log)"

ticks=$(getconf CLK_TCK)
# time rss_kib fds threads cpu_s relays tcp_active tcp_time_wait udp go_heap_kib goroutines go_threads
sample() {
  local st rss thr fds cpu flows go
  [ -r "/proc/$vardel_pid/status" ] || return 1
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$vardel_pid/status")
  thr=$(awk '/^Threads:/ {print $2}' "/proc/$vardel_pid/status")
  fds=$(find "/proc/$vardel_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  st=$(sed 's/^.*) //' "/proc/$vardel_pid/stat")
  cpu=$(echo "$st" | awk -v t="$ticks" '{printf "%.1f", ($12 + $13) / t}')
  flows=$(grep -a 'Flows: relays=' "$log" 2>/dev/null | tail -1 |
    sed -n 's/.*relays=\([0-9]*\) of [0-9]*; lwIP pcbs tcp active=\([0-9]*\) listen=[0-9]* time-wait=\([0-9]*\) udp=\([0-9]*\).*/\1 \2 \3 \4/p' || true)
  go=$(grep -a 'Go: heap=' "$log" | tail -1 |
    sed -n 's/.*Go: heap=\([0-9]*\) KiB goroutines=\([0-9]*\) threads=\([0-9]*\).*/\1 \2 \3/p' || true)
  echo "$(date +%s) $rss $fds $thr $cpu ${flows:-- - - -} ${go:-- - -}"
}
start=$(date +%s)
(while sample; do sleep 10; done) >"$out/samples" 2>/dev/null &
sampler=$!
pids+=($sampler)

now() { date +%s.%N; }
requests=0 failed_requests=0 overdue=0 corrupt=0 transfers=0 rounds=0 leaks=0
# N requests, C at a time, each bounded to 10 s by curl; a failure is a
# clear error if it came within the bound plus a second.
short_requests() { # concurrency
  local c=$1 n=$((2 * $1)) t0 t1 i rc args=()
  for ((i = 0; i < n; i++)); do args+=(-o /dev/null "http://$web:$web_port/ping"); done
  t0=$(date +%s)
  rc=0
  inns curl -s -m 10 -Z --no-progress-meter --parallel-max "$c" "${args[@]}" || rc=$?
  t1=$(date +%s)
  requests=$((requests + n))
  [ $rc = 0 ] || failed_requests=$((failed_requests + 1))
  [ $((t1 - t0)) -le $((10 * (n / c + 1) + 1)) ] || overdue=$((overdue + 1))
}
bulk() {
  local got
  transfers=$((transfers + 2))
  got=$(inns curl -sf -m "$limit" "http://$web:$web_port/blob" | sha256sum | cut -d' ' -f1) || true
  if [ "$got" != "$want" ]; then
    corrupt_or_failed down "$got"
  fi
  got=$(inns curl -sf -m "$limit" -T "$work/blob" "http://$web:$web_port/sink" | cut -d' ' -f1) || true
  if [ "$got" != "$want" ]; then
    corrupt_or_failed up "$got"
  fi
}
# An empty result is a failed transfer (counted with the requests); a
# different digest is corruption.
corrupt_or_failed() { # direction digest
  if [ -z "$2" ] || [ "$2" = "$(printf '' | sha256sum | cut -d' ' -f1)" ]; then
    failed_requests=$((failed_requests + 1))
  else
    corrupt=$((corrupt + 1))
    say "round $rounds: $1 transfer corrupted"
  fi
}
dns() {
  local i
  for i in 1 2 3 4; do
    inns dig +time=5 +tries=1 +short "@$tunnel_dns" "$VDL_WEB_NAME" A >/dev/null || failed_requests=$((failed_requests + 1))
    inns dig +tcp +time=5 +tries=1 +short "@$tunnel_dns" "$VDL_WEB_NAME" AAAA >/dev/null || failed_requests=$((failed_requests + 1))
    requests=$((requests + 2))
  done
}
cut_link() {
  say "round $rounds: the client's link down for 20 s"
  inns ip link set "$VDL_CLIENT_IF" down
  sleep 20
  inns ip link set "$VDL_CLIENT_IF" up
  inns ip route replace default via "$VDL_CLIENT_GW4" 2>/dev/null || true
  inns ip -6 route replace default via "$VDL_CLIENT_GW6" 2>/dev/null || true
  # Back when a request goes through again (bounded).
  for _ in $(seq 90); do inns curl -sf -m 2 -o /dev/null "http://$web:$web_port/ping" && return 0; sleep 1; done
  say "round $rounds: no way through 90 s after the link came back"
}

idle_fds= idle_threads= idle_active= idle_rss5= idle_rss_max=
restarted=0
end=$((start + minutes * 60))
while [ "$(date +%s)" -lt "$end" ]; do
  rounds=$((rounds + 1))
  for c in 1 4 16 64; do short_requests "$c"; done
  bulk
  dns
  [ $((rounds % 3)) != 0 ] || cut_link
  if [ $restarted = 0 ] && [ "$(date +%s)" -ge $((start + minutes * 30)) ]; then
    say "round $rounds: the exit's proxy restarted"
    bash "$repo/scripts/testnet.sh" stop exit-tinyproxy-1080 >/dev/null
    bash "$repo/scripts/testnet.sh" start exit-tinyproxy-1080 >/dev/null
    restarted=1
  fi
  gap=$((30 + RANDOM % 121))
  left=$((end - $(date +%s)))
  [ "$gap" -le "$left" ] || gap=$((left > 15 ? left : 15))
  sleep "$gap"
  read -r _ rss fds thr _ relays active _ _ _ _ gothr _ < <(sample) || die "the client stopped (log: $log)"
  # Where the memory sits at each gap's end, to tell a leak from pages of
  # code and libraries touched for the first time by a rare event.
  cp "/proc/$vardel_pid/smaps" "$out/gap-$rounds.smaps" 2>/dev/null || true
  grep -E '^(VmRSS|RssAnon|RssFile|RssShmem):' "/proc/$vardel_pid/status" >"$out/gap-$rounds.status" 2>/dev/null || true
  if [ "$(date +%s)" -ge $((start + 300)) ]; then
    [ -n "$idle_rss5" ] || idle_rss5=$rss
    [ "$rss" -le "${idle_rss_max:-0}" ] || idle_rss_max=$rss
  fi
  # Our own threads: the Go runtime keeps every thread it made, parked, and
  # makes one more now and then when its goroutines block; those are
  # reported, not counted as a leak.
  [[ ${gothr:-} =~ ^[0-9]+$ ]] || gothr=0
  own=$((thr - gothr))
  # The first gap's figures are the idle ones (the active pcbs there are
  # the kept-alive HTTPS connections of DNS and the probe).
  if [ -z "$idle_fds" ]; then
    idle_fds=$fds idle_threads=$own idle_active=${active:-0}
  elif [ "$fds" -gt "$idle_fds" ] || [ "$own" -gt "$idle_threads" ] || [ "${relays:-0}" != 0 ] ||
    [ "${active:-0}" -gt "$idle_active" ]; then
    leaks=$((leaks + 1))
    say "round $rounds: after the gap fds $fds (idle $idle_fds), own threads $own (idle $idle_threads), relays $relays, active pcbs $active (idle $idle_active)"
  fi
done
stop_pid "$sampler"

printf '%6s %9s %5s %7s %7s %6s %6s %9s %11s %10s %10s\n' minute rss_MiB fds threads cpu_s relays active time_wait go_heap_MiB goroutines go_threads
awk -v s="$start" '{ m = int(($1 - s) / 300) * 5; last[m] = $0 } END { for (m in last) print m, last[m] }' "$out/samples" |
  sort -n | while read -r m _ rss fds thr cpu rel act tw _ goheap gor gothr; do
    printf '%6d %9.1f %5s %7s %7s %6s %6s %9s %11s %10s %10s\n' "$m" "$(echo "$rss" | awk '{print $1 / 1024}')" "$fds" "$thr" "$cpu" "$rel" "$act" "$tw" \
      "$(echo "$goheap" | awk '$1 ~ /^[0-9]+$/ {printf "%.1f", $1 / 1024; next} {print "-"}')" "$gor" "$gothr"
  done
rss5=$(awk -v s="$start" '$1 - s >= 300 {print $2; exit}' "$out/samples")
rssmax=$(awk -v s="$start" '$1 - s >= 300 && $2 > m {m = $2} END {print m + 0}' "$out/samples")
growth=$(( ${idle_rss_max:-0} - ${idle_rss5:-0} ))
echo "rounds $rounds, requests $requests, failed $failed_requests, over their bound $overdue, transfers $transfers, corrupted $corrupt"
echo "RSS at the end of the gaps after 5 min: first ${idle_rss5:-?} KiB, highest ${idle_rss_max:-?} KiB: growth $growth KiB (at most $rss_growth_kib)"
echo "RSS samples after 5 min: first ${rss5:-?} KiB, highest ${rssmax:-?} KiB (during transfers)"
verdict=held
[ -n "$idle_rss5" ] && [ "$growth" -le "$rss_growth_kib" ] || verdict=failed
[ "$corrupt" = 0 ] && [ "$overdue" = 0 ] && [ "$leaks" = 0 ] || verdict=failed
kill -0 "$vardel_pid" 2>/dev/null || verdict=failed
echo "verdict: $verdict (samples and log in $out)"
[ $verdict = held ]
