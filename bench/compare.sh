#!/usr/bin/env bash
# Vardel against what a user would assemble by hand, on one test network,
# side by side in one run (root; a benchmark, never a test):
#   (a) vardel-linux in the client namespace;
#   (b) the composition: the yggdrasil daemon with its TUN in the client
#       namespace, and tun2socks on a second TUN pointed at the exit's proxy,
#       with the route to the web server into it;
#   (c) the kernel over the daemon's TUN: curl through the proxy, the limit of
#       the overlay path.
# Figures, each path where it applies:
#   - bulk download and upload (SHA-256 checked), one stream and 16 streams,
#     against bench/transfer_server.py in the web namespace;
#   - 500 short requests (a new connection each, to nginx in the web
#     namespace) at concurrency 1 and 64: median and p99 time to first byte;
#   - DNS: queries to the resolver routed into vardel-linux's TUN, against
#     DNS over HTTPS straight through the proxy over the daemon's TUN on one
#     kept-alive connection; the first query is the cold one;
#   - RSS idle and with 128 long-lived connections open (vardel-linux against
#     the daemon + tun2socks);
#   - CPU (user + sys of the path's own processes) per GB moved.
# The daemon is restarted for each round and stopped while vardel-linux runs.
#
#   bash bench/compare.sh [MB] [ROUNDS]      default 200 MB, 1 round
#
# Environment: VARDEL_BENCH_TIMEOUT (seconds per transfer, default 600);
# VARDEL_BENCH_PERF=DIR also profiles vardel-linux (perf record -g) during one
# more download and upload in the last round, with the reports in DIR.
#
# Needs the linux preset built (cmake --build --preset linux --target
# vardel-linux). tun2socks is built once into the bench cache
# (bench/tun2socks.sh). The test network runs under VARDEL_NETNS_PREFIX
# (default "vdlk-") and is taken down at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-200}
rounds=${2:-1}
export VARDEL_NETNS_PREFIX=${VARDEL_NETNS_PREFIX:-vdlk-}
export VARDEL_TESTNET_DIR=${VARDEL_TESTNET_DIR:-/run/vardel-testnet/bench-${VARDEL_NETNS_PREFIX%-}}
client=${VARDEL_CLIENT:-$repo/build/linux/linux/vardel-linux}
limit=${VARDEL_BENCH_TIMEOUT:-600}
perf_dir=${VARDEL_BENCH_PERF:-}
web_port=8080
streams=16
relays=128
probe=$repo/bench/probe_client.py

