#!/usr/bin/env bash
# Bulk transfers only, 1 and 16 streams each way, through one or more builds
# of vardel-linux taken in turns on one test network, and through the kernel
# over the yggdrasil daemon's TUN (the limit). Quicker than bench/compare.sh
# when only the bulk figures matter (root; a benchmark, never a test):
#
#   bash bench/streams.sh [MB] [ROUNDS] [CLIENT...]
#
# Default 100 MB, 1 round, build/linux/linux/vardel-linux. Each client is
# labelled by its position (v1, v2, ...). VARDEL_BENCH_FIGURES picks the
# figures (default "down1 up1 down16 up16"); VARDEL_BENCH_LIMIT=0 skips the
# kernel path; VARDEL_BENCH_SS=DIR samples `ss -tin` in the exit and client
# namespaces every second during each 16-stream transfer into DIR. The test
# network runs under VARDEL_NETNS_PREFIX (default "vdlk-") and is taken down
# at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-100}
rounds=${2:-1}
shift $(($# > 2 ? 2 : $#))
clients=("$@")
[ ${#clients[@]} -gt 0 ] || clients=("$repo/build/linux/linux/vardel-linux")
figures=${VARDEL_BENCH_FIGURES:-down1 up1 down16 up16}
with_limit=${VARDEL_BENCH_LIMIT:-1}
ss_dir=${VARDEL_BENCH_SS:-}
export VARDEL_NETNS_PREFIX=${VARDEL_NETNS_PREFIX:-vdlk-}
export VARDEL_TESTNET_DIR=${VARDEL_TESTNET_DIR:-/run/vardel-testnet/bench-${VARDEL_NETNS_PREFIX%-}}
limit=600
web_port=8080
streams=16

say() { printf '[streams] %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }
[ "$(id -u)" = 0 ] || die "run as root"
for c in "${clients[@]}"; do [ -x "$c" ] || die "$c missing"; done

# shellcheck source=testnet_bench.sh
. "$repo/bench/testnet_bench.sh"
open_bench streams
results=$work/results
[ -z "$ss_dir" ] || mkdir -p "$ss_dir"

record() { echo "$*" >>"$results"; say "raw: $*"; }
now() { date +%s.%N; }

one() { # label down|up curl-args...
  local label=$1 direction=$2 got
  shift 2
  if [ "$direction" = down ]; then
    got=$(inns curl -sf -m $limit "$@" -o "$work/down" -w '%{speed_download}' "http://$web:$web_port/blob") || got=0
    [ "$(sha256sum "$work/down" 2>/dev/null | cut -d' ' -f1)" = "$want" ] || { say "$label: download failed"; got=0; }
    rm -f "$work/down"
  else
    got=$(inns curl -sf -m $limit "$@" -T "$work/blob" -w ' %{speed_upload}' "http://$web:$web_port/sink") || got="x 0"
    # shellcheck disable=SC2086
    set -- $got
    got=$3
    [ "$1" = "$want" ] || { say "$label: upload failed"; got=0; }
  fi
  record "$label ${direction}1 $(awk -v s="$got" 'BEGIN {printf "%.2f", s / 1e6}')"
}

sample_ss() { # file: ss -tin in the exit and client namespaces, once a second
  while :; do
    { echo "== $(now) exit"; ip netns exec "$VDL_NS_EXIT" ss -tinH state established
      echo "== $(now) client"; inns ss -tinH state established; } >>"$1" 2>/dev/null
    sleep 1
  done
}

bulk() { # label curl-args...
  local label=$1 f
  shift
  for f in $figures; do
    case $f in
      down1) one "$label" down "$@" ;;
      up1) one "$label" up "$@" ;;
      down16) parallel "$label" down "$@" ;;
      up16) parallel "$label" up "$@" ;;
    esac
  done
}

run_kernel() {
  start_daemon
  bulk limit -p -x "$VDL_PROXY_URL"
  stop_pid "$daemon"
}

run_vardel() { # label client
  local label=$1 client=$2 log=$work/$1.log
  if ! start_vardel "$client" "$log"; then
    say "$label did not connect, skipped this round: $(tail -c 300 "$log")"
    return 0
  fi
  bulk "$label"
  stop_pid "$vardel_pid"
  rm -rf "$work/config"
}

say "network up; $mb MB, $rounds round(s), ${#clients[@]} build(s)"
for ((r = 0; r < rounds; r++)); do
  [ "$with_limit" = 0 ] || run_kernel
  for ((i = 0; i < ${#clients[@]}; i++)); do run_vardel "v$((i + 1))" "${clients[$i]}"; done
  say "round $((r + 1)) done"
done

python3 - "$results" "$rounds" "${clients[@]}" <<'EOF'
import statistics, sys
rows, labels = {}, []
for line in open(sys.argv[1]):
    label, figure, value = line.split()
    rows.setdefault((label, figure), []).append(float(value))
    if label not in labels:
        labels.append(label)
print(f"MB/s, median of {sys.argv[2]} round(s); limit = kernel TCP through the proxy over the daemon's TUN")
for i, c in enumerate(sys.argv[3:]):
    print(f"v{i + 1} = {c}")
print(f"{'figure':<10}" + "".join(f"{l:>9}" for l in labels))
for f in ["down1", "up1", "down16", "up16"]:
    cells = [rows.get((l, f)) for l in labels]
    if any(cells):
        print(f"{f:<10}" + "".join(f"{statistics.median(v):>9.2f}" if v else f"{'-':>9}" for v in cells))
EOF