say() { printf '[compare] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root"
[ -x "$client" ] || die "$client missing: cmake --build --preset linux --target vardel-linux"
[ -z "$perf_dir" ] || command -v perf >/dev/null || die "perf missing: apt-get install linux-perf"
t2s=$(bash "$repo/bench/tun2socks.sh")

# ---------------------------------------------------------------- set-up
# shellcheck source=testnet_bench.sh
. "$repo/bench/testnet_bench.sh"
open_bench compare
# The namespace the transfers and requests start from: the client's, or the
# exit's for the reference without the overlay.
from_ns=
proxy="[$VDL_EXIT_OVERLAY]:$VDL_PROXY_PORT"
results=$work/results
ticks=$(getconf CLK_TCK)

record() { echo "$*" >>"$results"; } # path figure value

# ---------------------------------------------------------------- probes
cpu_ticks() { # pid... -> user + sys ticks, summed
  local p sum=0 t
  for p in "$@"; do
    # Fields after the command name: state is 1, utime 12, stime 13.
    t=$(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')
    sum=$((sum + t))
  done
  echo $sum
}
rss_mib() { # pid... -> VmRSS summed, MiB
  local p
  for p in "$@"; do awk '/^VmRSS:/ {print $2}' "/proc/$p/status"; done | awk '{s += $1} END {printf "%.1f\n", s / 1024}'
}
now() { date +%s.%N; }

# One stream each way; records MB/s (0 and a note when the digest is wrong)
# and CPU seconds per GB of the given processes.
down1() { # label pids curl-args...
  local label=$1 cpu_pids=$2 speed got c0
  shift 2
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $cpu_pids)
  speed=$(ip netns exec "${from_ns:-$ns}" curl -sf -m "$limit" "$@" -o "$work/down" -w '%{speed_download}' "http://$web:$web_port/blob") || speed=0
  # shellcheck disable=SC2086
  [ -z "$cpu_pids" ] || record "$label cpu_down $(echo "$(cpu_ticks $cpu_pids) $c0 $ticks $mb" | awk '{printf "%.2f", ($1 - $2) / $3 / ($4 / 1000)}')"
  got=$(sha256sum "$work/down" 2>/dev/null | cut -d' ' -f1)
  rm -f "$work/down"
  [ "$got" = "$want" ] || { say "$label: download failed or corrupt"; speed=0; }
  record "$label down1 $(awk -v s="$speed" 'BEGIN {printf "%.2f", s / 1e6}')"
}
up1() { # label pids curl-args...
  local label=$1 cpu_pids=$2 got c0
  shift 2
  # shellcheck disable=SC2086
  c0=$(cpu_ticks $cpu_pids)
  got=$(ip netns exec "${from_ns:-$ns}" curl -sf -m "$limit" "$@" -T "$work/blob" -w ' %{speed_upload}' "http://$web:$web_port/sink") || got="x 0 0"
  # shellcheck disable=SC2086
  [ -z "$cpu_pids" ] || record "$label cpu_up $(echo "$(cpu_ticks $cpu_pids) $c0 $ticks $mb" | awk '{printf "%.2f", ($1 - $2) / $3 / ($4 / 1000)}')"
  # shellcheck disable=SC2086
  set -- $got
  [ "$1" = "$want" ] || { say "$label: upload failed or corrupt"; set -- x 0 0; }
  record "$label up1 $(awk -v s="$3" 'BEGIN {printf "%.2f", s / 1e6}')"
}

bulk() { # label pids curl-args...
  down1 "$@"
  up1 "$@"
  local label=$1
  shift 2
  parallel "$label" down "$@"
  parallel "$label" up "$@"
}

short_requests() { # label probe-args...
  local label=$1 c
  shift
  for c in 1 64; do
    ip netns exec "${from_ns:-$ns}" python3 "$probe" ttfb "$web" 80 --count 500 --concurrency $c "$@" >"$work/ttfb" || true
    awk -v l="$label" -v c=$c '$1 ~ /^ttfb_/ {sub("ttfb_", "ttfb" c "_", $1); print l, $1, $2} $1 == "errors" {print l, "ttfb" c "_failed", $2}' "$work/ttfb" >>"$results"
  done
}

dns_figures() { # label probe-args...
  local label=$1
  shift
  inns python3 "$probe" "$@" >"$work/dns" || true
  awk -v l="$label" '$1 == "cold" || $1 ~ /^warm_/ {print l, "dns_" $1, $2} $1 == "errors" && $2 > 0 {print l " DNS: " $2 " queries failed" > "/dev/stderr"}' "$work/dns" >>"$results"
}

# RSS of the path's processes idle, then with $relays idle connections open
# through it.
memory() { # label pids...
  local label=$1 hold idle i
  shift
  idle=$(rss_mib "$@")
  record "$label rss_idle $idle"
  ip netns exec "$ns" python3 "$probe" hold "$web" $web_port --count $relays >"$work/hold" 2>&1 &
  hold=$!
  pids+=($hold)
  for ((i = 0; i < 600; i++)); do grep -qs '^ready' "$work/hold" && break; sleep 0.1; done
  if grep -qs "^ready $relays " "$work/hold"; then
    sleep 1 # let the set settle before reading RSS
    record "$label rss_relays $(rss_mib "$@")"
    record "$label rss_added $(echo "$(rss_mib "$@") $idle" | awk '{printf "%.1f", $1 - $2}')"
  else
    say "$label: not all $relays connections opened, no RSS figure: $(head -c 200 "$work/hold")"
  fi
  stop_pid "$hold"
}

# ---------------------------------------------------------------- paths
run_composition() {
  local t2s_pid
  # tun2socks makes its TUN in the namespace it runs in.
  ip netns exec "$ns" "$t2s" -device tun://t2s0 -proxy "$VDL_PROXY_URL" -loglevel warn >"$work/t2s.log" 2>&1 &
  t2s_pid=$!
  pids+=($t2s_pid)
  for _ in $(seq 50); do inns ip link show t2s0 >/dev/null 2>&1 && break; sleep 0.1; done
  inns ip link set t2s0 up
  inns ip route add "$web/32" dev t2s0
  inns curl -sf -m 10 -o /dev/null "http://$web:$web_port/ping" || say "composition: first request failed"
  memory composition "$daemon" "$t2s_pid"
  short_requests composition
  bulk composition "$daemon $t2s_pid"
  inns ip route del "$web/32" dev t2s0 || true
  stop_pid "$t2s_pid"
}

run_kernel() {
  dns_figures kernel doh "$VDL_DOH_URL" --proxy "$proxy" --ca "$VDL_CA"
  short_requests kernel --proxy "$proxy"
  bulk kernel "$daemon" -p -x "$VDL_PROXY_URL"
}

# The servers' own ceiling: the same from the exit's namespace, no overlay;
# and the short requests through the exit's proxy from there, the proxy's own
# share of every path's time to first byte.
run_direct() {
  from_ns=$VDL_NS_EXIT
  short_requests direct
  short_requests proxy --proxy "$proxy"
  bulk direct ""
  from_ns=
}

profile() { # pid direction: one more transfer under perf
  local data=$perf_dir/vardel-$2.data rec
  perf record -e cpu-clock -F 2999 -g -p "$1" -o "$data" >"$work/perf.log" 2>&1 &
  rec=$!
  sleep 1
  if [ "$2" = download ]; then down1 perf "$1"; else up1 perf "$1"; fi
  set -- "$1" "$2" "$([ "$2" = download ] && echo down || echo up)"
  kill -INT "$rec" 2>/dev/null || true
  wait "$rec" || true
  {
    perf report -i "$data" --stdio --no-children --sort dso 2>/dev/null | grep '^# Samples' || true
    echo "# at $(grep "^perf ${3}1 " "$results" | cut -d' ' -f3) MB/s under perf"
    for sort in dso symbol; do
      echo "# by $sort"
      perf report -i "$data" --stdio --no-children --sort $sort --percent-limit 0.8 2>/dev/null |
        grep -E '^ +[0-9.]+%' | sed 's/ *-  *- *$//; s/ *$//' | sed -n 1,30p || true
    done
  } >"$perf_dir/vardel-$2.txt"
  say "perf $2: $data, top symbols in $perf_dir/vardel-$2.txt"
}

run_vardel() { # last-round
  local log=$work/vardel.log pid
  start_vardel "$client" "$log" || { cat "$log" >&2; die "vardel-linux did not connect"; }
  pid=$vardel_pid
  dns_figures vardel dns $tunnel_dns
  memory vardel "$pid"
  short_requests vardel
  bulk vardel "$pid"
  if [ -n "$perf_dir" ] && [ "$1" = 1 ]; then
    mkdir -p "$perf_dir"
    profile "$pid" download
    profile "$pid" upload
  fi
  stop_pid "$pid"
  rm -rf "$work/config"
}

say "network up; $mb MB each way, $rounds round(s)"
for ((r = 0; r < rounds; r++)); do
  start_daemon
  run_composition
  run_kernel
  stop_pid "$daemon"
  run_direct
  run_vardel $((r == rounds - 1 ? 1 : 0))
  say "round $((r + 1)) done"
done

# ---------------------------------------------------------------- table
sed 's/^/[compare] raw: /' "$results" >&2
python3 - "$results" "$mb" "$rounds" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, figure, value = line.split()
    rows.setdefault((path, figure), []).append(float(value))
mb, rounds = sys.argv[2], sys.argv[3]
# key, text, better, goal
figures = [
    ("down1", f"download {mb} MB, 1 stream, MB/s", "higher", ">=1.0x comp, >=0.9x limit"),
    ("up1", f"upload {mb} MB, 1 stream, MB/s", "higher", ">=1.0x comp, >=0.9x limit"),
    ("down16", f"download {mb} MB, 16 streams, MB/s", "higher", ">=1.0x comp, >=0.9x limit"),
    ("up16", f"upload {mb} MB, 16 streams, MB/s", "higher", ">=1.0x comp, >=0.9x limit"),
    ("ttfb1_median", "TTFB median, 1 at a time, ms", "lower", "<= comp"),
    ("ttfb1_p99", "TTFB p99, 1 at a time, ms", "lower", ""),
    ("ttfb64_median", "TTFB median, 64 at a time, ms", "lower", "<= comp"),
    ("ttfb64_p99", "TTFB p99, 64 at a time, ms", "lower", ""),
    ("ttfb1_failed", "requests failed of 500, 1 at a time", "lower", ""),
    ("ttfb64_failed", "requests failed of 500, 64 at a time", "lower", ""),
    ("dns_warm_median", "DNS warm median, ms", "lower", "<=1.2x limit (DoH)"),
    ("dns_warm_p99", "DNS warm p99, ms", "lower", ""),
    ("dns_cold", "DNS cold (first query), ms", "lower", ""),
    ("rss_idle", "RSS idle, MiB", "lower", "<=40 MiB"),
    ("rss_relays", "RSS, 128 relays open, MiB", "lower", ""),
    ("rss_added", "RSS added by 128 relays, MiB", "lower", "<=20 MiB"),
    ("cpu_down", "CPU s per GB, download", "lower", ""),
    ("cpu_up", "CPU s per GB, upload", "lower", ""),
]
def value(path, key):
    v = rows.get((path, key))
    return statistics.median(v) if v else None
def cell(v, width):
    return f"{v:>{width}.2f}" if v is not None else f"{'-':>{width}}"
def ratio(x, y):
    return f"{x / y:>8.2f}" if x is not None and y else f"{'-':>8}"
print(f"median of {rounds} round(s); vardel = vardel-linux, comp = yggdrasil daemon + tun2socks, "
      "limit = kernel TCP through the proxy over the daemon's TUN (DNS: DoH through it, kept alive; "
      "CPU: the daemon alone)")
print("no overlay = the same from the exit's namespace straight to the web server (the servers' ceiling); "
      "proxy only = the short requests through the exit's proxy from the exit's namespace")
print(f"{'figure':<38}{'vardel':>9}{'comp':>9}{'limit':>9}{'V/comp':>8}{'V/limit':>8}  {'better':<7}{'goal':<27}"
      f"{'no overlay':>10}{'proxy only':>11}")
for key, text, better, goal in figures:
    a, b, c = value("vardel", key), value("composition", key), value("kernel", key)
    if a is None and b is None and c is None:
        continue
    print(f"{text:<38}{cell(a, 9)}{cell(b, 9)}{cell(c, 9)}{ratio(a, b)}{ratio(a, c)}  {better:<7}{goal:<27}"
          f"{cell(value('direct', key), 10)}{cell(value('proxy', key), 11)}")
EOF
